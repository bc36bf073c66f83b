#include "staging/sweep.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/saturating.hpp"
#include "core/util.hpp"
#include "engine/runtime_kind.hpp"
#include "manifest/store.hpp"
#include "staging/inventory.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::uint32_t low_bits(const json::Value* v) {
  if (!v) return 0;
  if (v->is_uint64()) return static_cast<std::uint32_t>(v->get_uint64());
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint32_t>(v->get_int64());
  return 0;
}

struct StaleModel {
  HubEntry entry;
  std::optional<std::string> repo_id;
};

// What the model half reads of the cache before it asks the controller.
struct ModelSurvey {
  std::string disk_id;  // the primary cache root
  fs::path hub;
  std::vector<StaleModel> candidates;  // oldest first
  std::vector<cache::EvictionCandidate> offered;
  double needed_gb = 0;
};

// Walks the hub and sizes every repository. Blocking.
ModelSurvey survey_stale_models(const fs::path& manifest_path, const WorkloadCensus& census,
                                std::int64_t cutoff) {
  ModelSurvey survey;
  const cache::CacheRoots roots = cache::current_cache_roots(manifest_path);
  survey.disk_id = roots.primary.host_path;
  survey.hub = cache::hub_dir(roots.primary.host_path);
  const auto manifest = manifest::read_manifest(manifest_path);
  const bool allow_unmanaged =
      manifest && cache::cache_roots_for_manifest(&*manifest).allow_unmanaged;

  // Only directories: an ownership record beside a repository shares its prefix and must
  // never be offered (or deleted) as a model of its own.
  for (HubEntry& e : hub_inventory(survey.hub)) {
    if (is_staging_dir_name(e.name)) continue;
    if (!cache::has_repo_lock(e.path) && !allow_unmanaged) continue;
    if (census_mentions(e.name, census) || e.mtime_secs >= cutoff) continue;
    std::optional<std::string> id = cache::parse_repo_dir_name(e.name);
    survey.candidates.push_back({std::move(e), std::move(id)});
  }
  std::stable_sort(
      survey.candidates.begin(), survey.candidates.end(),
      [](const auto& a, const auto& b) { return a.entry.mtime_secs < b.entry.mtime_secs; });

  std::uint64_t total = 0;
  for (const StaleModel& c : survey.candidates) total = core::saturating_add(total, c.entry.size);
  // Never 0: the controller reads a zero need as "nothing to free".
  survey.needed_gb = std::max(bytes_to_gib(total), std::numeric_limits<double>::min());
  for (std::size_t i = 0; i < survey.candidates.size() && i < kMaxEvictionCandidates; ++i) {
    const StaleModel& c = survey.candidates[i];
    if (!c.repo_id) continue;
    survey.offered.push_back({*c.repo_id, cache::read_repo_revision(c.entry.path),
                              bytes_to_gib(c.entry.size), c.entry.mtime_secs,
                              cache::has_repo_lock(c.entry.path)});
  }
  return survey;
}

// The first candidate the controller's allowed model names; reads revisions. Blocking.
std::optional<std::size_t> find_allowed(const std::vector<StaleModel>& candidates,
                                        const AllowedEviction& a) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const StaleModel& c = candidates[i];
    if (c.repo_id && equal_ignoring_ascii_case(*c.repo_id, a.hf_repo) &&
        (!a.revision || cache::read_repo_revision(c.entry.path) == a.revision)) {
      return i;
    }
  }
  return std::nullopt;
}

// Deletes one repository with its ownership record and verification marker. Blocking.
std::expected<void, std::string> delete_stale_model(const fs::path& root, const HubEntry& entry) {
  const std::optional<std::string> revision = cache::read_repo_revision(entry.path);
  auto removed = core::remove_tree_nofollow(root, root / entry.name);
  if (!removed) return std::unexpected(std::move(removed.error()));
  cache::remove_repo_lock(entry.path);
  if (revision) cache::remove_verification_marker(entry.path / "snapshots" / *revision);
  return {};
}

}  // namespace

SweepDays read_sweep_days(const json::Value& payload) {
  const json::Object* o = payload.if_object();
  if (!o) return {};
  return {low_bits(o->if_contains("modelsOlderThanDays")),
          low_bits(o->if_contains("imagesOlderThanDays"))};
}

std::int64_t sweep_cutoff(std::int64_t now_secs, std::uint32_t days) {
  const std::int64_t span = static_cast<std::int64_t>(days) * kSecondsPerDay;
  std::int64_t cutoff = 0;
  if (__builtin_sub_overflow(now_secs, span, &cutoff))
    return std::numeric_limits<std::int64_t>::min();
  return cutoff;
}

std::int64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<SweepCount, health::CommandError>> sweep_stale_models(
    std::uint32_t days, const SweepContext& ctx) {
  auto census = co_await ctx.census();
  if (!census) co_return std::unexpected(census_command_error(census.error()));

  const std::int64_t cutoff = sweep_cutoff(ctx.now(), days);
  // The walk, the sizes and the deletions run on the blocking pool: a hub of many files
  // would hold a runtime thread for seconds. Each job owns what it reads, since an aborted
  // command stops waiting for a job, not the job.
  auto survey_job = [manifest_path = ctx.manifest_path, census = std::move(*census), cutoff] {
    return survey_stale_models(manifest_path, census, cutoff);
  };
  ModelSurvey survey = co_await rt::spawn_blocking(std::move(survey_job));
  if (survey.candidates.empty()) co_return SweepCount{};

  std::vector<AllowedEviction> allowed;
  if (ctx.advice) {
    auto asked = ctx.advice(survey.disk_id, survey.needed_gb, std::move(survey.offered),
                            cache::kEvictionAdviceWait);
    allowed = co_await std::move(asked);
  }

  auto candidates = std::make_shared<std::vector<StaleModel>>(std::move(survey.candidates));
  auto root_job = [hub = survey.hub] { return fs::weakly_canonical(hub); };
  const fs::path root = co_await rt::spawn_blocking(std::move(root_job));
  SweepCount count;
  for (const AllowedEviction& a : allowed) {
    auto find_job = [candidates, a] { return find_allowed(*candidates, a); };
    const std::optional<std::size_t> match = co_await rt::spawn_blocking(std::move(find_job));
    if (!match) continue;
    const StaleModel victim = std::move((*candidates)[*match]);
    candidates->erase(candidates->begin() + static_cast<std::ptrdiff_t>(*match));
    // A repository being staged, imported or described is never deleted under that work:
    // try its lock (never wait) and hold it until the deletion has ended, also when the
    // command stops waiting for it.
    auto held = try_lock_primary_target(*victim.repo_id);
    if (!held) continue;
    auto delete_job = [root, entry = victim.entry,
                       held = std::make_shared<HeldPrimaryTarget>(std::move(*held))]() mutable {
      auto deleted = delete_stale_model(root, entry);
      held.reset();
      return deleted;
    };
    auto removed = co_await rt::spawn_blocking(std::move(delete_job));
    if (!removed) {
      log::warn(kSweepLogTarget, "failed to evict",
                {{"model", victim.entry.name}, {"error", removed.error()}});
      continue;
    }
    ++count.removed;
    count.freed_bytes = core::saturating_add(count.freed_bytes, victim.entry.size);
    log::info(kSweepLogTarget, "evicted an unused model",
              {{"model", victim.entry.name}, {"days", days}});
  }
  if (count.removed > 0) {
    auto announce = publish_models_event("evicted", ctx.manifest_path, ctx.target);
    co_await std::move(announce);
  }
  co_return count;
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<health::CommandResult> evict_stale(SweepDays days, SweepContext ctx) {
  SweepCount total;
  if (days.models > 0) {
    auto models = co_await sweep_stale_models(days.models, ctx);
    if (!models) co_return std::unexpected(std::move(models.error()));
    total = *models;
  }
  if (days.images > 0 && engine::engine_runtime_kind() != engine::kRuntimeProcess) {
    auto images = co_await sweep_idle_images(days.images, ctx);
    if (!images) co_return std::unexpected(std::move(images.error()));
    total.removed += images->removed;
    total.freed_bytes = core::saturating_add(total.freed_bytes, images->freed_bytes);
  }
  if (total.removed > 0) co_await record_current_cache_status(ctx.manifest_path);
  json::Object reply;
  reply["removed"] = total.removed;
  reply["freedBytes"] = total.freed_bytes;
  co_return json::Value(std::move(reply));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
