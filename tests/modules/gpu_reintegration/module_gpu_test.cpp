// The module over the real host, the fake NVML library and the fake CUDA driver, driven
// through command execution as a session would, with time running 60 times faster.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/gpu_claims.hpp"
#include "fake_cuda_env.hpp"
#include "fake_gpu_child.hpp"
#include "gpu/backend.hpp"
#include "link/command.hpp"
#include "link/session_support.hpp"
#include "module_fixture.hpp"
#include "modules/gpu_reintegration/reintegration_module.hpp"

namespace tarn::modules::gpu_reintegration {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGpu0 = "GPU-0e5c1d2a-1111-2222-3333-444455556666";
constexpr std::string_view kGpu1 = "GPU-7f00aa01-1111-2222-3333-444455556666";

// List order gives the GPU index, so kGpu0 is 0 and kGpu1 is 1. The values of the first entry come
// back in the torture result, where the power of 250000 reads as 250.0 W.
const std::string kNvml = fmt::format(R"({{
  "driverVersion": "550.54.15",
  "gpus": [
    {{"name": "NVIDIA A100-SXM4-80GB", "uuid": "{}", "pciBusId": "00000000:07:00.0",
      "memoryTotal": 2147483648, "memoryUsed": 0, "temperature": 61, "powerUsage": 250000,
      "throttleReasons": 0, "eccCorrected": 2, "eccUncorrected": 0, "retiredPending": 0,
      "processes": []}},
    {{"name": "NVIDIA A100-SXM4-80GB", "uuid": "{}", "pciBusId": "00000000:08:00.0",
      "memoryTotal": 2147483648, "memoryUsed": 0, "temperature": 58, "powerUsage": 240000,
      "throttleReasons": 0, "processes": []}}
  ]
}})",
                                      kGpu0, kGpu1);

// Names the same UUIDs in the same order as the NVML configuration, so the index passed to
// fake_cuda_context_refs means the same GPU in both libraries.
const std::string kCuda = fmt::format(R"({{"devices": [
  {{"uuid": "{}", "totalMemory": 2147483648, "smCount": 4, "kernelNs": 1000000,
    "burnNsPerIter": 10}},
  {{"uuid": "{}", "totalMemory": 2147483648, "smCount": 4, "kernelNs": 1000000,
    "burnNsPerIter": 10}}
]}})",
                                      kGpu0, kGpu1);

// Real time, 60 times faster: a 60 s test takes about a second.
HostClock fast_clock() {
  static constexpr int kScale = 60;
  // The clock starts at zero for each host built with it.
  const auto origin = std::chrono::steady_clock::now();
  // Reading multiplies by the factor that sleeping divides by. They must agree: a 1 s sleep really
  // takes about 17 ms, which the clock then reports as about 1 s.
  return {[origin] { return (std::chrono::steady_clock::now() - origin) * kScale; },
          [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d / kScale); }};
}

// Lists the names of this process's live threads, with repeats so that they can be counted. Linux
// keeps at most 15 characters of a thread name, and the names looked up here fit. A thread that
// ends during the walk may add an empty name.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.insert(name);
  }
  return names;
}

// Member order matters: the host needs the backend and the module needs the host. The runtime
// comes first, so it is destroyed last, after what was built on its executor.
struct Session {
  rt::Runtime runtime{2, 4};
  std::shared_ptr<gpu::GpuBackend> backend = gpu::make_nvml_backend();
  std::shared_ptr<ReintegrationHost> host = make_reintegration_host(backend, fast_clock());
  // The factory ignores its argument and hands out the one host, so the module runs on the fast
  // clock.
  std::shared_ptr<GpuReintegrationModule> module =
      std::make_shared<GpuReintegrationModule>([h = host](auto) { return h; });
  link::SharedRegistry registry;
  std::shared_ptr<link::CommandContext> ctx = std::make_shared<link::CommandContext>();
  std::shared_ptr<const link::LinkServices> services = std::make_shared<link::LinkServices>();
  std::unique_ptr<test::EventLog> events;
  int next_request = 0;

  Session() {
    auto r = std::make_shared<link::ModuleRegistry>();
    r->push_back(module);
    registry = r;
    ctx->gpu = backend;
    ctx->events = link::EventSender::make_queue(runtime.executor());
    // The log reads from the same queue the context sends into, so responses and module events
    // both end up in it.
    events = std::make_unique<test::EventLog>(ctx->events);
  }
  // Ends runs still going before the members are destroyed. Tests that disconnect themselves make
  // this a second call, so on_disconnect has to tolerate being repeated.
  ~Session() { disconnect(); }

  // Executes the command as the session does and returns its command response payload.
  json::Object execute(std::string type, std::string_view payload) {
    // The log keeps earlier responses, so a fresh id is what tells this command's answer from the
    // others.
    std::string id = fmt::format("req-{}", next_request++);
    runtime.block_on(
        link::execute_command(type, id, test::payload_of(payload), registry, ctx, services));
    // There is no waiting here: the response must be in the queue when execute_command has
    // finished.
    for (const auto& m : events->of_type(link::kCommandResponseType)) {
      const auto& o = m.payload.as_object();
      if (o.at("requestId").as_string() == id) return o;
    }
    // Records the failure without stopping the test. A caller that then looks up a key in the
    // empty object gets an exception.
    ADD_FAILURE() << "no response to " << type;
    return {};
  }
  void disconnect() { runtime.block_on(module->on_disconnect()); }
};

// On failure this returns the error text, so a mismatch in a test prints the reason for the
// refusal.
std::string data_of(const json::Object& response) {
  return response.contains("data") ? json::write(response.at("data"))
                                   : std::string(response.at("error").as_string());
}

std::string start(std::string_view uuid, int duration) {
  return fmt::format(R"({{"gpuUuid":"{}","durationSec":{}}})", uuid, duration);
}

TEST(ReintegrationOverFakeGpus, TortureSendsProgressThenItsResult) {
  if (!test::in_fake_gpu_child(kNvml, kCuda)) return;
  // Declared before the session, so it outlives the disconnect in the session's destructor.
  test::FakeCudaHold hold;
  Session s;
  // Baseline for the last check: the command and the whole run must leave this counter unchanged.
  const auto runtime_calls = gpu::runtime_thread_calls();

  EXPECT_EQ(data_of(s.execute("cmd:gpu_torture_start", start(kGpu0, 60))), R"({"started":true})");
  auto results = s.events->wait_for(kResultEvent);
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0].payload.as_object();
  EXPECT_EQ(r.at("gpuUuid").as_string(), kGpu0);
  EXPECT_TRUE(r.at("passed").as_bool()) << json::write(r);
  EXPECT_TRUE(r.at("failure").is_null());
  // All free memory but 512 MiB.
  const std::string detail(r.at("detail").as_string());
  // The GPU has 2147483648 bytes, or 2 GiB, and 512 MiB less is 1.5 GiB. The number of passes
  // depends on timing, so just the text around it is compared.
  EXPECT_TRUE(detail.starts_with("1.5 GiB tested over ")) << detail;
  EXPECT_TRUE(detail.ends_with(" memory pass(es), then sustained compute")) << detail;
  EXPECT_EQ(json::write(r.at("driverVersion")), R"("550.54.15")");
  EXPECT_EQ(json::write(r.at("eccBefore")),
            R"({"corrected":2,"uncorrected":0,"retiredPending":false})");
  // The configuration gives a core temperature but no memory temperature, hence the null.
  EXPECT_EQ(json::write(r.at("thermal")),
            R"({"maxCoreC":61.0,"maxMemoryC":null,"maxPowerW":250.0,"hwThermalSlowdown":false})");
  EXPECT_GE(json::as_u64(r.at("endedAt")), json::as_u64(r.at("startedAt")));

  auto progress = s.events->of_type(kProgressEvent);
  ASSERT_GE(progress.size(), 3u);
  // The memory phase must report first and the compute phase last.
  EXPECT_EQ(progress.front().payload.as_object().at("phase").as_string(), "memory");
  EXPECT_EQ(progress.back().payload.as_object().at("phase").as_string(), "compute");
  // The run gave back its context and memory and released its claim.
  EXPECT_EQ(test::fake_cuda_live_allocations(), 0);
  EXPECT_EQ(test::fake_cuda_context_refs(0), 0);
  {
    auto claims = core::lock_workload_gpu_claims();
    // A released claim stays in the table with its release time, because a workload's GPU counts
    // as held for a while after release.
    auto it = claims->find(fmt::format("tarn-reintegration-torture-{}-0", kGpu0));
    ASSERT_NE(it, claims->end());
    EXPECT_EQ(it->second.gpus, std::vector<std::uint32_t>{0});
    EXPECT_TRUE(it->second.released_at.has_value());
  }
  EXPECT_EQ(gpu::runtime_thread_calls(), runtime_calls);
}

TEST(ReintegrationOverFakeGpus, CancelEndsTheRunWithItsVerdict) {
  if (!test::in_fake_gpu_child(kNvml, kCuda)) return;
  test::FakeCudaHold hold;
  Session s;
  // Even 60 times faster this run takes a minute, longer than the 20 s wait_for allows, so a
  // result in time has to come from the cancel.
  EXPECT_EQ(data_of(s.execute("cmd:gpu_torture_start", start(kGpu0, 3600))), R"({"started":true})");
  // Makes sure that the run is under way before it is cancelled.
  ASSERT_FALSE(s.events->wait_for(kProgressEvent).empty());
  EXPECT_EQ(
      data_of(s.execute("cmd:gpu_torture_cancel", fmt::format(R"({{"gpuUuid":"{}"}})", kGpu0))),
      R"({"cancelled":true})");
  auto results = s.events->wait_for(kResultEvent);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload.as_object().at("failure").as_string(), "cancelled");
  EXPECT_EQ(results[0].payload.as_object().at("detail").as_string(), "cancelled");
  // Polls because the result event may arrive before the context has been given back.
  ASSERT_TRUE(test::eventually([] { return test::fake_cuda_context_refs(0) == 0; }));
  EXPECT_EQ(test::fake_cuda_live_allocations(), 0);
}

TEST(ReintegrationOverFakeGpus, BurnInYieldsToATortureStartAndComesBack) {
  if (!test::in_fake_gpu_child(kNvml, kCuda)) return;
  test::FakeCudaHold hold;
  Session s;
  EXPECT_EQ(data_of(s.execute("cmd:gpu_burn_in", fmt::format(R"({{"gpuUuids":["{}"]}})", kGpu0))),
            fmt::format(R"({{"gpuUuids":["{}"]}})", kGpu0));
  // Without this wait the start could find the GPU not yet taken, and no yielding would be tested.
  ASSERT_TRUE(test::eventually([] { return test::fake_cuda_context_refs(0) > 0; }));
  // Accepted only when the burn-in let go within the 3 s the start waits.
  EXPECT_EQ(data_of(s.execute("cmd:gpu_torture_start", start(kGpu0, 60))), R"({"started":true})");
  auto results = s.events->wait_for(kResultEvent);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].payload.as_object().at("passed").as_bool());
  // The burn-in takes the GPU again once the test is over.
  EXPECT_TRUE(test::eventually([] { return test::fake_cuda_context_refs(0) > 0; }));
  s.disconnect();
  // Read once, without polling: disconnect must not return before the burn-in has let go.
  EXPECT_EQ(test::fake_cuda_context_refs(0), 0);
  EXPECT_EQ(test::fake_cuda_live_allocations(), 0);
}

TEST(ReintegrationOverFakeGpus, SessionEndJoinsTheRunThreads) {
  if (!test::in_fake_gpu_child(kNvml, kCuda)) return;
  test::FakeCudaHold hold;
  Session s;
  EXPECT_EQ(s.module->status(*s.ctx).detail, "CUDA torture test and burn-in");
  EXPECT_EQ(data_of(s.execute("cmd:gpu_torture_start", start(kGpu0, 3600))), R"({"started":true})");
  // Uses the other GPU, so that neither run has to yield and both threads live at the same time.
  EXPECT_TRUE(s.execute("cmd:gpu_burn_in", fmt::format(R"({{"gpuUuids":["{}"]}})", kGpu1))
                  .at("success")
                  .as_bool());
  ASSERT_TRUE(test::eventually(
      [] { return test::fake_cuda_context_refs(0) > 0 && test::fake_cuda_context_refs(1) > 0; }));
  // Shows that the names can be found while the runs are going; otherwise the zero counts after
  // the disconnect would prove nothing.
  auto names = thread_names();
  EXPECT_EQ(names.count("gpu-torture"), 1u);
  EXPECT_EQ(names.count("gpu-burn-in"), 1u);

  s.disconnect();
  names = thread_names();
  EXPECT_EQ(names.count("gpu-torture"), 0u);
  EXPECT_EQ(names.count("gpu-burn-in"), 0u);
  EXPECT_EQ(test::fake_cuda_context_refs(0), 0);
  EXPECT_EQ(test::fake_cuda_context_refs(1), 0);
  EXPECT_EQ(test::fake_cuda_live_allocations(), 0);
  // Reads without waiting, as the cancelled run must have queued its result before disconnect
  // returned.
  auto results = s.events->of_type(kResultEvent);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload.as_object().at("failure").as_string(), "cancelled");
}

// The controller's view: commands over a real session, events back as frames.
std::vector<json::Value> frames_of(const test::TestController& ctl, std::string_view type) {
  std::vector<json::Value> out;
  // Payloads keep the order of arrival, which the checks on the first, second and third result
  // rely on.
  for (const auto& f : ctl.frames(0)) {
    if (f.kind != test::FrameKind::Text) continue;
    auto v = json::parse(f.data);
    // The key is tested first because at() throws when it is missing. Text that does not parse is
    // skipped.
    if (v && v->is_object() && v->as_object().contains("type") &&
        v->at("type") == json::Value(type)) {
      out.push_back(v->at("payload"));
    }
  }
  return out;
}

bool wait_frames(const test::TestController& ctl, std::string_view type, std::size_t count,
                 std::chrono::milliseconds limit = 20s) {
  // Frames are not used up by reading, so `count` is the total since the session began and not the
  // number of new ones.
  return test::eventually([&] { return frames_of(ctl, type).size() >= count; }, limit, 20ms);
}

TEST(ReintegrationInSession, ControllerStartsCancelsAndTheSessionEndJoinsTheRuns) {
  if (!test::in_fake_gpu_child(kNvml, kCuda)) return;
  test::FakeCudaHold hold;
  test::TestController ctl;
  link::session_test::SessionWorld world;
  auto id = world.enroll(ctl);
  auto cfg = world.config();
  cfg->gpu = gpu::make_nvml_backend();
  // Builds host and module when the session asks for its registry, and shares the backend with the
  // configuration.
  cfg->build_registry = [backend = cfg->gpu](const link::RegistryInputs&) {
    auto host = make_reintegration_host(backend, fast_clock());
    auto r = std::make_shared<link::ModuleRegistry>();
    r->push_back(std::make_shared<GpuReintegrationModule>([host](auto) { return host; }));
    return link::SharedRegistry(std::move(r));
  };
  // Written by the driver thread and read after the join, so it needs no lock.
  std::multiset<std::string> names_before_end;
  // The controller's side needs its own thread, because run_session keeps the main one until the
  // session closes.
  std::thread driver([&] {
    // A failed ASSERT returns from the enclosing function. The inner lambda confines that return,
    // so close_session still runs; without it run_session would be left waiting for an end that
    // the driver no longer sends.
    [&] {
      ASSERT_TRUE(ctl.wait_for_sessions(1, 60s));
      ctl.send_message("cmd:gpu_torture_start", start(kGpu0, 60), "t-1");
      ASSERT_TRUE(wait_frames(ctl, kResultEvent, 1));
      // A burn-in on the other GPU yields to a torture start there.
      ctl.send_message("cmd:gpu_burn_in", fmt::format(R"({{"gpuUuids":["{}"]}})", kGpu1), "b-1");
      // The burn-in must have its context on GPU 1 before the torture start, or there would be
      // nothing to yield.
      ASSERT_TRUE(test::eventually([] { return test::fake_cuda_context_refs(1) > 0; }));
      ctl.send_message("cmd:gpu_torture_start", start(kGpu1, 60), "t-2");
      ASSERT_TRUE(wait_frames(ctl, kResultEvent, 2));
      // A long run, cancelled by the controller.
      ctl.send_message("cmd:gpu_torture_start", start(kGpu0, 3600), "t-3");
      // Earlier runs have left progress frames behind, so it waits for one more than there are
      // now. The sum is taken once, before the polling begins.
      ASSERT_TRUE(wait_frames(ctl, kProgressEvent, frames_of(ctl, kProgressEvent).size() + 1));
      ctl.send_message("cmd:gpu_torture_cancel", fmt::format(R"({{"gpuUuid":"{}"}})", kGpu0),
                       "c-1");
      ASSERT_TRUE(wait_frames(ctl, kResultEvent, 3));
      // One more long run and the burn-in are still going when the session ends.
      ctl.send_message("cmd:gpu_torture_start", start(kGpu0, 3600), "t-4");
      // An open context on GPU 0 is the sign that the last run has begun, so the thread names are
      // taken after it.
      ASSERT_TRUE(test::eventually([] { return test::fake_cuda_context_refs(0) > 0; }));
      names_before_end = thread_names();
    }();
    ctl.close_session(1000, "bye");
  });
  auto r = test::run(link::run_session({.connect_limit = 5s, .keepalive = 10s},
                                       identity::controller_ws_url(ctl.url()), id, cfg));
  // Comes before the ASSERT on the result: returning with the thread still joinable would
  // terminate the process.
  driver.join();
  ASSERT_TRUE(r) << r.error().to_string();

  const auto responses = frames_of(ctl, link::kCommandResponseType);
  // Six commands are sent and five answers are enough, so the answer to the last start may be
  // absent.
  ASSERT_GE(responses.size(), 5u);
  for (const auto& resp : responses) EXPECT_TRUE(resp.at("success").as_bool()) << json::write(resp);
  const auto results = frames_of(ctl, kResultEvent);
  // The three results waited for are required. The run ended by the close may add a fourth, but
  // the controller need not receive it.
  ASSERT_GE(results.size(), 3u);
  EXPECT_EQ(results[0].at("gpuUuid").as_string(), kGpu0);
  EXPECT_TRUE(results[0].at("passed").as_bool()) << json::write(results[0]);
  EXPECT_EQ(results[1].at("gpuUuid").as_string(), kGpu1);
  EXPECT_TRUE(results[1].at("passed").as_bool()) << json::write(results[1]);
  EXPECT_EQ(results[2].at("failure").as_string(), "cancelled");
  EXPECT_FALSE(frames_of(ctl, kProgressEvent).empty());

  // Stays at zero if the driver gave up early, so this also fails when the script did not reach
  // its end.
  EXPECT_EQ(names_before_end.count("gpu-torture"), 1u);
  EXPECT_EQ(names_before_end.count("gpu-burn-in"), 1u);
  // The session's end joined both threads and gave back every context.
  const auto names = thread_names();
  EXPECT_EQ(names.count("gpu-torture"), 0u);
  EXPECT_EQ(names.count("gpu-burn-in"), 0u);
  EXPECT_EQ(test::fake_cuda_context_refs(0), 0);
  EXPECT_EQ(test::fake_cuda_context_refs(1), 0);
}

}  // namespace
}  // namespace tarn::modules::gpu_reintegration
