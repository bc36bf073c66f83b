// `tarnwell-worker run` importing a model folder for the test controller: the probe of a
// Hugging Face cache folder, a copy of one GGUF unit into the node's primary cache (the same
// request sent twice at once joins the one import) with the activity it reports and the
// models event after it, the same import later finding it present, and a payload with a
// repeated member refused.
#include <gtest/gtest.h>

#include "app/command_response_wait.hpp"
#include "app/worker_process.hpp"
#include "core/json.hpp"
#include "support/controller/test_controller.hpp"
#include "support/hub_fixture.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using namespace worker_test;
using test::payloads_of;
using test::wait_for_response;
namespace hf = cache::hub_fixture;

std::string import_payload(std::string_view operation_id, const fs::path& folder,
                           const json::Value& probe, std::string_view unit) {
  json::Object o;
  o["operationId"] = operation_id;
  o["path"] = folder.string();
  o["mode"] = "copy";
  o["expected"] = probe;
  o["selectedUnitIds"] = json::Array{json::Value(unit)};
  return json::write(o);
}

TEST(DaemonModelImport, ProbeImportJoinedActivityModelsEventThenAlreadyPresent) {
  if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  test::TestController ctl;
  Node node;
  ASSERT_EQ(enroll_with_controller(node, ctl), "");

  // Large enough that the copy and its syncs are still running when the second request,
  // sent right after the first, arrives.
  constexpr std::size_t kUnitBytes = 32u << 20;
  // A Hugging Face cache folder beside the node's primary cache (its "models" directory).
  const fs::path folder = fs::canonical(node.dir().path()) / "library";
  const std::string rev = hf::revision_of(7);
  hf::make_repo(folder / "hub", "org/tiny", rev,
                {{"config.json", hf::bytes(10)},
                 {"tiny-Q4_0.gguf", hf::bytes(kUnitBytes)},
                 {"tiny-Q8_0.gguf", hf::bytes(600)}});

  Worker w(node);
  ASSERT_TRUE(ctl.wait_for_sessions(1, 60s)) << w.log();

  ctl.send_message("cmd:probe_model_folder", json::write(json::Object{{"path", folder.string()}}),
                   "req-probe");
  auto probed = wait_for_response(ctl, "req-probe");
  ASSERT_TRUE(probed) << w.log();
  ASSERT_EQ(probed->at("success"), true) << json::write(*probed);
  const json::Value probe = probed->at("data");
  EXPECT_EQ(probe.at("kind"), "hub_cache");
  ASSERT_EQ(probe.at("units").as_array().size(), 2u) << json::write(probe);
  std::string q4;
  for (const auto& u : probe.at("units").as_array()) {
    if (json::write(u).find("Q4_0") != std::string::npos) q4 = u.at("id").as_string();
  }
  ASSERT_FALSE(q4.empty()) << json::write(probe);

  const std::string request = import_payload("op-e2e", folder, probe, q4);
  ctl.send_message("cmd:import_model_folder", request, "req-import");
  ctl.send_message("cmd:import_model_folder", request, "req-join");
  auto imported = wait_for_response(ctl, "req-import", 60s);
  ASSERT_TRUE(imported) << w.log();
  const std::string line = "org/tiny@" + rev;
  const std::string outcome =
      R"({"operationId":"op-e2e","status":"completed","published":[{"hfRepo":"org/tiny",)"
      R"("revision":")" +
      rev + R"(","sizeBytes":)" + std::to_string(kUnitBytes + 10) +
      R"(,"outcome":"published"}],"failed":[],"summary":")" + line + R"( — published"})";
  EXPECT_EQ(json::write(*imported),
            R"({"requestId":"req-import","success":true,"data":)" + outcome + "}")
      << w.log();
  auto joined = wait_for_response(ctl, "req-join", 60s);
  ASSERT_TRUE(joined) << w.log();
  EXPECT_EQ(json::write(*joined),
            R"({"requestId":"req-join","success":true,"data":)" + outcome + "}")
      << "the second request joined the running import";
  const fs::path repo = node.dir().path() / "models" / "hub" / "models--org--tiny";
  EXPECT_EQ(test::read_text(repo / "refs" / "main"), rev);
  EXPECT_EQ(fs::file_size(repo / "snapshots" / rev / "tiny-Q4_0.gguf"), kUnitBytes);
  EXPECT_FALSE(fs::exists(repo / "snapshots" / rev / "tiny-Q8_0.gguf"));

  // The import's activity: its phases under the operation's id, then cleared.
  std::vector<std::string> activity;
  for (const auto& p : payloads_of(ctl, "worker:activity")) {
    if (!p.as_object().contains("operationId") || p.at("operationId") != "op-e2e") continue;
    const json::Value& a = p.at("activity");
    std::string shown = a.is_null() ? "null" : std::string(a.at("detail").as_string());
    if (activity.empty() || activity.back() != shown) activity.push_back(std::move(shown));
  }
  EXPECT_EQ(activity, (std::vector<std::string>{"analysing import source",
                                                "copying selected model files", "null"}));
  // The models event names the new repository.
  bool announced = false;
  for (const auto& p : payloads_of(ctl, "worker:models_event")) {
    if (p.at("reason") == "imported" && json::write(p).find("org/tiny") != std::string::npos) {
      announced = true;
    }
  }
  EXPECT_TRUE(announced) << w.log();

  // The same request again (a new operation, the first one has ended) finds it present.
  ctl.send_message("cmd:import_model_folder", request, "req-again");
  auto again = wait_for_response(ctl, "req-again", 60s);
  ASSERT_TRUE(again) << w.log();
  ASSERT_EQ(again->at("success"), true) << json::write(*again);
  EXPECT_EQ(again->at("data").at("published").at(0).at("outcome"), "already_present");
  EXPECT_EQ(std::string_view(again->at("data").at("summary").as_string()),
            line + " — already present");

  // A member named twice is refused as the controller wrote it, not read as either value
  // (the envelope is written by hand: send_message would parse the payload first).
  ctl.send_text(R"({"type":"cmd:probe_model_folder","requestId":"req-dup","payload":{"path":")" +
                folder.string() + R"(","path":"/elsewhere"},"timestamp":1})");
  auto dup = wait_for_response(ctl, "req-dup");
  ASSERT_TRUE(dup) << w.log();
  EXPECT_EQ(json::write(*dup), R"({"requestId":"req-dup","success":false,)"
                               R"("error":"bad payload: duplicate field `path`"})");

  ASSERT_TRUE(w.wait_signal_handlers()) << w.log();
  w.signal(SIGTERM);
  auto status = w.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << w.log();
}

}  // namespace
}  // namespace tarn::app
