// The handover files in the runtime directory: the record, the replacement's claim marker
// and the state lock that serialises every read-modify-write of the record by either
// process; plus the process identity (pid and start ticks) both sides use to recognise
// each other across pid reuse.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/rt.hpp"
#include "selfupdate/handover/error.hpp"
#include "selfupdate/handover/record.hpp"
#include "selfupdate/handover_env.hpp"
#include "selfupdate/unique_fd.hpp"

namespace tarn::selfupdate {

namespace fs = std::filesystem;

inline constexpr const char* kHandoverRecordFile = "worker-handover.json";
inline constexpr const char* kHandoverClaimFile = "worker-handover.claim";
inline constexpr const char* kHandoverStateLockFile = "worker-handover.state.lock";
// A record is a few hundred bytes; anything beyond this is not one.
inline constexpr std::size_t kHandoverRecordCap = 64 * 1024;

// What the old generation keeps of a handover it prepared.
struct PreparedHandover {
  HandoverRecord record;
  fs::path record_path;  // runtime directory / "worker-handover.json"
  fs::path claim_path;   // runtime directory / "worker-handover.claim"
};

// Verifies a handover file (the record or the state lock): opened without following a
// symbolic link, a regular file with exactly one link, permission bits exactly 0600 and
// owner root or the effective user.
HandoverResult<> open_handover_record(const fs::path& path);
// The same rules checked on a descriptor already open.
HandoverResult<> check_handover_file(int fd);

// Reads and parses the record: a regular file of at most kHandoverRecordCap bytes, opened
// without blocking; the other file rules are the caller's (open_handover_record).
HandoverResult<HandoverRecord> read_handover_record(const fs::path& path);
// The same with the file read on the blocking pool.
rt::Awaitable<HandoverResult<HandoverRecord>> read_handover_record_async(fs::path path);

// Replaces the record through a temporary sibling ".worker-handover.json.{pid}.tmp" created
// 0600, synced and renamed into place, then set to 0600 again.
HandoverResult<> write_handover_record(const fs::path& path, const HandoverRecord& record);

// The exclusive flock on "worker-handover.state.lock" in a directory, held while the
// object lives.
class HandoverStateLock {
 public:
  // Waits for the lock. Failures: RecordIo "open handover state lock" / "lock handover
  // state", or the private-file errors of open_handover_record.
  static HandoverResult<HandoverStateLock> take(const fs::path& dir);

 private:
  explicit HandoverStateLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
};

// Field 22 of "/proc/{pid}/stat" (start time in clock ticks since boot); nothing when the
// process is gone or the file cannot be parsed.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);
// Parses the text of a stat file: the 20th field after the last ") ".
std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat_text);
// True when the ticks are not 0 and the live process `pid` started at exactly those ticks.
bool is_same_process(std::uint32_t pid, std::uint64_t start_ticks);
// This process; State("read current worker process identity from /proc") without ticks.
HandoverResult<ProcessIdentity> current_process_identity();

// The old generation's update of its own record, under the state lock: the record must
// still carry the prepared generation and token; an operator abort turns every move but
// the one to old_resumed into OperatorAborted.
HandoverResult<> update_record_as_old(const PreparedHandover& prepared, HandoverState next,
                                      std::uint64_t active_streams);
HandoverResult<> mark_record_draining(const PreparedHandover& prepared,
                                      std::uint64_t active_streams);

// The replacement's update of the record in `dir`; the caller holds the state lock. Records
// this process as the replacement; a move that ends the handover (complete, abort_finalized,
// aborted) empties the token, zeroes the expiry and deletes the claim marker.
HandoverResult<> update_record_as_replacement(const fs::path& dir, const HandoverEnv& env,
                                              HandoverState next);

}  // namespace tarn::selfupdate
