// The asynchronous runtime: one io_context run by N threads, plus a blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <future>
#include <memory>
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

class Runtime {
 public:
  explicit Runtime(unsigned threads = default_thread_count(), unsigned blocking_threads = 32);
  // Stops the scheduler: pending tasks are dropped, blocking work already running is
  // waited for, queued blocking work is dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  Executor executor() { return io_->get_executor(); }
  asio::thread_pool& blocking_pool() { return pool_; }
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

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
  asio::thread_pool pool_;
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
