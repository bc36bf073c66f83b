// Helpers shared by the handover tests: records that pass the claim, file modes.
#pragma once

#include <mutex>
#include <vector>

#include "core/event_sink.hpp"
#include "core/json.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/util.hpp"
#include "selfupdate/handover/record.hpp"
#include "selfupdate/handover/store.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace tarn::selfupdate::test_support {

using test::mode_of;

inline constexpr const char* kGeneration = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kToken =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr const char* kDigest =
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A prepared record whose old generation is this very test process.
inline HandoverRecord prepared_record() {
  HandoverRecord r;
  r.generation = kGeneration;
  r.token = kToken;
  r.expected_artifact_sha256 = kDigest;
  r.old_pid = static_cast<std::uint32_t>(::getpid());
  r.old_start_ticks = process_start_ticks(::getpid()).value_or(0);
  r.gateway_port = 8302;
  r.old_gateway_port = 8300;
  r.created_at_ms = core::now_epoch_ms();
  r.expires_at_ms = r.created_at_ms + kHandoverLifetimeMs;
  r.state = HandoverState::Prepared;
  return r;
}

inline HandoverEnv env_for(const HandoverRecord& r) {
  return HandoverEnv{r.generation, r.token, r.gateway_port, static_cast<std::int32_t>(r.old_pid)};
}

// The node lock as a running worker holds it: the file names the holder's pid and an
// exclusive flock stays on it while the object lives.
class HeldNodeLock {
 public:
  explicit HeldNodeLock(const std::filesystem::path& path, pid_t named = ::getpid())
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    const std::string text = fmt::format("{}\n", named);
    if (fd_ >= 0 && ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
      held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
  }
  ~HeldNodeLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldNodeLock(const HeldNodeLock&) = delete;
  HeldNodeLock& operator=(const HeldNodeLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

using test::RecordingSink;

}  // namespace tarn::selfupdate::test_support
