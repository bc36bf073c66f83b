/*
 * Runs a callable on a POSIX thread with a chosen stack size and gives the owner a movable handle
 * to wait on or drop. Handle and thread share one state object, so either may outlive the other.
 * The thread runs the body, destroys it, then sets done under the mutex and wakes the waiters.
 * Dropping a handle does not wait for a body that is still running.
 */
#include "modules/gpu_reintegration/run_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <source_location>
#include <utility>

#include "core/panic.hpp"

namespace tarn::modules::gpu_reintegration {

static_assert(sizeof(pthread_t) <= sizeof(unsigned long));

struct RunThread::State {
  std::string name;
  Body body;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

namespace {

void* thread_entry(void* arg) {
  // Takes over the heap-allocated pointer that start passed, which keeps the state alive until the
  // thread returns.
  std::shared_ptr<RunThread::State> st(
      std::move(*static_cast<std::shared_ptr<RunThread::State>*>(arg)));
  delete static_cast<std::shared_ptr<RunThread::State>*>(arg);
  pthread_setname_np(pthread_self(), st->name.c_str());
  try {
    st->body();
  } catch (...) {
    core::report_current_exception(std::source_location::current());
  }
  // What the body held (GPU set entries, sessions) is given back before the run counts as
  // ended.
  try {
    st->body = nullptr;
  } catch (...) {
    core::report_current_exception(std::source_location::current());
  }
  {
    std::lock_guard l(st->m);
    st->done = true;
  }
  st->cv.notify_all();
  return nullptr;
}

}  // namespace

std::expected<RunThread, std::string> RunThread::start(std::string name, Body body,
                                                       std::size_t stack) {
  auto st = std::make_shared<State>();
  // Linux limits thread names to 15 characters plus the terminator and refuses longer ones.
  st->name = name.substr(0, 15);
  st->body = std::move(body);

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, stack);
  pthread_t handle{};
  auto* arg = new std::shared_ptr<State>(st);
  if (rc == 0) rc = pthread_create(&handle, &attr, thread_entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread exists to free arg, so it is freed here; the body goes with st on return.
    delete arg;
    return std::unexpected(std::strerror(rc));
  }
  return RunThread(std::move(st), static_cast<unsigned long>(handle));
}

RunThread::RunThread(RunThread&& other) noexcept
    : state_(std::move(other.state_)), handle_(std::exchange(other.handle_, 0)) {}

RunThread& RunThread::operator=(RunThread&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

RunThread::~RunThread() {
  release();
}

void RunThread::release() {
  if (!state_) return;
  // A thread that has ended is joined (it is past its last step); one still running goes on
  // by itself.
  if (finished()) {
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
  } else {
    pthread_detach(static_cast<pthread_t>(handle_));
  }
  state_.reset();
}

bool RunThread::finished() const {
  // An empty or moved-from handle counts as finished.
  if (!state_) return true;
  std::lock_guard l(state_->m);
  return state_->done;
}

bool RunThread::join_until(std::chrono::steady_clock::time_point deadline) {
  if (!state_) return true;
  {
    std::unique_lock l(state_->m);
    // On a timeout the handle stays owned, so the caller may wait again or drop it.
    if (!state_->cv.wait_until(l, deadline, [&] { return state_->done; })) return false;
  }
  // Must stay outside the block above, because release locks the same mutex through finished.
  release();
  return true;
}

}  // namespace tarn::modules::gpu_reintegration
