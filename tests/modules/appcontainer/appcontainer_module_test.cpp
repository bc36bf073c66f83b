// The appcontainer module: status, refusals, the inert node's update, the manifest patch
// and the release image prefetch against a real engine and a local registry.
#include "modules/appcontainer/appcontainer_module.hpp"

#include <gtest/gtest.h>

#include "link/events.hpp"
#include "manifest/manifest.hpp"
#include "support/containerd_fixture.hpp"
#include "support/docker_cli_env.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::appcontainer {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Sends commands to the module and compares what comes back as plain text. Node writes a manifest
// into a temporary directory and builds a command context around it; run parses a payload, hands
// it to a newly built module on the test runtime and flattens the result to JSON text or error
// text. The first test covers status and refusals, the second real pulls. What persists between
// two runs on one Node lies in that directory and in the Docker engine, not in the module object.
struct Node {
  // Has to stay ahead of manifest, whose initializer reads it: members are initialised in
  // declaration order.
  test::TempDir dir;
  fs::path manifest = dir / "manifest.json";

  // An empty image leaves the node without an app container; a non-empty one such as app:1
  // configures it.
  explicit Node(std::string image) {
    manifest::Manifest m;
    m.image = std::move(image);
    m.data_root = (dir / "data").string();
    test::write_text(manifest, manifest::manifest_to_text(m));
  }
  link::CommandContext context() const {
    link::CommandContext ctx;
    ctx.manifest_path = manifest;
    ctx.runtime_dir = dir / "run";
    return ctx;
  }
  // The payload must be valid JSON, because the parse result is dereferenced straight away. The
  // coroutine borrows this frame's variables, which stay alive because the call returns only with
  // the finished string.
  std::string run(std::string_view command, std::string_view payload) {
    auto body = [&]() -> rt::Awaitable<std::string> {
      auto ctx = context();
      // The queue is tied to the executor the coroutine runs on, so it is made here and not in
      // context(), which has none to ask for.
      ctx.events = link::EventSender::make_queue(co_await rt::asio::this_coro::executor);
      AppContainerModule m;
      auto r = co_await m.handle(command, *json::parse(payload), ctx);
      co_return r ? json::write(*r) : r.error().to_string();
    };
    return test::run(body());
  }
};

TEST(AppContainerModule, StatusAndRefusals) {
  Node inert("");
  Node app("app:1");
  EXPECT_EQ(AppContainerModule().commands(),
            (std::vector<std::string_view>{"cmd:host_apply", "cmd:host_update", "cmd:host_prefetch",
                                           "cmd:host_manifest"}));
  EXPECT_EQ(AppContainerModule().status(inert.context()).detail,
            "inert (no app container in manifest)");
  EXPECT_EQ(AppContainerModule().status(app.context()).detail, "app container configured");
  EXPECT_TRUE(AppContainerModule().status(app.context()).available);

  struct Case {
    Node* node;
    std::string_view command;
    std::string_view payload;
    std::string error;
  };
  // The inert prefetch carries a usable image, so its refusal comes from the missing app container
  // and not from the payload.
  for (const Case& c : std::initializer_list<Case>{
           {&inert, kHostApply, "{}",
            "no app container in manifest (this node runs GPU workloads only)"},
           {&inert, kHostPrefetch, R"({"image":"a:1"})",
            "no app container in manifest (this node runs GPU workloads only)"},
           // Without an application the worker updates itself (this build embeds no key).
           {&inert, kHostUpdate, "{}",
            "capability unavailable: self-update is not configured (no signing key embedded)"},
           {&app, kHostUpdate, R"({"snapshotDatabase":"yes"})",
            "bad payload: cmd:host_update snapshotDatabase must be a boolean, not \"yes\""},
           {&app, kHostPrefetch, R"({"image":""})",
            "bad payload: cmd:host_prefetch requires an image"},
           {&app, kHostPrefetch, "{}", "bad payload: cmd:host_prefetch requires an image"},
           {&app, kHostManifest, "{}", "cmd:host_manifest requires a 'patch' object"},
           {&app, "cmd:other", "{}",
            "capability unavailable: appcontainer owns no command cmd:other"}}) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.node->run(c.command, c.payload), c.error);
  }
  // A null patch passes the module and fails in the patch itself.
  const std::string null_patch = app.run(kHostManifest, R"({"patch":null})");
  // A success would be a JSON object, so a text that does not open with a brace is an error.
  EXPECT_FALSE(null_patch.starts_with("{")) << null_patch;
  EXPECT_NE(null_patch, "cmd:host_manifest requires a 'patch' object");

  // Set after the checks above, because under this runtime even the configured app reports itself
  // unavailable.
  ScopedEnv process("TARN_ENGINE_RUNTIME", "Process");
  const auto status = AppContainerModule().status(app.context());
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.detail, "host application controls unavailable in process runtime");
  EXPECT_EQ(app.run(kHostApply, "{}"),
            "capability unavailable: host application and self-update unavailable in process "
            "runtime");
}

TEST(AppContainerModule, PrefetchPullsOnlyWhatIsMissing) {
  test::DockerEngine engine(test::shared_engine());
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  test::ImageRegistry registry;
  if (!registry.running()) GTEST_SKIP() << "docker-registry cannot run here";
  ASSERT_TRUE(engine.busybox_image());
  const std::string ref = registry.address() + "/tarn-test/release:1";
  ASSERT_EQ(engine.docker(std::string("tag ") + test::kBusyboxImage + " " + ref), 0);
  ASSERT_EQ(engine.docker("push " + ref), 0);
  // Drops the local name so that the image has to come from the registry; otherwise the first
  // prefetch would already answer pulled false.
  ASSERT_EQ(engine.docker("rmi " + ref), 0);
  test::DockerCli cli(engine);
  Node app("app:1");
  test::LogCapture logs(app.dir);

  EXPECT_EQ(app.run(kHostPrefetch, R"({"image":")" + ref + R"("})"),
            R"({"ok":true,"image":")" + ref + R"(","pulled":true})");
  EXPECT_TRUE(logs.contains("release image prefetched (VER-28)"));
  EXPECT_TRUE(fs::exists(app.dir / "run/image-use"));
  // The same payload again: the image is now local, so the reply differs only in pulled.
  EXPECT_EQ(app.run(kHostPrefetch, R"({"image":")" + ref + R"("})"),
            R"({"ok":true,"image":")" + ref + R"(","pulled":false})");
  EXPECT_TRUE(logs.contains("release image already present (VER-28)"));
  const std::string missing = registry.address() + "/tarn-test/release:nope";
  const std::string failed = app.run(kHostPrefetch, R"({"image":")" + missing + R"("})");
  // Only the start is compared, since what follows is Docker's own wording.
  EXPECT_TRUE(failed.starts_with("prefetch of " + missing + " failed: docker pull failed: "))
      << failed;
}

}  // namespace
}  // namespace tarn::modules::appcontainer
