// Tasks: spawn an awaitable, keep a handle that can abort it and await its end.
//
//   auto t = rt::spawn(run_heartbeat(ctx));
//   t.abort();                       // terminal cancellation at its next co_await
//   auto r = co_await t.join();      // the value, or TaskEnd::Aborted / TaskEnd::Panicked
//
// Dropping a handle detaches the task. An exception escaping a task (other than its own
// cancellation) is a panic: it is reported through the panic hook and ends the task.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/panic.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/span_executor.hpp"
#include "core/rt/sync.hpp"

namespace tarn::rt {

struct TaskEnd {
  enum Kind { Aborted, Panicked };
  Kind kind;
  std::string message;  // the panic text; "aborted" for an aborted task
  std::string to_string() const { return message; }
};

template <class T>
using TaskResult = std::expected<T, TaskEnd>;

namespace detail {

// What a task's steps run on: the caller's strand when `ex` is one, else a strand of the
// task's own. A task spawned from a strand runs serialised with it either way; a strand of
// its own inside that one only added a second queue and lock to every step.
Executor serial_executor(const Executor& ex);

template <class T>
struct TaskState {
  explicit TaskState(const Executor& ex) : strand(serial_executor(ex)) {}
  Executor strand;
  asio::cancellation_signal signal;  // touched only on the strand
  std::atomic<bool> abort_requested{false};
  std::mutex m;
  std::optional<TaskResult<T>> result;
  Event done;
};

bool is_cancellation(std::exception_ptr e);

template <class T>
Awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, Awaitable<T> aw,
                         std::source_location where) {
  std::optional<TaskResult<T>> r;
  if (st->abort_requested.load()) {
    r.emplace(std::unexpected(TaskEnd{TaskEnd::Aborted, "aborted"}));
  } else {
    // Only an abort ends a task by cancellation; other cancellations are ordinary errors.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(aw);
        r.emplace();
      } else {
        r.emplace(co_await std::move(aw));
      }
    } catch (...) {
      auto e = std::current_exception();
      if (st->abort_requested.load() && is_cancellation(e)) {
        r.emplace(std::unexpected(TaskEnd{TaskEnd::Aborted, "aborted"}));
      } else {
        std::string msg = "panic";
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          msg = x.what();
        } catch (...) {
        }
        core::report_current_exception(where);
        r.emplace(std::unexpected(TaskEnd{TaskEnd::Panicked, std::move(msg)}));
      }
    }
  }
  {
    std::lock_guard l(st->m);
    st->result = std::move(r);
  }
  st->done.set();
}

// The completion handler of a spawned task. co_spawn's entry point still clears the bound
// cancellation slot, which lives in the state, after the task has set its end and every
// handle may be gone: the handler owns the state until the entry point is done with it.
template <class T>
auto keep_alive_until_end(std::shared_ptr<TaskState<T>> st) {
  return [st = std::move(st)](std::exception_ptr) {};
}

}  // namespace detail

template <class T = void>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  // Requests terminal cancellation; the task ends at its next co_await.
  void abort() const {
    if (!st_) return;
    st_->abort_requested.store(true);
    asio::post(st_->strand, [st = st_] { st->signal.emit(asio::cancellation_type::terminal); });
  }
  bool is_finished() const { return !st_ || st_->done.is_set(); }
  bool valid() const { return st_ != nullptr; }

  // Waits for the task to end. Cancelling the waiter does not abort the task.
  Awaitable<TaskResult<T>> join() const {
    co_await st_->done.wait();
    std::lock_guard l(st_->m);
    co_return std::move(*st_->result);
  }

  // Aborts and waits for the end, so that its guards have been released on return.
  Awaitable<void> abort_and_join() const {
    if (!st_) co_return;
    abort();
    co_await st_->done.wait();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// The tasks one scope started to help it: dropping the group aborts every one of them (a
// dropped handle would only detach its task), so a coroutine dropped in a race takes its
// helpers with it. What they hold is released when each has really ended; an owner that
// must wait for that awaits stop(), or counts the helpers' work in a guard they hold.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { abort_all(); }

  void add(Task<void> task) { tasks_.push_back(std::move(task)); }
  void abort_all() const {
    for (const Task<void>& t : tasks_) t.abort();
  }
  // Aborts every task, then waits until each has ended; the group is empty afterwards.
  Awaitable<void> stop();
  // Waits for `done` (the helpers' work is over, or the first of them failed), then stops the
  // group as stop() does; when the awaiting task is cancelled meanwhile, or `done` throws, the
  // group is still stopped and waited for before the exception goes on. For helpers that write
  // what the scope's guards protect: none outlives the scope that started it, whatever ends
  // that scope. Awaited right after the helpers were spawned.
  Awaitable<void> stop_after(Awaitable<void> done);
  const std::vector<Task<void>>& tasks() const { return tasks_; }

 private:
  std::vector<Task<void>> tasks_;
};

// Spawns on `ex` (the current runtime's scheduler by default).
template <class T>
Task<T> spawn(Executor ex, Awaitable<T> aw,
              std::source_location where = std::source_location::current()) {
  auto st = std::make_shared<detail::TaskState<T>>(ex);
  asio::co_spawn(st->strand, detail::run_task<T>(st, std::move(aw), where),
                 asio::bind_cancellation_slot(st->signal.slot(), keep_alive_until_end(st)));
  return Task<T>(std::move(st));
}

template <class T>
Task<T> spawn(Awaitable<T> aw, std::source_location where = std::source_location::current()) {
  return spawn(executor(), std::move(aw), where);
}

// Spawns on `ex` inside a log span: every step of the task, every task it spawns from its
// own executor and every blocking job it hands out log with the span's fields.
template <class T>
Task<T> spawn_in_span(Executor ex, std::shared_ptr<const log::Span> span, Awaitable<T> aw,
                      std::source_location where = std::source_location::current()) {
  auto st = std::make_shared<detail::TaskState<T>>(ex);
  const Executor in_span = SpanExecutor<Executor>(st->strand, std::move(span));
  asio::co_spawn(in_span, detail::run_task<T>(st, std::move(aw), where),
                 asio::bind_cancellation_slot(st->signal.slot(), keep_alive_until_end(st)));
  return Task<T>(std::move(st));
}

namespace detail {

// Hands a cancellation of the awaiting task on to a step running on another executor, on
// that executor, with the step's signal kept alive until it has been emitted.
struct ForwardCancellation {
  Executor ex;
  std::shared_ptr<asio::cancellation_signal> signal;
  void operator()(asio::cancellation_type type) const {
    asio::post(ex, [s = signal, type] { s->emit(type); });
  }
};

}  // namespace detail

// Runs aw on `ex` (a strand that owns what aw touches) and waits for its end; cancelling the
// awaiting task cancels aw, and the wait still ends only when aw has ended. co_spawn's own
// hand-over of that cancellation is not used: it reaches `ex` through a pointer into the
// awaiting task's cancellation slot, which that task may already have reused by then, when
// aw ended just as the cancellation came.
template <class T>
Awaitable<T> run_on(Executor ex, Awaitable<T> aw) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto state = co_await asio::this_coro::cancellation_state;
  auto own = state.slot();
  if (own.is_connected()) own.template emplace<detail::ForwardCancellation>(ex, signal);
  auto step = asio::co_spawn(ex, std::move(aw),
                             asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(step);
      if (own.is_connected()) own.clear();
    } else {
      T value = co_await std::move(step);
      if (own.is_connected()) own.clear();
      co_return value;
    }
  } catch (...) {
    if (own.is_connected()) own.clear();
    throw;
  }
}

// Whether the caller of the blocking job running on this thread has gone: its task was
// aborted, or it lost a race or a timeout, while it waited for the job. A long job (a copy,
// a hash, a walk) asks at each file or chunk and ends early; its caller is still waiting for
// it and unwinds once it has ended. False outside a job started by `spawn_blocking`.
bool blocking_stop_requested();

// The same flag as a handle, for a job that hands its work on to threads of its own. Null
// outside a job started by `spawn_blocking`.
std::shared_ptr<const std::atomic<bool>> blocking_stop_flag();

namespace detail {

// Sets the stop flag that `blocking_stop_requested` reads on this thread while a job runs.
class JobStopScope {
 public:
  explicit JobStopScope(std::shared_ptr<const std::atomic<bool>> stop);
  ~JobStopScope();
  JobStopScope(const JobStopScope&) = delete;
  JobStopScope& operator=(const JobStopScope&) = delete;

 private:
  std::shared_ptr<const std::atomic<bool>> previous_;
};

// Raises a job's stop flag when the task that waits for it is cancelled.
struct RaiseJobStop {
  std::shared_ptr<std::atomic<bool>> stop;
  void operator()(asio::cancellation_type) const { stop->store(true); }
};

[[noreturn]] void throw_aborted();

template <class R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
};

// fn as a job for a blocking thread, inside the caller's log span and with its stop flag;
// the receiver gets what it returned or threw.
template <class F>
auto make_blocking_job(F fn, std::shared_ptr<const std::atomic<bool>> stop) {
  using R = std::invoke_result_t<F&>;
  using Outcome = BlockingOutcome<R>;
  auto [sender, rx] = OneShot<Outcome>::make();
  auto tx = std::make_shared<typename OneShot<Outcome>::Sender>(std::move(sender));
  // No thread can run the job: the receiver gets the error instead of waiting for ever.
  auto refused = [tx](std::exception_ptr error) {
    Outcome o;
    o.error = std::move(error);
    tx->send(std::move(o));
  };
  auto job = [fn = std::move(fn), span = log::current_span(), stop = std::move(stop),
              tx = std::move(tx)]() mutable {
    log::SpanScope entered(std::move(span));
    const JobStopScope stopping(std::move(stop));
    Outcome o;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        o.value.emplace();
      } else {
        o.value.emplace(fn());
      }
    } catch (...) {
      o.error = std::current_exception();
    }
    tx->send(std::move(o));
  };
  return std::tuple{std::move(job), std::move(rx), std::move(refused)};
}

// Posts fn to the blocking pool; the receiver gets what it returned or threw.
template <class F>
auto post_blocking_job(F fn, std::shared_ptr<const std::atomic<bool>> stop) {
  auto made = make_blocking_job(std::move(fn), std::move(stop));
  Runtime::current().post_blocking(std::move(std::get<0>(made)));
  return std::move(std::get<1>(made));
}

template <class R>
R take_blocking_outcome(std::optional<BlockingOutcome<R>> got) {
  if (!got) throw core::Panic("blocking task dropped without a result");
  if (got->error) std::rethrow_exception(got->error);
  if constexpr (!std::is_void_v<R>) return std::move(*got->value);
}

}  // namespace detail

// Runs aw to its end whatever happens to the awaiting task: aw is never cancelled, and the
// awaiting task's own cancellation takes effect at its next co_await after this one. For a
// step that must not stop halfway (a swap followed by its restart or its rollback).
template <class T>
Awaitable<T> run_shielded(Awaitable<T> aw) {
  auto ex = co_await asio::this_coro::executor;
  auto uncancelled = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(ex, std::move(aw), uncancelled);
}

// Blocking work, one rule. A waited job (`spawn_blocking`) is one whose end the worker
// controls: it works on local files or memory and asks its stop flag at every file, chunk or
// block, or every call it makes carries a deadline. A session's end and a shutdown wait for
// it, and its caller's guards hold until it has stopped. Work whose end the worker does not
// control (an external program, a GPU-library or driver call, a name lookup, a network or
// RPC call without a deadline of its own) runs detached (`spawn_blocking_detached`), owning
// everything it reads and writing nothing a guard of its caller protects; or it gets a
// deadline. A step that must not stop halfway runs whole (`run_shielded`).

// Runs fn on the blocking pool; the awaiting task resumes on its own executor once fn has
// returned, even when the task is aborted (or loses a race) meanwhile: what fn reads of the
// caller's frame and the guards the caller holds (a repository's lock, a claim) stay until
// fn has stopped, so no job outlives the hold on what it writes. The cancellation raises
// fn's stop flag (`blocking_stop_requested`), so a long job ends at its next step, and the
// awaiting task then ends with operation_aborted instead of acting on a result nobody
// waits for. A task already cancelled starts no job. An exception thrown by fn is rethrown
// to the waiter.
template <class F>
auto spawn_blocking(F fn) -> Awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) detail::throw_aborted();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto rx = detail::post_blocking_job(std::move(fn), stop);
  // The wait itself is not cancellable; the task's cancellation only raises the flag. The
  // handler lives in the task's slot until the job has answered: both run on the task's
  // strand, so it is never emitted while being cleared.
  auto own = state.slot();
  if (own.is_connected()) own.template emplace<detail::RaiseJobStop>(stop);
  auto ex = co_await asio::this_coro::executor;
  auto uncancelled = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  auto got = co_await asio::co_spawn(ex, rx.receive(), uncancelled);
  if (own.is_connected()) own.clear();
  if (stop->load()) detail::throw_aborted();
  co_return detail::take_blocking_outcome<R>(std::move(got));
}

// Runs fn on a detached thread (`Runtime::post_detached`) and lets the awaiting task go
// when it is cancelled: fn runs on alone, and the runtime's end does not wait for it. For
// work that may not return for a long time (a GPU library, a device on a bus, a name
// lookup, a stream without a deadline), whose caller must stay abortable: fn owns
// everything it reads (no reference into the caller's frame) and writes nothing a guard of
// the caller protects. However many such jobs hang, waited jobs and other detached jobs
// still get a thread. With a lane, fn first waits for a place in it (the awaiting task
// can go meanwhile). An exception thrown by fn is rethrown to the waiter, and so is
// `ThreadStartError` when no thread can ever run fn.
template <class F>
auto spawn_blocking_detached(const DetachedLane* lane, F fn)
    -> Awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Not a structured binding: g++ 12 mishandles those inside a coroutine frame.
  auto made = detail::make_blocking_job(std::move(fn), nullptr);
  auto rx = std::move(std::get<1>(made));
  Runtime::current().post_detached(
      DetachedJob(std::move(std::get<0>(made)), std::move(std::get<2>(made))), lane);
  auto got = co_await rx.receive();
  co_return detail::take_blocking_outcome<R>(std::move(got));
}

template <class F>
auto spawn_blocking_detached(F fn) -> Awaitable<std::invoke_result_t<F&>> {
  return spawn_blocking_detached(static_cast<const DetachedLane*>(nullptr), std::move(fn));
}

using Clock = std::chrono::steady_clock;

Awaitable<void> sleep(Clock::duration d);

// Whether the running task has been aborted. An await whose failure the caller absorbs
// (a read that reports an error value, a timer raced with `||`) returns normally after an
// abort; code that would then do something visible asks this first.
Awaitable<bool> abort_requested();
Awaitable<void> sleep_until(Clock::time_point t);

// Races aw against a timer: the value, or nullopt when the limit passed first (aw is then
// cancelled and awaited). For void awaitables: true when aw finished in time.
template <class T>
Awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> timeout(
    Clock::duration limit, Awaitable<T> aw);

// Periodic ticks: the first tick at once, then every period; ticks missed while the
// caller was busy are made up at once.
class Interval {
 public:
  explicit Interval(Clock::duration period) : period_(period), next_(Clock::now()) {}
  Awaitable<void> tick();
  // Starts counting again from now (the next tick comes one period from now).
  void reset() { next_ = Clock::now() + period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace tarn::rt

#include "core/rt/task_impl.hpp"
