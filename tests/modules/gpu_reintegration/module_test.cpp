/*
 * Sends commands to GpuReintegrationModule and checks the replies, the emitted events and the
 * steps its runs take on a ScriptedHost, so no test needs a real GPU. Runs live on threads of
 * their own, and the host and event log are what they share with the test thread. A reply
 * therefore does not prove that a run has reached some step, and tests poll with eventually or
 * wait_for before looking. Hooks on the host must be set before the command that starts a run,
 * because the run threads read them without a lock.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <map>

#include "module_fixture.hpp"
#include "modules/gpu_reintegration/reintegration_module.hpp"
#include "scripted_host.hpp"

namespace tarn::modules::gpu_reintegration {
namespace {

using namespace std::chrono_literals;
using test::payload_of;
using test::ScriptedHost;
using test::text_of;

constexpr std::string_view kUuid = "GPU-11111111-2222-3333-4444-555555555555";
constexpr std::string_view kOther = "GPU-99999999-2222-3333-4444-555555555555";

// The doubled braces are literal braces to fmt. The uuid goes in without JSON escaping, so it must
// hold no quote or backslash. The default of 60 is the shortest duration the module accepts.
std::string start_payload(std::string_view uuid, int duration = 60) {
  return fmt::format(R"({{"gpuUuid":"{}","durationSec":{}}})", uuid, duration);
}

// Member order matters: the module's factory copies host, so host must be initialised first, and
// runtime is declared first so that it is destroyed last, after everything that was used with it.
struct Fixture {
  rt::Runtime runtime{2, 4};
  std::shared_ptr<ScriptedHost> host = [] {
    auto h = std::make_shared<ScriptedHost>();
    h->scale = 60;  // a virtual minute takes a real second
    return h;
  }();
  // The factory ignores its argument and hands out the same host each time, so the test can script
  // and read the very object the runs use. The captured shared_ptr keeps that host alive as long
  // as the factory exists.
  std::shared_ptr<GpuReintegrationModule> module =
      std::make_shared<GpuReintegrationModule>([h = host](auto) { return h; });
  link::CommandContext ctx;
  std::unique_ptr<test::EventLog> events;

  Fixture() {
    // The queue must be in ctx before the EventLog is built from it and before any command is
    // sent, since the commands get their event sender from ctx.
    ctx.events = link::EventSender::make_queue(runtime.executor());
    events = std::make_unique<test::EventLog>(ctx.events);
  }
  // Runs before any member is destroyed, while the runtime can still drive on_disconnect. Tests
  // that disconnect themselves reach it a second time here, so on_disconnect has to tolerate being
  // called again with no session left.
  ~Fixture() { disconnect(); }

  link::HandlerResult call(std::string_view command, std::string_view payload) {
    return runtime.block_on(module->handle(command, payload_of(payload), ctx));
  }
  // Takes a ready JSON value instead of text, which lets a test pass the null that stands for a
  // missing payload.
  link::HandlerResult call_value(std::string_view command, json::Value payload) {
    return runtime.block_on(module->handle(command, std::move(payload), ctx));
  }
  void disconnect() { runtime.block_on(module->on_disconnect()); }
};

TEST(ReintegrationModule, NameCommandsAndForeignCommand) {
  Fixture f;
  EXPECT_EQ(f.module->name(), "gpu_reintegration");
  // Vector equality makes the order of the commands part of the check, not just their presence.
  EXPECT_EQ(f.module->commands(),
            (std::vector<std::string_view>{"cmd:gpu_torture_start", "cmd:gpu_torture_cancel",
                                           "cmd:gpu_burn_in"}));
  EXPECT_EQ(text_of(f.call("cmd:pcie_aer", "{}")),
            "capability unavailable: gpu_reintegration owns no command cmd:pcie_aer");
}

// Each row pairs a payload with the exact reply. The rows that are not errors, a cancel with
// nothing to cancel and an empty burn-in list, are chosen so that no run starts.
TEST(ReintegrationModule, PayloadErrorTable) {
  const std::string u128(128, 'u');
  const std::string u129(129, 'u');
  std::string list65 = "[";
  // Builds ["g0","g1", up to "g64"], with a comma before each entry but the first. That is 65
  // entries, one over the limit of 64.
  for (int i = 0; i < 65; ++i) list65 += fmt::format("{}\"g{}\"", i ? "," : "", i);
  list65 += "]";
  struct Case {
    std::string_view command;
    std::string payload;
    std::string result;
  };
  // Some rows fix which error wins when a payload has several. With bogus, a numeric gpuUuid and
  // extra together, the reply names bogus, so unknown fields are looked for before values are
  // checked and one of them is reported.
  const std::vector<Case> cases{
      {kTortureStart, "[1]", "bad payload: payload must be an object"},
      {kTortureStart, "null", "bad payload: payload must be an object"},
      {kTortureStart, R"({"gpuUuid":"g","durationSec":60,"extra":1})",
       "bad payload: unexpected field extra"},
      {kTortureStart, R"({"bogus":1,"gpuUuid":5,"extra":1})",
       "bad payload: unexpected field bogus"},
      {kTortureStart, R"({"durationSec":60})",
       "bad payload: gpuUuid must be a GPU UUID of 1..=128 characters"},
      {kTortureStart, R"({"gpuUuid":"","durationSec":60})",
       "bad payload: gpuUuid must be a GPU UUID of 1..=128 characters"},
      {kTortureStart, R"({"gpuUuid":7,"durationSec":60})",
       "bad payload: gpuUuid must be a GPU UUID of 1..=128 characters"},
      {kTortureStart, start_payload(u129),
       "bad payload: gpuUuid must be a GPU UUID of 1..=128 characters"},
      {kTortureStart, start_payload("g", 59),
       "bad payload: durationSec must be an integer in 60..=3600"},
      {kTortureStart, start_payload("g", 3601),
       "bad payload: durationSec must be an integer in 60..=3600"},
      {kTortureStart, R"({"gpuUuid":"g","durationSec":120.5})",
       "bad payload: durationSec must be an integer in 60..=3600"},
      {kTortureStart, R"({"gpuUuid":"g","durationSec":-1})",
       "bad payload: durationSec must be an integer in 60..=3600"},
      {kTortureStart, R"({"gpuUuid":"g","durationSec":"120"})",
       "bad payload: durationSec must be an integer in 60..=3600"},
      {kTortureStart, R"({"gpuUuid":"g"})",
       "bad payload: durationSec must be an integer in 60..=3600"},
      {kTortureCancel, R"("GPU-1")", "bad payload: payload must be an object"},
      {kTortureCancel, R"({"gpuUuid":"g","durationSec":60})",
       "bad payload: unexpected field durationSec"},
      {kTortureCancel, R"({})", "bad payload: gpuUuid must be a GPU UUID of 1..=128 characters"},
      {kTortureCancel, R"({"gpuUuid":"g"})", R"({"cancelled":false})"},
      {kBurnIn, "3", "bad payload: payload must be an object"},
      {kBurnIn, R"({"gpuUuid":"g"})", "bad payload: unexpected field gpuUuid"},
      {kBurnIn, R"({})", "bad payload: gpuUuids must be an array"},
      {kBurnIn, R"({"gpuUuids":"g"})", "bad payload: gpuUuids must be an array"},
      {kBurnIn, R"({"gpuUuids":["a",""]})",
       "bad payload: gpuUuids[] must be a GPU UUID of 1..=128 characters"},
      {kBurnIn, R"({"gpuUuids":["a",3]})",
       "bad payload: gpuUuids[] must be a GPU UUID of 1..=128 characters"},
      {kBurnIn, fmt::format(R"({{"gpuUuids":{}}})", list65),
       "bad payload: gpuUuids holds at most 64 entries"},
      {kBurnIn, R"({"gpuUuids":[]})", R"({"gpuUuids":[]})"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(text_of(f.call(c.command, c.payload)), c.result);
  }
  // A missing payload counts as not an object.
  EXPECT_EQ(text_of(f.call_value(kTortureStart, nullptr)),
            "bad payload: payload must be an object");
  // The bounds themselves are accepted.
  EXPECT_TRUE(parse_torture_start(payload_of(start_payload(u128, 60))));
  // The parser is called directly because handle would start a run for a valid payload. 3600 is
  // the upper bound, and the spaces around the UUID must survive, since UUIDs are compared exactly
  // and are not trimmed.
  EXPECT_TRUE(parse_torture_start(payload_of(start_payload(" spaced ", 3600))));
  EXPECT_EQ(parse_torture_start(payload_of(start_payload(" spaced ", 3600)))->gpu_uuid, " spaced ");
  // No run was started by any of them.
  EXPECT_TRUE(f.host->log_of("open").empty());
}

// Each case gives the host one reason to refuse a start. A refused start must leave no claim, no
// session and no entry that a later start or cancel could trip over.
TEST(ReintegrationModule, BusyRefusalsLeaveNoTrace) {
  struct Case {
    std::string name;
    std::function<void(ScriptedHost&)> script;
    std::string error;
  };
  const std::vector<Case> cases{
      {"workload", [](ScriptedHost& h) { h.held_by_workload = [](auto) { return true; }; },
       "gpu_busy: a Tarnwell workload holds this GPU"},
      {"processes",
       [](ScriptedHost& h) {
         // The module's own PID sits between two foreign ones. It must be left out of the check,
         // so the message lists 31 and 32 but not 100.
         h.processes = [](auto) { return std::vector<std::uint32_t>{31, test::kSelfPid, 32}; };
       },
       "gpu_busy: compute process(es) PID 31, 32 on this GPU"},
      {"process list",
       [](ScriptedHost& h) {
         // A failed listing refuses the start rather than counting as an empty list, because an
         // unseen process could be using the GPU.
         h.processes = [](auto) -> gpu::GpuResult<std::vector<std::uint32_t>> {
           return std::unexpected(std::string("NVML: Unknown Error"));
         };
       },
       fmt::format("cannot list the compute processes of {}: NVML: Unknown Error", kUuid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps one case's script from leaking into the next, and the script
    // is applied before the first command.
    Fixture f;
    c.script(*f.host);
    auto r = f.call(kTortureStart, start_payload(kUuid));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), link::ModuleError::Kind::Failed);
    EXPECT_EQ(r.error().to_string(), c.error);
    // The GPU left the torture set again: a second refusal has the same reason, not "already runs".
    EXPECT_EQ(text_of(f.call(kTortureStart, start_payload(kUuid))), c.error);
    EXPECT_EQ(text_of(f.call(kTortureCancel, fmt::format(R"({{"gpuUuid":"{}"}})", kUuid))),
              R"({"cancelled":false})");
    EXPECT_TRUE(f.host->log_of("open").empty());
    EXPECT_TRUE(f.host->log_of("claim").empty());
  }
}

TEST(ReintegrationModule, OneTortureAtATimePerGpuAndCancelByExactUuid) {
  Fixture f;
  // At 60 times real speed this run would need a full minute, so it is still going when the second
  // start arrives and can only end soon by being cancelled. The 60-second run on the other GPU
  // ends by itself after about a second.
  EXPECT_EQ(text_of(f.call(kTortureStart, start_payload(kUuid, 3600))), R"({"started":true})");
  EXPECT_EQ(text_of(f.call(kTortureStart, start_payload(kUuid, 60))),
            "gpu_busy: a torture test already runs on this GPU");
  // Another GPU is independent.
  EXPECT_EQ(text_of(f.call(kTortureStart, start_payload(kOther, 60))), R"({"started":true})");

  std::string lower(kUuid);
  // Only the GPU prefix changes, as the rest is digits and dashes, so this shows that the lookup
  // is case-sensitive. The cast to unsigned char is needed because tolower is undefined for
  // negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(text_of(f.call(kTortureCancel, fmt::format(R"({{"gpuUuid":"{}"}})", lower))),
            R"({"cancelled":false})");
  // Cancelling only after a progress event, from either GPU, makes sure that the runs have got
  // past the start reply.
  ASSERT_TRUE(test::eventually([&] { return !f.events->of_type(kProgressEvent).empty(); }));
  EXPECT_EQ(text_of(f.call(kTortureCancel, fmt::format(R"({{"gpuUuid":"{}"}})", kUuid))),
            R"({"cancelled":true})");

  auto results = f.events->wait_for(kResultEvent, 2);
  ASSERT_EQ(results.size(), 2u);
  // The two results may arrive in either order, so they are keyed by GPU. A GPU without a result
  // would read as an empty string below and fail the comparison.
  std::map<std::string, std::string> failure_by_gpu;
  for (const auto& m : results) {
    const auto& o = m.payload.as_object();
    failure_by_gpu[std::string(o.at("gpuUuid").as_string())] =
        o.at("failure").is_null() ? "pass" : std::string(o.at("failure").as_string());
  }
  EXPECT_EQ(failure_by_gpu[std::string(kUuid)], "cancelled");
  EXPECT_EQ(failure_by_gpu[std::string(kOther)], "pass");

  // Once its thread has ended the run is not cancellable any more (the result goes out just
  // before the thread ends), and its GPU is free again.
  EXPECT_TRUE(test::eventually([&] {
    return text_of(f.call(kTortureCancel, fmt::format(R"({{"gpuUuid":"{}"}})", kUuid))) ==
           R"({"cancelled":false})";
  }));
  EXPECT_EQ(text_of(f.call(kTortureStart, start_payload(kUuid, 60))), R"({"started":true})");
  // Run ids count up per session from 0.
  auto claims = f.host->log_of("claim");
  // The run just started may already have added its own claim, so the list is searched rather than
  // compared whole. The refused second start used up no number: the other GPU's run, asked for
  // third, has id 1.
  ASSERT_GE(claims.size(), 2u);
  EXPECT_TRUE(std::find(claims.begin(), claims.end(),
                        fmt::format("claim tarn-reintegration-torture-{}-0 {}", kUuid, kUuid)) !=
              claims.end());
  EXPECT_TRUE(std::find(claims.begin(), claims.end(),
                        fmt::format("claim tarn-reintegration-torture-{}-1 {}", kOther, kOther)) !=
              claims.end());
}

TEST(ReintegrationModule, BurnInListBecomesTheExactSet) {
  Fixture f;
  // The duplicate is dropped and the order of first appearance kept: A, B, A is answered with A,
  // B.
  EXPECT_EQ(text_of(f.call(
                kBurnIn, fmt::format(R"({{"gpuUuids":["{}","{}","{}"]}})", kUuid, kOther, kUuid))),
            fmt::format(R"({{"gpuUuids":["{}","{}"]}})", kUuid, kOther));
  ASSERT_TRUE(test::eventually([&] { return f.host->open_sessions() == 2; }));
  // The same list again keeps both runs: no new run ids.
  EXPECT_TRUE(f.call(kBurnIn, fmt::format(R"({{"gpuUuids":["{}","{}"]}})", kOther, kUuid)));
  // Dropping one stops only that one.
  EXPECT_TRUE(f.call(kBurnIn, fmt::format(R"({{"gpuUuids":["{}"]}})", kOther)));
  ASSERT_TRUE(test::eventually([&] { return f.host->open_sessions() == 1; }));
  std::vector<std::string> run_ids;
  for (const auto& c : f.host->log_of("claim ")) {
    // The id starts after the six characters of "claim " and ends at the next space. In "claim
    // run-0 GPU-1" that space is at index 11, so five characters, run-0, are taken.
    auto id = c.substr(6, c.find(' ', 6) - 6);
    if (std::find(run_ids.begin(), run_ids.end(), id) == run_ids.end()) run_ids.push_back(id);
  }
  // The two run threads claim in either order, so the ids are sorted first. Had the repeated list
  // restarted a run, an id ending in 2 or more would show up here.
  std::sort(run_ids.begin(), run_ids.end());
  EXPECT_EQ(run_ids,
            (std::vector<std::string>{fmt::format("tarn-reintegration-burn-in-{}-0", kUuid),
                                      fmt::format("tarn-reintegration-burn-in-{}-1", kOther)}));
  // An empty list stops every burn-in.
  EXPECT_EQ(text_of(f.call(kBurnIn, R"({"gpuUuids":[]})")), R"({"gpuUuids":[]})");
  EXPECT_TRUE(test::eventually([&] { return f.host->open_sessions() == 0; }));
}

TEST(ReintegrationModule, TortureStartWaitsForTheBurnInToYield) {
  Fixture f;
  EXPECT_TRUE(f.call(kBurnIn, fmt::format(R"({{"gpuUuids":["{}"]}})", kUuid)));
  ASSERT_TRUE(test::eventually([&] { return f.host->open_sessions() == 1; }));
  EXPECT_EQ(text_of(f.call(kTortureStart, start_payload(kUuid))), R"({"started":true})");
  // The burn-in closed before the torture session opened.
  auto log = f.host->log_of("open");
  ASSERT_TRUE(test::eventually([&] { return f.host->first("open torture").has_value(); }));
  auto torture_open = *f.host->first("open torture");
  // The first close in the log can only be the burn-in's if the hand-over was orderly. Times are
  // compared with LE because two entries may carry the same clock reading.
  auto close = f.host->first("close");
  ASSERT_TRUE(close);
  EXPECT_LE(*close, torture_open);
  auto result = f.events->wait_for(kResultEvent);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_TRUE(result[0].payload.as_object().at("passed").as_bool());
  // With the test over, the burn-in takes the GPU again.
  EXPECT_TRUE(test::eventually([&] {
    // Two opens prove that the burn-in came back. The session count is checked too, because the
    // host logs an open before it counts the session.
    auto opens = f.host->log_of("open burn-in");
    return opens.size() >= 2 && f.host->open_sessions() == 1;
  }));
}

TEST(ReintegrationModule, BurnInThatKeepsTheGpuMakesTheStartBusy) {
  Fixture f;
  // Shared with the burn-in thread, which may still look at it while the fixture ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  f.host->on_burn = [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  };
  EXPECT_TRUE(f.call(kBurnIn, fmt::format(R"({{"gpuUuids":["{}"]}})", kUuid)));
  // In the slice that does not return, not merely with the session open.
  ASSERT_TRUE(test::eventually([&] { return f.host->log_of("burn").size() == 1; }));
  // The start waits for the burn-in for a limited time only. As the slice is still held, that time
  // runs out and the start is refused instead of blocking the caller for good.
  EXPECT_EQ(text_of(f.call(kTortureStart, start_payload(kUuid))),
            "gpu_busy: the burn-in did not release the GPU in time");
  *release = true;
  EXPECT_TRUE(f.host->log_of("open torture").empty());
}

TEST(ReintegrationModule, TortureStartThatComesWhileTheBurnInOpensWaitsForIt) {
  const std::string refused = "gpu_busy: a torture test already runs on this GPU";
  struct Case {
    std::string name;
    bool burn_in_lets_go;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"the burn-in lets go", true, R"({"started":true})"},
      {"the open does not return", false, "gpu_busy: the burn-in did not release the GPU in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The burn-in's open stays in the host until the test lets it go. Shared with the
    // burn-in thread, which may still look at it while the fixture ends.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    // Only the burn-in's open is held. A torture open passes straight through, so one that came
    // too early would show up in the log and in the session count.
    f.host->on_open = [gate](bool burn_in) {
      while (burn_in && !gate->load()) std::this_thread::sleep_for(1ms);
    };
    EXPECT_TRUE(f.call(kBurnIn, fmt::format(R"({{"gpuUuids":["{}"]}})", kUuid)));
    ASSERT_TRUE(test::eventually([&] { return f.host->log_of("open burn-in").size() == 1; }));

    // Two starts race for the GPU's place in the torture set. The one that loses is refused
    // at once, and its answer shows that the other one has the place and is past it.
    auto start = [&] {
      // The async policy is required: a deferred task would run only inside get, and the poll
      // below would never see it as ready.
      return std::async(std::launch::async,
                        [&] { return text_of(f.call(kTortureStart, start_payload(kUuid))); });
    };
    std::array<std::future<std::string>, 2> starts{start(), start()};
    auto answered = [](std::future<std::string>& s) {
      return s.wait_for(0s) == std::future_status::ready;
    };
    // In the other case the gate stays shut until both answers are in, which forces the winning
    // start to run into its time limit.
    if (c.burn_in_lets_go) {
      EXPECT_TRUE(test::eventually([&] { return answered(starts[0]) || answered(starts[1]); }));
      *gate = true;
    }
    std::vector<std::string> answers{starts[0].get(), starts[1].get()};
    *gate = true;
    // Either start may win the race, so both lists are sorted before they are compared.
    std::sort(answers.begin(), answers.end());
    std::vector<std::string> expected{refused, c.answer};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answers, expected);

    if (c.burn_in_lets_go) {
      EXPECT_TRUE(test::eventually([&] { return !f.host->log_of("open torture").empty(); }));
      // The burn-in opened, saw the torture start and closed before it burned a slice, and
      // only then did the torture run open.
      const auto log = f.host->log();
      auto is = [](std::string_view what) {
        return [what](const ScriptedHost::Step& s) { return s.what == what; };
      };
      const auto opened = std::find_if(log.begin(), log.end(), is("open burn-in"));
      // Searching from the open finds the close that belongs to it. The order is judged by
      // position in the log, which is exact where time stamps could tie.
      const auto closed = std::find_if(opened, log.end(), is("close"));
      const auto torture = std::find_if(log.begin(), log.end(), is("open torture"));
      EXPECT_NE(closed, log.end());
      EXPECT_LT(closed, torture);
      EXPECT_TRUE(std::none_of(
          opened, closed, [](const ScriptedHost::Step& s) { return s.what.starts_with("burn"); }));
    } else {
      EXPECT_TRUE(f.host->log_of("open torture").empty());
      // Let go later, the burn-in finds the GPU free again and burns.
      EXPECT_TRUE(test::eventually([&] { return !f.host->log_of("burn").empty(); }));
    }
    // Never two sessions at once on the GPU.
    EXPECT_EQ(f.host->most_open_sessions(), 1);
  }
}

TEST(ReintegrationModule, DisconnectCancelsAndJoinsEveryRun) {
  Fixture f;
  EXPECT_TRUE(f.call(kTortureStart, start_payload(kUuid, 3600)));
  EXPECT_TRUE(f.call(kBurnIn, fmt::format(R"({{"gpuUuids":["{}"]}})", kOther)));
  ASSERT_TRUE(test::eventually([&] { return f.host->open_sessions() == 2; }));
  // No polling follows, because the call returns only after the threads were joined and their last
  // steps are already in the log.
  f.disconnect();
  // Joined: both threads have given back their sessions and claims.
  EXPECT_EQ(f.host->open_sessions(), 0);
  EXPECT_EQ(f.host->log_of("claim").size(), f.host->log_of("release").size());
  // Only the torture run sends a result, so the cancelled burn-in on the other GPU adds none.
  auto results = f.events->of_type(kResultEvent);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload.as_object().at("failure").as_string(), "cancelled");
  // A run that started in the session is gone from its registry.
  EXPECT_EQ(text_of(f.call(kTortureCancel, fmt::format(R"({{"gpuUuid":"{}"}})", kUuid))),
            R"({"cancelled":false})");
}

TEST(ReintegrationModule, DisconnectStopsWaitingForAStuckRunAfterTheJoinLimit) {
  Fixture f;
  // A burn slice that does not come back until the test lets it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  f.host->on_burn = [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  };
  EXPECT_TRUE(f.call(kBurnIn, fmt::format(R"({{"gpuUuids":["{}"]}})", kUuid)));
  ASSERT_TRUE(test::eventually([&] { return f.host->log_of("burn").size() == 1; }));
  // The hook gives up on the stuck thread and returns; the thread finishes on its own later.
  f.disconnect();
  // The session is still open because its owner is still inside burn; this shows that disconnect
  // returned without the thread.
  EXPECT_EQ(f.host->open_sessions(), 1);
  *release = true;
  EXPECT_TRUE(test::eventually([&] { return f.host->open_sessions() == 0; }));
  // Once released, the run sees the cancel before its next slice, so the count of burns stays at
  // one.
  EXPECT_EQ(f.host->log_of("burn").size(), 1u);
}

TEST(ReintegrationModule, StatusFollowsTheDeviceCount) {
  Fixture f;
  // A library name that does not exist makes NVML initialisation fail on any machine, with or
  // without a GPU. Only the start of the detail is compared, since the loader's own text differs
  // between systems.
  f.ctx.gpu = gpu::make_nvml_backend("libnvidia-ml-absent.so.1");
  auto s = f.module->status(f.ctx);
  EXPECT_EQ(s.name, "gpu_reintegration");
  EXPECT_FALSE(s.available);
  EXPECT_TRUE(s.detail.starts_with("NVML init failed: ")) << s.detail;
}

}  // namespace
}  // namespace tarn::modules::gpu_reintegration
