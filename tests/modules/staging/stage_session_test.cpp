// cmd:stage_resources and cmd:launch_recipe inside a real session against the test
// controller: a path origin holding the model, the node's primary cache, engine images from
// the test engine and registry, and for launches the host-process runtime with the stand-in
// engine or the test engine.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/io_context.hpp>

#include "cache/ownership.hpp"
#include "docker/images.hpp"
#include "engine/process/workloads.hpp"
#include "engine/routes.hpp"
#include "link/session_support.hpp"
#include "manifest/store.hpp"
#include "modules/staging/staging_module.hpp"
#include "staging/operation.hpp"
#include "support/containerd_fixture.hpp"
#include "support/docker_cli_env.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/hub_fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::staging {
namespace {

using namespace std::chrono_literals;
namespace lst = link::session_test;

// The revision under which the origin holds org/m; tests look for it in snapshot paths and in the
// inventory.
const std::string kOriginRevision = cache::hub_fixture::revision_of(64);

// The reply to one request, once it came.
std::optional<json::Value> reply_to(test::TestController& ctl, std::string_view request) {
  // Searches all frames received so far on each call, so replies may arrive in any order and be
  // asked for more than once.
  for (const json::Value& r : lst::payloads_of_type(ctl.frames(), "worker:command_response")) {
    if (r.at("requestId") == json::Value(request)) return r;
  }
  return std::nullopt;
}
// A reply that does not come fails the test at once, saying why; no reply can come once
// the session has ended.
json::Value await_reply(test::TestController& ctl, std::string_view request) {
  // Also stops waiting when the session ends. The lookup is repeated afterwards because a reply
  // may have come just before that end.
  lst::wait_until([&] { return reply_to(ctl, request).has_value() || ctl.session_ended(); }, 1200);
  auto r = reply_to(ctl, request);
  if (!r) {
    ADD_FAILURE() << "no reply to " << request
                  << (ctl.session_ended() ? ": the session ended" : " within a minute");
  }
  // After a failure the caller gets null, so the driving code can carry on to the end of the
  // session.
  return r ? *r : json::Value(nullptr);
}
// The activity events of one operation (or of the node, for none) sent so far, as text.
std::vector<std::string> activities_of(test::TestController& ctl,
                                       std::optional<std::string_view> operation) {
  std::vector<std::string> out;
  for (const json::Value& a : lst::payloads_of_type(ctl.frames(), "worker:activity")) {
    const json::Value* id = a.as_object().if_contains("operationId");
    // Asked for op1, this takes events whose operationId is "op1". Asked for none, it takes those
    // that lack the member altogether, which is how activity of the node itself is sent.
    const bool match = operation ? (id && *id == json::Value(*operation)) : id == nullptr;
    if (match) out.push_back(json::write(a));
  }
  return out;
}

// A node whose manifest names a primary cache disk and a path origin holding org/m.
struct OriginNode {
  // Member order matters: the environment variables below use this directory, and the identity
  // needs both the controller and the session world to exist already.
  test::TempDir tmp;
  test::ScopedEnv manifest_env{"TARN_MANIFEST_PATH", (tmp / "etc/manifest.json").string()};
  // This and the next variable are held unset, so the locations come from the manifest written in
  // the constructor and not from the outer environment.
  test::ScopedEnv cache_env{"TARN_CACHE_HOST_PATH", std::nullopt};
  test::ScopedEnv shared_env{"TARN_MODELS_SHARED_PATH", std::nullopt};
  test::TestController ctl;
  lst::SessionWorld world;
  identity::Identity id = world.enroll(ctl);
  std::shared_ptr<link::SessionConfig> cfg = world.config();

  // The size in bytes of the model's weight file. A test that needs a long copy passes a large
  // one.
  explicit OriginNode(std::size_t weights = 4096) {
    std::filesystem::create_directories(tmp / "etc");
    std::filesystem::create_directories(tmp / "primary");
    manifest::Manifest m;
    m.data_root = "/data";
    manifest::CacheDisk disk;
    disk.host_path = (tmp / "primary").string();
    m.cache_disks.push_back(disk);
    m.shared_origin =
        manifest::SharedOrigin{manifest::SharedOrigin::Path{(tmp / "origin").string()}};
    // Must happen before a session starts, as the commands find the cache disk and the origin
    // through this file.
    EXPECT_TRUE(manifest::write_manifest(m, tmp / "etc/manifest.json"));
    cache::hub_fixture::make_repo(
        tmp / "origin" / "hub", "org/m", kOriginRevision,
        {{"config.json", "{}"}, {"w.safetensors", std::string(weights, 'w')}});
    cfg->manifest_path = tmp / "etc/manifest.json";
    // Builds a registry with a new staging module and nothing else, so the sessions here answer
    // through that module.
    cfg->build_registry = [](const link::RegistryInputs&) {
      auto r = std::make_shared<link::ModuleRegistry>();
      r->push_back(std::make_shared<StagingModule>());
      return link::SharedRegistry(std::move(r));
    };
    // The table of stage operations is process-wide, and the tests reuse ids such as op1. A
    // leftover entry would make the next test's stage look like a duplicate, so it is emptied at
    // both ends.
    tarn::staging::reset_stage_operations_for_testing();
  }
  ~OriginNode() { tarn::staging::reset_stage_operations_for_testing(); }

  // The extra text is a fragment of JSON members without outer braces, for instance
  // "maxBytesPerSecond":65536. A comma is put before it when it is not empty, which keeps the
  // object valid either way.
  void stage(std::string_view request, std::string_view operation, std::string_view extra = "") {
    ctl.send_message("cmd:stage_resources",
                     R"({"model":{"hfRepo":"org/m","source":"hub","downloadable":false},)"
                     R"("targetStorage":"primary","operationId":")" +
                         std::string(operation) + R"(","maxConnections":0)" +
                         std::string(extra.empty() ? "" : ",") + std::string(extra) + "}",
                     std::string(request));
  }
  // Names the same operation and target as stage() does, under a request id of its own, so the
  // cancel and the stage it ends are answered separately.
  void cancel(std::string_view request, std::string_view operation) {
    ctl.send_message(
        "cmd:cancel_stage_resources",
        R"({"operationId":")" + std::string(operation) + R"(","targetStorage":"primary"})",
        std::string(request));
  }
};

TEST(StageResourcesInSession, StagesFromThePathOriginUnderAListedOperation) {
  OriginNode node;
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/m");
  ASSERT_TRUE(lock);
  // Held as another stage command would: op1 waits for it, registered and listed.
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  // Filled while the session runs and checked after it has ended, so a failed check cannot leave
  // the driver half way.
  json::Value listed, duplicate, staged, inventory;
  auto r = lst::run_driven_session(node.ctl, node.id, node.cfg, [&] {
    node.stage("s1", "op1");
    // The stage command is handled concurrently with this driver. Without the wait, the list could
    // be taken before op1 is registered, and the second stage might not meet a running one.
    lst::wait_until([] { return tarn::staging::find_stage_operation("op1") != nullptr; });
    node.ctl.send_message("cmd:list_stage_operations", "{}", "l1");
    listed = await_reply(node.ctl, "l1");
    // A new request with the same operation id: it is the operation, not the request, that must be
    // unique while running.
    node.stage("s2", "op1");
    duplicate = await_reply(node.ctl, "s2");
    // Lets op1 go on. This must come after the list and the duplicate have been answered, since
    // the held lock is what keeps op1 running until then.
    held.reset();
    staged = await_reply(node.ctl, "s1");
    node.ctl.send_message("cmd:pull_inventory", R"({"kinds":["models"]})", "p1");
    inventory = await_reply(node.ctl, "p1");
  });
  EXPECT_TRUE(r) << r.error().to_string();
  // Asked for with maxConnections 0, the operation is listed with 8, and a missing rate limit
  // shows as null.
  EXPECT_EQ(json::write(listed.at("data")),
            R"({"operations":[{"operationId":"op1","maxBytesPerSecond":null,)"
            R"("maxConnections":8,"state":"running"}]})");
  EXPECT_EQ(duplicate.at("error"), json::Value("stage operation op1 is already running"));
  ASSERT_EQ(staged.at("success"), json::Value(true)) << json::write(staged);
  EXPECT_EQ(json::write(staged.at("data")), R"({"staged":true})");
  const auto cleared = activities_of(node.ctl, "op1");
  ASSERT_FALSE(cleared.empty());
  // The last event of an operation has to be a null activity, otherwise a display would go on
  // showing it as busy.
  EXPECT_EQ(cleared.back(), R"({"nodeId":")" + node.id.meta.worker_id +
                                R"(","operationId":"op1","activity":null})");
  ASSERT_EQ(inventory.at("success"), json::Value(true)) << json::write(inventory);
  const std::string models = json::write(inventory.at("data"));
  EXPECT_NE(models.find(kOriginRevision), std::string::npos) << models;
  EXPECT_TRUE(std::filesystem::exists(node.tmp / "primary" / "hub" / "models--org--m" /
                                      "snapshots" / kOriginRevision / "w.safetensors"));
  // A finished operation leaves the table, which frees its id for another stage.
  EXPECT_EQ(tarn::staging::find_stage_operation("op1"), nullptr);
}

TEST(StageResourcesInSession, CancelEndsAWaitingAndARunningStage) {
  // Four MiB at 64 KiB/s: the copy is still running when the cancel comes.
  OriginNode node(4 << 20);
  // The same lock that a primary stage of this model takes, so holding it parks the command before
  // its copy.
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/m");
  ASSERT_TRUE(lock);
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  json::Value waiting, cancelled_wait, running, cancelled_run, listed;
  auto r = lst::run_driven_session(node.ctl, node.id, node.cfg, [&] {
    node.stage("s1", "op1");
    lst::wait_until([] { return tarn::staging::find_stage_operation("op1") != nullptr; });
    // Sent while the lock is still held. The stage therefore ends because its wait was cancelled
    // and not because the lock came free.
    node.cancel("c1", "op1");
    waiting = await_reply(node.ctl, "s1");
    cancelled_wait = await_reply(node.ctl, "c1");
    // Released once both replies are in; otherwise op2 would wait for the lock too and never reach
    // its copy.
    held.reset();
    // 4194304 bytes at 65536 bytes per second take about 64 seconds, so a cancel in the first
    // second or so meets a copy in progress.
    node.stage("s2", "op2", R"("maxBytesPerSecond":65536)");
    // Cancelled inside the copy: its phase was reported and it runs for many seconds.
    lst::wait_until([&] { return !activities_of(node.ctl, "op2").empty(); }, 600);
    // The activity is announced as the phase begins; half a second more lets the transfer itself
    // get under way.
    std::this_thread::sleep_for(500ms);
    node.cancel("c2", "op2");
    running = await_reply(node.ctl, "s2");
    cancelled_run = await_reply(node.ctl, "c2");
    node.ctl.send_message("cmd:list_stage_operations", "{}", "l1");
    listed = await_reply(node.ctl, "l1");
  });
  EXPECT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(waiting.at("error"), json::Value("Model transfer canceled by the operator"));
  EXPECT_EQ(cancelled_wait.at("data").at("found"), json::Value(true))
      << json::write(cancelled_wait);
  EXPECT_EQ(running.at("error"), json::Value("Model transfer canceled by the operator"))
      << json::write(running);
  EXPECT_EQ(cancelled_run.at("data").at("stopped"), json::Value(true))
      << json::write(cancelled_run);
  // Cancelled operations are removed as well, not kept in the list in a finished state.
  EXPECT_EQ(json::write(listed.at("data")), R"({"operations":[]})");
  // However a stage was cancelled, waiting or copying, its activity must end cleared.
  for (std::string_view op : {"op1", "op2"}) {
    const auto events = activities_of(node.ctl, op);
    ASSERT_FALSE(events.empty()) << op;
    EXPECT_NE(events.back().find(R"("activity":null)"), std::string::npos) << events.back();
  }
}

TEST(StageResourcesInSession, SharedTargetSkipsTheModelsCacheCheck) {
  OriginNode node;
  // The primary cache is a file: a primary stage is refused, a shared one never looks.
  std::filesystem::remove_all(node.tmp / "primary");
  // The constructor made a directory of this name, which is why it is removed first. A plain file
  // cannot hold a models cache.
  test::write_text(node.tmp / "primary", "not a directory");
  json::Value primary, shared;
  auto r = lst::run_driven_session(node.ctl, node.id, node.cfg, [&] {
    node.stage("s1", "op1");
    primary = await_reply(node.ctl, "s1");
    // Written out by hand because stage() fixes the target to primary.
    node.ctl.send_message("cmd:stage_resources",
                          R"({"model":{"hfRepo":"org/m","source":"hub","downloadable":false},)"
                          R"("targetStorage":"shared","operationId":"op2"})",
                          "s2");
    shared = await_reply(node.ctl, "s2");
  });
  EXPECT_TRUE(r) << r.error().to_string();
  // The message quotes the path of the disk from the manifest, so the operator can tell which
  // cache is meant.
  EXPECT_EQ(primary.at("error"), json::Value("Models cache \"" + (node.tmp / "primary").string() +
                                             "\" is not readable by the worker."));
  // Already in the shared origin: staged without touching the primary cache.
  ASSERT_EQ(shared.at("success"), json::Value(true)) << json::write(shared);
  EXPECT_EQ(json::write(shared.at("data")), R"({"staged":true})");
}

// An image reference no registry answers for: every pull of it fails.
std::string unpullable_image() {
  // A loopback address keeps the failing pull on this machine, so the test needs no outside
  // network.
  return "127.0.0.1:" + std::to_string(test::free_port()) + "/tarn-test/none:1";
}

bool images_event_lists(test::TestController& ctl, std::string_view ref) {
  // Looks through every images event so far and not just the latest, so it holds even if later
  // events were sent.
  for (const json::Value& e : lst::payloads_of_type(ctl.frames(), "worker:images_event")) {
    for (const json::Value& image : e.at("images").as_array()) {
      if (image.at("ref") == json::Value(ref)) return true;
    }
  }
  return false;
}

TEST(StageResourcesInSession, EngineImageFromARegistryAndAFailingOneAfterTheModel) {
  test::DockerEngine engine;
  // The image tagged below comes from this engine, so both the daemon and the image are needed
  // before the test can start.
  if (!engine.running() || !engine.busybox_image()) GTEST_SKIP() << "dockerd cannot run here";
  test::ImageRegistry registry;
  if (!registry.running()) GTEST_SKIP() << "docker-registry cannot run here";
  // The registry holds the image, the engine does not.
  const std::string image = registry.address() + "/tarn-test/busybox:staged";
  ASSERT_EQ(engine.docker(std::string("tag ") + test::kBusyboxImage + " " + image), 0);
  ASSERT_EQ(engine.docker("push " + image), 0);
  // Removes the tag that was just pushed. The stage can then obtain this reference only by pulling
  // it from the registry.
  ASSERT_EQ(engine.docker("rmi " + image), 0);
  const std::string missing = unpullable_image();
  OriginNode node;
  // Points the worker's Docker client at the test engine's socket in place of the host's daemon.
  test::ScopedEnv host("DOCKER_HOST", "unix://" + engine.socket().string());
  json::Value staged, failed, listed, inventory;
  auto r = lst::run_driven_session(node.ctl, node.id, node.cfg, [&] {
    node.stage("s1", "op1", R"("engine":{"dockerImage":")" + image + R"("})");
    staged = await_reply(node.ctl, "s1");
    // The model is there already; only the image fails.
    node.stage("s2", "op2", R"("engine":{"dockerImage":")" + missing + R"("})");
    failed = await_reply(node.ctl, "s2");
    node.ctl.send_message("cmd:list_stage_operations", "{}", "l1");
    // Listed after the failure was answered, to show that a failed operation is not left behind as
    // running.
    listed = await_reply(node.ctl, "l1");
    node.ctl.send_message("cmd:pull_inventory", R"({"kinds":["models"]})", "p1");
    inventory = await_reply(node.ctl, "p1");
  });
  EXPECT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(staged.at("success"), json::Value(true)) << json::write(staged);
  EXPECT_EQ(json::write(staged.at("data")), R"({"staged":true})");
  // Exit status 0 means the engine now knows the reference that was removed above, so the pull
  // really took place.
  EXPECT_EQ(engine.docker("image inspect " + image), 0);
  EXPECT_TRUE(images_event_lists(node.ctl, image));
  // The pull was announced under the operation as an image activity, then cleared.
  const auto op1 = activities_of(node.ctl, "op1");
  // Searches for one matching event instead of comparing the list, as the model's own phases are
  // reported under the same operation.
  EXPECT_TRUE(std::any_of(op1.begin(), op1.end(), [&](const std::string& a) {
    return a.find(R"("kind":"image","name":")" + image + R"(")") != std::string::npos &&
           a.find(R"("detail":"pulling from registry")") != std::string::npos;
  })) << fmt::format("{}", fmt::join(op1, "\n"));
  ASSERT_FALSE(op1.empty());
  EXPECT_NE(op1.back().find(R"("activity":null)"), std::string::npos) << op1.back();

  ASSERT_EQ(failed.at("success"), json::Value(false)) << json::write(failed);
  // Only the beginning is compared: the rest is the engine's own wording of the failed connection,
  // which is not this program's to fix.
  const std::string text(failed.at("error").as_string());
  EXPECT_TRUE(text.starts_with("All engine image sources failed for " + missing +
                               ": upstream registry: pull " + missing + ": "))
      << text;
  EXPECT_EQ(json::write(listed.at("data")), R"({"operations":[]})");
  const auto op2 = activities_of(node.ctl, "op2");
  ASSERT_FALSE(op2.empty());
  // Failure clears the activity just as success does.
  EXPECT_NE(op2.back().find(R"("activity":null)"), std::string::npos) << op2.back();
  // The model stays staged and listed.
  EXPECT_TRUE(std::filesystem::exists(node.tmp / "primary" / "hub" / "models--org--m" /
                                      "snapshots" / kOriginRevision / "w.safetensors"));
  // The inventory was asked for after the failed stage, so it shows that the error did not undo
  // the model.
  ASSERT_EQ(inventory.at("success"), json::Value(true)) << json::write(inventory);
  EXPECT_NE(json::write(inventory.at("data")).find(kOriginRevision), std::string::npos);
}

// Straight through the module, where the failure's domain is still visible: an image that
// cannot be staged fails a stage command as a plain message and a launch in the docker
// domain, and both leave the model staged.
TEST(ImageFailureThroughTheModule, KeepsTheModelAndCarriesItsDomain) {
  // Borrows the shared engine, as this test stores no image in it and just needs a daemon that
  // answers.
  test::DockerEngine engine(test::shared_engine());
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  OriginNode node;
  test::ScopedEnv host("DOCKER_HOST", "unix://" + engine.socket().string());
  test::ScopedEnv runtime("TARN_ENGINE_RUNTIME", std::string("docker"));
  boost::asio::io_context io;
  link::CommandContext ctx;
  ctx.worker_id = "node-7";
  ctx.manifest_path = node.tmp / "etc/manifest.json";
  ctx.runtime_dir = node.tmp / "run";
  // Nothing reads this queue or runs its io_context; it gives the commands a place to send their
  // events outside a session.
  ctx.events = link::EventSender::make_queue(io.get_executor(), 256);
  StagingModule module;
  const std::string missing = unpullable_image();
  const std::string model = R"("model":{"hfRepo":"org/m","source":"hub","downloadable":false})";
  // argsMap is a string that contains JSON, not a nested object, hence the quotes around its
  // braces.
  const std::string engine_part =
      R"({"name":"vllm","dockerImage":")" + missing + R"(","argsMap":"{}"})";
  const auto staged = test::run(
      module.handle_raw("cmd:stage_resources",
                        *json::parse(R"({"operationId":"op1","targetStorage":"primary",)" + model +
                                     R"(,"engine":)" + engine_part + "}"),
                        ctx));
  // Uses the same engine and model parts as the stage, so any difference between the two errors
  // comes from the command.
  const auto launched = test::run(module.handle_raw(
      "cmd:launch_recipe",
      *json::parse(R"({"name":"llm","gpuIds":[],"engine":)" + engine_part + "," + model + "}"),
      ctx));
  const std::string text_start = "All engine image sources failed for " + missing +
                                 ": upstream registry: pull " + missing + ": ";
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().to_string().starts_with(text_start)) << staged.error().to_string();
  EXPECT_EQ(staged.error().kind(), health::CommandError::Kind::Message);
  // Both errors read alike. The domain is what tells them apart: none for the stage, Docker for
  // the launch below.
  EXPECT_EQ(staged.error().domain(), std::nullopt);
  ASSERT_FALSE(launched);
  EXPECT_TRUE(launched.error().to_string().starts_with(text_start)) << launched.error().to_string();
  EXPECT_EQ(launched.error().domain(), health::ErrorReportKind::Docker);
  EXPECT_TRUE(std::filesystem::exists(node.tmp / "primary" / "hub" / "models--org--m" /
                                      "snapshots" / kOriginRevision / "w.safetensors"));
}

std::string fake_engine_binary() {
  return std::string(TARN_BINARY_DIR) + "/tests/fakes/engine/tarn_fake_engine";
}

TEST(LaunchRecipeInSessionInNetns, ProcessEngineFromTheOriginAnswersWhereItServes) {
  if (!test::can_unshare()) GTEST_SKIP() << "needs a network namespace of its own";
  // When this returns true the test has already been run again in its own network namespace, and
  // this copy has nothing left to do. The fixed port 8001 in the expected reply depends on no
  // other process holding it.
  if (test::rerun_in_private_netns()) return;
  OriginNode node;
  test::ScopedEnv runtime("TARN_ENGINE_RUNTIME", std::string("process"));
  test::ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", fake_engine_binary());
  // The same digest appears as the recipe's dockerImage, so the recipe asks for the very image
  // this worker claims to run in.
  test::ScopedEnv digest("TARN_ENGINE_IMAGE_DIGEST", std::string("sha256:baked"));
  engine::ProcessTimings fast;
  // Frequent probes notice a started engine quickly, and a short grace period keeps the stop at
  // the end brief. The timings are process-wide and are put back on the last line.
  fast.probe_interval = 100ms;
  fast.probe_timeout = 1s;
  fast.stop_grace = 600ms;
  engine::set_process_timings_for_testing(fast);
  // The argument map passes the port that the runtime picks as --port. Its quotes are escaped
  // because the map is JSON inside a JSON string.
  const std::string recipe =
      R"({"name":"llm","gpuIds":[],"engine":{"name":"vllm","dockerImage":"sha256:baked",)"
      R"("argsMap":"{\"port\":{\"flag\":\"--port\",\"source\":\"runtime.port\"}}"},)"
      R"("model":{"hfRepo":"org/m","source":"hub","downloadable":false}})";
  json::Value launched, refused;
  auto r = lst::run_driven_session(node.ctl, node.id, node.cfg, [&] {
    node.ctl.send_message("cmd:launch_recipe", recipe, "r1");
    launched = await_reply(node.ctl, "r1");
    ::setenv("TARN_PROCESS_ENGINE_COMMAND", " ", 1);
    // The command variable was blanked a moment ago in the same session. The refusal shows that it
    // is read at each launch, and that a value of spaces counts as missing.
    node.ctl.send_message("cmd:launch_recipe", recipe, "r2");
    refused = await_reply(node.ctl, "r2");
  });
  EXPECT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(launched.at("success"), json::Value(true)) << json::write(launched);
  const json::Value& data = launched.at("data");
  // The id is generated, so it is taken from the reply and put back into the expected text. The
  // comparison still proves that a process engine gives its workload id as the container id.
  const std::string workload(data.at("workloadId").as_string());
  EXPECT_EQ(json::write(data), R"({"workloadId":")" + workload + R"(","dockerContainerId":")" +
                                   workload +
                                   R"(","apiPort":8001,"servedModelName":"fake-model",)"
                                   R"("engineHost":"127.0.0.1"})");
  EXPECT_TRUE(std::filesystem::exists(node.tmp / "primary" / "hub" / "models--org--m" /
                                      "snapshots" / kOriginRevision / "config.json"));
  EXPECT_EQ(
      refused.at("error"),
      json::Value("capability unavailable: TARN_PROCESS_ENGINE_COMMAND is required for process "
                  "runtime"));
  // A launch carries no operationId here, so its progress appears as activity of the node and must
  // be cleared there.
  const auto node_activity = activities_of(node.ctl, std::nullopt);
  ASSERT_FALSE(node_activity.empty());
  EXPECT_NE(node_activity.back().find(R"("activity":null)"), std::string::npos);
  // The test does not rely on the session's end for cleaning up: it gives back the port claim and
  // stops the engine itself.
  engine::engine_route_table().release_workload_claims(workload);
  test::run(engine::stop_process_workload(workload, false));
  engine::set_process_timings_for_testing({});
}

TEST(LaunchRecipeInSessionInNetns, DockerEngineFromTheOriginRunsThePresentImage) {
  if (!test::can_unshare()) GTEST_SKIP() << "needs a network namespace of its own";
  // A private namespace matters doubly here, as the container shares its network and the reply
  // must again name port 8001.
  if (test::rerun_in_private_netns()) return;
  test::DockerEngine docker;
  if (!docker.running()) GTEST_SKIP() << "dockerd cannot run here";
  ASSERT_TRUE(docker.app_image());
  OriginNode node;
  test::ScopedEnv host("DOCKER_HOST", "unix://" + docker.socket().string());
  // The test engine has no bridge network: engines share the namespace's.
  test::ScopedEnv network("BACKEND_DOCKER_NETWORK", std::string("host"));
  test::ScopedEnv runtime("TARN_ENGINE_RUNTIME", std::string("docker"));
  // The application is healthy while this file is in its data directory: the models mount.
  test::write_text(node.tmp / "primary" / "healthy", "ok");
  // Flags starting with env: reach the application as environment variables. The port comes from
  // the runtime, while the data directory is a fixed path inside the container, the one where the
  // primary cache is mounted; that is how the healthy file written above becomes visible to it.
  const auto recipe = [](std::string_view image) {
    return R"({"name":"app","gpuIds":[],"engine":{"name":"app","dockerImage":")" +
           std::string(image) +
           R"(","argsMap":"{\"port\":{\"flag\":\"env:TEST_HTTP_PORT\",\"source\":)"
           R"(\"runtime.port\"},\"data\":{\"flag\":\"env:TEST_DATA_DIR\",)"
           R"(\"source\":\"fixed\",\"value\":\"/root/.cache/huggingface\"}}"},)"
           R"("model":{"hfRepo":"org/m","source":"hub","downloadable":false}})";
  };
  const std::string missing = unpullable_image();
  json::Value launched, failed;
  auto r = lst::run_driven_session(node.ctl, node.id, node.cfg, [&] {
    node.ctl.send_message("cmd:launch_recipe", recipe(test::kAppImage), "r1");
    launched = await_reply(node.ctl, "r1");
    // Launched while the first container is still running; its failure must not disturb that one,
    // whose container and route are checked after the session.
    node.ctl.send_message("cmd:launch_recipe", recipe(missing), "r2");
    failed = await_reply(node.ctl, "r2");
  });
  EXPECT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(launched.at("success"), json::Value(true)) << json::write(launched);
  const json::Value& data = launched.at("data");
  const std::string id(data.at("workloadId").as_string());
  // The application answers no model list.
  EXPECT_EQ(json::write(data), R"({"workloadId":")" + id + R"(","dockerContainerId":")" + id +
                                   R"(","apiPort":8001,"servedModelName":null,)"
                                   R"("engineHost":"127.0.0.1"})");
  // Asks the engine itself about the returned id, which proves that it names a real container made
  // from the requested image.
  EXPECT_EQ(docker.docker_output("inspect -f '{{.Config.Image}}' " + id), test::kAppImage);
  // Launching also leaves a marker for the image in the runtime directory, a record of its use on
  // disk.
  EXPECT_TRUE(std::filesystem::exists(
      docker::image_use_marker_path(node.cfg->runtime_dir, test::kAppImage)));
  EXPECT_TRUE(std::filesystem::exists(node.tmp / "primary" / "hub" / "models--org--m" /
                                      "snapshots" / kOriginRevision / "config.json"));
  // The route is still there after the session has ended: port 8001 leads to the workload on
  // loopback, the same address as in the reply.
  EXPECT_EQ(engine::engine_route_table().lookup(8001),
            (engine::EngineRoute{id, std::string("127.0.0.1")}));
  ASSERT_EQ(failed.at("success"), json::Value(false)) << json::write(failed);
  const std::string text(failed.at("error").as_string());
  EXPECT_TRUE(text.starts_with("All engine image sources failed for " + missing + ": ")) << text;
  engine::engine_route_table().release_workload_claims(id);
  // The container is still running, so removal needs -f. The route claim was given back just
  // before, which leaves neither behind for later tests in this process.
  docker.docker("rm -f " + id);
}

}  // namespace
}  // namespace tarn::modules::staging
