/*
 * Copies the embedded database before a new release runs on it, and puts the copy back when that
 * release fails and the previous one cannot serve the migrated data. run_database_step acts on
 * what decide_snapshot chose and yields the snapshot that recover_after_failed_update later needs.
 * The work rests on three sibling folders, the database, its .pre-update copy and the migrated one
 * set aside, which change places by rename. The release using them has to be stopped before the
 * copy and before any move. undo_cut_recovery handles a recovery interrupted between its two
 * renames, and the folder functions tell an operator what stands where.
 */
#include "apps/db_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/child_process.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/test_hook.hpp"
#include "core/util.hpp"
#include "hostfs/path_policy.hpp"

namespace tarn::apps {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSnapshotLog = "appcontainer";

std::string snapshot_os_error(const std::error_code& ec) {
  return core::IoError::from_error_code(ec).to_string();
}

// Compares whole components, so "/data/../etc" is caught while a folder named "a..b" is not.
bool has_dotdot(const fs::path& p) {
  for (const auto& c : p) {
    if (c == "..") return true;
  }
  return false;
}

// One hook for the whole process, made on first use. rename_dir calls it before each rename, and
// its int reference lets a test inject an errno value.
core::TestHook<const fs::path&, const fs::path&, int&>& database_rename_hook() {
  static core::TestHook<const fs::path&, const fs::path&, int&> hook;
  return hook;
}

// Shared by the whole process and atomic, since a test may set it while another thread reads
// folder identities.
std::atomic<bool>& no_birth_time() {
  static std::atomic<bool> none{false};
  return none;
}

// `database` is the database folder D, which the hint of a mount point names.
std::expected<void, std::string> rename_dir(const fs::path& from, const fs::path& to,
                                            const fs::path& database) {
  std::error_code ec;
  int fault = 0;
  database_rename_hook()(from, to, fault);
  // An injected fault replaces the rename, so nothing moves on disk. It then takes the same path
  // as a real error: EBUSY from a test also gets the mount point hint.
  if (fault != 0) {
    ec = std::error_code(fault, std::generic_category());
  } else {
    fs::rename(from, to, ec);
  }
  if (!ec) return {};
  std::string why = snapshot_os_error(ec);
  if (ec == std::errc::device_or_resource_busy) {
    // Never "unmount" or "mount the disk elsewhere": that leaves D missing, or an empty mount
    // point, and a release whose image makes a missing database would serve an empty one there.
    why += fmt::format(
        " (a mount point cannot be renamed: keep the database disk mounted at {0}, or mount it "
        "there again, since an empty folder is no database; to serve another copy, put it onto "
        "the disk at {0} yourself and delete the apply's record, which accepts the folder at {0} "
        "as it is)",
        database.string());
  }
  return std::unexpected(std::move(why));
}

// Whether a directory entry stands under the path: true, false (ENOENT, ENOTDIR), or why it
// cannot be told.
std::expected<bool, std::string> entry_stands(const fs::path& path) {
  // lstat does not follow links, so a dangling symbolic link counts as standing. That is what
  // matters to a rename, which acts on the entry and not on its target.
  struct stat st = {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  // Other errors, such as a denied permission, are not read as absence. undo_cut_recovery decides
  // on a move from these answers and must not do so on a guess.
  return std::unexpected(
      fmt::format("cannot look at {}: {}", path.string(), core::last_io_error().to_string()));
}

FileTime file_time(const struct statx_timestamp& t) {
  return FileTime{t.tv_sec, t.tv_nsec};
}

// The previous release under `ref` stopped before database folders move, read from the
// engine by its id (stop_app_container, with a kill). With `set_aside`, a restart policy the
// engine acts on is first set to "no", so that an engine restart meanwhile never starts it on a
// folder half moved. Its id (empty when gone) once the engine shows it stopped, else why not.
std::expected<std::string, std::string> stop_before_folders_move(const std::string& ref,
                                                                 bool set_aside) {
  auto state = look_up_container_again(ref);
  if (!state) return std::unexpected(state.error());
  // A container that is gone cannot write to the folders, so this is a success with an empty id.
  // Callers test for that before they set a policy back.
  if (!state->exists) return std::string();
  const std::string what = fmt::format("the previous release {} ({})", ref, state->id);
  // The policy is changed before the running check below, so it also covers a container that is
  // already stopped but which the engine might start by itself.
  if (set_aside && restarts_by_itself(state->restart_policy)) {
    if (auto why = set_restart_policy(state->id, "no")) {
      return std::unexpected(
          fmt::format("the restart policy of {} could not be set to no: {}", what, *why));
    }
  }
  if (!state->running) return state->id;
  // Addresses the container by the id just read, so the stop concerns the container that was
  // looked up even if the name passes to another one.
  auto stopped = stop_app_container(ref, state->id, StopEnd::kill, what);
  if (stopped) return state->id;
  return std::unexpected(stop_failure_text(stopped.error(), what));
}

}  // namespace

// Inode numbers are reused after a delete, so the birth time decides when both sides have one:
// inode 42 born at 10:00 is not inode 42 born at 11:00. If either side lacks it, the inode alone
// has to do.
bool same_folder(const FolderIdentity& noted, const FolderIdentity& seen) {
  if (noted.inode != seen.inode) return false;
  return !noted.born || !seen.born || *noted.born == *seen.born;
}

// Three answers: an identity, an empty optional when nothing stands there, or an error when that
// cannot be told. Callers must check the outer result before the inner one.
std::expected<std::optional<FolderIdentity>, std::string> folder_identity(const fs::path& path) {
  struct statx stx = {};
  // With AT_SYMLINK_NOFOLLOW a symbolic link yields its own inode. A link put in place of the
  // folder therefore does not pass for the folder it points to.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &stx) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FolderIdentity>();
    return std::unexpected(
        fmt::format("cannot look at {}: {}", path.string(), core::last_io_error().to_string()));
  }
  FolderIdentity id{stx.stx_ino, std::nullopt};
  // Not every filesystem records a birth time. The returned mask tells whether the field was
  // filled, and an unfilled one must not be stored as if it were a real time.
  if ((stx.stx_mask & STATX_BTIME) != 0 && !no_birth_time()) id.born = file_time(stx.stx_btime);
  return std::optional<FolderIdentity>(id);
}

std::string identity_text(const FolderIdentity& id) {
  if (!id.born) return fmt::format("inode {}, no birth time", id.inode);
  const auto secs = static_cast<std::time_t>(id.born->sec);
  // Nanoseconds are padded to nine digits so that they read as a fraction: 5000 prints as
  // ".000005000", not as ".5000".
  return fmt::format("inode {}, born {:%Y-%m-%d %H:%M:%S}.{:09} UTC", id.inode, fmt::gmtime(secs),
                     id.born->nsec);
}

std::string database_dir(const manifest::Manifest& m) {
  // An explicit TARN_PGDATA wins over the data root. With neither variable set the result is
  // "/var/lib/tarnwell/pgdata".
  if (auto pgdata = env_value(m.env, "TARN_PGDATA")) return *pgdata;
  const std::string root = env_value(m.env, "TARN_DATA_ROOT").value_or("/var/lib/tarnwell");
  return (fs::path(root) / "pgdata").string();
}

// Decides without changing anything. None means that the question does not arise, Skip carries a
// reason for the log and the reply, and Database names the folder to copy. The order matters: the
// external database is ruled out before any local path is considered.
SnapshotDecision decide_snapshot(const manifest::Manifest& m, const ContainerState& previous,
                                 const ApplyMode& mode) {
  if (!previous.exists) return {SnapshotDecision::None{}};
  // Applying the same image again outside an update brings no new migrations, so no copy is made.
  // A changed image goes on to the checks below even when the mode is not an update.
  if (!mode.update && previous.image == m.image) return {SnapshotDecision::None{}};
  // DATABASE_URL may come as a plain variable or through a secret reference. Its presence is
  // enough, as the value is not needed to know that the data lives elsewhere.
  if (env_value(m.env, "DATABASE_URL") || m.secrets_ref.contains("DATABASE_URL")) {
    return {SnapshotDecision::Skip{
        "an external database is configured (DATABASE_URL): its backups are its operator's"}};
  }
  const std::string dir = database_dir(m);
  const fs::path path(dir);
  // The host can only copy what the bind mount shows it. The path must be absolute, free of ".."
  // that could climb out again, and under a data root the manifest really declares.
  if (dir.empty() || !dir.starts_with('/') || has_dotdot(path) || m.data_root.empty() ||
      !hostfs::check_path_prefix(path, fs::path(m.data_root))) {
    return {SnapshotDecision::Skip{
        fmt::format("the embedded database {} is not under the bind-mounted data root {}: the "
                    "host cannot copy it",
                    dir, m.data_root)}};
  }
  std::error_code ec;
  // PostgreSQL writes PG_VERSION into each data directory it initialises, so a folder without it
  // holds no database worth copying, as on a first start.
  if (!fs::exists(path / "PG_VERSION", ec)) {
    return {SnapshotDecision::Skip{fmt::format("no database yet in {}", dir)}};
  }
  return {SnapshotDecision::Database{path}};
}

// Copies under a .partial name and renames at the end. A copy cut short thus stays under the
// partial name and cannot be taken for a complete .pre-update snapshot.
std::expected<DatabaseSnapshot, std::string> take_database_snapshot(const fs::path& dir) {
  const fs::path snapshot = sibling_path(dir, ".pre-update");
  const fs::path partial = sibling_path(snapshot, ".partial");
  // Both leftovers have to go first: cp would put its copy inside an existing target directory,
  // and a rename onto a directory that is not empty fails.
  for (const auto& p : {snapshot, partial}) {
    if (auto removed = remove_dir_if_present(p); !removed) {
      return std::unexpected(fmt::format("cannot remove {}: {}", p.string(), removed.error()));
    }
  }
  // D as the update found it (the previous release stopped): a finish takes a folder under D's
  // name for it, or for this copy, only by these identities.
  auto dir_id = folder_identity(dir);
  if (!dir_id) return std::unexpected(std::move(dir_id.error()));
  if (!*dir_id) return std::unexpected(fmt::format("{} does not stand", dir.string()));
  const auto start = std::chrono::steady_clock::now();
  core::SpawnOptions o;
  o.program = "cp";
  // The -a option keeps owners, modes and times, without which the database server may refuse the
  // restored folder. With --reflink=auto the copy shares blocks where the filesystem can, and is a
  // full copy elsewhere.
  o.args = {"-a", "--reflink=auto", dir.string(), partial.string()};
  auto child = core::spawn_child(o);
  if (!child) return std::unexpected(fmt::format("cannot run cp: {}", child.error()));
  // No deadline is set, because the time a copy takes depends on the size of the database and a
  // slow one is not a failed one.
  auto done = core::collect_child_output(*child, std::chrono::steady_clock::time_point::max());
  if (!done) return std::unexpected(fmt::format("cannot run cp: {}", done.error()));
  // Success needs a known status, a normal exit and code 0. A cp killed by a signal fails the
  // second test, and a full disk shows up in the exit code.
  if (!done->status || !done->status->exited || done->status->code != 0) {
    (void)remove_dir_if_present(partial);
    return std::unexpected(fmt::format("copy of {} failed: {}", dir.string(),
                                       core::trim(core::utf8_lossy(done->err))));
  }
  // The source and target are siblings, so this is a rename within one directory and moves no
  // data.
  if (auto renamed = rename_dir(partial, snapshot, dir); !renamed) {
    return std::unexpected(
        fmt::format("cannot name the snapshot {}: {}", snapshot.string(), renamed.error()));
  }
  // The identity is read once the copy bears its final name. A rename keeps the inode, so the
  // folder can still be recognised after a recovery moves it under the database's name.
  auto snapshot_id = folder_identity(snapshot);
  if (!snapshot_id) return std::unexpected(std::move(snapshot_id.error()));
  if (!*snapshot_id) return std::unexpected(fmt::format("{} does not stand", snapshot.string()));
  // The steady clock is not affected by changes to the system time. The duration is cut to whole
  // seconds, so a copy of 1.9 seconds logs 1.
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  log::info(kSnapshotLog, "database snapshot taken before the update (VER-22)",
            {{"snapshot", snapshot.string()}, {"secs", static_cast<std::uint64_t>(secs)}});
  return DatabaseSnapshot{dir, snapshot, **dir_id, **snapshot_id, std::nullopt};
}

// The JSON part of the result is null when no snapshot was called for, an object with "skipped"
// and a note when one was left out, or an object with its path. Only the last comes with a
// DatabaseSnapshot. An error means that the update must not go on.
std::expected<DatabaseStep, std::string> run_database_step(const SnapshotDecision& decision,
                                                           const ApplyMode& mode,
                                                           const std::string& name,
                                                           bool previous_existed,
                                                           bool previous_running) {
  auto skipped = [](std::string note) {
    json::Object o;
    o["snapshot"] = "skipped";
    o["note"] = std::move(note);
    return DatabaseStep{json::Value(std::move(o)), std::nullopt};
  };
  if (std::holds_alternative<SnapshotDecision::None>(decision.value)) {
    return DatabaseStep{json::Value(nullptr), std::nullopt};
  }
  if (const auto* skip = std::get_if<SnapshotDecision::Skip>(&decision.value)) {
    log::info(kSnapshotLog, "no database snapshot before this update (VER-22)",
              {{"reason", skip->note}});
    return skipped(skip->note);
  }
  const auto& db = std::get<SnapshotDecision::Database>(decision.value);
  // This exemption holds for updates only. An image change outside an update carries no word on
  // migrations, so its database is copied in any case.
  if (mode.update && !mode.snapshot_database) {
    log::info(kSnapshotLog,
              "the release adds no database migration: no snapshot before this update (VER-22)");
    return skipped("the release adds no migration to this database");
  }
  auto taken = take_database_snapshot(db.dir);
  if (!taken) {
    (void)run_docker({"rm", "-f", name});
    // The previous container waits under the name with "-old" appended. The forced removal just
    // before frees the plain name, which the restore needs to give back.
    restore_previous_container(name, name + "-old", previous_existed, previous_running);
    log::error(kSnapshotLog, "database snapshot failed; update refused (VER-22)",
               {{"error", taken.error()}});
    return std::unexpected(
        fmt::format("update refused: the database could not be snapshotted before the new release "
                    "(VER-22): {}; the previous container is back",
                    taken.error()));
  }
  json::Object o;
  // The path is copied into the reply before the snapshot is moved into the result, since a
  // moved-from path could no longer be relied on.
  o["snapshot"] = taken->snapshot.string();
  return DatabaseStep{json::Value(std::move(o)), std::move(*taken)};
}

// Tries the mildest way first: the previous image on the migrated database, which loses no writes.
// Only when that fails are the folders exchanged and the image probed again on the snapshot. Each
// path ends in an outcome word and a message for the operator.
RecoveryOutcome recover_after_failed_update(const manifest::Manifest& m, const std::string& name,
                                            const std::string& old_name, bool previous_existed,
                                            bool previous_running,
                                            const std::optional<DatabaseSnapshot>& snapshot,
                                            const HealthProbe& probe, const RecoveryFacts& facts) {
  const std::optional<std::string>& restart_policy = facts.restart_policy;
  // The previous container comes back in every case, even without a snapshot. The empty outcome
  // returned then makes recovery_note produce no text.
  restore_previous_container(name, old_name, previous_existed, previous_running);
  if (!snapshot) return {};
  const std::string s = snapshot->snapshot.string();
  RecoveryOutcome r;
  std::expected<std::string, std::string> stopped;
  // Assigned inside the conditions below and used in several branches, hence declared here. A
  // failure already recorded in the facts stands in for the first probe, so a release known to
  // fail on the migrated database is not probed on it again.
  ProbeResult first;
  // A release that was stopped before the update cannot be judged by a probe, and starting it
  // would change the state it was found in. Its folders stay as they are.
  if (!previous_running) {
    r = {fmt::format("the previous container is back, stopped as it was; the snapshot stays at {}",
                     s),
         "previous_container_stopped"};
  } else if (first = facts.failed_on_migrated ? ProbeResult{false, *facts.failed_on_migrated}
                                              : probe(m, name);
             first.healthy) {
    r = {fmt::format("the previous image serves the migrated database ({}); the snapshot stays at "
                     "{}, unused",
                     first.detail, s),
         "previous_image_on_migrated_database"};
  } else if (stopped = stop_before_folders_move(name, restart_policy.has_value()); !stopped) {
    // Moving folders under a running server could damage both copies, so a failed stop ends the
    // recovery here. The trailing true is set in the two branches where the folder exchange did
    // not go through, unlike a release that fails on both copies.
    r = {fmt::format("the previous image fails on the migrated database ({}) and the snapshot at "
                     "{} was not moved back: {}; no database folder was moved",
                     first.detail, s, stopped.error()),
         "rollback_failed", true};
  } else {
    const fs::path& d = snapshot->dir;
    const fs::path aside = set_aside_path(*snapshot);
    // Given back once the snapshot is in place, and before the release starts on it.
    auto policy_back = [&]() -> std::string {
      // There is nothing to give back when no policy was noted or when the container is gone,
      // which shows as an empty id.
      if (!restart_policy || stopped->empty()) return {};
      auto why = set_restart_policy(*stopped, *restart_policy);
      if (!why) return {};
      // A policy that stays "no" does not undo the recovery. The message carries the exact
      // command, since otherwise the application would stay down after the next engine restart.
      return fmt::format(
          "; its restart policy could not be set back to {0} ({1}): docker update "
          "--restart {0} {2} gives it back",
          *restart_policy, *why, *stopped);
    };
    // What D holds where the message names it set aside.
    const std::string kept =
        facts.dir_untold
            ? fmt::format(
                  "the folder that stood at {} is kept at {} (which copy it holds cannot "
                  "be told: look at it before removing it)",
                  d.string(), aside.string())
            : fmt::format("the migrated database is kept at {}", aside.string());
    // Once the record carries the mark, nothing starts on the database until the folders move,
    // and a folder set aside from then on is this recovery's.
    bool marked = false;
    // Runs the exchange in four steps: clear the old set-aside folder, write the mark, move the
    // database aside, move the snapshot in. It returns the reason of the first step that fails, or
    // nothing when all went through.
    auto move_folders = [&]() -> std::optional<std::string> {
      // An earlier recovery may have left a folder under this name, and a rename onto a directory
      // with content would fail.
      if (auto removed = remove_dir_if_present(aside); !removed) {
        return fmt::format("cannot remove {}: {}", aside.string(), removed.error());
      }
      // The mark has to be written before the first rename. If it came later, a crash in between
      // would leave the database missing with no record of why. When the mark itself fails,
      // neither rename has happened.
      if (facts.before_folders_move) {
        if (auto mark = facts.before_folders_move(); !mark) return mark.error();
      }
      marked = true;
      if (auto moved = rename_dir(d, aside, d); !moved) {
        return fmt::format("cannot set the migrated database aside (rename of {} to {}): {}",
                           d.string(), aside.string(), moved.error());
      }
      // Between the two renames no folder stands under the database's name. If the second one
      // fails, the first is reversed, so that the migrated database is normally back in its place.
      if (auto back = rename_dir(snapshot->snapshot, d, d); !back) {
        (void)rename_dir(aside, d, d);
        return fmt::format("cannot move the snapshot into place (rename of {} to {}): {}", s,
                           d.string(), back.error());
      }
      return std::nullopt;
    };
    const std::optional<std::string> failure = move_folders();
    if (failure) {
      // It stays stopped, and the engine does not start it on the migrated database either. The
      // record stays: the next apply's finish moves the folders before it starts anything, and
      // no snapshot of its own replaces the copy from before the update meanwhile.
      const std::string policy =
          restart_policy && !stopped->empty()
              ? fmt::format(
                    "; its restart policy stays no: docker update --restart {} {} gives "
                    "it back",
                    *restart_policy, *stopped)
              : std::string();
      // Before the mark an .after-failed-update that stands is the earlier one that could not be
      // removed; after it, the one this recovery set aside.
      auto folders = look_at_database_folders(*snapshot);
      // Looks at the disk again instead of inferring the state from the step that failed, because
      // the reversing rename may have failed too.
      if (folders) {
        folders->aside_by =
            !marked ? AsideBy::earlier : (facts.dir_untold ? AsideBy::untold : AsideBy::ours);
      }
      // If the folders cannot be looked at, the reason takes the place of their description and
      // the rest of the message still goes out.
      const std::string standing =
          folders ? database_folders_text(*snapshot, *folders) : folders.error();
      // Without the mark the next apply cannot know that the previous image fails on the
      // migrated database: it starts and probes it again before it tries the folders.
      const std::string next =
          marked ? fmt::format(
                       "Nothing is started on the database until they move: the next "
                       "apply moves {} to {} and {} to {} once they can be renamed, then "
                       "starts the previous release",
                       d.string(), aside.string(), s, d.string())
                 : fmt::format(
                       "The next apply starts the previous release on the migrated "
                       "database again and probes it, and when it fails there, removes {} "
                       "and moves {} to {} and {} to {} once it can",
                       aside.string(), d.string(), aside.string(), s, d.string());
      // A copy put in place by hand is none of the record's folders: only the record's removal
      // accepts it.
      const std::string record =
          facts.record.empty() ? std::string("the apply's record") : facts.record.string();
      r = {fmt::format("the previous image fails on the migrated database ({}) and the snapshot "
                       "at {} could not be restored: {}{}. The folders: {}. {}; or put the copy "
                       "the application should serve in place as {} yourself and delete {}, "
                       "which accepts it as it is, then apply again",
                       first.detail, s, *failure, policy, standing, next, d.string(), record),
           "rollback_failed", true};
    } else {
      // Called before the container starts, as the policy concerns how the engine treats it from
      // then on. The text is empty on success and is otherwise appended to either message below.
      const std::string policy = policy_back();
      (void)run_docker({"start", name});
      // The result of the start command is not examined, because this probe answers the question
      // that matters: whether the release serves on the restored snapshot.
      const ProbeResult second = probe(m, name);
      if (second.healthy) {
        r = {fmt::format("the previous image failed on the migrated database ({}); the snapshot "
                         "was restored and it serves ({}) — writes since the snapshot are lost, "
                         "{}{}",
                         first.detail, second.detail, kept, policy),
             "snapshot_restored"};
      } else {
        // The folders are not exchanged a second time. The snapshot stays under the database's
        // name and the migrated copy stays aside, so both remain for the operator.
        r = {fmt::format("the previous image fails on the migrated database ({}) and on the "
                         "restored snapshot ({}); {}{}",
                         first.detail, second.detail, kept, policy),
             "rollback_failed"};
      }
    }
  }
  // Even a recovery that worked is a warning, since an update failed before it. Only an outcome
  // that leaves the application without a working release is an error.
  const log::Level level = r.outcome == "rollback_failed" ? log::Level::Error : log::Level::Warn;
  log::event(level, kSnapshotLog, "update rollback (VER-22)",
             {{"path", r.outcome}, {"detail", r.message}});
  return r;
}

// Returns true when the migrated database was moved back, false when the folders do not show an
// interrupted recovery, and an error when the state could not be told or changed.
std::expected<bool, std::string> undo_cut_recovery(const DatabaseSnapshot& snapshot,
                                                   const std::string& previous_id, bool set_aside) {
  const fs::path aside = set_aside_path(snapshot);
  // This pattern is what a stop between the two renames leaves: no database folder, the migrated
  // one aside and the snapshot still under its own name. Any other combination returns false
  // before a container or folder is touched.
  for (const auto& [path, wanted] : {std::pair{snapshot.dir, false}, std::pair{aside, true},
                                     std::pair{snapshot.snapshot, true}}) {
    auto stands = entry_stands(path);
    if (!stands) return std::unexpected(std::move(stands.error()));
    if (*stands != wanted) return false;
  }
  // No folder moves under a release the engine shows running (one an older build's recovery
  // left with its restart policy, which an engine restart then started).
  if (!previous_id.empty()) {
    // A failed stop is an error and not a false, because the folders do show a cut recovery and
    // the caller must not go on as if there were none.
    if (auto stopped = stop_before_folders_move(previous_id, set_aside); !stopped) {
      return std::unexpected(fmt::format(
          "the recovery of the database that was cut could not be undone: {}", stopped.error()));
    }
  }
  // Only the first rename has to be reversed. The snapshot never left its name, so it remains
  // available to a later recovery.
  if (auto back = rename_dir(aside, snapshot.dir, snapshot.dir); !back) {
    return std::unexpected(
        fmt::format("the recovery of the database that was cut could not be undone: cannot move "
                    "{} back to {}: {}",
                    aside.string(), snapshot.dir.string(), back.error()));
  }
  log::warn(kSnapshotLog,
            "a database recovery that was cut is undone: the migrated database is back in place",
            {{"database", snapshot.dir.string()}, {"snapshot", snapshot.snapshot.string()}});
  return true;
}

// The single source of this name: the recovery, its undoing and the folder report all have to
// agree on where the migrated database is put.
fs::path set_aside_path(const DatabaseSnapshot& snapshot) {
  return sibling_path(snapshot.dir, ".after-failed-update");
}

std::expected<DatabaseFolders, std::string> look_at_database_folders(
    const DatabaseSnapshot& snapshot) {
  DatabaseFolders f;
  const fs::path aside = set_aside_path(snapshot);
  // Each tuple pairs a path with the two fields it fills, so the three folders are looked at in
  // the same way. The first one that cannot be read ends the whole look, and no partial result is
  // returned.
  for (const auto& [path, stands, id] :
       {std::tuple{&snapshot.dir, &f.dir, &f.dir_id},
        std::tuple{&snapshot.snapshot, &f.snapshot, &f.snapshot_id},
        std::tuple{&aside, &f.aside, &f.aside_id}}) {
    auto looked = folder_identity(*path);
    if (!looked) return std::unexpected(std::move(looked.error()));
    *stands = looked->has_value();
    *id = *looked;
  }
  // The content is examined only when something stands under the name. Otherwise these fields keep
  // their initial values.
  if (f.dir) {
    auto version = entry_stands(snapshot.dir / "PG_VERSION");
    if (!version) return std::unexpected(std::move(version.error()));
    f.dir_database = *version;
    std::error_code ec;
    // An error in either call makes this false, so a folder that cannot be read is not taken for
    // an empty one.
    f.dir_empty = fs::is_directory(snapshot.dir, ec) && fs::is_empty(snapshot.dir, ec) && !ec;
  }
  return f;
}

// Sorts the standing folders into three groups: those whose content is known, those whose content
// cannot be told, and those the record's steps did not make. The groups then become parts of one
// text, joined by semicolons.
std::string database_folders_text(const DatabaseSnapshot& snapshot, const DatabaseFolders& f) {
  const fs::path aside = set_aside_path(snapshot);
  const bool ours = f.aside_by == AsideBy::ours;
  // With an .after-failed-update nobody can tell, neither it nor D is said to hold a copy.
  const bool untold = f.aside && f.aside_by == AsideBy::untold;
  std::vector<std::pair<std::string, std::string_view>> said;
  std::vector<std::string> unsaid;
  // Folders under the record's names that its steps cannot have put there.
  std::vector<std::string> foreign;
  // A folder made after the recovery set the migrated database aside keeps that name.
  if (f.dir && f.dir_foreign && !(ours && f.aside && f.snapshot)) {
    foreign.push_back(snapshot.dir.string());
  } else if (f.dir && untold) {
    unsaid.push_back(snapshot.dir.string());
  } else if (f.dir) {
    // What D holds follows from where the recovery got to: nothing moved yet, the snapshot moved
    // back into it, or made anew after the migrated database was set aside.
    std::string_view holds = "the database as that release left it (migrated by it if it started)";
    // With the migrated database aside and the snapshot not yet moved, the name should be vacant.
    // A folder found there was made by something else in the meantime.
    if (ours && f.aside && f.snapshot) {
      holds =
          "a database folder made after the recovery set the migrated database aside (it may "
          "be empty)";
    } else if (ours && !f.snapshot) {
      // Once the recovery has set a folder aside, a missing snapshot means that its second rename
      // went through, so the database folder now holds the copy.
      holds = "the copy from before the update, which the recovery moved back";
    }
    said.emplace_back(snapshot.dir.string(), holds);
  }
  if (f.snapshot && f.snapshot_foreign) {
    foreign.push_back(snapshot.snapshot.string());
  } else if (f.snapshot) {
    said.emplace_back(snapshot.snapshot.string(), "the copy from before the update");
  }
  if (untold) {
    unsaid.push_back(aside.string());
  } else if (f.aside) {
    said.emplace_back(aside.string(), ours ? "the migrated database, which the recovery set aside"
                                           : "an earlier recovery's migrated database");
  }
  if (said.empty() && unsaid.empty() && foreign.empty()) {
    return fmt::format("none of {}, {} and {} stands", snapshot.dir.string(),
                       snapshot.snapshot.string(), aside.string());
  }
  std::string text;
  if (!said.empty()) {
    // "{P} holds …" for the first; the others share its verb.
    text = fmt::format("{} holds {}", said.front().first, said.front().second);
    // The first entry supplies the verb and the last is joined with "and": three folders read as
    // "A holds x, B y, and C z", two as "A holds x, and B y".
    for (std::size_t i = 1; i < said.size(); ++i) {
      text += fmt::format("{}{} {}", i + 1 == said.size() ? ", and " : ", ", said[i].first,
                          said[i].second);
    }
  }
  if (!unsaid.empty()) {
    if (!text.empty()) text += "; ";
    // This group has at most two entries, the database folder and the one set aside, so front and
    // back name them both. The word "also" appears only when known folders were listed before.
    text += unsaid.size() == 1
                ? fmt::format(
                      "{} {}stands, and which copy it holds cannot be told: look at it "
                      "before removing it",
                      unsaid.front(), said.empty() ? "" : "also ")
                : fmt::format(
                      "{} and {} {}stand, and which folder holds which copy cannot be "
                      "told: look at each before removing any",
                      unsaid.front(), unsaid.back(), said.empty() ? "" : "also ");
  }
  if (!foreign.empty()) {
    if (!text.empty()) text += "; ";
    // Only the database folder and the snapshot can enter this group, so here too front and back
    // cover the whole list.
    text +=
        foreign.size() == 1
            ? fmt::format("{} stands, and is none of the folders the record's steps made",
                          foreign.front())
            : fmt::format("{} and {} stand, and are none of the folders the record's steps made",
                          foreign.front(), foreign.back());
  }
  return text;
}

void set_no_birth_time_for_testing(bool none) {
  // Makes folder_identity answer as on a filesystem without birth times, so that the comparison by
  // inode alone can be tested anywhere.
  no_birth_time() = none;
}

// The hook stays set for the whole process until it is replaced, so one test's hook would also act
// on the renames of the next.
void set_database_rename_hook_for_testing(
    std::function<void(const fs::path& from, const fs::path& to, int& error)> hook) {
  database_rename_hook().set(std::move(hook));
}

std::string recovery_note(const RecoveryOutcome& r) {
  // An empty outcome means that no database recovery took place. Otherwise the note starts with a
  // line break, so a caller can append the result to its own message in both cases.
  if (r.outcome.empty()) return {};
  return fmt::format("\ndatabase recovery (VER-22): {} — {}", r.outcome, r.message);
}

}  // namespace tarn::apps
