#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "identity/controller_address.hpp"
#include "identity/pem.hpp"
#include "support/controller/test_controller.hpp"
#include "support/runtime_fixture.hpp"
#include "wsconn/controller_socket.hpp"

namespace tarn::wsconn {
namespace {

using namespace std::chrono_literals;
using test::TestController;

// The node's pinned configuration: a client certificate from the controller's CA.
identity::PinnedTlsConfigPtr node_tls(const TestController& ctl, std::string pin = {}) {
  auto cert = ctl.ca().issue_client("worker-under-test");
  identity::ClientCertificate client{identity::read_pem_certificates(cert.cert_pem),
                                     *identity::read_pem_pkcs8_key(cert.key_pem)};
  return *identity::pinned_tls_client_config(pin.empty() ? ctl.pin() : pin, client);
}

rt::Awaitable<core::Result<ControllerSocket>> connect(const TestController& ctl,
                                                      identity::PinnedTlsConfigPtr tls) {
  auto url = identity::format_controller_ws_url("127.0.0.1", ctl.port());
  identity::ControllerAddress addr{"127.0.0.1", ctl.port()};
  auto attempt = connect_controller_websocket(url, addr, std::move(tls));
  co_return co_await std::move(attempt);
}

using Halves = std::pair<std::unique_ptr<ControllerReadHalf>, std::shared_ptr<ControllerWriteHalf>>;

// Connects and splits the socket once the controller holds the session; nullopt, with the
// failure recorded, when the connection fails.
rt::Awaitable<std::optional<Halves>> connect_halves(const TestController& ctl,
                                                    identity::PinnedTlsConfigPtr tls) {
  auto ws = co_await connect(ctl, std::move(tls));
  EXPECT_TRUE(ws.has_value());
  if (!ws) co_return std::nullopt;
  Halves halves = std::move(*ws).split();
  EXPECT_TRUE(ctl.wait_for_sessions(1, 60s));
  co_return halves;
}

// Runs `body` on the halves of a fresh connection to `ctl`.
void with_connection(
    const TestController& ctl,
    std::function<rt::Awaitable<void>(ControllerReadHalf&, ControllerWriteHalf&)> body) {
  auto tls = node_tls(ctl);
  test::run(
      [&]() -> rt::Awaitable<void> {
        auto halves = co_await connect_halves(ctl, tls);
        if (!halves) co_return;
        co_await body(*halves->first, *halves->second);
      }(),
      1);
}

TEST(ControllerSocket, MutualTlsSessionCarriesFramesBothWays) {
  TestController ctl;
  auto tls = node_tls(ctl);
  test::run(
      [&]() -> rt::Awaitable<void> {
        auto ws = co_await connect(ctl, tls);
        EXPECT_TRUE(ws.has_value()) << ws.error().to_string();
        if (!ws) co_return;
        EXPECT_EQ(ws->handshake_response().status, 101u);
        auto [reader, writer] = std::move(*ws).split();
        auto wrote = co_await writer->write_text("{\"type\":\"worker:register\"}");
        EXPECT_TRUE(wrote);
        auto pinged = co_await writer->ping();
        EXPECT_TRUE(pinged);
        EXPECT_TRUE(ctl.wait_for_frames(2, 60s));

        // The answer to our ping comes first.
        auto pong = co_await reader->read_frame();
        EXPECT_TRUE(pong && pong->kind == WsFrame::Kind::Pong);
        ctl.send_text("{\"type\":\"cmd:host_status\"}");
        auto f = co_await reader->read_frame();
        EXPECT_TRUE(f && f->kind == WsFrame::Kind::Text &&
                    f->data == "{\"type\":\"cmd:host_status\"}");

        // A read given up by a timeout leaves the stream intact.
        auto none = co_await rt::timeout(50ms, reader->read_frame());
        EXPECT_FALSE(none.has_value());
        ctl.send_ping();
        auto ping = co_await reader->read_frame();
        EXPECT_TRUE(ping && ping->kind == WsFrame::Kind::Ping);

        ctl.close_session(4401, "client certificate refused");
        auto close = co_await reader->read_frame();
        EXPECT_TRUE(close && close->kind == WsFrame::Kind::Close);
        if (close) {
          EXPECT_EQ(close->close_code, std::optional<std::uint16_t>(4401));
          EXPECT_EQ(close->data, "client certificate refused");
        }
        auto after = co_await reader->read_frame();
        EXPECT_FALSE(after);
      }(),
      1);
  ASSERT_EQ(ctl.session_count(), 1u);
  EXPECT_EQ(ctl.client_common_name(0), "worker-under-test");
  auto frames = ctl.frames(0);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, test::FrameKind::Text);
  EXPECT_EQ(frames[0].data, "{\"type\":\"worker:register\"}");
  EXPECT_EQ(frames[1].kind, test::FrameKind::Ping);
}

rt::Awaitable<int> at_once() {
  co_return 0;
}

// A read that loses a race in the same instant as its frame arrives (a timeout, the other
// branch of `||`) keeps the frame for the next read: the session's receive loop races
// every read against the writer's end and its reconnect signal.
TEST(ControllerSocket, AReadThatLosesARaceKeepsItsFrame) {
  TestController ctl;
  auto tls = node_tls(ctl);
  test::run(
      [&]() -> rt::Awaitable<void> {
        using namespace rt::asio::experimental::awaitable_operators;
        auto halves = co_await connect_halves(ctl, tls);
        if (!halves) co_return;
        auto& [reader, writer] = *halves;
        for (int i = 0; i < 5; ++i) ctl.send_text(fmt::format("frame {}", i));
        auto first = co_await reader->read_frame();
        EXPECT_TRUE(first && first->data == "frame 0");
        co_await rt::sleep(300ms);  // the other frames wait in the read-ahead
        for (int i = 1; i < 5; ++i) {
          auto lost = at_once();
          auto race = co_await (std::move(lost) || reader->read_frame());
          if (race.index() == 1) {
            auto& won = std::get<1>(race);
            EXPECT_TRUE(won && won->data == fmt::format("frame {}", i));
            continue;
          }
          auto next = co_await rt::timeout(60s, reader->read_frame());
          EXPECT_TRUE(next && *next && (*next)->data == fmt::format("frame {}", i)) << i;
        }
      }(),
      1);
}

TEST(ControllerSocket, DroppingTheHalvesClosesTheConnection) {
  TestController ctl;
  auto tls = node_tls(ctl);
  test::run(
      [&]() -> rt::Awaitable<void> {
        auto halves = co_await connect_halves(ctl, tls);
        if (!halves) co_return;
        halves->first.reset();
        halves->second.reset();
      }(),
      1);
  EXPECT_TRUE(ctl.wait_for_session_end(60s, 0));
}

// The WebSocket layer answers a Ping from inside its read. When the controller has sent a
// Ping and its Close frame and then reset the connection, that pong cannot be written; the
// Close frame received with the Ping is still handed out, and a write of ours after it
// fails.
TEST(ControllerSocket, AFailedPongLeavesTheCloseFrameBehindItToRead) {
  TestController ctl;
  with_connection(
      ctl, [&](ControllerReadHalf& reader, ControllerWriteHalf& writer) -> rt::Awaitable<void> {
        // A frame of ours first, so the controller holds nothing back unacknowledged: data
        // still unsent when the reset goes out would never arrive.
        EXPECT_TRUE(co_await writer.write_text("{}"));
        EXPECT_TRUE(ctl.wait_for_frames(1, 60s));
        ctl.close_session(4412, "protocol revision mismatch", TestController::kLast,
                          TestController::CloseMode::PingReset);
        // The reset is out before the first read: the pong goes to a dead connection.
        EXPECT_TRUE(ctl.wait_for_session_end(60s));
        auto ping = co_await reader.read_frame();
        EXPECT_TRUE(ping && ping->kind == WsFrame::Kind::Ping);
        auto close = co_await reader.read_frame();
        EXPECT_TRUE(close && close->kind == WsFrame::Kind::Close);
        if (close) {
          EXPECT_EQ(close->close_code, std::optional<std::uint16_t>(4412));
          EXPECT_EQ(close->data, "protocol revision mismatch");
        }
        auto after = co_await reader.read_frame();
        EXPECT_FALSE(after);
        auto late = co_await writer.write_text("{}");
        EXPECT_FALSE(late);
      });
}

// A write on a connection that died without a Close frame reports the failure, and keeps
// reporting the same one; the read ends with an error rather than waiting.
TEST(ControllerSocket, AWriteOnADeadConnectionFailsAndTheReadEnds) {
  TestController ctl;
  with_connection(
      ctl, [&](ControllerReadHalf& reader, ControllerWriteHalf& writer) -> rt::Awaitable<void> {
        ctl.kill();  // a reset, no Close frame
        // Until the reset has reached this end, a write may still land in the socket buffer.
        WsResult<void> first;
        for (int i = 0; i < 6000 && first; ++i) {
          first = co_await writer.write_text("{\"type\":\"worker:metrics\"}");
          if (first) co_await rt::sleep(10ms);
        }
        EXPECT_FALSE(first);
        if (first) co_return;
        auto second = co_await writer.write_text("{}");
        auto ping = co_await writer.ping();
        EXPECT_FALSE(second);
        EXPECT_FALSE(ping);
        if (!second) {
          EXPECT_EQ(second.error(), first.error());
        }
        if (!ping) {
          EXPECT_EQ(ping.error(), first.error());
        }
        auto read = co_await rt::timeout(60s, reader.read_frame());
        EXPECT_TRUE(read.has_value()) << "the read should end on its own";
        if (read) {
          EXPECT_FALSE(*read);
        }
      });
}

// After a given-up write the read goes on: a Close frame the controller sends then is still
// handed out, and the write side stays failed.
rt::Awaitable<void> expect_read_going_after_give_up(TestController& ctl, ControllerReadHalf& reader,
                                                    ControllerWriteHalf& writer) {
  ctl.close_session(4401, "node revoked", TestController::kLast,
                    TestController::CloseMode::NoReply);
  auto close = co_await rt::timeout(60s, reader.read_frame());
  EXPECT_TRUE(close && *close && (*close)->kind == WsFrame::Kind::Close);
  if (close && *close) {
    EXPECT_EQ((*close)->close_code, std::optional<std::uint16_t>(4401));
    EXPECT_EQ((*close)->data, "node revoked");
  }
  auto late = co_await rt::timeout(60s, writer.write_text("{}"));
  EXPECT_TRUE(late && !*late);
}

// A write given up while the controller reads nothing (the writer's time limit) leaves the
// read going.
TEST(ControllerSocket, AWriteGivenUpLeavesTheReadGoing) {
  TestController ctl;
  with_connection(
      ctl, [&](ControllerReadHalf& reader, ControllerWriteHalf& writer) -> rt::Awaitable<void> {
        ctl.stall_session();
        // Once the socket buffers are full, a write waits for good. The frames are large:
        // the time limit may find one still being encrypted, between two socket writes of
        // the TLS layer, where no socket operation waits to be cancelled.
        const std::string big(1 << 20, 'x');
        bool gave_up = false;
        for (int i = 0; i < 4096 && !gave_up; ++i) {
          auto wrote = co_await rt::timeout(500ms, writer.write_text(big));
          gave_up = !wrote.has_value();
          if (wrote) {
            EXPECT_TRUE(*wrote) << wrote->error();
          }
        }
        EXPECT_TRUE(gave_up);
        if (!gave_up) co_return;
        co_await expect_read_going_after_give_up(ctl, reader, writer);
      });
}

// A write given up while its large frame is still going out, the socket buffers not yet
// full, ends at once as failed: the give-up need not find a socket operation waiting.
TEST(ControllerSocket, AWriteGivenUpMidFrameEndsAtOnce) {
  TestController ctl;
  with_connection(
      ctl, [&](ControllerReadHalf& reader, ControllerWriteHalf& writer) -> rt::Awaitable<void> {
        ctl.stall_session();
        const std::string huge(32 << 20, 'x');
        // The outer limit only bounds a write that never ends.
        auto ended = co_await rt::timeout(60s, rt::timeout(1ms, writer.write_text(huge)));
        EXPECT_TRUE(ended) << "the given-up write never ended";
        if (!ended) co_return;
        EXPECT_FALSE(*ended) << "a 32 MiB frame to a stalled controller was written";
        co_await expect_read_going_after_give_up(ctl, reader, writer);
      });
}

TEST(ControllerSocket, FailuresAreClassifiedByStage) {
  test::TestCa foreign("foreign");
  struct Case {
    std::string name;
    TestController::Options options;
    core::WorkerError::Kind kind;
    std::string contains;
  };
  std::vector<Case> cases;
  cases.push_back({"chain without the pinned CA",
                   {.foreign_server_ca = std::move(foreign)},
                   core::WorkerError::Kind::Tls,
                   "tls: unexpected error: SPKI pin not found in server chain"});
  cases.push_back({"leaf only",
                   {.chain_includes_ca = false},
                   core::WorkerError::Kind::Tls,
                   "SPKI pin not found in server chain"});
  cases.push_back({"upgrade refused with 403",
                   {.upgrade_status = 403},
                   core::WorkerError::Kind::WebSocket,
                   "websocket: "});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestController ctl(std::move(c.options));
    auto r = test::run(connect(ctl, node_tls(ctl)), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_NE(r.error().to_string().find(c.contains), std::string::npos) << r.error().to_string();
    EXPECT_EQ(ctl.session_count(), 0u);
    EXPECT_TRUE(ctl.requests().empty());
  }
}

TEST(ControllerSocket, NothingListeningIsAnIoError) {
  std::uint16_t port;
  identity::PinnedTlsConfigPtr tls;
  {
    TestController ctl;
    port = ctl.port();
    tls = node_tls(ctl);
  }
  auto r =
      test::run(connect_controller_websocket(identity::format_controller_ws_url("127.0.0.1", port),
                                             {"127.0.0.1", port}, tls),
                1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::WorkerError::Kind::Io);
  EXPECT_NE(r.error().to_string().find("Connection refused"), std::string::npos)
      << r.error().to_string();
}

}  // namespace
}  // namespace tarn::wsconn
