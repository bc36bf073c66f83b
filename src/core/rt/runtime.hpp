// The asynchronous runtime: one io_context run by N threads, a blocking pool whose threads
// start as the work needs them, and detached threads for work whose end the worker does not
// control.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarn::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Awaitable = asio::awaitable<T>;

// CPUs available to the process (affinity and cgroup quota), or TARN_WORKER_THREADS when
// it holds a positive count.
unsigned default_thread_count();

namespace detail {
struct DetachedThreads;
struct LaneState;
}  // namespace detail

// No thread could be started for a job, and none of the runtime's could take it later:
// "cannot start a thread: {cause}" (a full pids cgroup gives "Resource temporarily
// unavailable").
class ThreadStartError : public std::runtime_error {
 public:
  explicit ThreadStartError(const std::string& cause);
};

class DetachedJob;

// A callable that makes a detached job by itself.
template <class F>
concept PlainDetachedJob = std::invocable<F&> && !std::same_as<std::remove_cvref_t<F>, DetachedJob>;

// A job for a detached thread, and what tells its caller when no thread can ever run it.
class DetachedJob {
 public:
  using Refusal = std::move_only_function<void(std::exception_ptr)>;

  DetachedJob() = default;
  // A job without a refusal: `post_detached` throws `ThreadStartError` to its poster when no
  // thread can run it; refused later (its turn in a lane came), it is dropped and logged.
  template <PlainDetachedJob F>
  DetachedJob(F run) : run_(std::move(run)) {}  // NOLINT(google-explicit-constructor)
  // `refused` runs instead of the job, with a `ThreadStartError`, on whichever thread finds
  // that no thread can run it (the poster's, or the one that hands it its lane place).
  DetachedJob(std::move_only_function<void()> run, Refusal refused)
      : run_(std::move(run)), refused_(std::move(refused)) {}
  DetachedJob(DetachedJob&& o) noexcept
      : run_(std::exchange(o.run_, nullptr)), refused_(std::exchange(o.refused_, nullptr)) {}
  DetachedJob& operator=(DetachedJob&& o) noexcept {
    run_ = std::exchange(o.run_, nullptr);
    refused_ = std::exchange(o.refused_, nullptr);
    return *this;
  }

  void operator()() { run_(); }
  bool has_refusal() const { return static_cast<bool>(refused_); }
  // Tells the job's caller that no thread can run it (`cause`: why the start failed), then
  // drops the job. Never throws.
  void refuse(std::exception_ptr cause) noexcept;

 private:
  std::move_only_function<void()> run_;
  Refusal refused_;
};

// How many detached jobs of one kind run at once; the rest wait in the lane's queue, on no
// thread. Jobs that would only queue behind one lock or one driver anyway (a bus, a GPU
// library) share a lane, so a device that stops answering holds at most the lane's threads,
// however many commands ask for it meanwhile. A lane is process-wide and outlives every
// runtime (keep it in a function-local static).
class DetachedLane {
 public:
  explicit DetachedLane(unsigned limit);
  const std::shared_ptr<detail::LaneState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::LaneState> state_;
};

class Runtime {
 public:
  // Detached threads at most at once: each stuck job holds one (a stack, no more); past
  // the limit further detached jobs wait for one to end.
  static constexpr unsigned kDetachedThreadLimit = 256;

  explicit Runtime(unsigned threads = default_thread_count(), unsigned blocking_threads = 32,
                   unsigned detached_threads = kDetachedThreadLimit);
  // Stops the scheduler: pending tasks are dropped, blocking work already running is
  // waited for, queued blocking work is dropped. Detached jobs still running are not
  // waited for: their threads are left to finish alone (`busy_detached_threads`), and
  // queued ones are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  Executor executor() { return io_->get_executor(); }
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

  // Runs fn on the blocking pool. A pool thread is started only when every one started
  // before is busy, up to the limit the runtime was built with: an idle worker keeps the
  // few threads its work has needed at once, not the whole limit (each costs a stack and a
  // malloc arena). Any thread; work posted once the runtime is ending is dropped. When no
  // thread can be started, fn waits for a pool thread to free; when the pool has none yet,
  // `ThreadStartError` is thrown here and fn is not run.
  template <class F>
  void post_blocking(F fn) {
    count_blocking_job();
    asio::post(pool_, [this, fn = std::move(fn)]() mutable {
      const BlockingJobEnd end{this};
      fn();
    });
  }

  // Runs job on a detached thread: an idle one, else one started for it (up to the
  // runtime's limit), so a job that never returns holds no thread other work needs. Waited
  // jobs (post_blocking) never share these threads. Idle threads retire after a while. With
  // a lane, the job first waits for a free place in it. Any thread; dropped once the
  // runtime is ending. When no thread can be started (a full pids cgroup), the job waits
  // for the next of the runtime's detached threads that frees; when the runtime has none,
  // the job is refused (`DetachedJob::refuse`, or `ThreadStartError` thrown here for a job
  // without a refusal). Handing a lane's place on never throws.
  void post_detached(DetachedJob job, const DetachedLane* lane = nullptr);

  // Detached threads of every runtime still running a job, those a runtime's end left
  // behind included. A process that ends while some are still inside a call must not run
  // its static destructors under them.
  static std::size_t busy_detached_threads();
  // Detached threads alive in the process, idle ones included.
  static std::size_t detached_threads_alive();

  // Lets only `left` more of the runtimes' threads start (scheduler, blocking, detached);
  // the next start fails as it does when the system has no thread to give (EAGAIN). A
  // negative count lifts the limit. Root is not held to RLIMIT_NPROC, so tests ask for the
  // failure here.
  static void set_thread_starts_left_for_testing(long left);

  // Runs the awaitable on the runtime and blocks the calling thread until it finishes.
  // An exception escaping it is rethrown here.
  template <class T>
  T block_on(Awaitable<T> aw) {
    std::promise<T> promise;
    auto future = promise.get_future();
    // On a strand, like every spawned task: the branches of `a || b` inside it are
    // started on the coroutine's executor, and Asio's parallel group is not safe when they
    // run on several threads at once.
    asio::co_spawn(asio::make_strand(*io_), std::move(aw),
                   [&promise](std::exception_ptr e, auto... v) {
                     if (e) {
                       promise.set_exception(e);
                     } else {
                       promise.set_value(std::move(v)...);
                     }
                   });
    return future.get();
  }

  // The runtime of this process (the most recently built one still alive).
  static Runtime& current();
  static bool exists();

 private:
  struct BlockingJobEnd {
    Runtime* rt;
    ~BlockingJobEnd() { rt->blocking_job_finished(); }
  };
  // Counts a posted job and starts a pool thread when none is left free for it.
  void count_blocking_job();
  void blocking_job_finished();

  // Started without threads: each one attaches itself when count_blocking_job starts it.
  asio::thread_pool pool_{0};
  std::mutex blocking_mutex_;
  unsigned blocking_limit_;
  unsigned blocking_jobs_ = 0;  // posted and not finished
  bool blocking_ending_ = false;
  std::vector<std::thread> blocking_threads_;
  std::shared_ptr<detail::DetachedThreads> detached_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  Runtime* previous_ = nullptr;
};

// The current runtime's scheduler executor.
inline Executor executor() {
  return Runtime::current().executor();
}

}  // namespace tarn::rt
