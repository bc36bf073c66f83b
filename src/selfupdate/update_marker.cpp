/*
 * Keeps the JSON record of an installed update and decides at start-up whether the running build
 * goes on. While the state is fresh, a start adds its own time to `boots` and saves the record;
 * enough recent starts turn the state to rolled_back and lead to restoring the rollback copy of
 * the executable. Otherwise a fresh record yields its `updated_at_ms`, and a spawned task later
 * uses that number to promote the same update to stable. A failed read counts as no marker, and
 * writes go through a temporary file and a rename, so a reader meets the old record or the new
 * one.
 */
#include "selfupdate/update_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "selfupdate/binary_swap.hpp"
#include "selfupdate/unique_fd.hpp"

namespace tarn::selfupdate {
namespace {

constexpr std::string_view kMarkerLog = "selfupdate";

// Together with the process id in the name, this keeps the temporary files of concurrent writers
// apart.
std::atomic<std::uint64_t> g_marker_writes{0};

// State, version and time are required. The other members may be absent, but one of the wrong type
// rejects the whole marker instead of being skipped.
std::optional<UpdateMarker> decode_marker(const json::Value& v) {
  const json::Object* o = v.if_object();
  if (!o) return std::nullopt;
  UpdateMarker m;
  auto state = json::req_string(*o, "state");
  auto version = json::req_string(*o, "version");
  auto updated = json::req_u64(*o, "updated_at_ms");
  if (!state || !version || !updated) return std::nullopt;
  m.state = std::move(*state);
  m.version = std::move(*version);
  m.updated_at_ms = *updated;
  if (const json::Value* boots = o->if_contains("boots")) {
    const json::Array* a = boots->if_array();
    if (!a) return std::nullopt;
    for (const json::Value& b : *a) {
      auto n = json::as_u64(b);
      // Start times must be JSON integers: a double is refused even where `as_u64` would give it a
      // value.
      if (!n || !b.is_number() || b.is_double()) return std::nullopt;
      m.boots.push_back(*n);
    }
  }
  auto rolled = json::opt_bool(*o, "rolled_back");
  if (!rolled) return std::nullopt;
  m.rolled_back = rolled->value_or(false);
  auto reason = json::opt_string(*o, "rollback_reason");
  if (!reason) return std::nullopt;
  m.rollback_reason = std::move(*reason);
  return m;
}

json::Value encode_marker(const UpdateMarker& m) {
  json::Object o;
  o["state"] = m.state;
  o["version"] = m.version;
  o["updated_at_ms"] = m.updated_at_ms;
  json::Array boots;
  for (std::uint64_t b : m.boots) boots.emplace_back(b);
  o["boots"] = std::move(boots);
  o["rolled_back"] = m.rolled_back;
  o["rollback_reason"] = json::or_null(m.rollback_reason);
  return o;
}

// A signal can interrupt fsync, so EINTR retries; another error is taken from errno at once.
std::expected<void, core::IoError> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(core::last_io_error());
  }
  return {};
}

}  // namespace

fs::path update_state_dir() {
  if (auto dir = core::env_nonempty(kStateDirVar)) return fs::path(*dir);
  return fs::path(kDefaultStateDir);
}

fs::path update_marker_path(const fs::path& dir) {
  return dir / kUpdateMarkerFile;
}

std::optional<UpdateMarker> read_update_marker(const fs::path& path) {
  auto text = core::read_file(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return decode_marker(*value);
}

std::expected<void, core::IoError> write_update_marker(const fs::path& path,
                                                       const UpdateMarker& marker) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(core::IoError("update marker has no parent"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(core::IoError::from_error_code(ec));
  const std::string bytes = json::write_pretty(encode_marker(marker));
  // The temporary file sits beside the target because rename replaces atomically only within one
  // filesystem. For process 41 the first name is ".workerd-update.json.41.0.tmp".
  const fs::path tmp =
      parent / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(),
                           g_marker_writes.fetch_add(1, std::memory_order_relaxed));

  // O_EXCL makes a leftover file or link of that name fail the open. That return skips `fail`,
  // since this call has created nothing to unlink.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(core::last_io_error());
  auto fail = [&](core::IoError e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = core::write_all(fd.get(), bytes); !w) return fail(w.error());
  if (auto s = sync_fd(fd.get()); !s) return fail(s.error());
  // The content is synced before the rename, so that after a power loss the final name does not
  // lead to a half-written record.
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(core::last_io_error());
  // Makes the rename itself durable. On an error here the new marker is already in place, so there
  // is no temporary file left to unlink.
  if (auto s = core::fsync_dir(parent); !s) return std::unexpected(s.error());
  return {};
}

CrashLoopOutcome check_update_crash_loop_at(
    const fs::path& marker_path,
    const std::function<std::expected<fs::path, core::IoError>()>& exe_path, std::uint64_t now_ms) {
  CrashLoopOutcome outcome;
  if (auto marker = read_update_marker(marker_path)) {
    if (marker->state != kMarkerFresh) {
      // Every start rewrites the marker (dropping keys this build does not know); a write
      // failure never stops the worker from starting.
      (void)write_update_marker(marker_path, *marker);
    } else {
      // Drops starts older than the window. At now = 200000 a start at 80000 is exactly 120000 old
      // and stays, one at 79999 goes. The first comparison keeps the unsigned subtraction from
      // wrapping when the clock has moved back; such later times stay counted.
      std::erase_if(marker->boots, [&](std::uint64_t boot) {
        return boot < now_ms && now_ms - boot > kProbationMs;
      });
      marker->boots.push_back(now_ms);
      // Starts at 0 s, 30 s and 60 s give sizes 1, 2 and 3, so the third one takes the rollback
      // branch.
      if (marker->boots.size() < kCrashLoopBoots) {
        (void)write_update_marker(marker_path, *marker);
      } else {
        const std::string reason = fmt::format(
            "{} restarts within {}s of update to {}", marker->boots.size(), kProbationMs / 1000,
            marker->version.empty() ? "(unknown)" : marker->version);
        // The state is saved before the executable is touched, so the restored build finds a
        // marker that is no longer fresh and its starts are not counted.
        marker->state = std::string(kMarkerRolledBack);
        marker->rolled_back = true;
        marker->rollback_reason = reason;
        (void)write_update_marker(marker_path, *marker);
        // Without an executable path, a backup or a successful restore, `go_on` stays true and the
        // present build keeps running.
        if (auto exe = exe_path()) {
          struct stat st;
          if (::lstat(rollback_copy_path(*exe).c_str(), &st) != 0) {
            log::warn(kMarkerLog, "crash-loop detected but no .bak to restore");
          } else if (auto restored = restore_rollback_backup(*exe); !restored) {
            log::error(kMarkerLog, "crash-loop rollback: cannot restore .bak",
                       {{"error", restored.error()}});
          } else {
            log::warn(kMarkerLog, "rolled back a crash-looping self-update; restarting",
                      {{"reason", reason}});
            outcome.go_on = false;
            return outcome;
          }
        }
      }
    }
  }
  // Reads the file again so that the probation follows what is on disk, not what this check meant
  // to save.
  if (auto marker = read_update_marker(marker_path); marker && marker->state == kMarkerFresh) {
    outcome.probation_for = marker->updated_at_ms;
  }
  return outcome;
}

bool check_update_crash_loop() {
  const fs::path path = update_marker_path(update_state_dir());
  const CrashLoopOutcome outcome =
      check_update_crash_loop_at(path, current_exe_path, core::now_epoch_ms());
  if (outcome.probation_for && rt::Runtime::exists()) {
    // Detached on purpose: it lives as long as the process does, or ends after 120 s.
    rt::spawn(mark_update_stable(path, *outcome.probation_for));
  }
  return outcome.go_on;
}

// The path is taken by value because the coroutine outlives its caller's frame. The marker is read
// only after the sleep, since a rollback or a newer update may have replaced it meanwhile.
rt::Awaitable<void> mark_update_stable(fs::path path, std::uint64_t updated_at_ms,
                                       std::chrono::milliseconds probation) {
  co_await rt::sleep(probation);
  auto marker = read_update_marker(path);
  if (!marker || marker->state != kMarkerFresh || marker->updated_at_ms != updated_at_ms) {
    co_return;  // a newer update stays on its own probation
  }
  marker->state = std::string(kMarkerStable);
  marker->boots.clear();
  if (auto w = write_update_marker(path, *marker); !w) {
    log::warn(kMarkerLog, "self-update survived probation but its stable marker could not be saved",
              {{"error", w.error().to_string()}});
  }
}

// Version, update time and recorded starts stay as they were; the changed state alone takes the
// update off probation.
void mark_update_rolled_back(const fs::path& path, const std::string& reason) {
  auto marker = read_update_marker(path);
  if (!marker) return;  // no marker is created
  marker->state = std::string(kMarkerRolledBack);
  marker->rolled_back = true;
  marker->rollback_reason = reason;
  if (auto w = write_update_marker(path, *marker); !w) {
    log::warn(kMarkerLog, "cannot persist failed handover rollback marker",
              {{"error", w.error().to_string()}});
  }
}

}  // namespace tarn::selfupdate
