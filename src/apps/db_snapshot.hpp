// The hosted application's embedded database across a release change: whether to copy it
// before the new release starts (which may migrate it), the copy itself (cp through the
// child-process helper), and the recovery when the new release then fails. Blocking.
#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "apps/docker_cli.hpp"
#include "apps/health_probe.hpp"
#include "core/json.hpp"
#include "manifest/manifest.hpp"

namespace tarn::apps {

// cmd:host_apply and the command line apply; cmd:host_update says whether the release
// migrates the database.
struct ApplyMode {
  bool update = false;
  bool snapshot_database = false;
};

struct SnapshotDecision {
  struct None {};
  struct Skip {
    std::string note;
  };
  struct Database {
    std::filesystem::path dir;
  };
  std::variant<None, Skip, Database> value;
};

// The database directory the application uses: TARN_PGDATA, else "pgdata" in TARN_DATA_ROOT
// (/var/lib/tarnwell).
std::string database_dir(const manifest::Manifest& m);

// Only for a previous container that runs another image or an update: an external database,
// a directory the host cannot reach under dataRoot, or no PG_VERSION yet skip with a note.
SnapshotDecision decide_snapshot(const manifest::Manifest& m, const ContainerState& previous,
                                 const ApplyMode& mode);

// A point in time as the file system gives it (seconds since the epoch, nanoseconds).
struct FileTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  bool operator==(const FileTime&) const = default;
  auto operator<=>(const FileTime&) const = default;
};

// What tells one folder from another across the renames of an apply and a reboot: its inode and,
// where the file system gives one (statx, STATX_BTIME), its birth time. Neither a rename nor a
// chown changes either. The device number is left out, since a reboot may number the disks anew;
// the birth time is what tells the roots of two file systems apart (every ext4 root is inode 2),
// and a mount point from the disk mounted on it. Where either side has no birth time (NFS, some
// overlays), the inode alone tells.
struct FolderIdentity {
  std::uint64_t inode = 0;
  std::optional<FileTime> born;
  bool operator==(const FolderIdentity&) const = default;
};

// Whether `seen` is the folder `noted`: the same inode, and the same birth time where both have
// one.
bool same_folder(const FolderIdentity& noted, const FolderIdentity& seen);

// The identity of the entry under the path (not followed), nothing when none stands, or why it
// cannot be told.
std::expected<std::optional<FolderIdentity>, std::string> folder_identity(
    const std::filesystem::path& path);

// "inode 12, born 2026-12-18 13:12:35.123456789 UTC" (or "no birth time").
std::string identity_text(const FolderIdentity& id);

struct DatabaseSnapshot {
  std::filesystem::path dir;       // D
  std::filesystem::path snapshot;  // D.pre-update
  // D as the update found it, and S as the copy made it: noted by take_database_snapshot. A
  // record of an older build has neither.
  std::optional<FolderIdentity> dir_id;
  std::optional<FolderIdentity> snapshot_id;
  // For a record of an older build, which noted no identity: the time of that build's last
  // write of it, kept when this build writes the record again, so that a database folder's birth
  // is still compared with it.
  std::optional<FileTime> older_written;
  bool operator==(const DatabaseSnapshot&) const = default;
};

// Removes leftovers, notes D's identity, copies D to "{S}.partial" with cp -a --reflink=auto,
// renames it to S and notes S's identity.
std::expected<DatabaseSnapshot, std::string> take_database_snapshot(
    const std::filesystem::path& dir);

// After the new container exists: logs a skip, or takes the snapshot. The report for the
// apply result ({snapshot: "skipped", note} / {snapshot: S}) and the snapshot taken; on a
// failed copy the new container is removed, the previous one put back and the refusal
// returned.
struct DatabaseStep {
  json::Value report;
  std::optional<DatabaseSnapshot> snapshot;
};
std::expected<DatabaseStep, std::string> run_database_step(const SnapshotDecision& decision,
                                                           const ApplyMode& mode,
                                                           const std::string& name,
                                                           bool previous_existed,
                                                           bool previous_running);

struct RecoveryOutcome {
  std::string message;
  std::string outcome;  // empty without a snapshot
  // The previous release could not be shown stopped before the snapshot's return, or the
  // database folders could not be moved: the snapshot is not back, and the apply's record
  // (naming the snapshot) has to stay.
  bool record_stays = false;
};

// What a recovery is told beyond what the engine holds.
struct RecoveryFacts {
  // The restart policy the apply's record gives back: set to "no" before the stop that comes
  // before the snapshot's return (a policy that cannot be set moves no folder, as a stop that is
  // not seen), and given back once the snapshot is in place, before the start.
  std::optional<std::string> restart_policy;
  // Set when the previous image is known to fail on the migrated database (a recovery that was
  // cut had probed it): the snapshot goes back without another start and probe on it.
  std::optional<std::string> failed_on_migrated;
  // Run once an earlier recovery's D.after-failed-update is removed and before the first rename
  // (the apply's record takes its mark): a failure moves no folder and keeps the record.
  std::function<std::expected<void, std::string>()> before_folders_move;
  // D holds a folder the record cannot tell for the migrated database (one an undone recovery of
  // an older record moved back): where it is set aside, the message never names it so.
  bool dir_untold = false;
  // The apply's record, which the messages name as the step that accepts a copy put in place by
  // hand.
  std::filesystem::path record;
};

// Puts the previous container back and, after a migrated database, decides whether the
// previous image serves it or the snapshot has to go back. Before the snapshot goes back the
// previous release (under `name`) is stopped, seen through (stop_app_container, with a kill):
// no folder is moved while the engine shows it running. A restart policy that cannot be given
// back is named in the message. Folders that cannot be moved keep the record (record_stays):
// nothing is started on them, and the message says what blocked the rename, what each folder
// that stands holds and where it goes. Only once the record carries the mark does it promise that
// nothing is started: before it (an earlier D.after-failed-update that cannot be removed) the
// next apply starts and probes the previous release again.
RecoveryOutcome recover_after_failed_update(const manifest::Manifest& m, const std::string& name,
                                            const std::string& old_name, bool previous_existed,
                                            bool previous_running,
                                            const std::optional<DatabaseSnapshot>& snapshot,
                                            const HealthProbe& probe,
                                            const RecoveryFacts& facts = {});

// A recovery cut between setting the migrated database aside and moving the snapshot into place
// leaves no D, the migrated database as D.after-failed-update and the snapshot S: the migrated
// database goes back to D (the previous release, by its id, seen stopped first), so that
// nothing is started on a missing database folder and the recovery can run again. Nothing to do
// otherwise. True when it undid one. The error (a folder that cannot be looked at or moved, a
// release not shown stopped) means that nothing may be started on the database.
// With `set_aside`, the previous release's restart policy is set to "no" before the move.
std::expected<bool, std::string> undo_cut_recovery(const DatabaseSnapshot& snapshot,
                                                   const std::string& previous_id,
                                                   bool set_aside = false);

// D.after-failed-update, where a recovery sets the migrated database aside.
std::filesystem::path set_aside_path(const DatabaseSnapshot& snapshot);

// Who set D.after-failed-update aside, as the caller judges it from its record: an earlier
// recovery, the recovery of the apply in question, or nobody can tell (a record of an older
// build, which left no mark): its folders are then named without saying which copy each holds.
enum class AsideBy { earlier, ours, untold };

// The database folders of a snapshot as they stand (lstat each; an error names the path).
struct DatabaseFolders {
  bool dir = false;       // D
  bool snapshot = false;  // S
  bool aside = false;     // D.after-failed-update
  // The identity of each that stands (the birth time of D, when the file system gives one, is
  // what the rule for an older record compares).
  std::optional<FolderIdentity> dir_id;
  std::optional<FolderIdentity> snapshot_id;
  std::optional<FolderIdentity> aside_id;
  // D holds PG_VERSION; D holds no entry at all.
  bool dir_database = false;
  bool dir_empty = false;
  AsideBy aside_by = AsideBy::earlier;
  // D, or S, stands under an identity that the record's steps cannot have put there: named as
  // standing and as none of the record's folders, never as holding a copy.
  bool dir_foreign = false;
  bool snapshot_foreign = false;
};
std::expected<DatabaseFolders, std::string> look_at_database_folders(
    const DatabaseSnapshot& snapshot);

// The folders that stand, each with what it holds by the apply's steps ("{D} holds …, {S} …, and
// {A} …"), or that none stands. With an untold {A}, {D} and {A} are only named as standing, with
// "which folder holds which copy cannot be told: look at each before removing any": nothing is
// said to be new (or empty) that the record has not shown to be.
std::string database_folders_text(const DatabaseSnapshot& snapshot, const DatabaseFolders& f);

// Tests take away the birth time of the database folder, as a file system without one does.
void set_no_birth_time_for_testing(bool none);

// Tests make a rename of the database folders fail: the hook sets the error number to fail with.
void set_database_rename_hook_for_testing(
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                       int& error)>
        hook);

// "\ndatabase recovery (VER-22): {outcome} — {message}", or empty.
std::string recovery_note(const RecoveryOutcome& r);

}  // namespace tarn::apps
