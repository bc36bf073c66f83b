/*
 * Keeps the handover record on disk and guards it against concurrent change and against mistaken
 * process identity. An update runs under the state lock: read the record, compare generation and
 * token, check the transition, then replace the file by a rename. The old side's update takes that
 * lock itself, while the replacement's expects its caller to hold it. Processes are identified by
 * pid together with the start time from /proc, so a reused pid is not taken for the recorded
 * process.
 */
#include "selfupdate/handover/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"

namespace tarn::selfupdate {
namespace {

constexpr const char* kPrivateFileRule =
    "handover record must be a private, singly-linked regular file owned by root or the "
    "effective user";

HandoverResult<> fsync_fd(int fd, const char* context) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR)
      return handover_fail(HandoverError::record_io(context, core::last_io_error()));
  }
  return {};
}

}  // namespace

// Works on an open descriptor, so the answer concerns the file actually opened, whatever its path
// names later.
HandoverResult<> check_handover_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return handover_fail(HandoverError::record_io("stat handover record", core::last_io_error()));
  }
  const bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
  // The mode must be exactly 0600, with the set-id and sticky bits included in the comparison:
  // 0640, 0400 and 04600 are all refused. A link count other than 1 means the file has another
  // name or none.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 07777) != 0600 || !owner_ok) {
    return handover_fail(HandoverError::storage(kPrivateFileRule));
  }
  return {};
}

// Yields only the verdict; the descriptor is closed on return and read_handover_record opens the
// path anew. O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
HandoverResult<> open_handover_record(const fs::path& path) {
  // A final symbolic link is refused: the runtime directory is the only place these files
  // may live.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    return handover_fail(HandoverError::record_io("open handover record", core::last_io_error()));
  }
  return check_handover_file(fd.get());
}

HandoverResult<HandoverRecord> read_handover_record(const fs::path& path) {
  // Bounded and without blocking: a FIFO or a huge file at the record's path is an error,
  // never a hang or a full memory, on whichever thread reads it.
  auto text = core::read_named_file(path, kHandoverRecordCap);
  if (!text) return handover_fail(HandoverError::record_io("read handover record", text.error()));
  auto record = decode_handover_record(*text);
  if (!record) {
    // A text that does not decode gets its own error kind, apart from a failed read.
    return handover_fail(HandoverError::record_encoding("parse handover record", record.error()));
  }
  return std::move(*record);
}

// The path is taken by value and moved into the closure, so the read does not depend on the
// caller's string staying alive across the suspension.
rt::Awaitable<HandoverResult<HandoverRecord>> read_handover_record_async(fs::path path) {
  // Named first: g++ 12 destroys a capturing temporary of a co_await expression twice.
  auto read = [path = std::move(path)] { return read_handover_record(path); };
  co_return co_await rt::spawn_blocking(std::move(read));
}

// Writes a complete temporary file beside the record and renames it over the old one, so a reader
// sees the former record or the new one, never half of either. It takes no lock: a caller that
// bases the new content on the old must hold the state lock.
HandoverResult<> write_handover_record(const fs::path& path, const HandoverRecord& record) {
  const fs::path parent = path.parent_path();
  // A bare file name without a directory part is refused, as there would be no directory to stage
  // in.
  if (parent.empty()) return handover_fail(HandoverError::state("handover record has no parent"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    return handover_fail(
        HandoverError::record_io("create handover directory", core::IoError::from_error_code(ec)));
  }
  // The writer's pid in the name: the two generations never share a temporary file.
  const fs::path tmp = parent / fmt::format(".{}.{}.tmp", kHandoverRecordFile, ::getpid());
  const std::string bytes = encode_handover_record(record);

  // O_TRUNC allows a temporary file left by an earlier attempt under the same pid to be reused.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return handover_fail(HandoverError::record_io("stage handover record", core::last_io_error()));
  }
  auto fail_and_clean = [&](HandoverError e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return handover_fail(std::move(e));
  };
  if (auto w = core::write_all(fd.get(), bytes); !w) {
    return fail_and_clean(HandoverError::record_io("persist handover record", w.error()));
  }
  // Synced before the rename, so that the record's name is not given to content that has yet to
  // reach the disk.
  if (auto s = fsync_fd(fd.get(), "persist handover record"); !s) {
    return fail_and_clean(std::move(s.error()));
  }
  fd.reset();
  // Both names are in one directory and so normally on one file system, which rename needs to
  // replace the target in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail_and_clean(
        HandoverError::record_io("publish handover record", core::last_io_error()));
  }
  // The mode given to open is narrowed by the umask and ignored for an existing file, yet
  // check_handover_file accepts nothing but 0600.
  if (::chmod(path.c_str(), 0600) != 0) {
    return handover_fail(HandoverError::record_io("secure handover record", core::last_io_error()));
  }
  return {};
}

// Waits without a time limit. The lock belongs to this open descriptor, so a second take in the
// same process, while the first is held, would wait for itself.
HandoverResult<HandoverStateLock> HandoverStateLock::take(const fs::path& dir) {
  const fs::path path = dir / kHandoverStateLockFile;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return handover_fail(
        HandoverError::record_io("open handover state lock", core::last_io_error()));
  }
  // Checked on the descriptor that is locked, so the file checked is the file locked.
  if (auto ok = check_handover_file(fd.get()); !ok) return handover_fail(std::move(ok.error()));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return handover_fail(HandoverError::record_io("lock handover state", core::last_io_error()));
    }
  }
  return HandoverStateLock(std::move(fd));
}

// For "7 (a) b) S 1 ..." the search from the end skips the ") " inside the name and leaves "S 1
// ...".
std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view text) {
  // The command name may itself hold spaces and parentheses: the fields start after the
  // last ") ".
  const auto close = text.rfind(") ");
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 2);
  // After the name come the state (field 3) and so on; the start time is field 22, the
  // 20th item here.
  int index = 0;
  while (!text.empty()) {
    const auto start = text.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    // The last item may have no white space after it; find_first_of then gives npos and the text's
    // size is used.
    const auto end = std::min(text.find_first_of(" \t\n"), text.size());
    // The state, field 3, has index 0, so field 22 has index 19.
    if (index == 19) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + end, v);
      // The whole item must be digits that fit 64 bits; "12x" gives nothing, not 12.
      if (ec != std::errc{} || p != text.data() + end) return std::nullopt;
      return v;
    }
    text.remove_prefix(end);
    ++index;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = core::read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  return parse_stat_start_ticks(*text);
}

bool is_same_process(std::uint32_t pid, std::uint64_t start_ticks) {
  // Zero stands for an identity never filled in, and a pid above INT32_MAX would turn negative in
  // the cast.
  if (start_ticks == 0 || pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // If the process is gone the left side is empty, which never equals a number, so the answer is
  // false.
  return process_start_ticks(static_cast<pid_t>(pid)) == start_ticks;
}

HandoverResult<ProcessIdentity> current_process_identity() {
  const pid_t pid = ::getpid();
  auto ticks = process_start_ticks(pid);
  if (!ticks) {
    return handover_fail(HandoverError::state("read current worker process identity from /proc"));
  }
  return ProcessIdentity{pid, *ticks};
}

HandoverResult<> update_record_as_old(const PreparedHandover& prepared, HandoverState next,
                                      std::uint64_t active_streams) {
  const fs::path dir = prepared.record_path.parent_path();
  if (dir.empty()) return handover_fail(HandoverError::state("handover record has no parent"));
  auto lock = HandoverStateLock::take(dir);
  if (!lock) return handover_fail(std::move(lock.error()));
  auto record = read_handover_record(prepared.record_path);
  if (!record) return handover_fail(std::move(record.error()));
  // The pid is not enough to prove ownership of the record: a newer handover has another
  // generation, and an ended one has an empty token.
  if (record->generation != prepared.record.generation || record->token != prepared.record.token) {
    return handover_fail(
        HandoverError::state("handover record no longer belongs to the old generation"));
  }
  // This is how the old side learns of an operator abort in every step it takes.
  if (record->state == HandoverState::AbortRequested && next != HandoverState::OldResumed) {
    return handover_fail(HandoverError::operator_aborted());
  }
  // The table has no move from AbortRequested to Draining, so without the test above an abort
  // would surface here as a plain state error.
  if (auto t = check_handover_transition(*record, next); !t) return t;
  record->active_streams = active_streams;
  return write_handover_record(prepared.record_path, *record);
}

HandoverResult<> mark_record_draining(const PreparedHandover& prepared,
                                      std::uint64_t active_streams) {
  return update_record_as_old(prepared, HandoverState::Draining, active_streams);
}

// The caller must hold the state lock of dir. Taking it here would block for ever, since
// claim_handover_record and replacement_transition already hold it on another descriptor.
HandoverResult<> update_record_as_replacement(const fs::path& dir, const HandoverEnv& env,
                                              HandoverState next) {
  const fs::path path = dir / kHandoverRecordFile;
  auto record = read_handover_record(path);
  if (!record) return handover_fail(std::move(record.error()));
  if (record->token != env.token || record->generation != env.generation) {
    return handover_fail(
        HandoverError::state("handover record no longer belongs to this replacement"));
  }
  if (auto t = check_handover_transition(*record, next); !t) return t;
  // Looked up before anything is written, so a failure leaves the stored record as it was. The
  // claim fills in this identity and later moves refresh it.
  auto self = current_process_identity();
  if (!self) return handover_fail(std::move(self.error()));
  record->replacement_pid = static_cast<std::uint32_t>(self->pid);
  record->replacement_start_ticks = self->start_ticks;
  // Removing the claim marker as well lets a later handover create its own with O_EXCL.
  if (next == HandoverState::Complete || next == HandoverState::AbortFinalized ||
      next == HandoverState::Aborted) {
    // The secret is worthless once the handover is over; nothing may claim it again.
    record->token.clear();
    record->expires_at_ms = 0;
    ::unlink((dir / kHandoverClaimFile).c_str());
  }
  return write_handover_record(path, *record);
}

}  // namespace tarn::selfupdate
