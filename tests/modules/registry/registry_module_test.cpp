// The registry module: the LAN registry switch and engine image pulls, against a real Docker
// engine, a real containerd and a local image registry.
#include <gtest/gtest.h>

#include "docker/lan_registry.hpp"
#include "link/events.hpp"
#include "modules/registry/registry_module.hpp"
#include "support/containerd_fixture.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::registry {
namespace {

using test::ScopedEnv;

// Sends the registry module's commands to real services and checks both the reply and the image
// events queued along the way. Each command gets a fresh context and module, so what carries over
// between commands lies outside them: the process-wide LAN registry switch, the environment
// variables naming the Docker and containerd sockets, and the services themselves. Tests that look
// at the switch therefore set it first, and ScopedEnv points the sockets at the services, or at
// paths where nothing listens.
struct Outcome {
  std::string reply;  // the value, or the error text
  std::vector<json::Value> images_events;
};

// Success and failure share one string, so a test compares either against plain text. The payload
// must be valid JSON, since the parse result is dereferenced unchecked.
Outcome run_command(std::string_view command, std::string_view payload) {
  auto body = [&]() -> rt::Awaitable<Outcome> {
    link::CommandContext ctx;
    ctx.worker_id = "node-1";
    ctx.events = link::EventSender::make_queue(co_await rt::asio::this_coro::executor);
    RegistryModule m;
    auto r = co_await m.handle(command, *json::parse(payload), ctx);
    Outcome out;
    out.reply = r ? json::write(*r) : r.error().to_string();
    // The queue is drained after the handler has finished, and try_receive returns false once it
    // is empty. Only events queued by then are seen; other message types are taken and dropped.
    while (ctx.events.queue()->try_receive([&](boost::system::error_code, link::WsMessage msg) {
      if (msg.type == "worker:images_event") out.images_events.push_back(msg.payload);
    })) {
    }
    co_return out;
  };
  return test::run(body());
}

std::string status_detail() {
  link::CommandContext ctx;
  // A module built just for this call has handled no command, so its detail can only reflect the
  // shared switch.
  return RegistryModule().status(ctx).detail;
}

TEST(RegistryModule, PayloadsAndUnknownCommands) {
  struct Case {
    std::string_view command;
    std::string_view payload;
    std::string_view error;
  };
  // Values are not converted: the string "yes" is no boolean and 5 is no image name. An image of
  // blanks counts as absent.
  for (const Case& c : std::initializer_list<Case>{
           {kRegistryConfig, R"({"enabled":"yes"})", "bad payload: enabled is required"},
           {kRegistryConfig, R"({})", "bad payload: enabled is required"},
           {kStageEngineImage, R"({"image":"   "})", "bad payload: image is required"},
           {kStageEngineImage, R"({"image":5})", "bad payload: image is required"},
           {"cmd:other", "{}", "capability unavailable: registry owns no command cmd:other"}}) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(run_command(c.command, c.payload).reply, c.error);
  }
  RegistryModule m;
  EXPECT_EQ(m.commands(), (std::vector<std::string_view>{kRegistryConfig, kStageEngineImage}));
}

TEST(RegistryModule, EnablingNeedsTheContainerdImageStoreAndSurvivesSessions) {
  test::DockerEngine engine(test::shared_engine());
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  test::Containerd containerd;
  if (!containerd.running()) GTEST_SKIP() << "containerd cannot run here";
  ScopedEnv docker_host("DOCKER_HOST", "unix://" + engine.socket().string());
  ScopedEnv socket("TARN_CONTAINERD_SOCKET", containerd.socket().string());
  tarn::docker::LAN_REGISTRY_ENABLED.store(false);

  // This engine keeps its images with the vfs driver, not in containerd.
  EXPECT_EQ(run_command(kRegistryConfig, R"({"enabled":true})").reply,
            "Docker is not using the containerd image store");
  // A refused enable must leave the switch off.
  EXPECT_EQ(status_detail(), "LAN image registry disabled");

  // The scripted info reply names a containerd snapshotter as the driver type, which satisfies the
  // image store check that the engine's own answer failed.
  engine.answer("GET /v1.45/info", 200,
                R"({"DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})");
  auto enabled = run_command(kRegistryConfig, R"({"enabled":true})");
  EXPECT_EQ(enabled.reply,
            R"({"enabled":true,"ready":true,"detail":"containerd namespace moby is readable"})");
  ASSERT_EQ(enabled.images_events.size(), 1u);
  EXPECT_EQ(enabled.images_events[0].at("nodeId"), "node-1");
  EXPECT_EQ(status_detail(), "LAN image registry enabled") << "a new session's module";
}

TEST(RegistryModule, DisablingNeedsNeitherDockerNorContainerd) {
  test::TempDir dir;
  ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir / "no-docker.sock").string());
  ScopedEnv socket("TARN_CONTAINERD_SOCKET", (dir / "no-containerd.sock").string());
  // Starting from an enabled switch makes the disable a real change; with the switch already off,
  // the status check below would pass without it.
  tarn::docker::LAN_REGISTRY_ENABLED.store(true);
  EXPECT_EQ(run_command(kRegistryConfig, R"({"enabled":false})").reply,
            R"({"enabled":false,"ready":false,"detail":"LAN image registry disabled"})");
  EXPECT_EQ(status_detail(), "LAN image registry disabled");
  // The same missing Docker socket does stop a pull, and the path in the error shows that
  // DOCKER_HOST was honoured.
  EXPECT_EQ(run_command(kStageEngineImage, R"({"image":"app:1"})").reply,
            "capability unavailable: docker: docker socket unavailable: socket not found at " +
                (dir / "no-docker.sock").string());
}

TEST(RegistryModule, StageEngineImagePullsFromARegistry) {
  test::DockerEngine engine(test::shared_engine());
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  test::ImageRegistry registry;
  if (!registry.running()) GTEST_SKIP() << "docker-registry cannot run here";
  ASSERT_TRUE(engine.busybox_image());
  const std::string ref = registry.address() + "/tarn-test/bb:1";
  ASSERT_EQ(engine.docker(std::string("tag ") + test::kBusyboxImage + " " + ref), 0);
  ASSERT_EQ(engine.docker("push " + ref), 0);
  // The local tag is removed after the push, so the reference can only reappear in the image list
  // through the pull.
  ASSERT_EQ(engine.docker("rmi " + ref), 0);
  ScopedEnv docker_host("DOCKER_HOST", "unix://" + engine.socket().string());

  auto pulled = run_command(kStageEngineImage, R"({"image":")" + ref + R"("})");
  EXPECT_EQ(pulled.reply, R"({"ok":true})");
  ASSERT_EQ(pulled.images_events.size(), 1u);
  // The event carries a list of images, and this engine also holds others such as busybox, so the
  // pulled reference is searched for rather than expected at a fixed place.
  bool listed = false;
  for (const auto& image : pulled.images_events[0].at("images").as_array()) {
    if (image.at("ref") == json::Value(ref)) {
      listed = true;
      // The digest's presence is asserted before it is read, so an entry without one fails with
      // its JSON printed.
      ASSERT_TRUE(image.as_object().contains("manifestDigest")) << json::write(image);
      EXPECT_TRUE(std::string_view(image.at("manifestDigest").as_string()).starts_with("sha256:"));
    }
  }
  EXPECT_TRUE(listed) << json::write(pulled.images_events[0]);

  // The registry is reachable but has no such repository. The error starts with the full
  // reference, and a failed pull queues no images event.
  const std::string missing = registry.address() + "/tarn-test/nope:1";
  auto failed = run_command(kStageEngineImage, R"({"image":")" + missing + R"("})");
  EXPECT_TRUE(failed.reply.starts_with("pull " + missing + ": ")) << failed.reply;
  EXPECT_NE(failed.reply.find("manifest"), std::string::npos) << failed.reply;
  EXPECT_TRUE(failed.images_events.empty());
}

}  // namespace
}  // namespace tarn::modules::registry
