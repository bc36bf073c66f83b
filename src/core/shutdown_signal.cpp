/*
 * Turns SIGTERM and SIGINT into something a coroutine can await, and delays the end of the process
 * while work that must finish is running. The handler raises a counter and writes to a pipe; a
 * waiter sleeps on the pipe but decides by the counter. Separately, a count under a mutex tracks
 * the holds, and ending the process sets the ending flag before waiting for that count to reach
 * zero.
 */
#include "core/shutdown_signal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/log.hpp"

namespace tarn::core {
namespace {

std::atomic<std::uint64_t> g_received{0};
std::atomic<bool> g_ending{false};
// Self-pipe: the handler writes one byte per signal; waiters watch the read end.
int g_pipe[2] = {-1, -1};

extern "C" void on_shutdown_signal(int) {
  // The handler can interrupt code that has yet to look at errno after a failed call, and write
  // may change it.
  const int saved = errno;
  g_received.fetch_add(1);
  const char byte = 1;
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

bool install_once() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_shutdown_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // SIGTERM first: without it neither signal is caught.
    if (::sigaction(SIGTERM, &sa, nullptr) != 0) return;
    installed = true;
    (void)::sigaction(SIGINT, &sa, nullptr);
  });
  return installed;
}

struct EndHolds {
  std::mutex m;
  std::condition_variable released;
  std::size_t held = 0;
};
EndHolds& end_holds() {
  static EndHolds h;
  return h;
}

void drain_pipe(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

std::uint64_t shutdown_signals_received() {
  return g_received.load();
}

void begin_process_shutdown() {
  g_ending.store(true);
}

bool process_shutdown_begun() {
  return g_ending.load() || g_received.load() > 0;
}

ProcessEndHold::ProcessEndHold() {
  auto& h = end_holds();
  const std::lock_guard lock(h.m);
  ++h.held;
}

ProcessEndHold::~ProcessEndHold() {
  auto& h = end_holds();
  const std::lock_guard lock(h.m);
  --h.held;
  h.released.notify_all();
}

void wait_for_process_end_holds() {
  // Marked first: a hold taken from here on finds the process ending and lets go soon.
  begin_process_shutdown();
  auto& h = end_holds();
  std::unique_lock lock(h.m);
  if (h.held == 0) return;
  log::info(log::kRoot, "waiting for work that must not be cut to end",
            {{"count", static_cast<std::uint64_t>(h.held)}});
  h.released.wait(lock, [&] { return h.held == 0; });
}

void end_process(int status) {
  wait_for_process_end_holds();
  // _Exit does not flush stdio buffers, so pending output is written out here.
  std::fflush(nullptr);
  std::_Exit(status);
}

rt::Awaitable<void> wait_for_shutdown_signal() {
  auto ex = co_await rt::asio::this_coro::executor;
  if (!install_once()) {
    // A timer set to the clock's last time point keeps the caller suspended; returning here would
    // look like a received signal.
    rt::asio::steady_timer forever(ex, rt::asio::steady_timer::time_point::max());
    co_await forever.async_wait(rt::asio::use_awaitable);
    co_return;
  }
  const std::uint64_t seen = g_received.load();
  // The stream_descriptor closes its descriptor when destroyed, so each wait uses a duplicate and
  // the pipe stays open for the handler and later waits. The duplicate shares O_NONBLOCK, so
  // draining stops at an empty pipe instead of blocking.
  const int fd = ::fcntl(g_pipe[0], F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup signal pipe");
  rt::asio::posix::stream_descriptor pipe(ex, fd);
  while (g_received.load() == seen) {
    co_await pipe.async_wait(rt::asio::posix::stream_descriptor::wait_read,
                             rt::asio::use_awaitable);
    drain_pipe(fd);
  }
}

}  // namespace tarn::core
