// Crash tests as a crash meets the code: the request runs in a forked child that dies by
// SIGKILL at the step its hook picks, then the next request runs on the same directories.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <utility>

#include "cache/publish.hpp"
#include "core/shutdown_signal.hpp"

namespace tarn::test {

inline void die_by_sigkill() {
  ::kill(::getpid(), SIGKILL);
}

// Runs `body` in a forked child, which must die by SIGKILL before the body returns (a child
// whose body ends exits with status 3 and fails the test).
inline void expect_killed_in_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
}

// Forks a child standing for the worker as the unit's stop meets it: a SIGTERM marks the
// process as ending, as the worker's handler does, and `body` runs on to its end; the child
// exits with the body's status. Answers the child's pid (negative when fork failed).
inline pid_t fork_worker_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    struct sigaction sa = {};
    sa.sa_handler = [](int) { core::begin_process_shutdown(); };
    ::sigaction(SIGTERM, &sa, nullptr);
    ::_exit(body());
  }
  return child;
}

// File operations that die at the first rename, exchange or hard link into place `pick`
// chooses: before it when `after` is false, right after it otherwise.
class KillAtRename : public cache::FsOps {
 public:
  using Pick =
      std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;
  KillAtRename(Pick pick, bool after) : pick_(std::move(pick)), after_(after) {}

  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (!pick_(from, to)) return FsOps::rename(from, to);
    if (after_) (void)FsOps::rename(from, to);
    die_by_sigkill();
    return EIO;
  }
  int rename_noreplace(const std::filesystem::path& from,
                       const std::filesystem::path& to) override {
    if (!pick_(from, to)) return FsOps::rename_noreplace(from, to);
    if (after_) (void)FsOps::rename_noreplace(from, to);
    die_by_sigkill();
    return EIO;
  }
  int exchange(const std::filesystem::path& a, const std::filesystem::path& b) override {
    if (!pick_(a, b)) return FsOps::exchange(a, b);
    if (after_) (void)FsOps::exchange(a, b);
    die_by_sigkill();
    return EIO;
  }
  int link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (!pick_(from, to)) return FsOps::link(from, to);
    if (after_) (void)FsOps::link(from, to);
    die_by_sigkill();
    return EIO;
  }

 private:
  Pick pick_;
  bool after_;
};

// In a forked child: every caller that takes the default file operations gets these.
inline void die_at_rename(KillAtRename::Pick pick, bool after) {
  cache::FsOps::install_for_testing(std::make_shared<KillAtRename>(std::move(pick), after));
}

}  // namespace tarn::test
