#include "staging/stage_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cache/blocking_job.hpp"
#include "cache/claim.hpp"
#include "cache/generations.hpp"
#include "cache/origin/check.hpp"
#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "cache/status.hpp"
#include "cache/weights.hpp"
#include "cache/writer_names.hpp"
#include "core/compiler.hpp"
#include "core/disk.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"
#include "staging/census.hpp"
#include "staging/inventory.hpp"
#include "staging/link_beside.hpp"
#include "staging/nfs_fetch.hpp"
#include "staging/observer.hpp"
#include "staging/phase.hpp"
#include "staging/plan.hpp"
#include "staging/plan_check.hpp"
#include "staging/repo_rollback.hpp"
#include "staging/shared_stage.hpp"

namespace tarn::staging {

namespace {

namespace fs = std::filesystem;
using health::CommandError;
using health::ErrorReportKind;
using Staged = std::expected<StagedModel, CommandError>;

CommandError with_kind(std::string text, std::optional<ErrorReportKind> kind) {
  return kind ? CommandError::message(std::move(text), *kind)
              : CommandError::message(std::move(text));
}

CommandError reservation_error(const core::DiskReserveError& e) {
  const bool registry = e.kind() == core::DiskReserveError::Kind::RegistryUnavailable;
  return CommandError::message(
      e.to_string(), registry ? ErrorReportKind::Unhandled : ErrorReportKind::StorageDisk);
}

CommandError verification_error(std::string text, const cache::WeightsError& e) {
  return with_kind(std::move(text), e.io_kind());
}

// Every planned file sits in the snapshot of the exact revision as a regular file of its
// planned size; a path that is not canonical never counts as present. A stat that failed
// other than with a name leading nowhere is the error: in the shared origin it must never
// pass for a file that is missing, which the staging would then fetch and publish over it.
// There (`shared`) a file with a link on its way, or a link that leads out of the repository's
// folder, is not the repository's: it is not present, and the publication then refuses the
// link on the way, or replaces the link out. There too a file the weights manifest does not
// name is present only once its bytes match the plan's digest (`stood` notes each such file
// as it was judged); what the manifest names its check judges.
struct PlanLook {
  const std::optional<cache::WeightsManifest>& manifest;
  std::shared_ptr<StageOperation> operation;
  std::vector<StandingFile>* stood = nullptr;
};
std::expected<bool, core::IoError> plan_present_checked(const fs::path& repo_dir,
                                                        const std::string& revision,
                                                        const engine::ModelSourcePlan& plan,
                                                        bool shared, const PlanLook& by) {
  const fs::path snapshot = repo_dir / "snapshots" / revision;
  cache::WayLooks way(repo_dir);
  const auto vouches =
      shared ? cache::read_marker_plan_entries(snapshot) : std::vector<cache::PlanMarkerFile>{};
  if (by.stood) by.stood->clear();
  for (const auto& f : plan.files) {
    if (core::check_canonical_relative_path(f.rel_path, "source plan file path")) return false;
    if (shared) {
      auto link = way.link_on(snapshot / f.rel_path);
      if (!link) return std::unexpected(std::move(link.error()));
      if (*link) return false;
    }
    struct stat st {};
    auto there = cache::entry_exists_checked(snapshot / f.rel_path, &st, true);
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != f.size_bytes)
      return false;
    if (shared) {
      auto stands = cache::planned_file_stands(repo_dir, snapshot / f.rel_path, f.size_bytes);
      if (!stands) return std::unexpected(std::move(stands.error()));
      if (!*stands) return false;
      const bool named = by.manifest && std::ranges::any_of(by.manifest->files, [&](auto& m) {
                           return m.path == f.rel_path;
                         });
      if (named) continue;
      const TransferObserver observer(nullptr, by.operation, f.rel_path, "");
      auto look = look_at_standing_file(repo_dir, snapshot, f, vouches, {}, observer);
      if (!look) return std::unexpected(std::move(look.error()));
      if (!look->stands) return false;
      if (by.stood) by.stood->push_back(*look->stands);
    }
  }
  return true;
}

bool plan_present(const fs::path& repo_dir, const std::string& revision,
                  const engine::ModelSourcePlan& plan, bool shared, const PlanLook& by) {
  auto present = plan_present_checked(repo_dir, revision, plan, shared, by);
  return present && *present;
}

// The repository's staging sibling when nothing in it can be resumed (it has no identity
// file): the old tree a replacement swapped out and a crash kept from deleting, or a link cut
// short. Neither is offered for eviction, so it would hold its disk space for good. Blocking.
void drop_unresumable_staging(const fs::path& hub, const fs::path& repo_dir,
                              const std::optional<std::string>& writer) {
  const fs::path staging = cache::writer_staging_path(nfs_repo_staging_dir(repo_dir), writer);
  // A tree another node answered on, which a failed swap-back spared there, stays until it is
  // back under its name.
  if (!cache::settle_undone_swap(staging, repo_dir)) return;
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode) && ::lstat((staging / cache::kStagingIdentityFile).c_str(), &st) == 0) {
    return;
  }
  (void)core::remove_tree_nofollow(hub, staging);
}

// What this writer staged of a revision in a hub that other nodes write too: its own per-file
// staging directory of the revision and its own link sibling. Once the revision is in place
// nothing else would take them (eviction and the age sweep work on the primary cache, the
// origin delete takes the folder and its record, and no other writer resumes a directory
// named after this one), so they go before the success is answered, under the repository's
// target lock. The ".staging-tmp" directories above them stay: another writer may be making
// its own directory in them. During a handover the other generation, which stages under the
// same writer name, may be filling them: then nothing goes. Blocking.
void drop_own_staging(const fs::path& hub, const fs::path& repo_dir, std::string_view hf_repo,
                      const std::optional<std::string>& revision, const std::string& writer) {
  if (cache::other_generation() != cache::OtherGeneration::None) return;
  // Only a name a plan can have made: the revision is one path component.
  if (revision && cache::is_valid_revision(*revision))
    (void)core::remove_tree_nofollow(hub, plan_staging_dir(hub, hf_repo, *revision, writer));
  const fs::path link_sibling = cache::writer_staging_path(nfs_repo_staging_dir(repo_dir), writer);
  if (cache::settle_undone_swap(link_sibling, repo_dir))
    (void)core::remove_tree_nofollow(hub, link_sibling);
}

// What a staging answers when the other generation of the worker is, or may be, staging the
// repository.
std::string staged_by_other_generation(std::string_view repo, cache::OtherGeneration other) {
  return fmt::format(
      "Model \"{}\" is being staged by the {} worker during its handover; try again once the "
      "handover has ended",
      repo, other == cache::OtherGeneration::Previous ? "previous" : "replacement");
}

// The placer of a claimed repository's finished tree; none without a claim.
cache::TreePlacer claimed_placer(const std::shared_ptr<cache::RepoClaim>& claim) {
  if (!claim) return {};
  return [claim](const fs::path& staging, const std::optional<cache::InodeId>& built) {
    return claim->put_tree(staging, *cache::FsOps::real(), built);
  };
}

// Whether a running engine may use the repository: named by the census, or a census that
// failed. Without any engine to ask nothing can be running.
rt::Awaitable<bool> maybe_in_use(const fs::path& repo_dir) {
  auto census = co_await workload_census();
  if (!census) co_return census.error().kind != CensusFailure::Kind::NoEngine;
  co_return census_mentions(repo_dir.filename().string(), *census);
}

// The bytes the model will need, estimated only under an active budget.
std::uint64_t needed_bytes(const std::optional<fs::path>& referenced,
                           const std::optional<cache::OriginSnapshot>& listing,
                           const std::optional<cache::WeightsManifest>& manifest,
                           const engine::ModelRef& model,
                           const std::optional<engine::ModelSourcePlan>& plan) {
  if (referenced) return core::recursive_dir_size(*referenced);
  if (listing) return listing->total_bytes;
  if (manifest) return manifest->total_size;
  if (model.downloadable && plan && !plan->files.empty()) {
    std::uint64_t sum = 0;
    for (const auto& f : plan->files) {
      sum = f.size_bytes > UINT64_MAX - sum ? UINT64_MAX : sum + f.size_bytes;
    }
    return sum;
  }
  return 0;
}

// Everything one staging call works with once the destination is settled.
struct Staging {
  StageContext& context;
  const engine::ModelRef& model;
  const std::optional<cache::WeightsManifest>& manifest;
  const std::optional<std::string>& operation_id;
  const std::shared_ptr<StageOperation>& operation;
  cache::CacheRoots roots;
  fs::path hub;
  fs::path repo_dir;
  std::shared_ptr<cache::RepoClaim> claim;
  // Whose staging directories these are, where other nodes write the hub too.
  std::optional<std::string> writer;
};

void phase(const Staging& s, std::string_view detail) {
  send_stage_phase_activity(s.context.target, kStagingModelPhase, std::string(detail),
                            s.model.hf_repo, "", s.operation_id);
}

// A check of the weights that failed after the files were staged, as the staging answers it.
CommandError failed_after_staging(std::string_view repo, const cache::WeightsError& failed) {
  if (failed.kind() == cache::WeightsError::Kind::Canceled)
    return CommandError::message(std::string(kCanceledByOperator));
  return verification_error(fmt::format("Model \"{}\" failed manifest verification after "
                                        "staging: {}",
                                        repo, failed.to_string()),
                            failed);
}

TARN_ASIO_FRAME_WARNING_OFF
// With `placed` (a folder of the shared origin that stands under a record) the referenced
// revision is added beside what stands; otherwise the link takes the folder's name. In the
// shared origin the files the weights manifest names are checked before anything is placed,
// and noted in `prechecked`.
rt::Awaitable<std::expected<std::string, CommandError>> link_referenced(
    const Staging& s, fs::path referenced, std::shared_ptr<cache::PlacedSnapshot> placed,
    std::shared_ptr<std::vector<cache::CheckedFile>> prechecked) {
  phase(s, cache::kLinkingLabel);
  const std::uint64_t size = core::recursive_dir_size(referenced);
  auto reservation = core::reserve_disk_space(s.hub, size);
  if (!reservation) co_return std::unexpected(reservation_error(reservation.error()));
  cache::LinkProgress progress;
  progress.total = size;
  progress.operation = s.operation;
  if (s.operation_id) {
    progress.reporter =
        cache::ActivityReporter::for_model(s.context.target, *s.operation_id, s.model.hf_repo);
  }
  std::optional<StageWorkGuard> work;
  if (s.operation) {
    auto admitted = s.operation->begin_work();
    if (!admitted) co_return std::unexpected(CommandError::message(std::move(admitted.error())));
    work.emplace(std::move(*admitted));
  }
  // A blocking step that threw: the failure either job answers with.
  const auto lost = [](std::string why) {
    return std::unexpected(cache::CacheCopyError::panicked(why));
  };
  LinkPrecheck precheck;
  if (s.writer) {
    precheck.manifest = s.manifest;
    precheck.target = s.context.target;
    precheck.repo = s.model.hf_repo;
    precheck.operation_id = s.operation_id;
    precheck.operation = s.operation;
  }
  const auto failed = [&](const cache::CacheCopyError& e) {
    if (*precheck.failure)
      return std::unexpected(failed_after_staging(s.model.hf_repo, **precheck.failure));
    return std::unexpected(with_kind(e.to_string(), link_error_kind(e)));
  };
  auto held = std::make_shared<std::optional<StageWorkGuard>>(std::move(work));
  const cache::EntryFilter leave_out = s.writer ? unnamed_by(s.manifest) : cache::EntryFilter{};
  if (placed && s.writer) {
    // The work guard ends with the blocking steps, not with these waits.
    auto job = [referenced = std::move(referenced), dest = s.repo_dir,
                progress = std::move(progress), writer = *s.writer, leave_out, precheck, prechecked,
                held] {
      return stage_beside_checked(referenced, dest, progress, writer, leave_out, precheck,
                                  prechecked);
    };
    auto staged = co_await cache::run_blocking_job(std::move(job), lost);
    if (!staged) co_return failed(staged.error());
    // Placed by the one rule of every writer that adds beside what stands.
    auto published = co_await cache::publish_planned_files(
        s.repo_dir, staged->revision, staged->snapshot, std::move(staged->files),
        cache::FsOps::real(), nullptr, held, placed);
    if (!published) {
      co_return std::unexpected(CommandError::message(
          fmt::format("Model \"{}\" was not linked into the shared origin: {}", s.model.hf_repo,
                      published.error()),
          ErrorReportKind::StorageDisk));
    }
    co_return std::string("extra");
  }
  StagedDirChecks checks;
  cache::TreePlacer place = claimed_placer(s.claim);
  if (s.writer) {
    checks = checked_link_checks(leave_out, precheck, prechecked);
    place = checked_tree_placer(s.claim, prechecked);
  }
  // The work guard ends with the blocking link, not with this wait.
  auto job = [referenced = std::move(referenced), dest = s.repo_dir, progress = std::move(progress),
              place = std::move(place), writer = s.writer, checks = std::move(checks), held] {
    return publish_staged_dir(referenced, dest, progress, place, writer, checks);
  };
  auto linked = co_await cache::run_blocking_job(std::move(job), lost);
  if (!linked) co_return failed(linked.error());
  co_return std::string("extra");
}

// The copy, or Canceled as soon as the operation is cancelled.
rt::Awaitable<std::expected<void, cache::CacheCopyError>> until_cancelled(
    rt::Awaitable<std::expected<void, cache::CacheCopyError>> copy,
    std::shared_ptr<StageOperation> operation) {
  if (!operation) co_return co_await std::move(copy);
  using namespace boost::asio::experimental::awaitable_operators;
  auto cancelled = operation->cancelled();
  auto raced = co_await (std::move(copy) || std::move(cancelled));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::unexpected(cache::CacheCopyError::canceled());
}

rt::Awaitable<std::expected<std::string, CommandError>> copy_from_origin(
    const Staging& s, const std::optional<cache::OriginSnapshot>& listing) {
  phase(s, kCopyingFromSharedCache);
  if (!s.roots.shared || !listing) {
    co_return std::unexpected(CommandError::message("shared origin resolved without a backend"));
  }
  auto reserved = core::reserve_disk_space(s.hub, listing->total_bytes);
  if (!reserved) co_return std::unexpected(reservation_error(reserved.error()));
  auto reservation = std::make_shared<core::DiskReservation>(std::move(*reserved));
  cache::TransferProgress::Options po;
  po.on_bytes_written = consume_into(reservation);
  po.node_id = s.context.target.node_id;
  po.name = s.model.hf_repo;
  po.detail = std::string(kCopyingFromSharedCache);
  po.operation_id = s.operation_id;
  po.sender = s.context.target.events;
  po.planned_total_bytes = listing->total_bytes;
  po.planned_file_count = 1;
  po.files = {{"", listing->total_bytes}};
  auto progress = std::make_shared<const cache::TransferProgress>(std::move(po));
  std::expected<void, cache::CacheCopyError> copied;
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&s.roots.shared->value)) {
    const fs::path source = cache::hub_dir(path->host_path) / cache::repo_dir_name(s.model.hf_repo);
    cache::TransferRateLimiter* limiter = s.operation ? s.operation->rate_limiter().get() : nullptr;
    auto copy = cache::copy_repo_via_staging(source, s.repo_dir, limiter,
                                             origin_progress_sink(progress, ""),
                                             cache::FsOps::real(), claimed_placer(s.claim));
    copied = co_await until_cancelled(std::move(copy), s.operation);
  } else {
    const auto& nfs = std::get<manifest::SharedOrigin::Nfs>(s.roots.shared->value);
    std::shared_ptr<cache::TransferRateLimiter> limiter;
    if (s.operation) limiter = s.operation->rate_limiter();
    // Held by the fetch's workers, so that a cancel waits for them to end.
    auto work = shared_stage_work(s.operation);
    if (!work) co_return std::unexpected(CommandError::message(std::move(work.error())));
    NfsRepoFetchSettings settings;
    settings.hold = std::move(*work);
    settings.place = claimed_placer(s.claim);
    auto fetch =
        fetch_nfs_repo(nfs, s.model.hf_repo, s.repo_dir, origin_progress_sink(progress, ""),
                       std::move(limiter), std::move(settings));
    copied = co_await until_cancelled(std::move(fetch), s.operation);
  }
  if (!copied) co_return std::unexpected(copied.error().into_io_error());
  progress->finish_file("", kSharedSource);
  co_return std::string("copy");
}

// Census and needed bytes, then the pass; without a census nothing is evicted.
rt::Awaitable<void> make_room(const Staging& s, std::optional<double> budget_gb,
                              std::uint64_t needed) {
  auto census = co_await workload_census();
  if (!census) {
    if (census.error().kind == CensusFailure::Kind::Failed) {
      log::warn(kModelLogTarget, "workload census failed", {{"error", census.error().text}});
    }
    log::warn(kModelLogTarget, "runtime inventory unavailable — skipping cache eviction");
    co_return;
  }
  EvictionPassInput in;
  in.budget_gb = budget_gb;
  in.manifest_path = s.context.manifest_path;
  in.target = s.context.target;
  in.root = s.hub.parent_path();
  in.census = std::move(*census);
  in.needed = needed;
  in.advice = s.context.advice;
  co_await run_eviction_pass(std::move(in));
}

// One staging call: what it was asked, and what each of its steps settles for the next. The
// staging's own coroutine holds it, so every step may refer to it across its awaits.
struct StageRun {
  StageContext& context;
  const engine::ModelRef& model;
  const std::optional<cache::WeightsManifest>& manifest;
  const std::optional<std::string>& hf_token;
  const std::optional<std::string>& operation_id;
  const std::optional<engine::ModelSourcePlan>& plan;
  const std::shared_ptr<StageOperation>& operation;
  bool direct_download;
  TargetStorage target;
  std::shared_ptr<cache::RepoClaim>& claim_to_release;

  const std::string& repo = model.hf_repo;
  const bool primary = target == TargetStorage::Primary;
  // 2, 3. Roots and destination.
  cache::CacheRoots roots = cache::current_cache_roots(context.manifest_path);
  fs::path dest_root;
  std::optional<double> budget_gb;
  // 6. The repository's folder, and where else it stands.
  fs::path hub;
  fs::path repo_dir;
  std::optional<fs::path> confine;
  std::optional<fs::path> referenced;
  std::optional<std::string> revision;
  // The shared origin's staging directories are this node's own; the primary's keep their
  // names.
  std::optional<std::string> writer;
  // What this staging checked, for the look at its answer: the manifest's files as its check
  // saw them, and the planned files it kept as they stood.
  const std::shared_ptr<std::vector<cache::CheckedFile>> seen =
      std::make_shared<std::vector<cache::CheckedFile>>();
  std::vector<StandingFile> stood;
  // 7. With a plan the requested revision is the copy.
  std::optional<std::string> wanted;
  // 9.
  std::optional<cache::OriginSnapshot> listing;
  std::optional<Staging> s;
  // 11. What a failed staging must leave as it found it.
  RepoBefore before;
  // What this staging places file by file in the shared origin, where other writers add their
  // revisions beside it meanwhile: the completion checks that revision, whatever refs/main
  // names by then, and where the folder stood before a failure takes back only that.
  std::shared_ptr<cache::PlacedSnapshot> placed;
  std::expected<std::string, CommandError> label;
  // The files a link checked before it placed them into a new folder.
  const std::shared_ptr<std::vector<cache::CheckedFile>> prechecked =
      std::make_shared<std::vector<cache::CheckedFile>>();
  // The planned files the plan kept as they stood.
  std::shared_ptr<std::vector<StandingFile>> plan_stood;

  StagedModel staged() const { return {dest_root, roots.primary.container_path}; }

  // 2-5. The destination root: readable, and with usable space.
  std::optional<CommandError> settle_destination() {
    if (primary) {
      dest_root = roots.primary.host_path;
      budget_gb = roots.primary.budget_gb;
    } else {
      const auto* path =
          roots.shared ? std::get_if<manifest::SharedOrigin::Path>(&roots.shared->value) : nullptr;
      if (!path) {
        return CommandError::message(
            "Shared downloads require a writable mounted-path origin on this node");
      }
      dest_root = path->host_path;
    }
    // 4, 5.
    {
      std::error_code ec;
      fs::directory_iterator listable(dest_root, ec);
      if (ec) {
        return CommandError::message(fmt::format(
            "Models destination \"{}\" is not readable by the worker.", dest_root.string()));
      }
    }
    const auto usable = cache::usable_cache_bytes(dest_root);
    if (!usable || *usable == 0) {
      return CommandError::message(
          fmt::format("Models destination \"{}\" has no usable space.", dest_root.string()));
    }
    return std::nullopt;
  }

  // 6. The repository's folder and a referenced copy of it; what earlier stagings left of it
  // settled.
  rt::Awaitable<std::optional<CommandError>> find_repository() {
    hub = cache::hub_dir(dest_root);
    const std::string dir_name = cache::repo_dir_name(repo);
    repo_dir = hub / dir_name;
    confine = shared_confinement(target, repo_dir);
    for (const auto& extra : roots.extra_paths) {
      const fs::path candidate = cache::hub_dir(extra) / dir_name;
      if (cache::has_current_snapshot(candidate)) {
        referenced = candidate;
        break;
      }
    }
    revision = engine::effective_revision(model);
    if (const auto own = own_claims_writer(target, context.target.node_id)) writer.emplace(*own);
    // A record a killed staging left for a folder it never made claims nothing, and a staging
    // sibling without an identity resumes nothing: under the target lock no other staging of
    // the repository is running in this process. In the shared origin such a record may be
    // another node's staging in progress. During a handover the other generation's stagings
    // hold no lock of this process: a claim's record (this node's, in the shared origin) is
    // then a staging in progress, and nothing of the repository is taken away.
    const auto settle_leftovers = [&]() -> std::optional<cache::OtherGeneration> {
      if (cache::other_generation() != cache::OtherGeneration::None) {
        return cache::other_generation_claim(repo_dir,
                                             own_claims_writer(target, context.target.node_id));
      }
      drop_unresumable_staging(hub, repo_dir, writer);
      if (primary) (void)cache::drop_unfinished_claim(repo_dir);
      return std::nullopt;
    };
    if (const auto live = co_await cache::run_blocking_step(settle_leftovers))
      co_return CommandError::message(staged_by_other_generation(repo, *live));
    // In the shared origin a link at the repository folder's own name would take every write
    // of the staging (files, refs/main, the marker) elsewhere: refused before anything moves.
    if (!primary) {
      const auto look = [&] { return cache::WayLooks(repo_dir).check(repo_dir / "snapshots"); };
      if (auto clear = co_await cache::run_blocking_step(look); !clear) {
        co_return CommandError::message(
            fmt::format("Model \"{}\" was not staged into the shared origin: {}", repo,
                        clear.error()),
            ErrorReportKind::StorageDisk);
      }
    }
    co_return std::nullopt;
  }

  // A success in the shared origin leaves none of this writer's staging directories of the
  // revision behind: of this staging, and of an earlier one that failed.
  rt::Awaitable<void> drop_own_leftovers() {
    if (!writer) co_return;
    const auto drop = [&] {
      drop_own_staging(hub, repo_dir, repo,
                       revision ? revision : cache::read_repo_revision(repo_dir), *writer);
      return 0;
    };
    (void)co_await cache::run_blocking_step(drop);
  }

  // A tree in the shared origin that this staging trusted without making it: a claim's record
  // beside it (of a staging that ended before writing its final one, or that another node's
  // claim wrote over) becomes this node's final record.
  rt::Awaitable<void> keep_found_record() {
    if (primary) co_return;
    const auto write = [&] {
      return cache::record_found_tree(
          repo_dir, cache::lock_record_json(repo, cache::read_repo_revision(repo_dir),
                                            context.target.node_id, kFoundSource));
    };
    (void)co_await cache::run_blocking_step(write);
  }

  // In the shared origin, just before the answer: the plan's checked files noted in the
  // marker, then each file of the answer looked at again and refs/main naming the revision.
  rt::Awaitable<std::optional<CommandError>> look_before_answer(
      const std::optional<std::string>& answered, const std::vector<StandingFile>& kept,
      cache::PlacedSnapshot* placed_files) {
    if (primary || !answered) co_return std::nullopt;
    const fs::path snapshot = repo_dir / "snapshots" / *answered;
    const auto look = [&] {
      if (plan) vouch_for_plan_files(repo_dir, snapshot, *plan, kept);
      return look_at_answer(repo_dir, *answered, answer_files(snapshot, *seen, kept, placed_files),
                            placed_files);
    };
    auto looked = co_await cache::run_blocking_step(look);
    if (looked) co_return std::nullopt;
    co_return CommandError::message(
        fmt::format("Model \"{}\" was not answered staged: {}", repo, looked.error()),
        ErrorReportKind::StorageDisk);
  }

  // The answer on a tree this staging found in place and verified.
  rt::Awaitable<Staged> answer_found() {
    touch_model_dir(repo_dir);
    co_await keep_found_record();
    const auto answered = wanted ? wanted : cache::read_repo_revision(repo_dir);
    if (auto lost = co_await look_before_answer(answered, stood, nullptr))
      co_return std::unexpected(std::move(*lost));
    co_await drop_own_leftovers();
    co_return staged();
  }

  // 7. A copy already there. With a plan the requested revision is the copy: it is what is
  // checked and verified, and what refs/main names once it passed, whichever revision the
  // ref named before; the other revisions stay out of it. The answer, or none where the
  // staging goes on.
  rt::Awaitable<std::optional<Staged>> take_existing_copy() {
    wanted = plan ? revision : std::nullopt;
    // In the shared origin what cannot be read there is never taken for absent.
    const auto look_at_copy = [&]() -> std::expected<bool, core::IoError> {
      if (wanted)
        return plan_present_checked(repo_dir, *wanted, *plan, !primary,
                                    PlanLook{manifest, operation, &stood});
      if (plan) return false;
      return cache::has_current_snapshot_checked(repo_dir);
    };
    const auto looked = co_await cache::run_blocking_step(look_at_copy);
    if (!looked && operation && operation->is_cancelled())
      co_return std::unexpected(CommandError::message(std::string(kCanceledByOperator)));
    if (!looked && !primary) co_return std::unexpected(unreadable_in_origin(repo, looked.error()));
    const bool examine = looked && *looked;
    if (!examine) co_return std::nullopt;
    const fs::path examined = wanted ? repo_dir / "snapshots" / *wanted : repo_dir;
    auto verified =
        co_await verify_staged_weights(context.target, repo, manifest, examined, operation_id,
                                       operation, false, {}, confine, seen);
    // A verified revision that refs/main does not name yet becomes the one it names; in
    // another tool's repository the ref is not ours to move, and publication below refuses.
    bool foreign_ref = false;
    std::optional<std::string> named;
    if (verified && wanted) {
      auto read = cache::read_repo_revision_checked(repo_dir);
      if (!read && !primary) co_return std::unexpected(unreadable_in_origin(repo, read.error()));
      if (read) named = std::move(*read);
    }
    if (verified && wanted && named != wanted) {
      foreign_ref = !cache::has_repo_lock(repo_dir);
      if (!foreign_ref) {
        // In the shared origin never through a link on the way to refs/main.
        const auto repoint = [&] {
          cache::WayLooks way(repo_dir);
          return cache::point_ref_main(repo_dir, *wanted, *cache::FsOps::real(),
                                       primary ? nullptr : &way);
        };
        auto pointed = co_await cache::run_blocking_step(repoint);
        if (!pointed) {
          co_return std::unexpected(
              CommandError::message(std::move(pointed.error()), ErrorReportKind::StorageDisk));
        }
      }
    }
    if (verified && !foreign_ref) {
      Staged found = co_await answer_found();
      co_return found;
    }
    if (verified) co_return std::nullopt;
    // A cancelled verification says nothing about the copy: it stays.
    if (verified.error().kind() == cache::WeightsError::Kind::Canceled) {
      co_return std::unexpected(CommandError::message(std::string(kCanceledByOperator)));
    }
    const std::string why = verified.error().to_string();
    const bool other_source = (primary && roots.shared) || referenced || plan;
    // In the shared origin only differing bytes let the copy go.
    const bool replaceable = primary || content_differs(verified.error());
    if (!other_source || !replaceable || !cache::has_repo_lock(repo_dir)) {
      co_return std::unexpected(verification_error(
          fmt::format("Model \"{}\" failed manifest verification: {}", repo, why),
          verified.error()));
    }
    // A running engine may be serving the copy: it stays, whatever it holds.
    const bool in_use = co_await maybe_in_use(repo_dir);
    if (in_use) {
      co_return std::unexpected(verification_error(
          fmt::format("Model \"{}\" failed manifest verification: {}", repo, why),
          verified.error()));
    }
    log::warn(kModelLogTarget,
              fmt::format("local copy of \"{}\" failed manifest verification ({}) — re-staging "
                          "from a referenced cache or the shared origin",
                          repo, why));
    const fs::path bad_snapshot = current_snapshot_dir(examined);
    cache::remove_verification_marker(bad_snapshot);
    // In the shared origin the failed copy stays: another node may be adding to it, or have
    // checked and answered for it since this check, and a removal by path would take its
    // files away. The staging adds beside it, and its completion's check puts a checked file
    // in place of each wrong one.
    if (primary && plan && !referenced) {
      // The plan brings one revision: only that one goes, the others stay.
      const auto drop = [&] {
        remove_snapshot_only(repo_dir, bad_snapshot.filename().string());
        return 0;
      };
      (void)co_await cache::run_blocking_step(drop);
    } else if (primary) {
      auto removed = core::remove_tree_nofollow(hub, repo_dir);
      if (!removed) {
        co_return std::unexpected(CommandError::message(fmt::format(
            "Model \"{}\" failed manifest verification ({}) and its local copy could not be "
            "removed: {}",
            repo, why, removed.error())));
      }
      cache::remove_repo_lock(repo_dir);
    }
    co_return std::nullopt;
  }

  // 8-10. The hub, the shared origin's listing, and room under the budget.
  rt::Awaitable<std::optional<CommandError>> prepare_hub() {
    // 8.
    {
      std::error_code ec;
      fs::create_directories(hub, ec);
      if (ec) {
        co_return CommandError::message(
            fmt::format("create primary hub: {}", core::IoError::from_error_code(ec).to_string()));
      }
    }
    // 9.
    if (primary && roots.shared) {
      auto listed = co_await cache::list_origin_snapshot(*roots.shared, repo);
      if (!listed) {
        log::warn(kModelLogTarget, "shared origin unavailable — continuing without it",
                  {{"error", listed.error().text}});
      } else {
        listing = std::move(*listed);
      }
    }
    s.emplace(Staging{context, model, manifest, operation_id, operation, roots, hub, repo_dir,
                      nullptr, writer});
    // 10.
    if (primary) {
      const bool budget_active = budget_gb && *budget_gb > 0;
      const std::uint64_t needed =
          budget_active ? needed_bytes(referenced, listing, manifest, model, plan) : 0;
      co_await make_room(*s, budget_gb, needed);
    }
    co_return std::nullopt;
  }

  // 11. What a failed staging must leave as it found it.
  rt::Awaitable<std::optional<CommandError>> record_before() {
    const auto record = [&] { return record_repo_before(repo_dir); };
    before = co_await cache::run_blocking_step(record);
    // A re-staging of an existing folder takes no claim before it places, so the other
    // generation's staging of it leaves nothing under the name to see: during a handover
    // either generation may be resetting or filling the repository's staging sibling, and
    // this one stays out as for a claim.
    if (before.existed) {
      if (const auto other = cache::other_generation(); other != cache::OtherGeneration::None)
        co_return CommandError::message(staged_by_other_generation(repo, other));
    }
    co_return std::nullopt;
  }

  // A repository folder this staging creates is the worker's from its first moment: the
  // claim's record comes first and the claim makes the folder, so the record never covers a
  // folder somebody else made meanwhile. The operation, or else the staging call, releases it
  // on whichever path the staging ends without publishing.
  rt::Awaitable<void> take_claim() {
    const auto claim = [&] {
      s->claim = claim_for_staging(repo_dir, before, !primary, referenced.has_value(),
                                   cache::lock_record_json(repo, revision, context.target.node_id,
                                                           cache::kUnfinishedSource));
      return 0;
    };
    (void)co_await cache::run_blocking_step(claim);
    if (!s->claim) co_return;
    if (operation) {
      operation->keep_claim(s->claim);
    } else {
      claim_to_release = s->claim;
    }
  }

  // Nothing of a link's sibling in the shared origin (a copy of the model) is needed once the
  // link has failed, or once the completion has judged what a link beside kept (a checked file
  // there may replace a wrong one): it goes before the staging answers.
  rt::Awaitable<void> drop_link_sibling() {
    if (!referenced || !writer) co_return;
    const auto drop = [&] {
      drop_own_staging(hub, repo_dir, repo, std::nullopt, *writer);
      return 0;
    };
    (void)co_await cache::run_blocking_step(drop);
  }

  // 11. Where the files come from. In the shared origin a folder that stands under a record
  // (another node's, or a final one) is never replaced, nor refused: the revisions there and
  // the answers given on them stay, and the link adds its revision beside them as a plan
  // does, file by file. A folder without a record is an incomplete earlier copy, which one
  // link replaces, under the record its claim takes just before. The staging's refusal, or
  // none once `label` holds the fetch's outcome.
  rt::Awaitable<std::optional<CommandError>> fetch_files() {
    const bool link = referenced.has_value();
    bool beside = false;
    if (link && !primary && before.existed) {
      if (before.unreadable) co_return unreadable_in_origin(repo, *before.unreadable);
      beside = before.record.has_value();
    }
    if (!primary && (beside || (!link && plan))) placed = std::make_shared<cache::PlacedSnapshot>();
    if (link) {
      co_await take_claim();
      label = co_await link_referenced(*s, *referenced, placed, prechecked);
      if (!label || !placed || placed->replacements.empty()) co_await drop_link_sibling();
    } else if (plan) {
      co_await take_claim();
      SourcePlanStaging in;
      in.target = context.target;
      in.refresh = context.refresh;
      in.model = model;
      in.plan = *plan;
      in.hf_token = hf_token;
      in.hub = hub;
      in.repo_dir = repo_dir;
      in.origin = roots.shared;
      in.operation_id = operation_id;
      in.operation = operation;
      in.claim = s->claim;
      in.writer = writer;
      in.placed = placed;
      in.manifest = manifest;
      in.stood_before = stood;
      plan_stood = in.stood;
      label = co_await stage_source_plan(std::move(in));
    } else if (model.downloadable && direct_download) {
      co_return CommandError::message(
          fmt::format("Model \"{}\" requires an immutable controller source plan", repo));
    } else if (listing) {
      co_await take_claim();
      label = co_await copy_from_origin(*s, listing);
    } else if (model.downloadable && roots.shared) {
      co_return CommandError::message(
          fmt::format("Model \"{}\" is absent from the shared origin and no immutable source "
                      "plan was supplied",
                      repo));
    } else if (model.downloadable) {
      co_return CommandError::message(
          fmt::format("Model \"{}\" requires an immutable controller source plan", repo));
    } else {
      co_return CommandError::message(fmt::format(
          "Model \"{}\" (source {}) cannot be downloaded by this worker and is absent from the "
          "shared origin cache. Stage it on the controller (Models → Import / Download) so the "
          "shared cache holds it, then relaunch.",
          repo, model.source));
    }
    co_return std::nullopt;
  }

  // In the shared origin another node's tree may have taken the name while this staging
  // fetched its own, which its claim then refused: the existing-copy check decides whether
  // that tree is as good as this one.
  rt::Awaitable<bool> found_elsewhere() {
    // A cancelled staging trusts no tree: its answer is the cancel's, never a success.
    const auto cancelled = [&] { return operation && operation->is_cancelled(); };
    // Nor does a link whose swap-back failed: the tree under the name is its own, unchecked by
    // the node whose record stands there.
    const auto swap_undone = [&] {
      return writer && fs::exists(cache::undone_swap_note(
                           cache::writer_staging_path(nfs_repo_staging_dir(repo_dir), writer)));
    };
    if (primary || !s->claim || cancelled()) co_return false;
    const auto look = [&] {
      if (s->claim->holds_folder() || swap_undone()) return false;
      if (!wanted) return cache::has_current_snapshot(repo_dir);
      return plan_present(repo_dir, *wanted, *plan, !primary,
                          PlanLook{manifest, operation, &stood}) &&
             cache::read_repo_revision(repo_dir) == wanted;
    };
    if (!co_await cache::run_blocking_step(look)) co_return false;
    const fs::path found = wanted ? repo_dir / "snapshots" / *wanted : repo_dir;
    auto verified = co_await verify_staged_weights(
        context.target, repo, manifest, found, operation_id, operation, false, {}, confine, seen);
    co_return verified.has_value() && !cancelled();
  }

  // The answer when the fetch failed.
  rt::Awaitable<Staged> answer_failed_fetch() {
    if (!co_await found_elsewhere()) co_return std::unexpected(std::move(label.error()));
    Staged found = co_await answer_found();
    co_return found;
  }

  // A failed completion check takes back what this staging added. Blocking.
  void take_back(bool found_folder, bool in_use, const std::shared_ptr<cache::RepoClaim>& own_claim,
                 const fs::path& checked_snapshot, const cache::WeightsError& failed) {
    const std::string_view node = context.target.node_id;
    if (found_folder) {
      if (placed) {
        // After a "before" cut short by a read error no file goes, only refs/main.
        if (!before.unreadable &&
            !trusted_by_another_writer(repo_dir, before, node, placed->revision))
          cache::remove_verification_marker(checked_snapshot);
        take_back_own(repo_dir, before, node, *placed, !before.unreadable, failed.file());
        return;
      }
      // In the shared origin a folder that stood is always added to beside (`placed`): only
      // the primary cache, the node's own, is rolled back to what stood before.
      roll_back_repo(repo_dir, before);
    } else if (!in_use && own_claim) {
      // The claim's release takes the record once its folder is gone.
      if (own_claim->remove_own_tree(hub) || primary) return;
      // Another node's record stands beside the folder now: the folder stays, and what
      // this claimant placed in it (its plan's files, or the tree it put) goes by the rule
      // of every writer that adds beside.
      if (const auto own = placed ? std::optional(*placed) : own_claim->placed_tree())
        take_back_own(repo_dir, before, node, *own, true, failed.file());
    }
  }

  // Completion: the fetched tree checked whole, then its owner's record and the answer.
  rt::Awaitable<Staged> complete() {
    // A plan whose claim lost the making of the folder to another node's claim added beside
    // that folder: from here on it is a writer that found the folder (no claim, its own final
    // record, the take-back of a writer that adds beside). The claim's steps look at the disk
    // under its lock: on the blocking pool.
    const auto lost_folder = [&] { return s->claim && s->claim->adds_beside(); };
    const bool found_folder =
        (before.existed && !s->claim) || co_await cache::run_blocking_step(lost_folder);
    const auto own_claim = found_folder ? nullptr : s->claim;
    // A cancelled staging trusts no other writer's tree: one that added beside it answers the
    // cancel, never a success on what that writer placed.
    if (found_folder && !before.existed && operation && operation->is_cancelled())
      co_return std::unexpected(CommandError::message(std::string(kCanceledByOperator)));
    const auto holds_folder = [&] { return own_claim->holds_folder(); };
    if (own_claim && !co_await cache::run_blocking_step(holds_folder)) {
      co_return std::unexpected(CommandError::message(std::string(cache::kNotOwnedText)));
    }
    // A revision added beside others is checked itself, whatever refs/main names by then
    // (another writer may have moved it).
    const fs::path checked = placed ? repo_dir / "snapshots" / placed->revision : repo_dir;
    const auto look_complete = [&] {
      return placed ? cache::directory_exists_checked(checked)
                    : cache::has_current_snapshot_checked(repo_dir);
    };
    const auto whole = co_await cache::run_blocking_step(look_complete);
    if (!whole && !primary) {
      co_await drop_link_sibling();
      co_return std::unexpected(unreadable_in_origin(repo, whole.error()));
    }
    if (!whole || !*whole) {
      co_await drop_link_sibling();
      co_return std::unexpected(CommandError::message(
          fmt::format("Model \"{}\" staging failed: incomplete after copy/download.", repo)));
    }
    // Hashing all but what this staging checked itself; a wrong entry that stood beside gives
    // way to this staging's checked file for its name.
    CompletionCheck completion{context.target, repo,    manifest,   repo_dir, checked, operation_id,
                               operation,      confine, prechecked, placed,   seen};
    auto verified = co_await check_completion(std::move(completion));
    co_await drop_link_sibling();
    if (!verified) {
      const cache::WeightsError& failed = verified.error();
      const auto failure = [&] { return failed_after_staging(repo, failed); };
      // In the shared origin a check that found no byte differing (cancelled, a read that
      // failed) says nothing of the tree, and another node may already have checked and
      // trusted it: it stays, for the next staging to check.
      if (!primary && !content_differs(failed)) co_return std::unexpected(failure());
      // Only what this staging added goes: the revisions there before, and the ref that named
      // one of them, stay; a repository that is all new goes whole unless an engine names it.
      // In the shared origin neither goes once another node checked the tree: its final
      // record in place of this staging's claim, or its trace on the revision this staging
      // added. That node's check passed and its success may have been answered.
      const fs::path checked_snapshot = placed ? checked : current_snapshot_dir(repo_dir);
      if (primary) cache::remove_verification_marker(checked_snapshot);
      bool in_use = false;
      if (!found_folder) in_use = co_await maybe_in_use(repo_dir);
      const auto undo = [&] {
        take_back(found_folder, in_use, own_claim, checked_snapshot, failed);
        return 0;
      };
      (void)co_await cache::run_blocking_step(undo);
      co_return std::unexpected(failure());
    }
    touch_model_dir(repo_dir);
    // Best effort: without the record the repository only counts as not owned. Written on the
    // blocking pool: its two syncs can take seconds on a busy disk.
    const auto record_owner = [&] {
      // The revision this staging checked: another writer may have moved refs/main since.
      const auto checked_revision = placed ? std::optional<std::string>(placed->revision)
                                           : cache::read_repo_revision(repo_dir);
      const std::string record =
          cache::lock_record_json(repo, checked_revision, context.target.node_id, *label);
      if (own_claim) return own_claim->complete(record);
      return cache::write_repo_record(repo_dir, record);
    };
    (void)co_await cache::run_blocking_step(record_owner);
    {
      const auto answered = placed ? std::optional<std::string>(placed->revision)
                                   : cache::read_repo_revision(repo_dir);
      std::vector<StandingFile> kept = plan_stood ? *plan_stood : std::vector<StandingFile>{};
      if (placed) {
        const fs::path snapshot = repo_dir / "snapshots" / placed->revision;
        const auto note = [&] { return placed_plan_files(snapshot, *placed); };
        for (auto& f : co_await cache::run_blocking_step(note)) kept.push_back(std::move(f));
      }
      if (auto lost = co_await look_before_answer(answered, kept, placed.get()))
        co_return std::unexpected(std::move(*lost));
    }
    co_await drop_own_leftovers();
    const StagedModel result = staged();
    co_await refresh_model_inventory(std::move(roots));
    co_return result;
  }
};

// The staging's steps in their order; each refusal or early answer ends it.
rt::Awaitable<Staged> run_stage(StageContext& context, const engine::ModelRef& model,
                                const std::optional<cache::WeightsManifest>& manifest,
                                const std::optional<std::string>& hf_token,
                                const std::optional<std::string>& operation_id,
                                const std::optional<engine::ModelSourcePlan>& plan,
                                const std::shared_ptr<StageOperation>& operation,
                                bool direct_download, TargetStorage target,
                                std::shared_ptr<cache::RepoClaim>& claim_to_release) {
  StageRun run{context, model,     manifest,        hf_token, operation_id,
               plan,    operation, direct_download, target,   claim_to_release};
  // 2-5. Roots and destination.
  if (auto refused = run.settle_destination()) co_return std::unexpected(std::move(*refused));
  // 6. The repository, and what earlier stagings left of it.
  if (auto refused = co_await run.find_repository()) co_return std::unexpected(std::move(*refused));
  // 7. A copy already there.
  if (auto answer = co_await run.take_existing_copy()) co_return std::move(*answer);
  // 8-10. The hub, the shared origin's listing, room under the budget.
  if (auto refused = co_await run.prepare_hub()) co_return std::unexpected(std::move(*refused));
  // 11. Where the files come from, then their completion.
  if (auto refused = co_await run.record_before()) co_return std::unexpected(std::move(*refused));
  if (auto refused = co_await run.fetch_files()) co_return std::unexpected(std::move(*refused));
  // Each answer is awaited into a name of its own before it is returned.
  if (!run.label) {
    Staged found = co_await run.answer_failed_fetch();
    co_return found;
  }
  Staged completed = co_await run.complete();
  co_return completed;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

std::optional<health::ErrorReportKind> link_error_kind(const cache::CacheCopyError& e) {
  switch (e.kind()) {
    case cache::CacheCopyError::Kind::Failed:
    case cache::CacheCopyError::Kind::Io:
    case cache::CacheCopyError::Kind::IoContext:
      return ErrorReportKind::StorageDisk;
    case cache::CacheCopyError::Kind::Panicked:
      return ErrorReportKind::Unhandled;
    default:
      return std::nullopt;
  }
}

std::size_t drop_unfinished_claims(const fs::path& hub, TargetStorage storage,
                                   std::string_view node_id) {
  const auto writer = own_claims_writer(storage, node_id);
  std::vector<std::string> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(hub, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.ends_with(cache::kRepoLockSuffix)) continue;
    dirs.push_back(name.substr(0, name.size() - cache::kRepoLockSuffix.size()));
  }
  std::size_t dropped = 0;
  for (const std::string& dir : dirs) {
    const auto repo_id = cache::parse_repo_dir_name(dir);
    if (!repo_id) continue;
    auto lock = cache::model_target_lock(target_kind(storage), *repo_id);
    if (!lock) continue;
    auto held = lock->try_lock();
    if (!held) continue;
    // An unusable registry counts as one that may hold a staging of it.
    const auto staging = target_registered(ModelTarget{*repo_id, storage});
    if (staging && !*staging && cache::drop_unfinished_claim(hub / dir, writer)) ++dropped;
  }
  return dropped;
}

void touch_model_dir(const fs::path& dir) {
  const struct timespec now { std::time(nullptr), 0 };
  const struct timespec times[2] = {now, now};
  (void)::utimensat(AT_FDCWD, dir.c_str(), times, 0);
}

std::expected<void, cache::CacheCopyError> publish_staged_dir(
    const fs::path& referenced, const fs::path& dest, const cache::LinkProgress& progress,
    const cache::TreePlacer& place, const std::optional<std::string>& writer,
    const StagedDirChecks& checks) {
  {
    std::error_code a, b;
    const auto from = fs::canonical(referenced, a);
    const auto to = fs::canonical(dest, b);
    if (!a && !b && from == to) return {};
  }
  // The link path shares the whole-repository fetch's staging sibling. A job whose staging
  // ended before it began (cancelled, or its caller gone) resets nothing.
  if (auto checked = cache::check_link_progress(progress, 0); !checked) return checked;
  auto made = fresh_link_staging(dest, writer);
  if (!made) return std::unexpected(std::move(made.error()));
  const fs::path staging = std::move(*made);
  auto built = cache::inode_id_at(staging);
  if (!built) {
    return std::unexpected(cache::CacheCopyError::io_context(
        "create staging dir failed", core::IoError::from_errno(built.error())));
  }
  if (auto linked = cache::link_or_copy_tree(referenced, staging, progress); !linked) {
    return linked;
  }
  // Where other nodes trust a marker in place of hashing, none comes in from another disk: it
  // speaks for the bytes there, and this staging's own check of what it placed decides.
  // Nor does a link that would lead elsewhere on every other node: one to a folder, to nothing
  // or out of the copy. An entry of the linked revision that the checks let go is left out.
  if (writer) {
    if (auto dropped = drop_carried_markers(staging); !dropped) return dropped;
    cache::EntryFilter leave_out;
    const auto revision = cache::read_repo_revision(staging);
    if (checks.leave_out && revision) {
      leave_out = [&checks, prefix = fs::path("snapshots") / *revision](const fs::path& rel) {
        const fs::path below = rel.lexically_relative(prefix);
        return !below.empty() && below != "." && *below.begin() != ".." && checks.leave_out(below);
      };
    }
    if (auto inside = cache::check_links_inside(staging, leave_out); !inside) return inside;
  }
  if (auto checked = cache::check_link_progress(progress, progress.total); !checked) {
    return checked;
  }
  if (checks.before_place) {
    if (auto checked = checks.before_place(staging); !checked) return checked;
  }
  // Byte copies across filesystems and the new directories reach the disk before the tree
  // takes the repository's name.
  if (place) return place(staging, *built);
  return cache::publish_tree_durably(staging, dest, *cache::FsOps::real(), *built);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<StagedModel, health::CommandError>> stage_model(
    StageContext context, engine::ModelRef model, std::optional<std::string> hf_token,
    std::optional<std::string> operation_id, std::optional<engine::ModelSourcePlan> source_plan,
    std::shared_ptr<StageOperation> operation, bool direct_download, TargetStorage target) {
  // The manifest arrives as JSON inside the model record; one that is no weights manifest
  // is a payload fault, found before anything is touched.
  std::optional<cache::WeightsManifest> manifest;
  if (model.manifest) {
    auto read = cache::weights_manifest_from_json(*model.manifest);
    if (!read) co_return std::unexpected(CommandError::bad_payload(std::move(read.error())));
    manifest = std::move(*read);
  }
  // A plan is checked whole before any path is built from it: its revision names a snapshot
  // directory.
  if (source_plan) {
    if (auto refused = engine::validate_source_plan(model, *source_plan))
      co_return std::unexpected(CommandError::bad_payload(std::move(*refused)));
  }
  // 1. Changes to the repository are the worker's own until staging ends.
  const auto change = cache::begin_repo_change(model.hf_repo);
  // A staging with no operation to keep its claim (a launch) has it released here once the
  // staging has ended, on every path (an error, a cancellation, a drop), before the caller's
  // target lock goes. On the blocking pool: the release does file work, and waits for a tree
  // the claim is putting in place, whose sync can last minutes.
  std::shared_ptr<cache::RepoClaim> claim_to_release;
  std::optional<Staged> staged;
  std::exception_ptr failure;
  try {
    auto staging = run_stage(context, model, manifest, hf_token, operation_id, source_plan,
                             operation, direct_download, target, claim_to_release);
    staged.emplace(co_await std::move(staging));
  } catch (...) {
    failure = std::current_exception();
  }
  if (claim_to_release) {
    // Awaited even while a cancellation unwinds the staging, where every await would throw
    // at once: the step waits uncancelled, and the cancellation goes on after it.
    const bool throws = co_await rt::asio::this_coro::throw_if_cancelled();
    co_await rt::asio::this_coro::throw_if_cancelled(false);
    auto release = [claim = std::move(claim_to_release)] {
      claim->release();
      return 0;
    };
    std::exception_ptr released;
    try {
      (void)co_await cache::run_blocking_step(std::move(release));
    } catch (...) {
      released = std::current_exception();
    }
    co_await rt::asio::this_coro::throw_if_cancelled(throws);
    if (released) std::rethrow_exception(released);
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*staged);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
