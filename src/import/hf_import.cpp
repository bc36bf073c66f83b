/*
 * Brings a model repository from a source folder into the hub directory of the primary root, by
 * moving the whole repository or by copying or linking the selected files. import_hf_repository
 * picks the files, takes the target lock, and asks whether the destination already settles the
 * import before it touches staging. A move renames the source onto the staging name and publishes
 * it from there, putting it back when publication fails; copies and links are staged file by file
 * and then published against a list of paths and sizes. The staging directory ties the steps
 * together: its name comes from destination and revision, so finish_interrupted_move can find what
 * an earlier move left. The file work runs in jobs that the coroutine awaits one after another.
 */
#include "import/hf_import.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <optional>
#include <random>
#include <variant>

#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/disk.hpp"
#include "import/destination.hpp"
#include "import/file_copy.hpp"
#include "import/fs_text.hpp"
#include "import/publish_repository.hpp"
#include "import/source_file.hpp"
#include "import/staging.hpp"

namespace tarn::import {

namespace fs = std::filesystem;

namespace {

using Published = std::expected<PublishedRepository, ModelImportError>;
using Done = std::expected<void, ModelImportError>;

constexpr std::string_view kMoveTaskFailed = "model repository move task failed";
constexpr std::string_view kImportTaskFailed = "model repository import task failed";
// Used by select_files and stage_selected_files, which each add up the sizes themselves and report
// a wrapped sum with the same text.
constexpr std::string_view kSizeOverflow = "selected import size overflow";

// Filled by select_files: total is the sum of the sizes in files, checked against wrapping, so
// later code can use it without adding again.
struct SelectedFiles {
  std::vector<SnapshotFile> files;
  std::uint64_t total = 0;
};

// The files of every selected unit, each once, by relative path.
std::expected<SelectedFiles, ModelImportError> select_files(const RepositoryPlan& plan,
                                                            const SelectedUnitIds& selected) {
  // A set, because units may share a file: units with indices {0, 2} and {2, 3} give 0, 2, 3, so
  // file 2 is staged and counted once.
  std::set<std::size_t> picked;
  for (const PlanUnit& unit : plan.units) {
    // The loop goes over the plan's units, so a selected id that matches none of them adds nothing
    // and raises no error; an empty selection ends as no files and a total of 0.
    if (!selected.contains(unit.unit_id)) continue;
    for (std::size_t i : unit.file_indices) {
      // Checked before the index enters the set, which is what makes the unchecked plan.files[i]
      // below valid.
      if (i >= plan.files.size()) {
        return std::unexpected(
            ModelImportError::message("import unit references an absent planned file"));
      }
      picked.insert(i);
    }
  }
  SelectedFiles out;
  for (std::size_t i : picked) out.files.push_back(plan.files[i]);
  std::sort(out.files.begin(), out.files.end(), [](const SnapshotFile& a, const SnapshotFile& b) {
    return a.relative_path < b.relative_path;
  });
  for (const SnapshotFile& f : out.files) {
    // An unsigned sum that wraps ends up below its old value: a total of 2^64 - 10 plus a size of
    // 20 gives 10, which is caught before it is stored.
    if (out.total + f.size < out.total) {
      return std::unexpected(ModelImportError::message(std::string(kSizeOverflow)));
    }
    out.total += f.size;
  }
  return out;
}

// The reserve error is passed on as text, not as an errno, so the same string serves as the
// message and as the IoError inside it.
ModelImportError reserve_failure(const core::DiskReserveError& e) {
  const std::string text = e.to_string();
  return ModelImportError::io(text, core::IoError(text));
}

bool coin_flip() {
  // One generator per thread, seeded at the first call on that thread, so concurrent imports need
  // no lock around it. It only breaks ties, so a small generator is enough.
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1) != 0;
}

// Move: what the destination holds decides whether anything is left to move.
std::expected<std::optional<PublishedRepository>, ModelImportError> settle_move_destination(
    const RepositoryPlan& plan, const fs::path& dest, const ImportOperation& op) {
  const ProbeRepository& repo = plan.repository;
  auto state = check_import_destination(dest, repo, false);
  if (!state) return std::unexpected(state.error());
  if (std::holds_alternative<DestinationAbsent>(*state)) {
    // Nothing is published at dest, so its repository lock is cleared before the move goes on. The
    // empty result tells import_hf_repository that the move is still to be done.
    cache::remove_repo_lock(dest);
    return std::nullopt;
  }
  if (const auto* blocked = std::get_if<DestinationBlocked>(&*state)) {
    return std::unexpected(ModelImportError::message(blocked->reason));
  }
  // An earlier move published the repository; what the source still holds of it goes.
  if (auto removed = remove_source_after_move(plan.repo_dir, op); !removed) {
    // The import fails when the source cleanup fails, even though the destination is already
    // published. Another attempt that finds the destination present comes through here and tries
    // the cleanup again.
    return std::unexpected(removed.error());
  }
  // The size is the one found at the destination, not the planned one. The last field is true when
  // the destination already held everything and false when this import published it.
  return PublishedRepository{repo.hf_repo, repo.revision,
                             std::get<DestinationPresent>(*state).size_bytes, true};
}

// Link and copy: an existing destination must be ours and of the same revision; when it
// already holds every selected file at its planned size there is nothing to do.
std::expected<std::optional<PublishedRepository>, ModelImportError> settle_selected_destination(
    const ProbeRepository& repo, const fs::path& dest, const SelectedFiles& selected) {
  std::error_code ec;
  if (!fs::exists(dest, ec)) return std::nullopt;
  // Ownership is settled before the revision or any file is looked at, so a directory without the
  // repository lock is refused whatever it contains.
  if (!cache::has_repo_lock(dest)) {
    return std::unexpected(ModelImportError::message(std::string(cache::kNotOwnedText)));
  }
  const auto current = cache::read_repo_revision(dest);
  // Only a recorded revision that differs is a conflict. A missing one passes here and is dealt
  // with after the loop.
  if (current && *current != repo.revision) {
    return std::unexpected(ModelImportError::message(
        fmt::format("{} holds revision {}, expected {}", repo.hf_repo, *current, repo.revision)));
  }
  const fs::path snapshot = dest / "snapshots" / repo.revision;
  // A missing file does not end the loop: the remaining files are still inspected, so a conflict
  // further down the list refuses the import before anything is staged.
  bool missing = false;
  for (const SnapshotFile& f : selected.files) {
    struct stat st {};
    // lstat looks at the entry itself, so a link at a file's name is seen as a link and refused
    // below as non-regular, even when it points to a file of the right size.
    if (::lstat((snapshot / f.relative_path).c_str(), &st) != 0) {
      if (errno == ENOENT) {
        missing = true;
        continue;
      }
      // Saved first, because building the message may change errno, and both the text and the
      // IoError need the value lstat left.
      const int err = errno;
      return std::unexpected(ModelImportError::io(
          fmt::format("inspect selected destination file {}: {}", f.relative_path, os_text(err)),
          core::IoError::from_errno(err)));
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(ModelImportError::message(fmt::format(
          "{} has a non-regular destination entry at {}", repo.hf_repo, f.relative_path)));
    }
    // A file of another size is refused, not replaced: 90 bytes where 100 are planned end the
    // import with an error and leave the file as it is.
    if (static_cast<std::uint64_t>(st.st_size) != f.size) {
      return std::unexpected(
          ModelImportError::message(fmt::format("{} has {} bytes at {}, expected {}", repo.hf_repo,
                                                st.st_size, f.relative_path, f.size)));
    }
  }
  // An empty optional compares unequal to the revision, so a destination with no recorded revision
  // goes on to staging even when every selected file is in place.
  if (missing || current != repo.revision) return std::nullopt;
  return PublishedRepository{repo.hf_repo, repo.revision, selected.total, true};
}

// Copies each file into staging and resumes from what is there. It first measures the bytes
// already staged, reserves room for the rest only, and then passes that one reservation to every
// copy. A failure returns without clearing staging, so the next attempt can continue from it.
Done stage_copies(const std::vector<SnapshotFile>& files, std::uint64_t total,
                  const SourceRoot& root, const fs::path& staging, const ImportOperation& op,
                  const cache::ActivityReporter& reporter) {
  reporter.restart_phase(kCopyingSelectedLabel);
  if (auto made = create_import_staging(staging, kSelectedFilesIdentity); !made) return made;
  // What an earlier attempt staged is kept and needs no room any more.
  std::uint64_t already = 0;
  for (const SnapshotFile& f : files) {
    // An absent or non-regular entry counts as 0 and a longer one as its planned size, so already
    // cannot exceed the sum of the planned sizes.
    const std::uint64_t present =
        std::min(f.size, staged_bytes_present(staging, f.relative_path).value_or(0));
    if (already + present < already) {
      return std::unexpected(ModelImportError::message("selected copy progress overflow"));
    }
    already += present;
  }
  // Both the reservation and the progress total, since copy_file_resumable lowers the one and
  // advances the other by the bytes it lands, not by those it found. Files of 100 and 50 bytes
  // with 100 and 20 staged leave 150 - 120 = 30.
  const std::uint64_t remaining = total > already ? total - already : 0;
  auto reservation = core::reserve_disk_space(staging, remaining);
  if (!reservation) return std::unexpected(reserve_failure(reservation.error()));
  // Its destructor joins the worker after the queue has drained, so every return from here, errors
  // included, waits until the queued requests have been started. No worker is left opening staged
  // paths once publication begins.
  StagedWriteback writeback;
  for (const SnapshotFile& f : files) {
    if (auto live = check_import_cancelled(op); !live) return live;
    if (auto made = ensure_import_parents(staging, f.relative_path); !made) return made;
    // No digest is planned, so a resumed file is judged by comparing up to its last 16 MiB with
    // the source, and the finished copy is not hashed.
    if (auto copied = copy_file_resumable(
            SourceFile{root, f.source_path, f.identity}, staging / f.relative_path, f.size, op,
            reporter, kCopyingSelectedLabel, remaining, *reservation, std::nullopt, &writeback);
        !copied) {
      return copied;
    }
    // The copy itself hands over ranges only once 16 MiB have gathered. A 40 MiB file landing in
    // full 1 MiB chunks gives two such ranges, and this call covers the last 8 MiB, as it covers
    // the whole of any smaller file.
    writeback.start(staging / f.relative_path);
  }
  return {};
}

// Links each file into a freshly reset staging directory. Nothing is resumed, so progress runs
// against the full total, and each file counts with its whole size once its link exists.
Done stage_links(const std::vector<SnapshotFile>& files, std::uint64_t total,
                 const SourceRoot& root, const fs::path& staging, const ImportOperation& op,
                 const cache::ActivityReporter& reporter) {
  reporter.restart_phase(kLinkingSelectedLabel);
  // A link import starts from nothing: what an earlier one left may be anything.
  if (auto reset = reset_import_staging(staging); !reset) return reset;
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) {
    return std::unexpected(
        ModelImportError::io(fmt::format("create selected import staging: {}", os_text(ec)),
                             core::IoError::from_error_code(ec)));
  }
  // Sets no bytes aside for the links; as in move_repository, it only stops the import when the
  // filesystem is short of its reserve.
  auto reservation = core::reserve_disk_space(staging, 0);
  if (!reservation) return std::unexpected(reserve_failure(reservation.error()));
  for (const SnapshotFile& f : files) {
    if (auto live = check_import_cancelled(op); !live) return live;
    if (auto made = ensure_import_parents(staging, f.relative_path); !made) return made;
    const fs::path target = staging / f.relative_path;
    if (auto removed = remove_stale_entry(target); !removed) return removed;
    if (auto linked = link_source_file(SourceFile{root, f.source_path, f.identity}, target);
        !linked) {
      return std::unexpected(std::move(linked.error()));
    }
    reporter.advance(kLinkingSelectedLabel, f.size, total);
  }
  return {};
}

// Declared ahead because move_repository calls it and its definition comes later, in the reopened
// namespace.
std::expected<void, ModelImportError> publish_moved_repository(
    const ProbeRepository& repository, const fs::path& source, const fs::path& staging,
    const fs::path& dest, const ImportOperation& op, std::string_view node_id, cache::FsOps& ops);

}  // namespace

// Stages a list of files for a copy or a link. It adds up the sizes itself because it receives
// only the list, and it refuses a wrapped total or a move before it opens the source or touches
// staging.
std::expected<void, ModelImportError> stage_selected_files(const std::vector<SnapshotFile>& files,
                                                           const fs::path& source_root,
                                                           const fs::path& staging, ImportMode mode,
                                                           const ImportOperation& op,
                                                           cache::ActivityReporter reporter) {
  std::uint64_t total = 0;
  for (const SnapshotFile& f : files) {
    if (total + f.size < total) {
      return std::unexpected(ModelImportError::message(std::string(kSizeOverflow)));
    }
    total += f.size;
  }
  // A move takes the whole repository directory in one rename, so it has no way to take some of
  // the files.
  if (mode == ImportMode::Move) {
    return std::unexpected(ModelImportError::message("partial move cannot stage selected files"));
  }
  // Opened once and passed by reference to every copy or link, so all files are looked up below
  // the same root. It must outlive the staging call, which it does as a local here.
  auto root = SourceRoot::open(source_root);
  if (!root) return std::unexpected(root.error());
  switch (mode) {
    case ImportMode::Move:
      break;
    case ImportMode::Copy:
      return stage_copies(files, total, *root, staging, op, reporter);
    case ImportMode::Link:
      return stage_links(files, total, *root, staging, op, reporter);
  }
  return {};
}

// Renames the source directory onto the staging name and hands it to publish_moved_repository. The
// order matters: the source is recorded before the rename, so a process that stops in between, or
// before publication, leaves a note of where the repository belongs.
std::expected<void, ModelImportError> move_repository(const ProbeRepository& repository,
                                                      const fs::path& source,
                                                      const fs::path& staging, const fs::path& dest,
                                                      cache::ActivityReporter reporter,
                                                      const ImportOperation& op,
                                                      std::string_view node_id, cache::FsOps& ops) {
  reporter.restart_phase(kMovingLabel);
  // The source is about to be renamed onto this name, and a rename onto a directory that still has
  // entries fails.
  if (auto reset = reset_import_staging(staging); !reset) return reset;
  {
    // Nothing is written, but the move only goes ahead while the filesystem keeps its
    // reserve.
    auto reservation = core::reserve_disk_space(staging, 0);
    if (!reservation) return std::unexpected(reserve_failure(reservation.error()));
    // With 0 bytes this only checks for cancellation, the last check before the source leaves its
    // place.
    if (auto live = report_copy_progress(op, reporter, kMovingLabel, 0, repository.size_bytes);
        !live) {
      return live;
    }
    // From the rename on, S holds the user's only copy until it is published or put back.
    if (auto recorded = record_moved_source(staging, source); !recorded) return recorded;
    // A nonzero result is the errno. The repository is then still at the source, so the record
    // made just above is dropped again.
    if (const int err = ops.rename(source, staging); err != 0) {
      forget_moved_source(staging);
      return std::unexpected(ModelImportError::io(fmt::format("move repository: {}", os_text(err)),
                                                  core::IoError::from_errno(err)));
    }
  }
  // A rename has no partial progress, so the whole size is reported in one step.
  reporter.advance(kMovingLabel, repository.size_bytes, repository.size_bytes);
  return publish_moved_repository(repository, source, staging, dest, op, node_id, ops);
}

namespace {

// S holds the moved repository: published as D, or put back at the source on failure.
std::expected<void, ModelImportError> publish_moved_repository(
    const ProbeRepository& repository, const fs::path& source, const fs::path& staging,
    const fs::path& dest, const ImportOperation& op, std::string_view node_id, cache::FsOps& ops) {
  // A rename changes directory entries and no file contents, hence staged_contents is false. The
  // source's parent is named because it has just lost an entry.
  const PublishSync sync{.staged_contents = false, .source_parent = source.parent_path()};
  auto published = publish_imported_repository(staging, dest, repository.hf_repo,
                                               repository.revision, node_id, op, false, sync, ops);
  // The record of the source is dropped only now; until publication has succeeded it says where
  // the repository has to go back to.
  if (published) {
    forget_moved_source(staging);
    return {};
  }
  // The publication error goes in so that a failed restore can be reported together with it. When
  // the restore works, the caller still gets the publication error, because the move did not
  // happen.
  auto restored = restore_after_failed_publication(published.error(),
                                                   "restore repository after failed publication",
                                                   staging, staging, source, ops);
  if (!restored) return std::unexpected(restored.error());
  return published;
}

}  // namespace

// Picks up a move that stopped between its rename and its publication. An empty result means no
// such move is waiting, a value means it is now published, and an error means it was refused or
// could not be finished.
std::expected<std::optional<PublishedRepository>, ModelImportError> finish_interrupted_move(
    const ProbeRepository& repository, const fs::path& source, const fs::path& dest,
    const ImportOperation& op, std::string_view node_id, cache::FsOps& ops) {
  // The same name import_hf_repository derives, which is how the leftover directory is found
  // without any other state.
  auto staging = import_temp_name(dest, repository.revision);
  if (!staging) return std::unexpected(staging.error());
  std::error_code ec;
  // symlink_status does not follow a link, so neither a link nor a missing entry counts as a
  // directory, and ec needs no look of its own. A copy import stages under the same kind of name,
  // so its resumable leftovers are told apart here and left alone.
  if (fs::symlink_status(*staging, ec).type() != fs::file_type::directory ||
      holds_resumable_copy(*staging)) {
    return std::nullopt;
  }
  // The staged repository must be the one the probe described, as a published one would be.
  std::optional<std::string> refused;
  if (!cache::has_current_snapshot(*staging) ||
      cache::read_repo_revision(*staging) != repository.revision) {
    refused =
        fmt::format("staged {} is not at revision {}", repository.hf_repo, repository.revision);
  } else {
    auto size = verify_import_destination(*staging, 0);
    // A failure to measure is not a refusal: it returns at once, and the staged repository stays
    // where it is.
    if (!size) return std::unexpected(size.error());
    if (*size != repository.size_bytes) {
      refused = fmt::format("staged {} has {} bytes, expected {}", repository.hf_repo, *size,
                            repository.size_bytes);
    }
  }
  if (refused) {
    // Only a folder recorded as moved from `source` is ever put there.
    std::expected<bool, ModelImportError> restored = false;
    if (read_moved_source(*staging) == source) {
      restored = restore_moved_source(*staging, *staging, source, ops);
    }
    // A failed restore replaces the refusal. Otherwise the flag only picks the end of the message,
    // such as "has 90 bytes, expected 100" followed by "put back at" the source or by "left where
    // it is".
    if (!restored) return std::unexpected(restored.error());
    return std::unexpected(ModelImportError::message(
        fmt::format("{}; {}", *refused,
                    *restored ? fmt::format("put back at {}", shown(source))
                              : std::string("left where it is"))));
  }
  // From here the interrupted move ends like a fresh one, including the way back to the source
  // when publication fails.
  if (auto published =
          publish_moved_repository(repository, source, *staging, dest, op, node_id, ops);
      !published) {
    return std::unexpected(published.error());
  }
  return PublishedRepository{repository.hf_repo, repository.revision, repository.size_bytes, false};
}

TARN_ASIO_FRAME_WARNING_OFF
// The lock, or Cancelled as soon as the operation is cancelled while waiting for it. Which
// branch is looked at first alternates at random, so neither always wins a tie.
rt::Awaitable<std::expected<HeldImportTarget, ModelImportError>> acquire_import_target(
    std::string hf_repo, std::shared_ptr<ImportOperation> op) {
  using namespace rt::asio::experimental::awaitable_operators;
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, hf_repo);
  if (!lock) co_return std::unexpected(ModelImportError::lock(std::move(lock.error())));
  std::optional<cache::ModelTargetLock::Guard> guard;
  if (coin_flip()) {
    auto locking = lock->lock();
    auto stopping = op->cancelled();
    // The || completes with the side that finishes first and cancels the other. index() is the
    // position in the expression, so the lock is alternative 0 here and 1 in the other branch.
    auto raced = co_await (std::move(locking) || std::move(stopping));
    if (raced.index() == 0) guard.emplace(std::move(std::get<0>(raced)));
  } else {
    auto stopping = op->cancelled();
    auto locking = lock->lock();
    auto raced = co_await (std::move(stopping) || std::move(locking));
    if (raced.index() == 1) guard.emplace(std::move(std::get<1>(raced)));
  }
  if (!guard) co_return std::unexpected(ModelImportError::cancelled());
  // Handed over together, so the caller keeps the target locked for as long as it keeps this
  // result.
  co_return HeldImportTarget{std::move(*lock), std::move(*guard)};
}

// Runs one import from plan to published repository. The parameters are taken by value because the
// coroutine suspends several times and must not depend on its caller's objects.
rt::Awaitable<std::expected<PublishedRepository, ModelImportError>> import_hf_repository(
    RepositoryPlan plan, ImportMode mode, SelectedUnitIds selected, fs::path primary_root,
    std::shared_ptr<ImportOperation> op, HfImportContext ctx) {
  // 1, 2.
  auto chosen = select_files(plan, selected);
  // This applies to a move as well, although it does not use the list: a selected unit with a bad
  // file index or a wrapped total ends any import before the lock is taken.
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const ProbeRepository repo = plan.repository;
  const fs::path dest = cache::hub_dir(primary_root) / cache::repo_dir_name(repo.hf_repo);

  // 3, 4. Released in reverse order when the import ends, whichever way.
  auto locking = acquire_import_target(repo.hf_repo, op);
  // The destination is first inspected once this lock is held, so no other holder of it can change
  // the repository between that look and publication.
  auto held = co_await std::move(locking);
  if (!held) co_return std::unexpected(std::move(held.error()));
  const cache::RepoChangeGuard change = cache::begin_repo_change(repo.hf_repo);
  // The lock can win the race just as a cancellation arrives, so the operation is checked once
  // more before any work.
  if (auto live = check_import_cancelled(*op); !live) co_return std::unexpected(live.error());

  // 5, 6.
  std::expected<std::optional<PublishedRepository>, ModelImportError> settled;
  if (mode == ImportMode::Move) {
    // This job and those below capture by value, with op as a shared_ptr, so none of them refers
    // into the coroutine's frame.
    auto settle = [plan, dest, op] { return settle_move_destination(plan, dest, *op); };
    auto settling = run_import_job(std::move(settle), kMoveTaskFailed);
    settled = co_await std::move(settling);
  } else {
    auto settle = [repo, dest, chosen] { return settle_selected_destination(repo, dest, *chosen); };
    auto settling = run_import_job(std::move(settle), kImportTaskFailed);
    settled = co_await std::move(settling);
  }
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  // A settled destination ends the import here, before a staging name is made.
  if (*settled) co_return std::move(**settled);

  // 7, 8.
  auto staging = import_temp_name(dest, repo.revision);
  if (!staging) co_return std::unexpected(std::move(staging.error()));
  const cache::ActivityReporter reporter =
      cache::ActivityReporter::for_model(ctx.target, op->plan().operation_id, repo.hf_repo);
  const std::string node_id = ctx.target.node_id;

  // 9.
  if (mode == ImportMode::Move) {
    auto move = [repo, source = plan.repo_dir, staging = *staging, dest, reporter, op, node_id,
                 ops = ctx.ops] {
      return move_repository(repo, source, staging, dest, reporter, *op, node_id, *ops);
    };
    auto moving = run_import_job(std::move(move), kMoveTaskFailed);
    auto moved = co_await std::move(moving);
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    co_return PublishedRepository{repo.hf_repo, repo.revision, repo.size_bytes, false};
  }

  // 10.
  auto stage = [files = chosen->files, source_root = plan.selected_folder, staging = *staging, mode,
                op, reporter, dest, repo, node_id]() -> Done {
    // The marker is written into dest only after every file has been staged, so a failed or
    // cancelled staging does not reach it.
    if (auto staged = stage_selected_files(files, source_root, staging, mode, *op, reporter);
        !staged) {
      return staged;
    }
    // Publication refuses a repository without its marker.
    return write_selected_import_marker(dest, repo.hf_repo, repo.revision, node_id);
  };
  auto staging_job = run_import_job(std::move(stage), kImportTaskFailed);
  auto staged = co_await std::move(staging_job);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  std::vector<cache::PlannedPublishFile> planned;
  // Built from the list that was staged, with the planned sizes, so publication works from the
  // same paths and sizes as the staging did.
  for (const SnapshotFile& f : chosen->files) planned.push_back({f.relative_path, f.size});
  auto publishing =
      cache::publish_planned_files(dest, repo.revision, *staging, std::move(planned), ctx.ops);
  auto published = co_await std::move(publishing);
  if (!published) co_return std::unexpected(ModelImportError::message(published.error()));
  auto finish = [dest, repo, node_id, staging = *staging]() -> Done {
    // The marker's staged_at becomes the publication time.
    if (auto marked = write_selected_import_marker(dest, repo.hf_repo, repo.revision, node_id);
        !marked) {
      return marked;
    }
    auto identity = import_staging_identity_path(staging);
    if (!identity) return std::unexpected(identity.error());
    std::error_code ignored;
    // The files are already published by now, so an identity file that cannot be removed does not
    // fail the import.
    fs::remove(*identity, ignored);
    return {};
  };
  auto finishing = run_import_job(std::move(finish), kImportTaskFailed);
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  // Counts the selected files only: 30 bytes chosen from a repository of 100 are reported as 30,
  // where a move reports the full size.
  co_return PublishedRepository{repo.hf_repo, repo.revision, chosen->total, false};
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::import
