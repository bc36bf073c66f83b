// Bounds a test whose code must never open a FIFO: should that code be held in open() (a
// reader waiting for a writer, or the other way round) when the deadline passes, the FIFO is
// opened from here at both ends for a moment, so the held open returns and the test fails on
// what follows instead of hanging. The deadline only bounds a hang; fired() tells the test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tarn::test {

class FifoDeadline {
 public:
  explicit FifoDeadline(std::filesystem::path fifo,
                        std::chrono::milliseconds after = std::chrono::seconds(30))
      : fifo_(std::move(fifo)), watch_([this, after] { watch(after); }) {}
  ~FifoDeadline() {
    {
      std::lock_guard l(m_);
      ended_ = true;
    }
    cv_.notify_all();
    watch_.join();
  }
  FifoDeadline(const FifoDeadline&) = delete;
  FifoDeadline& operator=(const FifoDeadline&) = delete;

  bool fired() const { return fired_.load(); }

 private:
  void watch(std::chrono::milliseconds after) {
    std::unique_lock l(m_);
    if (cv_.wait_for(l, after, [this] { return ended_; })) return;
    fired_ = true;
    // Again and again until the test ends: a later open may be held as well.
    do {
      const int fd = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    } while (!cv_.wait_for(l, std::chrono::milliseconds(50), [this] { return ended_; }));
  }

  std::filesystem::path fifo_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::atomic<bool> fired_{false};
  std::thread watch_;
};

}  // namespace tarn::test
