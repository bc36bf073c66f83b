// The staging module inside a real session against the test controller over mutual TLS.
#include <gtest/gtest.h>

#include <utility>

#include "core/util.hpp"

#include "link/session.hpp"
#include "link/session_support.hpp"
#include "modules/monitor/monitor_module.hpp"
#include "modules/staging/staging_module.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::staging {
namespace {

using namespace std::chrono_literals;

// Both tests use the number of these payloads to tell when commands have been answered, then index
// into them as replies.
std::vector<json::Value> command_responses(const std::vector<test::Frame>& frames) {
  return link::session_test::payloads_of_type(frames, "worker:command_response");
}

// A cache under a temporary directory and an enrolled session against the test controller.
struct StagingWorld {
  // Members are initialised in declaration order and the later ones depend on the earlier: both
  // variables are built from tmp, id needs ctl and world, and cfg needs world and tmp. Destruction
  // runs the other way, so the directory outlives the members whose paths lie inside it. Keep tmp
  // first.
  test::TempDir tmp;
  test::ScopedEnv cache{"TARN_CACHE_HOST_PATH", (tmp / "cache").string()};
  test::ScopedEnv manifest{"TARN_MANIFEST_PATH", (tmp / "manifest.json").string()};
  test::TestController ctl;
  link::session_test::SessionWorld world;
  identity::Identity id = world.enroll(ctl);
  std::shared_ptr<link::SessionConfig> cfg = make_config();

  // Called from the initializer of cfg, by which time world is enrolled and tmp exists. The
  // manifest path set here is the one TARN_MANIFEST_PATH also names, so the configuration and the
  // environment agree.
  std::shared_ptr<link::SessionConfig> make_config() {
    auto c = world.config();
    c->manifest_path = tmp / "manifest.json";
    return c;
  }
};

TEST(StagingInSession, HostStatusCacheCommandsAndExactRouting) {
  StagingWorld w;
  const test::TempDir& tmp = w.tmp;
  test::TestController& ctl = w.ctl;
  const identity::Identity& id = w.id;
  const std::shared_ptr<link::SessionConfig>& cfg = w.cfg;
  // Staging is the only module registered, so no other module can pick up a command it leaves
  // alone.
  cfg->build_registry = [](const link::RegistryInputs&) {
    auto r = std::make_shared<link::ModuleRegistry>();
    r->push_back(std::make_shared<StagingModule>());
    return link::SharedRegistry(std::move(r));
  };
  // The position in this list ties a command to its answer: entry i goes out as request "req-i"
  // and is checked as replies[i] below. A new command therefore belongs at the end, or the indexes
  // must move with it.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"cmd:host_status", "{}"},
      {"cmd:Stage_resources", "{}"},
      {"cmd:refresh_cache_status", "{}"},
      {"cmd:pull_inventory", R"({"kinds":["cache"]})"},
      {"cmd:cancel_stage_resources", R"({"operationId":"op9","targetStorage":"primary"})"},
      // Sent as written: the repeated member reaches the module.
      {"cmd:update_stage_limits", R"({"operationId":"a","maxConnections":1,"maxConnections":2})"},
  };
  auto r = link::session_test::run_driven_session(ctl, id, cfg, [&] {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const std::string request = "req-" + std::to_string(i);
      // This frame is put together as text so that the payload goes in character for character. As
      // entry 5 it carries the request id req-5 and both maxConnections members.
      if (commands[i].first == "cmd:update_stage_limits") {
        ctl.send_text(R"({"type":"cmd:update_stage_limits","requestId":")" + request +
                      R"(","payload":)" + commands[i].second + R"(,"timestamp":1})");
      } else {
        ctl.send_message(commands[i].first, commands[i].second, request);
      }
      // Holds back command i + 1 until more than i answers have arrived. Commands may run at the
      // same time, so without this wait the replies could not be matched by position.
      link::session_test::wait_until([&] { return command_responses(ctl.frames()).size() > i; });
    }
  });
  EXPECT_TRUE(r) << r.error().to_string();
  auto replies = command_responses(ctl.frames(0));
  // Stops the test here if an answer is missing, since the checks below index up to replies[5].
  ASSERT_EQ(replies.size(), commands.size());
  const std::string status = json::write(replies[0]);
  EXPECT_NE(status.find(R"("name":"staging")"), std::string::npos) << status;
  // Resolving the roots makes the built-in default directory, so the cache is ready.
  EXPECT_NE(status.find("cache ready: " + (tmp / "cache").string()), std::string::npos) << status;
  // Command names are matched with their case: the capital S finds no handler, and the error gives
  // the name back as it was sent.
  EXPECT_EQ(replies[1].at("error"), json::Value("not implemented: cmd:Stage_resources"));
  ASSERT_EQ(replies[2].at("success"), json::Value(true)) << json::write(replies[2]);
  EXPECT_TRUE(replies[2].at("data").is_array());
  ASSERT_EQ(replies[3].at("success"), json::Value(true)) << json::write(replies[3]);
  EXPECT_NE(replies[3].at("data").at("cache").at("digest"), json::Value(""));
  // Cancelling an operation that was never started is still acknowledged: op9 is not found, yet it
  // counts as stopped. Comparing the written text also pins the order of the members.
  EXPECT_EQ(json::write(replies[4].at("data")),
            R"({"acknowledged":true,"stopped":true,"found":false,"cleanup":"not_requested"})");
  // A repeated member is an error; neither the 1 nor the 2 is quietly chosen.
  EXPECT_EQ(replies[5].at("error"), json::Value("bad payload: duplicate field `maxConnections`"));
}

// The heartbeat's cache digest over a session: the storage status recorded at session start,
// the same digest that cmd:pull_inventory serves with the status it covers.
TEST(StagingInSession, HeartbeatsCarryTheRecordedCacheStatusDigest) {
  StagingWorld w;
  const test::TempDir& tmp = w.tmp;
  test::TestController& ctl = w.ctl;
  const identity::Identity& id = w.id;
  const std::shared_ptr<link::SessionConfig>& cfg = w.cfg;
  cfg->build_registry = [](const link::RegistryInputs&) {
    monitor::MonitorSettings settings;
    // A beat each 100 ms lets the wait below finish quickly, while the one-hour intervals keep the
    // other periodic reports out of a short session.
    settings.heartbeat = 100ms;
    settings.timeline = 1h;
    settings.error_reports = 1h;
    auto r = std::make_shared<link::ModuleRegistry>();
    r->push_back(std::make_shared<monitor::MonitorModule>(settings));
    r->push_back(std::make_shared<StagingModule>());
    return link::SharedRegistry(std::move(r));
  };
  // Fetches the frames anew on each call, so a polling loop sees heartbeats that arrived since the
  // last look.
  auto beats = [&] {
    return link::session_test::payloads_of_type(ctl.frames(), "worker:heartbeat");
  };
  // Returns an owning string, which stays valid after the heartbeat it was read from is gone.
  auto digest_of = [](const json::Value& beat) {
    return std::string(beat.at("digests").at("cache").as_string());
  };
  auto r = link::session_test::run_driven_session(ctl, id, cfg, [&] {
    // The first beats may go out before a cache status is recorded, so this waits for a latest
    // beat whose digest is filled in. Pulling earlier could compare against nothing.
    link::session_test::wait_until([&] {
      auto b = beats();
      return !b.empty() && !digest_of(b.back()).empty();
    });
    // The request ids "pull" and "status" are what tells the two answers apart afterwards.
    ctl.send_message("cmd:pull_inventory", R"({"kinds":["cache"]})", "pull");
    ctl.send_message("cmd:host_status", "{}", "status");
    link::session_test::wait_until([&] { return command_responses(ctl.frames()).size() >= 2; });
  });
  EXPECT_TRUE(r) << r.error().to_string();
  const auto frames = ctl.frames(0);
  const auto heartbeats = link::session_test::payloads_of_type(frames, "worker:heartbeat");
  ASSERT_FALSE(heartbeats.empty());
  const std::string digest = digest_of(heartbeats.back());
  ASSERT_FALSE(digest.empty());
  auto replies = command_responses(frames);
  ASSERT_EQ(replies.size(), 2u);
  // The two commands run at once, so their answers come in either order.
  if (replies[0].at("requestId") != json::Value("pull")) std::swap(replies[0], replies[1]);
  // Confirms the pull answer is in front after the possible swap, before its data is read.
  ASSERT_EQ(replies[0].at("requestId"), json::Value("pull"));
  ASSERT_EQ(replies[0].at("success"), json::Value(true)) << json::write(replies[0]);
  const json::Value& pulled = replies[0].at("data").at("cache");
  EXPECT_EQ(pulled.at("digest"), json::Value(digest));
  // The digest covers exactly the status and readiness the controller can pull.
  json::Object whole;
  // The hashed object calls its members status and ready, while the pulled data calls them
  // cacheStatus and cacheReady. Another name, an extra member or different JSON text would give
  // another digest.
  whole["status"] = pulled.at("cacheStatus");
  whole["ready"] = pulled.at("cacheReady");
  EXPECT_EQ(core::fnv1a_hex(json::write(json::Value(std::move(whole)))), digest);
  const std::string status = json::write(replies[1]);
  EXPECT_NE(status.find(R"("name":"staging")"), std::string::npos) << status;
  EXPECT_NE(status.find("cache ready: " + (tmp / "cache").string()), std::string::npos) << status;
}

}  // namespace
}  // namespace tarn::modules::staging
