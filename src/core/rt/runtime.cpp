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
#include <system_error>
#include <utility>

#include "core/cpu_info.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"

namespace tarn::rt {

namespace detail {

struct LaneState;

// A job queued for a detached thread, with the lane place it holds (if any). The place is
// handed to the lane's next job when the entry is destroyed: once the job has run, or when
// it goes unrun (a runtime that ends, a refusal).
struct QueuedJob {
  QueuedJob(DetachedJob j, std::shared_ptr<LaneState> l) : job(std::move(j)), lane(std::move(l)) {}
  QueuedJob(QueuedJob&& o) noexcept = default;
  QueuedJob& operator=(QueuedJob&&) = delete;
  ~QueuedJob();

  DetachedJob job;
  std::shared_ptr<LaneState> lane;
};

// The detached threads of one runtime. Each thread holds this state, not the runtime: a
// thread left inside a call when its runtime ended still finds it when the call returns.
struct DetachedThreads {
  std::mutex m;
  std::condition_variable wake;     // idle threads wait here for a job
  std::condition_variable retired;  // the runtime's end waits here for idle threads to go
  std::deque<QueuedJob> queue;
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
std::atomic<long> g_thread_starts_left{-1};  // negative: no limit

// An idle detached thread lives this long before it ends.
constexpr auto kDetachedIdle = std::chrono::seconds(10);

// Called right before a thread is started: fails as std::thread does when the system has
// none to give, while a test asks for it.
void check_thread_start() {
  long left = g_thread_starts_left.load();
  while (left >= 0) {
    if (left == 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    if (g_thread_starts_left.compare_exchange_weak(left, left - 1)) return;
  }
}

std::string exception_text(const std::exception_ptr& e) {
  return core::exception_text(e, "unknown error");
}

// What became of a job handed to a runtime's detached threads.
enum class Handed {
  Queued,   // a thread runs it now or once one frees
  Ending,   // the runtime is ending: the job is given back, to be dropped
  Refused,  // no thread exists and none can be started: given back, to be refused
};

void run_detached_thread(std::shared_ptr<detail::DetachedThreads> pool);

// Queues the job for the pool's threads, waking an idle one or starting one (up to the
// limit). When no thread can be started, the job waits for one of the pool's threads to
// free, unless the pool has none at all. Never throws: a lane hands its places on from
// destructors. A job that is not queued is left in `entry`, with the cause of a refusal.
Handed post_to(const std::shared_ptr<detail::DetachedThreads>& pool,
               std::optional<detail::QueuedJob>& entry, std::exception_ptr& cause) noexcept {
  try {
    const std::lock_guard lock(pool->m);
    if (pool->ending) return Handed::Ending;
    // An allocation that fails leaves the entry where it was (push_back has no effect then).
    pool->queue.push_back(std::move(*entry));
    entry.reset();
    // One idle thread for each queued job; a thread more when they are all spoken for.
    if (pool->queue.size() <= pool->idle) {
      pool->wake.notify_one();
      return Handed::Queued;
    }
    if (pool->threads >= pool->limit) return Handed::Queued;
    try {
      check_thread_start();
      std::thread(run_detached_thread, pool).detach();
    } catch (...) {
      // A thread of the pool takes the job once it is free; with none, nothing ever would.
      if (pool->threads > 0) return Handed::Queued;
      cause = std::current_exception();
      entry.emplace(std::move(pool->queue.back()));
      pool->queue.pop_back();
      return Handed::Refused;
    }
    ++pool->threads;
    g_detached_alive.fetch_add(1);
    return Handed::Queued;
  } catch (...) {
    if (!entry) return Handed::Queued;  // it was queued before the failure
    cause = std::current_exception();
    return Handed::Refused;
  }
}

// Hands a lane place on: to the lane's first waiting job that a runtime takes, in order.
// A job no thread can run is refused on the way, one of a runtime that ended is dropped, and
// each time the place goes to the next; with no job waiting it is free again. Never throws.
void pass_place_on(const std::shared_ptr<detail::LaneState>& lane) noexcept {
  for (;;) {
    std::optional<detail::QueuedJob> next;
    std::shared_ptr<detail::DetachedThreads> pool;
    {
      const std::lock_guard lock(lane->m);
      if (lane->waiting.empty()) {
        --lane->running;
        return;
      }
      auto& front = lane->waiting.front();
      // The place travels with the job only once a runtime has it: until then the entry
      // holds none, so its end does not hand the place on a second time.
      next.emplace(std::move(front.first), nullptr);
      pool = std::move(front.second);
      lane->waiting.pop_front();
    }
    next->lane = lane;
    std::exception_ptr cause;
    const Handed handed = post_to(pool, next, cause);
    if (handed == Handed::Queued) return;
    // Not taken: the place is still this loop's, and the job goes without it.
    next->lane = nullptr;
    if (handed == Handed::Refused) next->job.refuse(cause);
    // Dropped outside every lock: its captures may post again.
    next.reset();
  }
}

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
    std::optional<detail::QueuedJob> entry(std::move(pool->queue.front()));
    pool->queue.pop_front();
    lock.unlock();
    g_detached_busy.fetch_add(1);
    try {
      entry->job();
    } catch (...) {
      core::report_current_exception(std::source_location::current());
    }
    // Its captures, then its lane place (the lane's next job may come to this very thread),
    // go before the thread counts as free again.
    entry.reset();
    g_detached_busy.fetch_sub(1);
    lock.lock();
  }
  --pool->threads;
  g_detached_alive.fetch_sub(1);
  pool->retired.notify_all();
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

namespace detail {

QueuedJob::~QueuedJob() {
  if (!lane) return;
  job = DetachedJob();
  pass_place_on(lane);
}

}  // namespace detail

ThreadStartError::ThreadStartError(const std::string& cause)
    : std::runtime_error("cannot start a thread: " + cause) {}

void DetachedJob::refuse(std::exception_ptr cause) noexcept {
  try {
    const auto error = std::make_exception_ptr(ThreadStartError(exception_text(cause)));
    if (refused_) {
      auto refused = std::exchange(refused_, nullptr);
      refused(error);
    } else {
      log::error(log::kRoot, "a detached job was dropped", {{"error", exception_text(error)}});
    }
  } catch (...) {
    // Nothing more can be said: the job goes unrun, and its caller sees it dropped.
  }
  run_ = nullptr;
  refused_ = nullptr;
}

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
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      check_thread_start();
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
  } catch (...) {
    // The threads already started are joined (a joinable thread destroyed would abort): the
    // caller learns that the runtime could not be built.
    work_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    throw ThreadStartError(exception_text(std::current_exception()));
  }
  previous_ = g_current.exchange(this);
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
  std::deque<detail::QueuedJob> dropped;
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
    check_thread_start();
    blocking_threads_.emplace_back([this] { pool_.attach(); });
  } catch (...) {
    // A pool thread takes the job once it is free; with none yet, nothing ever would.
    if (!blocking_threads_.empty()) return;
    --blocking_jobs_;
    throw ThreadStartError(exception_text(std::current_exception()));
  }
}

void Runtime::post_detached(DetachedJob job, const DetachedLane* lane) {
  std::optional<detail::QueuedJob> entry(std::in_place, std::move(job), nullptr);
  if (lane != nullptr) {
    const auto& state = lane->state();
    const std::lock_guard lock(state->m);
    if (state->running >= state->limit) {
      state->waiting.emplace_back(std::move(entry->job), detached_);
      return;
    }
    ++state->running;
    entry->lane = state;
  }
  std::exception_ptr cause;
  const Handed handed = post_to(detached_, entry, cause);
  if (handed != Handed::Refused) return;  // queued, or dropped by a runtime that is ending
  if (!entry->job.has_refusal()) {
    entry.reset();  // its lane place goes on first
    throw ThreadStartError(exception_text(cause));
  }
  entry->job.refuse(cause);
}

std::size_t Runtime::busy_detached_threads() {
  return g_detached_busy.load();
}

std::size_t Runtime::detached_threads_alive() {
  return g_detached_alive.load();
}

void Runtime::set_thread_starts_left_for_testing(long left) {
  g_thread_starts_left.store(left < 0 ? -1 : left);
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
