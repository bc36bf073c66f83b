// Starts, launches and respawns of host-process engines aborted at each of their waits for
// the workload table: no engine outlives them without a record and a watcher.
#include <gtest/gtest.h>
#include <signal.h>

#include "engine/process/equivalents.hpp"
#include "engine/process/process_runtime.hpp"
#include "engine/process_fixture.hpp"
#include "support/loopback_http.hpp"

namespace tarn::engine::test {
namespace {

using tarn::test::ScopedEnv;

enum class Op { Start, Launch, Respawn };

struct AbortCase {
  Op op;
  // Waits for the table the operation gets through; it is aborted at the next one.
  int passes;
  // Whether its engine is in the table by then (else none may be left).
  bool recorded;
};

constexpr std::string_view kRespawned = "process-respawned";
constexpr std::uint32_t kGpu = 11;

class ProcessAbortTest : public ProcessFixture {
 protected:
  rt::Awaitable<void> operation(Op op) {
    const auto port = tarn::test::free_port();
    switch (op) {
      case Op::Start: {
        ProcessRuntime runtime(fake_engine() + " --never-ready --port " + std::to_string(port));
        auto s = spec(port);
        s.gpu_ids = {kGpu};
        (void)co_await runtime.start(std::move(s), ctx_);
        break;
      }
      case Op::Launch: {
        ProcessLaunchRequest r;
        r.image = "sha256:baked";
        r.gpu_list = std::to_string(kGpu);
        r.name = "aborted";
        (void)co_await launch_process_command(std::move(r), ctx_);
        break;
      }
      case Op::Respawn:
        (void)co_await respawn_process_workload(std::string(kRespawned));
        break;
    }
  }

  // The record of the operation's engine: any record holding a child.
  static const ProcessWorkload* engine_record(const ProcessWorkloadMap& map) {
    for (const auto& [id, w] : map) {
      if (w.child) return &w;
    }
    return nullptr;
  }

  // Whether the operation got through `k` waits, seen with the table held.
  bool reached(Op op, int k, const ProcessWorkloadMap& map) const {
    const bool spawned = !fake_engine_children().empty();
    const bool recorded = engine_record(map) != nullptr;
    if (op == Op::Respawn) {
      // Its first wait looks the record up; it spawns after it.
      if (k == 0) return true;
      if (k == 1) return spawned;
      return recorded;
    }
    // A start or launch spawns before its first wait, records its engine at it and writes
    // the state file at the next.
    if (k == 0) return spawned;
    if (k == 1) return recorded;
    return tarn::test::read_text(state_file()).find("\"pgid\"") != std::string::npos;
  }

  rt::Awaitable<void> abort_after(const AbortCase& c) {
    auto& table = process_workload_table();
    std::optional<ProcessWorkloadTable::Locked> held(co_await table.lock());
    auto task = rt::spawn(operation(c.op));
    co_await rt::sleep(50ms);  // queued at the table by now when it waits first
    for (int k = 0; k <= c.passes; ++k) {
      for (;;) {
        // Progress that needs no wait shows soon; only then is the table let go once more.
        for (int i = 0; i < 1000 && !reached(c.op, k, **held); ++i) co_await rt::sleep(10ms);
        if (reached(c.op, k, **held)) break;
        held.reset();
        held.emplace(co_await table.lock());
      }
      if (k < c.passes && !reached(c.op, k + 1, **held)) {
        co_await rt::sleep(50ms);  // settled into its wait
        held.reset();
        held.emplace(co_await table.lock());
      }
    }
    co_await task.abort_and_join();
  }

  // No claim on the operation's GPU without a release time.
  static bool gpu_released() {
    auto claims = core::lock_workload_gpu_claims();
    for (const auto& [id, claim] : *claims) {
      if (std::find(claim.gpus.begin(), claim.gpus.end(), kGpu) != claim.gpus.end() &&
          !claim.released_at)
        return false;
    }
    return true;
  }

  static rt::Awaitable<std::optional<std::pair<std::string, std::int32_t>>> running_engine() {
    auto table = co_await process_workload_table().lock();
    for (const auto& [id, w] : *table) {
      if (w.child && w.pgid) co_return std::pair{id, *w.pgid};
    }
    co_return std::nullopt;
  }
};

TEST_F(ProcessAbortTest, AnAbortAtAnyWaitLeavesNoUnrecordedOrUnwatchedEngine) {
  ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", fake_engine() + " --never-ready");
  const std::vector<AbortCase> cases{
      {Op::Start, 0, false},   {Op::Start, 1, true},   {Op::Start, 2, true},
      {Op::Launch, 0, false},  {Op::Launch, 1, true},  {Op::Respawn, 0, false},
      {Op::Respawn, 1, false}, {Op::Respawn, 2, true},
  };
  for (const AbortCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "operation " << static_cast<int>(c.op) << " aborted after "
                                    << c.passes << " waits");
    run(stop_all());
    ASSERT_TRUE(eventually([] { return fake_engine_children().empty(); }));
    if (c.op == Op::Respawn) {
      ProcessWorkload stopped;
      stopped.spawn_request.program = fake_engine();
      stopped.spawn_request.args = {"--never-ready"};
      stopped.spawn_request.cuda_visible_devices = std::to_string(kGpu);
      stopped.name = "recipe-test";
      stopped.state_path = state_file();
      stopped.context = ctx_;
      stopped.died = true;
      run(insert_process_workload(std::string(kRespawned), std::move(stopped)));
    }
    run(abort_after(c));

    auto engine = run(running_engine());
    if (!c.recorded) {
      EXPECT_FALSE(engine);
      EXPECT_TRUE(eventually([] { return fake_engine_children().empty(); }))
          << "an engine no record names is still running or unreaped";
      EXPECT_TRUE(eventually(gpu_released));
      continue;
    }
    ASSERT_TRUE(engine);
    const auto [id, pgid] = *engine;
    EXPECT_EQ(fake_engine_children(), (std::map<int, int>{{pgid, 1}}));
    // Its end is seen: the record turns died, the GPUs only wait out their hold.
    ASSERT_EQ(::kill(-pgid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] {
      auto w = run(find_process_workload(id));
      return w && w->died;
    })) << "nobody watches "
        << id;
    EXPECT_TRUE(eventually([] { return fake_engine_children().empty(); }));
    EXPECT_TRUE(gpu_released());
  }
}

}  // namespace
}  // namespace tarn::engine::test
