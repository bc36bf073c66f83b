// A named operating-system thread with a chosen stack size for one torture or burn-in run.
// The handle can tell whether the run ended and can wait for it up to a deadline; a handle
// dropped while its thread still runs lets the thread finish on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tarn::modules::gpu_reintegration {

inline constexpr std::size_t kRunThreadStack = 2 * 1024 * 1024;

class RunThread {
 public:
  using Body = std::move_only_function<void()>;

  // Starts body on a new thread named `name` (at most 15 bytes). On failure the body is
  // dropped unrun and the system's reason is returned.
  static std::expected<RunThread, std::string> start(std::string name, Body body,
                                                     std::size_t stack = kRunThreadStack);

  RunThread(RunThread&& other) noexcept;
  RunThread& operator=(RunThread&& other) noexcept;
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;
  ~RunThread();

  // Whether the body has returned (or ended by an exception) and dropped what it held.
  bool finished() const;
  // Waits until the thread ended or the deadline passed; true (and joined) when it ended.
  bool join_until(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  RunThread(std::shared_ptr<State> state, unsigned long handle)
      : state_(std::move(state)), handle_(handle) {}
  void release();

  std::shared_ptr<State> state_;
  unsigned long handle_ = 0;  // pthread_t
};

}  // namespace tarn::modules::gpu_reintegration
