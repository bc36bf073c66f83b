#include "staging/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "cache/activity.hpp"
#include "cache/blocking_job.hpp"
#include "cache/publish.hpp"
#include "cache/repo_remove.hpp"
#include "cache/roots.hpp"
#include "cache/writer_names.hpp"
#include "core/compiler.hpp"
#include "core/disk.hpp"
#include "core/error.hpp"
#include "core/test_hook.hpp"
#include "core/util.hpp"
#include "staging/phase.hpp"
#include "staging/sidecar.hpp"

namespace tarn::staging {

namespace {

using health::CommandError;
using health::ErrorReportKind;
using PlanResult = std::expected<std::string, CommandError>;

// The fetches of one plan: the next file to hand out, the first failure, the tally.
struct PlanRun {
  std::shared_ptr<const ModelFetchContext> ctx;
  fs::path staging_dir;
  std::vector<engine::ModelSourcePlanFile> files;
  std::mutex m;
  std::size_t next = 0;
  std::size_t running = 0;
  std::optional<ModelFetchError> failure;
  SourceTally tally;
  // Each fetched file's checked staged file, by its index in `files`.
  std::vector<cache::InodeId> checked;
  rt::Event ended;  // every worker done, or the first failure
};

core::TestHook<const fs::path&, const std::string&>& file_fetched_hook() {
  static core::TestHook<const fs::path&, const std::string&> hook;
  return hook;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> plan_worker(std::shared_ptr<PlanRun> run) {
  for (;;) {
    engine::ModelSourcePlanFile file;
    std::size_t index = 0;
    {
      std::lock_guard l(run->m);
      if (run->failure || run->next == run->files.size()) break;
      index = run->next++;
      file = run->files[index];
    }
    const std::string rel_path = file.rel_path;
    auto got = co_await fetch_model_file(*run->ctx, run->staging_dir, std::move(file));
    if (got) file_fetched_hook()(run->staging_dir, rel_path);
    std::lock_guard l(run->m);
    if (!got) {
      if (!run->failure) run->failure = std::move(got.error());
      run->ended.set();
      co_return;
    }
    run->tally.add(*got);
    run->checked[index] = got->checked;
  }
  std::lock_guard l(run->m);
  if (--run->running == 0) run->ended.set();
}

// At most three fetches at once; the first failure drops the ones still running. Dropping
// this call (the stage command's cancel race, a launch aborted with its session) aborts the
// workers too and waits until they have ended: none writes the staging directory once the
// staging is over. Each also holds the plan's work through its context until it has ended.
rt::Awaitable<std::expected<SourceTally, ModelFetchError>> fetch_pending(
    std::shared_ptr<PlanRun> run) {
  // Counted once, before any worker starts: a worker may end before the last one is spawned,
  // so the count it lowers is no bound for this loop.
  const std::size_t workers_wanted = std::min(kPlanFetchesAtOnce, run->files.size());
  run->running = workers_wanted;
  rt::TaskGroup workers;
  for (std::size_t i = 0; i < workers_wanted; ++i) workers.add(rt::spawn(plan_worker(run)));
  auto ended = run->ended.wait();
  co_await workers.stop_after(std::move(ended));
  std::lock_guard l(run->m);
  if (run->failure) co_return std::unexpected(std::move(*run->failure));
  co_return run->tally;
}

// Whether the planned file's digest is the SHA-256 the weights manifest gives its path.
bool manifest_digest_is(const cache::WeightsManifest& manifest,
                        const engine::ModelSourcePlanFile& f) {
  if (f.integrity.algorithm != engine::ModelFileIntegrity::Algorithm::Sha256) return false;
  return std::any_of(manifest.files.begin(), manifest.files.end(), [&](const auto& m) {
    return m.path == f.rel_path && m.size == f.size_bytes &&
           equal_ignoring_case(f.integrity.digest, m.sha256);
  });
}

// Whether the weights manifest names the path, and so its check judges what stands there.
bool manifest_names(const cache::WeightsManifest& manifest, const std::string& path) {
  return std::any_of(manifest.files.begin(), manifest.files.end(),
                     [&](const auto& m) { return m.path == path; });
}

// Whether a planned file stands at its size, so the plan need not fetch it. Where other writers
// add beside, only as the publication judges it (a link out of the repository's folder leads
// elsewhere on another node, and is fetched and replaced); a look that failed fetches it, and
// the publication's own look then decides.
bool present_at_size(const SourcePlanStaging& in, const fs::path& present, std::uint64_t size) {
  if (in.writer) {
    const auto stands = cache::planned_file_stands(in.repo_dir, present, size);
    return stands && *stands;
  }
  std::error_code ec;
  return fs::is_regular_file(present, ec) && fs::file_size(present, ec) == size && !ec;
}

rt::Awaitable<PlanResult> run_plan(SourcePlanStaging& in, const std::string& revision) {
  auto fail = [&](std::string why, std::optional<ErrorReportKind> kind) {
    std::string text =
        fmt::format("Model \"{}\" immutable source plan failed: {}", in.model.hf_repo, why);
    return PlanResult(std::unexpect, kind ? CommandError::message(std::move(text), *kind)
                                          : CommandError::message(std::move(text)));
  };
  const fs::path snapshot = in.repo_dir / "snapshots" / revision;
  std::vector<engine::ModelSourcePlanFile> pending;
  // Where other writers add beside, a file behind a link on its way is not the repository's,
  // and the plan would write through that link: it fails here, before anything moves.
  if (in.writer) {
    const auto look = [&]() -> std::expected<void, std::string> {
      cache::WayLooks way(in.repo_dir);
      for (const auto& f : in.plan.files) {
        if (core::check_canonical_relative_path(f.rel_path, "source plan file path")) continue;
        if (auto clear = way.check(snapshot / f.rel_path); !clear) return clear;
      }
      return {};
    };
    if (auto clear = co_await cache::run_blocking_step(look); !clear)
      co_return fail(std::move(clear.error()), ErrorReportKind::StorageDisk);
  }
  // The entry that failed the plan's digest under each pending file's name, if any.
  std::vector<std::optional<cache::InodeId>> wrong;
  // Where other writers add beside (the shared origin), a file that stands at its size may
  // be a wrong one a cut writer left, or a link to another revision's blob: its size says
  // nothing of its bytes. A file the weights manifest can check is fetched and checked all the
  // same, so that the completion's check has the manifest's bytes to put in place of a wrong
  // one; one it names otherwise is judged by its check. Any other is kept only once its bytes
  // match the plan's digest (hashed, or vouched for by a marker of a plan that hashed it). In
  // the primary cache only this node's own checked files stand, and a resumed plan skips them.
  const auto judge_standing = [&]() -> std::expected<void, core::IoError> {
    const auto vouches = in.writer ? cache::read_marker_plan_entries(snapshot)
                                   : std::vector<cache::PlanMarkerFile>{};
    for (const auto& f : in.plan.files) {
      const bool checkable = in.writer && in.manifest && manifest_digest_is(*in.manifest, f);
      const bool named = in.manifest && manifest_names(*in.manifest, f.rel_path);
      std::optional<cache::InodeId> wrong_entry;
      if (in.writer && !checkable && !named &&
          !core::check_canonical_relative_path(f.rel_path, "source plan file path")) {
        const TransferObserver observer(nullptr, in.operation, f.rel_path, "");
        auto look =
            look_at_standing_file(in.repo_dir, snapshot, f, vouches, in.stood_before, observer);
        if (!look) return std::unexpected(std::move(look.error()));
        if (look->stands) {
          in.stood->push_back(*look->stands);
          continue;
        }
        wrong_entry = look->wrong;
      } else if (!checkable && present_at_size(in, snapshot / f.rel_path, f.size_bytes)) {
        continue;
      }
      pending.push_back(f);
      wrong.push_back(wrong_entry);
    }
    return {};
  };
  if (auto judged = co_await cache::run_blocking_step(judge_standing); !judged) {
    if (in.operation && in.operation->is_cancelled())
      co_return PlanResult(std::unexpect, CommandError::message(std::string(kCanceledByOperator)));
    co_return fail(
        fmt::format("cannot check what stands in the snapshot: {}", judged.error().to_string()),
        ErrorReportKind::StorageDisk);
  }
  // The plan's tracked work piece: held by its fetch context, so by every worker, transfer
  // and write the plan starts, until the last of them has ended.
  auto admitted = shared_stage_work(in.operation);
  if (!admitted) co_return fail(std::move(admitted.error()), std::nullopt);
  const std::shared_ptr<const StageWorkGuard> work = std::move(*admitted);
  auto client = TransferClient::make(plan_client_settings(), work);
  const fs::path staging_dir = plan_staging_dir(in.hub, in.model.hf_repo, revision, in.writer);
  // Made from the hub down without following a link: a `.staging-tmp` that is a link would
  // take the fetched files into a user's folder.
  const auto make = [&] { return cache::make_folders_below(in.hub, staging_dir); };
  if (auto made = co_await cache::run_blocking_step(make); !made) {
    co_return fail(fmt::format("create per-file staging directory: {}", made.error()),
                   ErrorReportKind::StorageDisk);
  }
  std::uint64_t remaining = 0;
  std::vector<std::uint64_t> present_bytes;
  for (const auto& f : pending) {
    const std::uint64_t have =
        co_await download_present_bytes(staging_dir / f.rel_path, f.size_bytes);
    present_bytes.push_back(have);
    const std::uint64_t rest = f.size_bytes - std::min(have, f.size_bytes);
    remaining = rest > UINT64_MAX - remaining ? UINT64_MAX : remaining + rest;
  }
  auto reserved = core::reserve_disk_space(in.hub, remaining);
  if (!reserved) co_return fail(reserved.error().to_string(), ErrorReportKind::StorageDisk);
  // Shrinks as the bytes land, so that other stagings on the filesystem see what is left.
  auto reservation = std::make_shared<core::DiskReservation>(std::move(*reserved));

  auto grants = std::make_shared<PeerGrantTable>();
  for (const auto& f : pending) {
    for (const auto& s : f.sources) {
      if (s.kind != engine::ModelSourceRef::Kind::Peer || !s.source) continue;
      if (grants->contains(s.grant)) continue;
      grants->emplace(s.grant,
                      std::make_shared<PeerGrantRecord>(
                          GrantSubject{*s.source, "models", in.model.hf_repo, revision}, s.grant));
    }
  }
  cache::TransferProgress::Options po;
  po.node_id = in.target.node_id;
  po.name = in.model.hf_repo;
  po.operation_id = in.operation_id;
  po.sender = in.target.events;
  po.on_bytes_written = consume_into(reservation);
  for (const auto& f : pending) po.files.push_back({f.rel_path, f.size_bytes});
  auto progress = std::make_shared<const cache::TransferProgress>(std::move(po));
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (present_bytes[i] != 0) progress->set_resumed(pending[i].rel_path, present_bytes[i]);
  }

  auto ctx = std::make_shared<ModelFetchContext>();
  ctx->client = client;
  ctx->hf_repo = in.model.hf_repo;
  ctx->revision = revision;
  ctx->origin = in.origin;
  ctx->hf_token = in.hf_token;
  ctx->progress = progress;
  ctx->grants = grants;
  ctx->refresh = in.refresh;
  ctx->operation = in.operation;
  ctx->work = work;
  auto run = std::make_shared<PlanRun>();
  run->ctx = ctx;
  run->staging_dir = staging_dir;
  run->files = pending;
  run->checked.resize(pending.size());
  SourceTally tally;
  if (!pending.empty()) {
    auto fetched = co_await fetch_pending(run);
    if (!fetched)
      co_return fail(fetched.error().to_string(), fetch_error_report_kind(fetched.error()));
    tally = *fetched;
  }
  // Each file is published only while its staged name still holds the file this staging
  // checked: another writer's file put there since is never placed.
  // Where other writers add beside, a file whose plan digest is the manifest's SHA-256 for its
  // path holds the manifest's bytes once its digest passed: it is placed as checked. What
  // stands for a file the manifest does not name (all of them without a manifest) is judged
  // by nothing but the plan's size, which is the revision's own.
  std::vector<cache::PlannedPublishFile> publish;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    publish.push_back({pending[i].rel_path, pending[i].size_bytes, run->checked[i]});
    publish.back().verified =
        in.placed && in.manifest && manifest_digest_is(*in.manifest, pending[i]);
    publish.back().replaces_other_size =
        !in.manifest || !manifest_names(*in.manifest, pending[i].rel_path);
    publish.back().wrong_entry = wrong[i];
  }
  // The blocking publication holds the plan's work, so a cancel waits for it to end.
  auto published =
      co_await cache::publish_planned_files(in.repo_dir, revision, staging_dir, std::move(publish),
                                            cache::FsOps::real(), in.claim, work, in.placed);
  if (!published) co_return fail(published.error(), ErrorReportKind::StorageDisk);
  // A name another writer filled meanwhile was kept as it stood: where no manifest judges it,
  // the plan's digest does, before anyone answers on it.
  if (in.placed) {
    const auto judge_kept = [&]() -> std::expected<void, std::string> {
      for (const auto& f : pending) {
        const fs::path dest = snapshot / f.rel_path;
        if (in.manifest && manifest_names(*in.manifest, f.rel_path)) continue;
        if (std::ranges::none_of(in.placed->kept, [&](const auto& k) { return k.first == dest; }))
          continue;
        const TransferObserver observer(nullptr, in.operation, f.rel_path, "");
        auto look = look_at_standing_file(in.repo_dir, snapshot, f, {}, {}, observer);
        if (!look) return std::unexpected(look.error().to_string());
        if (!look->stands)
          return std::unexpected(fmt::format(
              "file \"{}\" that another writer placed meanwhile does not hold the plan's bytes",
              f.rel_path));
        in.stood->push_back(*look->stands);
      }
      return {};
    };
    if (auto judged = co_await cache::run_blocking_step(judge_kept); !judged)
      co_return fail(std::move(judged.error()), ErrorReportKind::StorageDisk);
  }
  co_return std::string(tally.label());
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

void set_plan_file_fetched_hook_for_testing(
    std::function<void(const fs::path& staging_dir, const std::string& rel_path)> hook) {
  file_fetched_hook().set(std::move(hook));
}

fs::path plan_staging_dir(const fs::path& hub, std::string_view hf_repo,
                          const std::string& revision, const std::optional<std::string>& writer) {
  return cache::writer_staging_path(hub / ".staging-tmp" / cache::repo_dir_name(hf_repo) / revision,
                                    writer);
}

TransferClientSettings plan_client_settings() {
  TransferClientSettings s;
  s.user_agent = "tarnwell-worker";
  s.connect_timeout = std::chrono::seconds(10);
  // No data for 30 s ends a response; a whole request has no limit.
  s.low_speed_time = std::chrono::seconds(30);
  s.low_speed_bytes = 1;
  s.keepalive_idle = std::chrono::seconds(30);
  s.max_idle_time = std::chrono::seconds(90);
  s.max_idle_connections = 16;
  return s;
}

std::function<void(std::uint64_t)> consume_into(const std::shared_ptr<core::DiskReservation>& r) {
  return [w = std::weak_ptr<core::DiskReservation>(r)](std::uint64_t bytes) {
    if (auto live = w.lock()) live->consume(bytes);
  };
}

void SourceTally::add(const FetchedFile& f) {
  switch (f.from) {
    case FetchedFrom::Peer:
      peer += f.size;
      break;
    case FetchedFrom::Origin:
      origin += f.size;
      break;
    case FetchedFrom::Upstream:
      upstream += f.size;
      break;
  }
}

std::string_view SourceTally::label() const {
  std::string_view best = "peer";
  std::uint64_t most = peer;
  if (origin >= most) {
    best = "origin";
    most = origin;
  }
  if (upstream >= most) best = "upstream";
  return best;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<std::string, health::CommandError>> stage_source_plan(
    SourcePlanStaging in) {
  send_stage_phase_activity(in.target, "staging_model", std::string(kLanSourcesPhase),
                            in.model.hf_repo, "", in.operation_id);
  if (auto refused = engine::validate_source_plan(in.model, in.plan))
    co_return std::unexpected(CommandError::message(std::move(*refused)));
  const std::string revision = *engine::effective_revision(in.model);
  co_return co_await run_plan(in, revision);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
