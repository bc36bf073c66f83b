// The led module in-process: simulated buses, fake sysfs, a scripted GPU inventory and a
// temp manifest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <latch>
#include <system_error>
#include <thread>

#include "led/batch.hpp"
#include "led/startup.hpp"
#include "modules/led/led_world.hpp"
#include "support/log_capture.hpp"

namespace tarn::modules::led {
namespace {

using test::LedWorld;

// Flattens a reply or an error into one string, so a single EXPECT_EQ covers both outcomes and a
// mismatch prints the whole text.
std::string text(const link::HandlerResult& r) {
  return r ? json::write(*r) : "error: " + r.error().to_string();
}

TEST(LedModuleSessions, LocateRelightsAndClearRestores) {
  LedWorld w;
  auto first = w.host_led(R"({"intent":"locate","gpuIndex":1})");
  EXPECT_EQ(
      text(first),
      R"({"ok":true,"gpuIndex":1,"intent":"locate","vendor":"asus-ene","chip":"ENE-6K5xx","zones":1,"restoreCapability":"exact","restorePresetKnown":false,"color":"cccccc","brightness":80,"animation":"static"})");
  // Drops the transfers of the first locate, so the write count below belongs to the second one
  // alone.
  w.bus[1].clear_log();
  auto again = w.host_led(R"({"intent":"locate","gpuIndex":1})");
  EXPECT_EQ(text(again), text(first));
  EXPECT_EQ(w.bus[1].writes(0x67).size(), 2u) << "one set colour of one LED, no mode writes";
  auto clear = w.host_led(R"({"intent":"clear","gpuIndex":1})");
  EXPECT_EQ(text(clear), R"({"ok":true,"gpuIndex":1,"intent":"clear"})");
  EXPECT_TRUE(w.bus[1].closed());
  // Clearing twice is not an error: the second call finds no session and succeeds with a note.
  EXPECT_EQ(text(w.host_led(R"({"intent":"clear","gpuIndex":1})")),
            R"({"ok":true,"gpuIndex":1,"intent":"clear","note":"no active locate"})");
}

TEST(LedModuleSessions, LocatingAnotherGpuRestoresTheFirstAndAFailedRestoreStopsIt) {
  LedWorld w;
  ASSERT_TRUE(w.host_led(R"({"intent":"locate","gpuIndex":1})"));
  // The limit is the current log length, so everything so far stays good and the next transfer on
  // GPU 1 fails. Moving the locate to GPU 2 has to restore GPU 1 first, and that is where the
  // error comes from.
  w.bus[1].fail_from(w.bus[1].log().size());
  auto r = w.host_led(R"({"intent":"locate","gpuIndex":2})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("i2c error: I2C_RDWR ioctl failed"));
  EXPECT_TRUE(w.bus[2].log().empty()) << "GPU 2 untouched";
  // Pushes the failure point far beyond any transfer this test makes, so the same request can now
  // restore GPU 1 and move on. That it works shows the failed attempt left the session usable.
  w.bus[1].fail_from(1u << 30);
  ASSERT_TRUE(w.host_led(R"({"intent":"locate","gpuIndex":2})"));
  EXPECT_EQ(json::write(active_locate_gpus(w.state)), "[2]");
}

TEST(LedModuleSessions, EffectsAreRememberedAndClearReappliesThem) {
  LedWorld w;
  auto effect = w.host_led(
      R"({"intent":"effect","gpuIndex":1,"effect":"rainbow","speed":50,"direction":"right"})");
  EXPECT_EQ(
      text(effect),
      R"({"ok":true,"gpuIndex":1,"intent":"effect","effect":"rainbow","vendor":"asus-ene","chip":"ENE-6K5xx","applied":true,"durable":true})");
  // The first session test gets restorePresetKnown false from the same locate. Here an effect was
  // applied before, so there is a remembered one to go back to.
  auto located = w.host_led(R"({"intent":"locate","gpuIndex":1})");
  EXPECT_TRUE(json::write(*located).find(R"("restorePresetKnown":true)") != std::string::npos);
  // An effect during a locate is refused rather than queued, and the remembered rainbow stays in
  // place for the clear below.
  auto refused =
      w.host_led(R"({"intent":"effect","gpuIndex":1,"effect":"static","colors":["010203"]})");
  EXPECT_EQ(text(refused), "error: GPU 1 is being located; clear locate before applying an effect");
  w.bus[1].clear_log();
  ASSERT_TRUE(w.host_led(R"({"intent":"clear","gpuIndex":1})"));
  bool mode_rainbow = false;
  auto writes = w.bus[1].writes(0x67);
  // Looks for two adjacent writes, the register select and then the value, since either one alone
  // proves nothing. Writing the bound as i + 1 < size() also keeps an empty list from wrapping
  // around, as size() - 1 would.
  for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
    if (writes[i] == test::Bytes{0x00, 0x80, 0x21} && writes[i + 1] == test::Bytes{0x01, 0x05}) {
      mode_rainbow = true;
    }
  }
  EXPECT_TRUE(mode_rainbow) << "clear re-applies rainbow instead of the snapshot";
  EXPECT_EQ(json::write(last_effects_json(w.state)),
            R"([{"gpuIndex":1,"effect":{"effect":"rainbow","speed":50,"direction":"right"}}])");
  // The effect is also on disk, in worker-state.json, and locate and clear have not added a second
  // entry for the card.
  auto saved = json::parse(test::read_text(w.dir / "worker-state.json"));
  EXPECT_EQ(saved->at("ledEffects").as_array().size(), 1u);
}

TEST(LedModuleSessions, RefusalsCarryTheirTexts) {
  LedWorld w({1});
  // GPU 5 is in the inventory but has no simulated bus, so its locate passes the index lookup and
  // fails at bus discovery. GPU 9 is in neither and fails at the lookup itself.
  w.gpu->inventory_result->push_back(test::inventory_gpu(5));
  struct Case {
    const char* payload;
    const char* error;
  };
  // The rows also fix the order of the checks: index 0 is not in this world, yet a missing or
  // wrong intent is reported first. 4294967296 is 2 to the power 32, one more than a 32-bit index
  // holds, and must be refused rather than wrap to 0. The string "3" is not converted.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"intent":"effect","gpuIndex":1,"effect":"x"})",
            "unsupported: unknown RGB effect x"},
           {R"({"intent":"effect","gpuIndex":1,"effect":"static","colors":["010203","040506"]})",
            "unsupported: effect static expects 1..=1 colors, got 2"},
           {R"({"intent":"locate","gpuIndex":5})",
            "capability unavailable: 0000:05:00.0: no GPU i2c bus found in sysfs"},
           {R"({})", "bad payload: missing or invalid gpuIndex"},
           {R"({"gpuIndex":0})",
            "bad payload: intent must be \"locate\", \"clear\" or \"effect\", got None"},
           {R"({"gpuIndex":0,"intent":"blink"})",
            "bad payload: intent must be \"locate\", \"clear\" or \"effect\", got Some(\"blink\")"},
           {R"({"gpuIndex":4294967296,"intent":"locate"})",
            "bad payload: missing or invalid gpuIndex"},
           {R"({"gpuIndex":"3","intent":"locate"})", "bad payload: missing or invalid gpuIndex"},
           {R"({"gpuIndex":1,"intent":"clear","color":"ffffff"})",
            "bad payload: locate color is fixed to static 80%-white"},
           {R"({"gpuIndex":9,"intent":"clear"})", "bad payload: unknown GPU index 9"},
       }) {
    // Names the payload in a failure message, since all rows share one assertion.
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(text(w.host_led(c.payload)), std::string("error: ") + c.error);
  }
}

TEST(LedModuleBatch, RecordsKeepRequestOrderAndEveryFailure) {
  LedWorld w;
  // Puts the middle card of the batch into a locate, so its refusal falls between two successes
  // and shows that the batch neither stops nor reorders.
  ASSERT_TRUE(w.host_led(R"({"intent":"locate","gpuIndex":2})"));
  auto r = w.host_led(
      R"({"intent":"effect_batch","gpuIndices":[1,2,3],"effect":"static","colors":["0050ff"]})");
  EXPECT_EQ(
      text(r),
      R"({"ok":true,"intent":"effect_batch","effect":"static","results":[)"
      R"({"gpuIndex":1,"ok":true,"applied":true,"durable":true},)"
      R"({"gpuIndex":2,"ok":false,"error":"GPU 2 is being located; clear locate before applying an effect","applied":false,"durable":false},)"
      R"({"gpuIndex":3,"ok":true,"applied":true,"durable":true}],"durable":true})");
  auto saved = json::parse(test::read_text(w.dir / "worker-state.json"));
  // Only GPUs 1 and 3 are saved. The top-level durable stays true because it tells whether the
  // save worked, not whether each card succeeded.
  EXPECT_EQ(saved->at("ledEffects").as_array().size(), 2u);
}

TEST(LedModuleBatch, AllFailedStillSucceedsAndAFailedSaveIsReported) {
  LedWorld w;
  // With every card refused the batch still answers ok, so a caller has to read the per-card
  // records to learn the outcome.
  auto none = w.host_led(R"({"intent":"effect_batch","gpuIndices":[1,2],"effect":"nope"})");
  EXPECT_EQ(
      text(none),
      R"({"ok":true,"intent":"effect_batch","effect":"nope","results":[)"
      R"({"gpuIndex":1,"ok":false,"error":"unsupported: unknown RGB effect nope","applied":false,"durable":false},)"
      R"({"gpuIndex":2,"ok":false,"error":"unsupported: unknown RGB effect nope","applied":false,"durable":false}],"durable":true})");
  // An unparsable state file makes the save fail after the hardware was written. The record for
  // GPU 3 therefore says applied but not durable, and the reply carries persistenceError.
  test::write_text(w.dir / "worker-state.json", "{not json");
  auto failed = w.host_led(R"({"intent":"effect_batch","gpuIndices":[3],"effect":"off"})");
  ASSERT_TRUE(failed);
  const auto& o = failed->as_object();
  EXPECT_FALSE(o.at("durable").as_bool());
  EXPECT_TRUE(o.contains("persistenceError"));
  EXPECT_TRUE(o.at("results").as_array()[0].at("applied").as_bool());
  EXPECT_FALSE(o.at("results").as_array()[0].at("durable").as_bool());
}

TEST(LedModuleBatch, PreparationsRunInParallel) {
  LedWorld w;
  // Each bus blocks in its first transfer until all three have arrived. If the cards were prepared
  // one after another, the first would wait for ever and the test would hang instead of failing an
  // assertion.
  std::latch started(3);
  for (int i = 1; i <= 3; ++i) {
    // One flag per bus, so later transfers pass straight through; counting the latch below zero
    // would be undefined behaviour. It is held by shared_ptr because a once_flag cannot be copied,
    // which a callback stored in a std::function would require.
    auto first = std::make_shared<std::once_flag>();
    w.bus[i].on_transfer(
        [first, &started] { std::call_once(*first, [&] { started.arrive_and_wait(); }); });
  }
  std::vector<std::pair<std::uint32_t, tarn::led::LedTarget>> targets;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    targets.emplace_back(i, *tarn::led::led_target_identity(test::inventory_gpu(i)));
  }
  auto reply = tarn::led::apply_led_effect_batch(w.state, targets, {"off"}, w.ctx.manifest_path);
  for (const auto& r : reply.at("results").as_array()) EXPECT_TRUE(r.at("ok").as_bool());
}

TEST(LedModuleBatch, AnApplyThreadThatCannotStartFailsOnlyTheCardsWithoutOne) {
  LedWorld w;
  std::vector<std::pair<std::uint32_t, tarn::led::LedTarget>> targets;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    targets.emplace_back(i, *tarn::led::led_target_identity(test::inventory_gpu(i)));
  }
  int starts = 0;
  // Stands in for the thread starter and throws on the second call only. A third call would
  // succeed, so the failure expected for GPU 3 shows that no further start is tried after the
  // first one fails, while GPU 1 still finishes.
  auto second_fails = [&](std::function<void()> body) {
    if (++starts == 2) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread");
    }
    return std::jthread(std::move(body));
  };
  auto reply = tarn::led::apply_led_effect_batch(w.state, targets, {"off"}, w.ctx.manifest_path,
                                                 second_fails);
  EXPECT_EQ(
      json::write(reply),
      R"({"ok":true,"intent":"effect_batch","effect":"off","results":[)"
      R"({"gpuIndex":1,"ok":true,"applied":true,"durable":true},)"
      R"({"gpuIndex":2,"ok":false,"error":"LED effect task could not be started","applied":false,"durable":false},)"
      R"({"gpuIndex":3,"ok":false,"error":"LED effect task could not be started","applied":false,"durable":false}],"durable":true})");
  // The hardware lock was given back: the next command runs.
  EXPECT_EQ(
      text(w.host_led(R"({"intent":"effect","gpuIndex":2,"effect":"off"})")),
      R"({"ok":true,"gpuIndex":2,"intent":"effect","effect":"off","vendor":"asus-ene","chip":"ENE-6K5xx","applied":true,"durable":true})");
}

TEST(LedModuleSessions, DiscoveriesBesideEffectsLeaveOtherRegistersAlone) {
  constexpr std::string_view kEffects[] = {
      R"({"intent":"effect","gpuIndex":1,"effect":"static","colors":["0050ff"]})",
      R"({"intent":"effect","gpuIndex":1,"effect":"rainbow","speed":50,"direction":"right"})"};
  rt::Runtime runtime(4, 4);
  // Runs the handler on the shared runtime and blocks the calling thread until it is done. Both
  // the test thread and the discovery thread use it, which is what lets commands overlap.
  auto send = [&runtime](LedWorld& w, std::string_view command, std::string_view payload) {
    return runtime.block_on(w.module->handle(command, *json::parse(payload), w.ctx));
  };
  // The registers the effects leave when nothing else drives the bus.
  LedWorld alone({1});
  auto& quiet = alone.bus[1].add<test::EneDevice>(0x67, "OTHER", 1);
  // Ends on n = 199, the rainbow effect. The second world sends the same 200 effects, one before
  // the loop and 199 in it, so both devices should finish with equal registers.
  for (int n = 0; n < 200; ++n) ASSERT_TRUE(send(alone, "cmd:host_led", kEffects[n % 2]));

  LedWorld w({1});
  auto& card = w.bus[1].add<test::EneDevice>(0x67, "OTHER", 1);
  ASSERT_TRUE(send(w, "cmd:host_led", kEffects[0]));  // no default preset from a discovery
  std::atomic<bool> done = false;
  std::atomic<int> discoveries = 0;
  // Refreshes without pause while the effects run. The thread borrows w, done and discoveries by
  // reference, so it must be joined before they go out of scope.
  std::thread discovering([&] {
    while (!done.load()) {
      EXPECT_TRUE(send(w, "cmd:host_led_refresh", "{}"));
      ++discoveries;
    }
  });
  for (int n = 1; n < 200; ++n) {
    auto r = send(w, "cmd:host_led", kEffects[n % 2]);
    // Breaks out instead of using ASSERT_TRUE, which would return from the test with the thread
    // still joinable and so terminate the program.
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      break;
    }
  }
  done = true;
  discovering.join();
  // Without at least one completed refresh the register comparison below would say nothing about
  // interference.
  EXPECT_GT(discoveries.load(), 0);
  EXPECT_EQ(card.regs, quiet.regs) << "a discovery's select sent an effect's value astray";
}

TEST(LedModuleReport, StartsOneBackgroundDiscoveryThenReportsItsResult) {
  LedWorld w;
  // The background discovery runs on the blocking pool of the running runtime.
  rt::Runtime runtime(2, 4);
  // Only starts the discovery, so the answer comes back at once with empty lists and the pending
  // mark.
  auto first = w.module->report(w.ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(json::write(*first),
            R"({"activeLocateGpus":[],"lastEffects":[],"discoveryPending":true})");
  // Polls for at most 6000 times 10 ms, about a minute, so a stuck discovery ends in the assertion
  // below and not in a hang.
  for (int i = 0; i < 6000 && w.state.discovery_pending->load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(w.state.discovery_pending->load());
  auto full = w.module->report(w.ctx);
  const auto& o = full->as_object();
  EXPECT_EQ(json::write(o.at("controllableGpus")), "[1,2,3]");
  EXPECT_FALSE(o.contains("discoveryPending"));
  EXPECT_EQ(o.at("gpuDiagnostics").as_array().size(), 3u);
  EXPECT_EQ(json::write(o.at("gpuDiagnostics").as_array()[0].at("code")), R"("controllable")");
  EXPECT_EQ(o.at("lastEffects").as_array().size(), 3u) << "the preset went to every card";
}

TEST(LedModuleReport, RefreshRepliesWithTheNewDiscovery) {
  LedWorld w({1});
  // A card without a bus is not dropped from the reply: it is missing from controllableGpus but
  // gets its own diagnostic, second here as in the inventory.
  w.gpu->inventory_result->push_back(test::inventory_gpu(7));
  auto r = w.send("cmd:host_led_refresh", "{}");
  ASSERT_TRUE(r);
  const auto& o = r->as_object();
  EXPECT_EQ(json::write(o.at("controllableGpus")), "[1]");
  EXPECT_EQ(
      json::write(o.at("gpuDiagnostics").as_array()[1]),
      R"({"gpuIndex":7,"pciBdf":"0000:07:00.0","code":"no_i2c_adapter","detail":"no GPU-owned i2c adapter was found in sysfs"})");
}

TEST(LedModuleStatus, FollowsRuntimeRootAndManifest) {
  // No cards are needed, as status depends on the runtime kind, the root check and the manifest.
  // Each variant below changes one dependency in a fresh copy, so the cases do not affect one
  // another.
  LedWorld w(std::vector<std::uint32_t>{});
  EXPECT_EQ(w.module->status(w.ctx).detail,
            "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)");
  LedModuleDeps process = w.deps();
  process.runtime_kind = [] { return std::string("process"); };
  auto st = LedModule(w.state, process).status(w.ctx);
  EXPECT_FALSE(st.available);
  EXPECT_EQ(st.detail, "i2c controls unavailable in process runtime");
  LedModuleDeps user = w.deps();
  user.is_root = [] { return false; };
  EXPECT_EQ(LedModule(w.state, user).status(w.ctx).detail,
            "unavailable: no native i2c RGB locate and no ledBinary configured");
}

TEST(LedStartup, ReplaysNothingWithoutStateThenPresetsEveryCard) {
  LedWorld w;
  test::LogCapture logs(w.dir);
  // Nothing has been saved yet, so the replay counts 0 cards. That leaves all three without an
  // effect for the preset call that follows.
  auto replayed =
      tarn::led::replay_durable_led_effects(w.state, *w.gpu->inventory_result, w.ctx.manifest_path);
  EXPECT_EQ(replayed, 0u);
  tarn::led::apply_default_led_preset(w.state, *w.gpu->inventory_result, std::nullopt,
                                      w.ctx.manifest_path);
  EXPECT_EQ(json::write(last_effects_json(w.state).at(0)),
            R"({"gpuIndex":1,"effect":{"effect":"rainbow","speed":50,"direction":"right"}})");
  EXPECT_TRUE(logs.contains("default LED preset applied to cards without one"));
  // Presets are saved like requested effects, so the next start would find them as durable state.
  auto state = json::parse(test::read_text(w.dir / "worker-state.json"));
  EXPECT_EQ(state->at("ledEffects").as_array().size(), 3u);
}

TEST(LedStartup, AnUnreadableStateGivesNoPreset) {
  LedWorld w;
  // Valid JSON, but its version is not accepted. Startup then skips the preset as well as the
  // replay, which the empty effect list at the end confirms.
  test::write_text(w.dir / "worker-state.json", R"({"version":7})");
  test::LogCapture logs(w.dir);
  test::run(tarn::led::led_startup(w.state, *w.gpu->inventory_result, {w.ctx.manifest_path, {}}));
  EXPECT_TRUE(logs.contains("could not read durable LED state; continuing without replay"));
  EXPECT_TRUE(last_effects_json(w.state).empty());
}

TEST(LedStartup, ASavedCardWhoseEffectIsRefusedGetsNoPreset) {
  LedWorld w({1, 2});
  // Both cards have a saved entry, but "wave" is refused for GPU 1 while "static" is accepted for
  // GPU 2, hence the count of 1.
  test::write_text(w.dir / "worker-state.json", R"({"version":1,"ledEffects":[
    {"gpuUuid":"gpu-1","pciBdf":"0000:01:00.0","gpuName":"rtx 3090","vendor":"nvidia","effect":"wave"},
    {"gpuUuid":"gpu-2","pciBdf":"0000:02:00.0","gpuName":"rtx 3090","vendor":"nvidia","effect":"static","colors":["010203"]}]})");
  auto replayed =
      tarn::led::replay_durable_led_effects(w.state, *w.gpu->inventory_result, w.ctx.manifest_path);
  EXPECT_EQ(replayed, 1u);
  // GPU 1 shows no effect at this point, yet the preset must pass it over because it has a saved
  // entry. Going by the active effects alone would put rainbow on it.
  tarn::led::apply_default_led_preset(w.state, *w.gpu->inventory_result, std::nullopt,
                                      w.ctx.manifest_path);
  EXPECT_EQ(json::write(last_effects_json(w.state)),
            R"([{"gpuIndex":2,"effect":{"effect":"static","colors":["010203"]}}])");
}

TEST(LedStartup, PresetRequestsFollowTheRow) {
  using tarn::led::default_preset_request;
  using tarn::led::rgb::EffectDescriptor;
  // The number of colours follows the row's minimum, so 2 to 4 gives two copies of the default
  // colour. The flag after the counts adds speed 50, and the next one adds brightness 100, as the
  // second row shows.
  EXPECT_EQ(json::write(tarn::led::effect_request_json(
                default_preset_request({"rainbow", "R", 2, 4, true}))),
            R"({"effect":"rainbow","colors":["0050ff","0050ff"],"speed":50})");
  EXPECT_EQ(json::write(tarn::led::effect_request_json(
                default_preset_request({"static", "S", 1, 1, false, true}))),
            R"({"effect":"static","colors":["0050ff"],"brightness":100})");
  // With no colours and no flags the request is just the effect name; optional fields are left
  // out, not sent empty.
  EXPECT_EQ(
      json::write(tarn::led::effect_request_json(default_preset_request({"rainbow", "R", 0, 0}))),
      R"({"effect":"rainbow"})");
}

TEST(LedStartup, PresetChoiceFollowsThePreferencesAndColourCounts) {
  using tarn::led::choose_default_preset_row;
  using tarn::led::default_preset_request;
  using Row = tarn::led::rgb::EffectDescriptor;
  // Turns the chosen row into its request text, or "none" for a null choice. The row points into
  // the local table, so it has to be serialized before the lambda returns.
  auto chosen = [](std::initializer_list<Row> rows) -> std::string {
    std::vector<Row> table(rows);
    const Row* row = choose_default_preset_row(table);
    return row ? json::write(tarn::led::effect_request_json(default_preset_request(*row))) : "none";
  };
  // A static row that takes no colours is passed over for direct, which can show the preset
  // colour.
  EXPECT_EQ(chosen({{"static", "S", 0, 0}, {"direct", "D", 1, 1}}),
            R"({"effect":"direct","colors":["0050ff"]})");
  // Rainbow wins although static comes first in the table, so the choice goes by preference and
  // not by position.
  EXPECT_EQ(chosen({{"static", "S", 1, 1}, {"rainbow", "R", 0, 0, true}}),
            R"({"effect":"rainbow","speed":50})");
  EXPECT_EQ(chosen({{"rainbow", "R", 2, 4}}),
            R"({"effect":"rainbow","colors":["0050ff","0050ff"]})");
  EXPECT_EQ(chosen({{"static", "S", 1, 1, false, true}}),
            R"({"effect":"static","colors":["0050ff"],"brightness":100})");
  // Neither row is acceptable as a preset, so the result is null and not simply the first row.
  EXPECT_EQ(chosen({{"off", "O", 0, 0}, {"wave", "W", 1, 3}}), "none");
}

TEST(LedModuleReport, AThrowingDiscoveryClearsThePendingFlag) {
  LedWorld w;
  // The shared platform is const, so the test edits a copy and wraps it anew. Only the copied
  // state sees the throwing open_bus; w.state keeps its own platform.
  auto platform = *w.state.platform;
  platform.open_bus =
      [](std::uint32_t) -> std::expected<tarn::led::rgb::I2cBusPtr, tarn::led::rgb::RgbError> {
    throw std::runtime_error("bus exploded");
  };
  auto state = w.state;
  state.platform = std::make_shared<const tarn::led::rgb::RgbPlatform>(platform);
  // Set by hand because the discovery is called directly here and not through report(). Otherwise
  // the check that it gets cleared would pass trivially.
  state.discovery_pending->store(true);
  EXPECT_THROW(tarn::led::run_background_led_discovery(state, *w.gpu->inventory_result,
                                                       {w.ctx.manifest_path, w.deps().reporting}),
               std::runtime_error);
  // The flag must drop even when the exception escapes; if it stayed set, the module would go on
  // looking as if a discovery were running.
  EXPECT_FALSE(state.discovery_pending->load());
  EXPECT_FALSE(state.discovery_cache->lock()->has_value()) << "the cache stays as it was";
}

TEST(LedProgram, RunsTheManifestsProgramWithCheckedArguments) {
  LedWorld w(std::vector<std::uint32_t>{});
  const auto bin = w.dir / "bin";
  std::filesystem::create_directories(bin);
  ::chmod(bin.c_str(), 0755);
  // The first argument picks the behaviour: "fds" counts the open descriptors and reports any
  // input on stdin, "kill" ends the script by a signal, and anything else echoes the arguments and
  // exits with 3.
  test::write_text(bin / "led.sh", R"(#!/bin/sh
[ "$1" = fds ] && { ls /proc/self/fd | wc -l; read x && echo got-input; exit 0; }
echo "out:$*"
echo err >&2
[ "$1" = kill ] && kill -9 $$
exit 3
)");
  ::chmod((bin / "led.sh").c_str(), 0755);
  test::write_text(w.dir / "manifest.json", R"({"image":"w","dataRoot":"/d","ledBinary":")" +
                                                (bin / "led.sh").string() + R"("})");
  // The number 5 is missing from the echoed arguments: non-string entries are skipped, not
  // converted. Exit code 3 gives ok false inside a normal reply, not a handler error.
  auto r = w.host_led(R"({"args":["a#1","b,c",5,"x=y_z-1.0"]})");
  EXPECT_EQ(text(r),
            R"({"ok":false,"code":3,"stdout":"out:a#1 b,c x=y_z-1.0\n","stderr":"err\n"})");
  auto fds = w.host_led(R"({"args":["fds"]})");
  ASSERT_TRUE(fds);
  EXPECT_EQ(std::string_view(fds->at("stdout").as_string()), "4\n")
      << "0-2 and the descriptor ls reads; stdin empty";
  // A process ended by a signal has no exit code, so code is null and ok is false.
  auto killed = w.host_led(R"({"args":["kill"]})");
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->at("code").is_null());
  EXPECT_FALSE(killed->at("ok").as_bool());
  // A space, a slash and an empty string each get the whole command refused with the same text.
  for (const char* bad : {R"({"args":["a b"]})", R"({"args":["a/b"]})", R"({"args":[""]})"}) {
    EXPECT_EQ(text(w.host_led(bad)),
              "error: bad payload: led argument contains characters that are not allowed");
  }
  // Every character here is allowed, so the refusal comes from the length of 65 alone, though the
  // text is the same.
  std::string long_arg(65, 'a');
  EXPECT_EQ(text(w.host_led(R"({"args":[")" + long_arg + R"("]})")),
            "error: bad payload: led argument contains characters that are not allowed");
  // The program was found a moment ago and is now gone without a new module being built, so the
  // manifest is read again for later commands.
  test::write_text(w.dir / "manifest.json", R"({"image":"w","dataRoot":"/d"})");
  EXPECT_EQ(text(w.host_led(R"({"args":[]})")),
            "error: capability unavailable: no ledBinary configured in the manifest");
}

}  // namespace
}  // namespace tarn::modules::led
