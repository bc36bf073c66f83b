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

// The blocking pool is built first and starts its threads at once: the arena setting goes
// before it, as a thread's arena is picked at its first allocation.
std::size_t blocking_pool_size(unsigned wanted) {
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
    : pool_(blocking_pool_size(blocking_threads)),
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
  pool_.stop();
  pool_.join();
  // Destroying the scheduler destroys the frames of tasks still pending, which runs their
  // guards; they may still ask for the current runtime.
  io_.reset();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, previous_);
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
