#include "core/rt/runtime.hpp"

#include <malloc.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/cpu_info.hpp"
#include "core/panic.hpp"

namespace tarn::rt {
namespace {

std::atomic<Runtime*> g_current{nullptr};

// A task moves between the runtime's threads (its strand runs wherever a thread is free),
// so memory one thread allocates is often freed by another. glibc gives each thread an
// arena of its own, and every arena then comes to hold the busiest moment of them all: a
// server's resident memory keeps growing for a long while under a steady load. One arena
// for all threads holds one peak; small blocks still come from each thread's own cache,
// without the arena's lock. An operator's own arena setting is left alone.
void share_one_malloc_arena() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr)) {
    return;
  }
  ::mallopt(M_ARENA_MAX, 1);
}

// Runs in the first initialiser, before any of the runtime's threads starts: a thread's
// arena is picked at its first allocation.
unsigned blocking_thread_limit(unsigned wanted) {
  share_one_malloc_arena();
  return wanted == 0 ? 1 : wanted;
}

}  // namespace

unsigned default_thread_count() {
  if (const char* v = std::getenv("TARN_WORKER_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 1024) return static_cast<unsigned>(n);
  }
  return core::logical_cpu_count();
}

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : blocking_limit_(blocking_thread_limit(blocking_threads)),
      io_(std::make_unique<asio::io_context>(static_cast<int>(threads == 0 ? 1 : threads))),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          io_->get_executor())) {
  if (threads == 0) threads = 1;
  previous_ = g_current.exchange(this);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_->run();
          return;
        } catch (...) {
          // A handler that throws is a bug; the thread keeps serving.
          core::report_current_exception(std::source_location::current());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_->stop();
  for (auto& t : threads_) t.join();
  std::vector<std::thread> pool_threads;
  {
    // A job still running may post another: it is queued and dropped, no thread starts.
    const std::lock_guard lock(blocking_mutex_);
    blocking_ending_ = true;
    pool_threads.swap(blocking_threads_);
  }
  // Each pool thread returns from attach() once its current job is done.
  pool_.stop();
  for (auto& t : pool_threads) t.join();
  // Destroying the scheduler destroys the frames of tasks still pending, which runs their
  // guards; they may still ask for the current runtime.
  io_.reset();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, previous_);
}

void Runtime::count_blocking_job() {
  const std::lock_guard lock(blocking_mutex_);
  ++blocking_jobs_;
  if (blocking_ending_ || blocking_jobs_ <= blocking_threads_.size() ||
      blocking_threads_.size() >= blocking_limit_) {
    return;
  }
  try {
    blocking_threads_.emplace_back([this] { pool_.attach(); });
  } catch (...) {
    --blocking_jobs_;
    throw;
  }
}

void Runtime::blocking_job_finished() {
  const std::lock_guard lock(blocking_mutex_);
  --blocking_jobs_;
}

Runtime& Runtime::current() {
  Runtime* r = g_current.load();
  if (r == nullptr) TARN_PANIC("no runtime is running");
  return *r;
}

bool Runtime::exists() {
  return g_current.load() != nullptr;
}

}  // namespace tarn::rt
