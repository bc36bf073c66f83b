#include "core/rt/runtime.hpp"

#include <malloc.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "core/cpu_info.hpp"
#include "core/panic.hpp"

namespace tarn::rt {

namespace detail {

// The detached threads of one runtime. Each thread holds this state, not the runtime: a
// thread left inside a call when its runtime ended still finds it when the call returns.
struct DetachedThreads {
  std::mutex m;
  std::condition_variable wake;     // idle threads wait here for a job
  std::condition_variable retired;  // the runtime's end waits here for idle threads to go
  std::deque<DetachedJob> queue;
  unsigned limit = 1;
  unsigned threads = 0;  // alive
  unsigned idle = 0;     // waiting for a job
  bool ending = false;
};

struct LaneState {
  std::mutex m;
  unsigned limit = 1;
  unsigned running = 0;
  // Waiting jobs with the runtime's threads they were posted to.
  std::deque<std::pair<DetachedJob, std::shared_ptr<DetachedThreads>>> waiting;
};

}  // namespace detail

namespace {

std::atomic<Runtime*> g_current{nullptr};
std::atomic<std::size_t> g_detached_alive{0};
std::atomic<std::size_t> g_detached_busy{0};

// An idle detached thread lives this long before it ends.
constexpr auto kDetachedIdle = std::chrono::seconds(10);

void post_to(const std::shared_ptr<detail::DetachedThreads>& pool, DetachedJob job);

// A job's place in its lane, handed to the lane's next waiting job once the job has run or
// was dropped unrun.
class LanePlace {
 public:
  explicit LanePlace(std::shared_ptr<detail::LaneState> lane) : lane_(std::move(lane)) {}
  LanePlace(LanePlace&& o) noexcept : lane_(std::move(o.lane_)) {}
  LanePlace& operator=(LanePlace&&) = delete;
  ~LanePlace() {
    if (!lane_) return;
    std::optional<std::pair<DetachedJob, std::shared_ptr<detail::DetachedThreads>>> next;
    {
      const std::lock_guard lock(lane_->m);
      if (lane_->waiting.empty()) {
        --lane_->running;
        return;
      }
      next.emplace(std::move(lane_->waiting.front()));
      lane_->waiting.pop_front();
    }
    // Posted without the lane's lock: a runtime that is ending drops the job, and the drop
    // hands the place on again.
    post_to(next->second,
            [job = std::move(next->first), place = LanePlace(lane_)]() mutable { job(); });
  }

 private:
  std::shared_ptr<detail::LaneState> lane_;
};

void run_detached_thread(std::shared_ptr<detail::DetachedThreads> pool) {
  std::unique_lock lock(pool->m);
  for (;;) {
    if (pool->queue.empty() && !pool->ending) {
      ++pool->idle;
      const bool woken = pool->wake.wait_for(lock, kDetachedIdle,
                                             [&] { return !pool->queue.empty() || pool->ending; });
      --pool->idle;
      if (!woken) break;
    }
    if (pool->ending) break;
    if (pool->queue.empty()) continue;
    DetachedJob job = std::move(pool->queue.front());
    pool->queue.pop_front();
    lock.unlock();
    g_detached_busy.fetch_add(1);
    try {
      job();
    } catch (...) {
      core::report_current_exception(std::source_location::current());
    }
    // Its captures (and a lane place, which may post the lane's next job) go before the
    // thread counts as free again.
    job = nullptr;
    g_detached_busy.fetch_sub(1);
    lock.lock();
  }
  --pool->threads;
  g_detached_alive.fetch_sub(1);
  pool->retired.notify_all();
}

void post_to(const std::shared_ptr<detail::DetachedThreads>& pool, DetachedJob job) {
  {
    std::unique_lock lock(pool->m);
    if (!pool->ending) {
      pool->queue.push_back(std::move(job));
      // One idle thread for each queued job; a thread more when they are all spoken for.
      if (pool->queue.size() <= pool->idle) {
        pool->wake.notify_one();
        return;
      }
      if (pool->threads >= pool->limit) return;
      ++pool->threads;
      g_detached_alive.fetch_add(1);
      try {
        std::thread(run_detached_thread, pool).detach();
      } catch (...) {
        --pool->threads;
        g_detached_alive.fetch_sub(1);
        job = std::move(pool->queue.back());
        pool->queue.pop_back();
        lock.unlock();
        throw;
      }
      return;
    }
  }
  // Dropped outside the lock: its captures may post again (a lane place).
  job = nullptr;
}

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

DetachedLane::DetachedLane(unsigned limit) : state_(std::make_shared<detail::LaneState>()) {
  state_->limit = limit == 0 ? 1 : limit;
}

Runtime::Runtime(unsigned threads, unsigned blocking_threads, unsigned detached_threads)
    : blocking_limit_(blocking_thread_limit(blocking_threads)),
      detached_(std::make_shared<detail::DetachedThreads>()),
      io_(std::make_unique<asio::io_context>(static_cast<int>(threads == 0 ? 1 : threads))),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          io_->get_executor())) {
  if (threads == 0) threads = 1;
  detached_->limit = detached_threads == 0 ? 1 : detached_threads;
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
  // Detached jobs are not waited for: queued ones are dropped, idle threads end now, and a
  // thread still inside a job ends once it returns, without touching this runtime.
  std::deque<DetachedJob> dropped;
  {
    std::unique_lock lock(detached_->m);
    detached_->ending = true;
    dropped.swap(detached_->queue);
    detached_->wake.notify_all();
    detached_->retired.wait(lock, [this] { return detached_->idle == 0; });
  }
  dropped.clear();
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

void Runtime::post_detached(DetachedJob job, const DetachedLane* lane) {
  if (lane == nullptr) {
    post_to(detached_, std::move(job));
    return;
  }
  const auto& state = lane->state();
  {
    const std::lock_guard lock(state->m);
    if (state->running >= state->limit) {
      state->waiting.emplace_back(std::move(job), detached_);
      return;
    }
    ++state->running;
  }
  post_to(detached_, [job = std::move(job), place = LanePlace(state)]() mutable { job(); });
}

std::size_t Runtime::busy_detached_threads() {
  return g_detached_busy.load();
}

std::size_t Runtime::detached_threads_alive() {
  return g_detached_alive.load();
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
