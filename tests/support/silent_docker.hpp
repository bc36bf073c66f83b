// A Docker engine that takes every connection on its socket and never answers, as a hung
// engine does; it counts the connections.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"

namespace tarn::test {

class SilentDocker {
 public:
  explicit SilentDocker(const std::filesystem::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        core::UniqueFd taken(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!taken) continue;
        held_.push_back(std::move(taken));  // kept open, never answered
        ++asked_;
      }
    });
  }
  ~SilentDocker() {
    stop_ = true;
    thread_.join();
  }
  SilentDocker(const SilentDocker&) = delete;
  SilentDocker& operator=(const SilentDocker&) = delete;

  // Connections taken so far.
  int asked() const { return asked_; }

 private:
  core::UniqueFd fd_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> asked_ = 0;
  std::vector<core::UniqueFd> held_;
  std::thread thread_;
};

}  // namespace tarn::test
