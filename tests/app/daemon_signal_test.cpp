#include <signal.h>

#include <gtest/gtest.h>

#include "core/shutdown_signal.hpp"
#include "support/race.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::core {
namespace {

using namespace std::chrono_literals;

bool handler_installed(int sig) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler != SIG_DFL;
}

// Raises `sig` once the wait has installed the handlers (raising earlier would end the
// test process with the default action).
rt::Awaitable<bool> wait_while_raising(int sig) {
  auto waiter = rt::spawn(wait_for_shutdown_signal());
  const std::uint64_t before = shutdown_signals_received();
  for (int i = 0; i < 12000 && !(handler_installed(SIGTERM) && handler_installed(SIGINT)); ++i) {
    co_await rt::sleep(5ms);
  }
  // The wait takes its baseline when it first runs, which a loaded machine may put off: the
  // signal goes again until the wait has ended (a minute bounds a hang).
  for (int i = 0; i < 600 && !waiter.is_finished(); ++i) {
    ::raise(sig);
    co_await rt::sleep(100ms);
  }
  const bool ended = waiter.is_finished();
  co_return ended&& shutdown_signals_received() > before;
}

TEST(ShutdownSignal, SigtermAndSigintEndTheWaitAndStayCaught) {
  for (int sig : {SIGTERM, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_TRUE(test::run(wait_while_raising(sig)));
  }
  // No wait is running now: a further signal is still caught, without effect.
  const std::uint64_t before = shutdown_signals_received();
  ::raise(SIGTERM);
  EXPECT_EQ(shutdown_signals_received(), before + 1);
}

TEST(ShutdownSignal, AWaitSeesOnlySignalsAfterItBegan) {
  EXPECT_TRUE(test::run(wait_while_raising(SIGINT)));
  const bool ended = test::run([]() -> rt::Awaitable<bool> {
    co_return co_await test::timeout(100ms, wait_for_shutdown_signal());
  }());
  EXPECT_FALSE(ended) << "an earlier signal does not end a later wait";
}

}  // namespace
}  // namespace tarn::core
