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

  const cache::CacheRoots roots = cache::current_cache_roots(ctx.manifest_path);
  const fs::path hub = cache::hub_dir(roots.primary.host_path);
  const auto manifest = manifest::read_manifest(ctx.manifest_path);
  const bool allow_unmanaged =
      manifest && cache::cache_roots_for_manifest(&*manifest).allow_unmanaged;
  const std::int64_t cutoff = sweep_cutoff(ctx.now(), days);

  // Only directories: an ownership record beside a repository shares its prefix and must
  // never be offered (or deleted) as a model of its own.
  std::vector<StaleModel> candidates;
  for (HubEntry& e : hub_inventory(hub)) {
    if (is_staging_dir_name(e.name)) continue;
    if (!cache::has_repo_lock(e.path) && !allow_unmanaged) continue;
    if (census_mentions(e.name, *census) || e.mtime_secs >= cutoff) continue;
    std::optional<std::string> id = cache::parse_repo_dir_name(e.name);
    candidates.push_back({std::move(e), std::move(id)});
  }
  if (candidates.empty()) co_return SweepCount{};
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.entry.mtime_secs < b.entry.mtime_secs;
  });

  std::uint64_t total = 0;
  for (const StaleModel& c : candidates) total = core::saturating_add(total, c.entry.size);
  // Never 0: the controller reads a zero need as "nothing to free".
  const double needed_gb = std::max(bytes_to_gib(total), std::numeric_limits<double>::min());
  std::vector<cache::EvictionCandidate> offered;
  for (std::size_t i = 0; i < candidates.size() && i < kMaxEvictionCandidates; ++i) {
    const StaleModel& c = candidates[i];
    if (!c.repo_id) continue;
    offered.push_back({*c.repo_id, cache::read_repo_revision(c.entry.path),
                       bytes_to_gib(c.entry.size), c.entry.mtime_secs,
                       cache::has_repo_lock(c.entry.path)});
  }
  std::vector<AllowedEviction> allowed;
  if (ctx.advice) {
    auto asked = ctx.advice(roots.primary.host_path, needed_gb, std::move(offered),
                            cache::kEvictionAdviceWait);
    allowed = co_await std::move(asked);
  }

  const fs::path root = fs::weakly_canonical(hub);
  SweepCount count;
  for (const AllowedEviction& a : allowed) {
    auto match = std::find_if(candidates.begin(), candidates.end(), [&](const StaleModel& c) {
      return c.repo_id && equal_ignoring_ascii_case(*c.repo_id, a.hf_repo) &&
             (!a.revision || cache::read_repo_revision(c.entry.path) == a.revision);
    });
    if (match == candidates.end()) continue;
    const StaleModel victim = std::move(*match);
    candidates.erase(match);
    // A repository being staged, imported or described is never deleted under that work:
    // try its lock (never wait) and hold it across the deletion.
    const auto held = try_lock_primary_target(*victim.repo_id);
    if (!held) continue;
    const std::optional<std::string> revision = cache::read_repo_revision(victim.entry.path);
    auto removed = core::remove_tree_nofollow(root, root / victim.entry.name);
    if (!removed) {
      log::warn(kSweepLogTarget, "failed to evict",
                {{"model", victim.entry.name}, {"error", removed.error()}});
      continue;
    }
    cache::remove_repo_lock(victim.entry.path);
    if (revision) cache::remove_verification_marker(victim.entry.path / "snapshots" / *revision);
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
