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

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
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

using DetachedJob = std::move_only_function<void()>;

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
  // malloc arena). Any thread; work posted once the runtime is ending is dropped.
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
  // runtime is ending.
  void post_detached(DetachedJob job, const DetachedLane* lane = nullptr);

  // Detached threads of every runtime still running a job, those a runtime's end left
  // behind included. A process that ends while some are still inside a call must not run
  // its static destructors under them.
  static std::size_t busy_detached_threads();
  // Detached threads alive in the process, idle ones included.
  static std::size_t detached_threads_alive();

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
