// The record of the application apply in progress, so that an apply the worker's death cut
// can be finished by the next one: a small file beside worker-state.json ("app-apply.json",
// not in the runtime directory, which a reboot empties and the application sees), and the
// advisory lock ("app-apply.json.lock") every apply holds from its start to its end. A record
// whose lock can be taken was left by an apply that no longer runs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "apps/db_snapshot.hpp"
#include "core/unique_fd.hpp"

namespace tarn::apps {

struct ApplyRecord {
  struct Previous {
    std::string id;  // docker's container id, so the release is known under any name
    bool running = false;
    // The restart policy it had, written before the apply sets it to "no" while the release is
    // set aside, and given back when it is put back. An optional key of version 1: a record of
    // an older build, which left the policy as it was, has none and gives nothing back.
    std::optional<std::string> restart;
    bool operator==(const Previous&) const = default;
  };
  std::string container;  // N
  // This apply's own mark, put on the container it creates (kApplyTokenLabel): a finish takes
  // a container for the cut apply's only when it carries it. Empty in a record of an older
  // worker, which then owns no container.
  std::string token;
  std::optional<Previous> previous;
  // Only once the snapshot carries its name S: the only snapshot a finish may put back.
  std::optional<DatabaseSnapshot> snapshot;
  // True once the new release passed its probe, before the previous one is removed: the only
  // sign a finish takes for a release that passed. Always written (false until then); an
  // optional key of version 1, since a record of an older build may lack it: absent reads as
  // not passed.
  bool passed = false;
  // True once the recovery this apply ran (or a finish ran for it) is about to move the database
  // folders, written after it removed an earlier recovery's D.after-failed-update and before its
  // first rename: the folder set aside from then on is this record's, and the previous image is
  // known to fail on the migrated database. Always written by this build's apply (false until
  // then); absent, an optional key of version 1, in a record of an older build, whose recovery left
  // no such mark. Absent means that nobody can tell: a finish never writes it for such a record
  // (only a recovery of this build, with true), and never false.
  std::optional<bool> rollback_begun = false;
  bool operator==(const ApplyRecord&) const = default;
};

// "app-apply.json" in the directory of worker-state.json for that manifest.
std::filesystem::path apply_record_path(const std::filesystem::path& manifest_path);

// The held lock of the record at a path; dropping it releases the lock.
class ApplyRecordLock {
 public:
  // Waits for the lock, and gives up with kApplyStoppedError once `stopping` answers true.
  static std::expected<ApplyRecordLock, std::string> take(const std::filesystem::path& record,
                                                          const std::function<bool()>& stopping);

 private:
  explicit ApplyRecordLock(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;
};

inline constexpr std::string_view kApplyStoppedError =
    "the worker is shutting down: the apply stopped before it changed the release in service";

// A fresh token for an apply: 32 lower-case hex digits.
std::expected<std::string, std::string> new_apply_token();

// The record's text, and its strict reader ("…: {why}" for anything but its own shape).
std::string apply_record_text(const ApplyRecord& record);
std::expected<ApplyRecord, std::string> parse_apply_record(std::string_view text);

// Old or new at every instant (an atomic replace), mode 0600.
std::expected<void, std::string> write_apply_record(const std::filesystem::path& path,
                                                    const ApplyRecord& record);
// Nothing when there is no record; an unreadable or malformed one is an error.
std::expected<std::optional<ApplyRecord>, std::string> read_apply_record(
    const std::filesystem::path& path);
std::expected<void, std::string> remove_apply_record(const std::filesystem::path& path);

}  // namespace tarn::apps
