// What the tests of the docker module's session tasks share: a real engine with the test
// image, a session context whose outbound queue the test reads, and waits for events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "docker/state.hpp"
#include "link/module.hpp"
#include "modules/docker/docker_module.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"

namespace tarn::modules::docker::session_test {

using namespace std::chrono_literals;

// Generous: these bound waits for the engine, never a measured figure.
inline constexpr auto kEventWait = 30s;

class EngineSession : public ::testing::Test {
 protected:
  // Tests that read the engine-wide lists or events keep an engine of their own.
  explicit EngineSession(test::EngineOptions options = {}) : engine_(std::move(options)) {}

  void SetUp() override {
    if (!engine_.running()) GTEST_SKIP() << "dockerd cannot run here";
    ASSERT_TRUE(engine_.busybox_image());
    env_.emplace("DOCKER_HOST", "unix://" + engine_.socket().string());
    state_ = std::make_shared<tarn::docker::DockerState>(
        test::run(tarn::docker::prepare_docker_state(false)));
    ASSERT_TRUE(state_->client) << state_->detail;
  }

  // Runs a container detached, named as given; its id.
  std::string run_detached(const std::string& name, const std::string& command,
                           const std::string& options = "") {
    EXPECT_EQ(engine_.docker("run -d --network none " + options + " --name " + name + " " +
                             test::kBusyboxImage + " " + command),
              0);
    return engine_.docker_output("inspect -f '{{.Id}}' " + name);
  }

  test::DockerEngine engine_;
  std::optional<test::ScopedEnv> env_;
  std::shared_ptr<tarn::docker::DockerState> state_;
};

// A session context with an outbound queue; call inside the runtime.
inline std::shared_ptr<link::CommandContext> session_context() {
  auto ctx = std::make_shared<link::CommandContext>();
  ctx->worker_id = "node-1";
  ctx->events = link::EventSender::make_queue(rt::executor());
  return ctx;
}

// The next event of that type (others are skipped), or nothing within the wait. The queue
// is polled between short sleeps instead of racing a timer against a receive: on a runtime
// of several threads a receive that the timer cancels could stay pending in the concurrent
// channel, and the race would then never end.
inline rt::Awaitable<std::optional<link::WsMessage>> next_event(
    const link::CommandContext& ctx, std::string_view type,
    std::chrono::steady_clock::duration wait = kEventWait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  auto& queue = *ctx.events.queue();
  for (;;) {
    std::optional<link::WsMessage> got;
    bool closed = false;
    while (queue.try_receive([&](boost::system::error_code ec, link::WsMessage m) {
      if (ec) {
        closed = true;
      } else {
        got = std::move(m);
      }
    })) {
      if (closed) co_return std::nullopt;
      if (got && got->type == type) co_return std::move(*got);
      got.reset();
    }
    if (std::chrono::steady_clock::now() >= until) co_return std::nullopt;
    co_await rt::sleep(5ms);
  }
}

}  // namespace tarn::modules::docker::session_test
