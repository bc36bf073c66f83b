// A runtime, a runtime directory and shortened waits for host-process engine tests, with
// the stand-in engine built under tests/fakes/engine.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/gpu_claims.hpp"
#include "core/rt.hpp"
#include "engine/process/state.hpp"
#include "engine/process/workloads.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::engine::test {

using namespace std::chrono_literals;

inline std::string fake_engine() {
  return std::string(TARN_BINARY_DIR) + "/tests/fakes/engine/tarn_fake_engine";
}

// One event caught by the callback in ctx_. The callback copies the type into its own string, so
// an entry stays valid after the caller's string_view is gone.
struct SentEvent {
  std::string type;
  json::Value payload;
};

// Processes (not zombies) whose process group is `pgid`.
inline int live_group_members(int pgid) {
  // /proc also lists entries that are not processes, so the loop takes just the names made of
  // digits.
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // read_text: a process that ends while its file is read must not throw.
    const std::string text = tarn::test::read_text(e.path() / "stat");
    // The command name sits in parentheses and may itself hold spaces or brackets, so parsing
    // starts after the last ") ". For "12 (a b) S 1 12" that leaves "S 1 12": state, parent,
    // process group.
    const auto close = text.rfind(") ");
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(text.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++count;
  }
  return count;
}

// Live and ended (zombie) processes whose parent is this test and that run the stand-in
// engine, by process group.
inline std::map<int, int> fake_engine_children() {
  std::map<int, int> by_group;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = tarn::test::read_text(e.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(") ");
    if (open == std::string::npos || close == std::string::npos) continue;
    // Linux keeps 15 bytes of a command name and "tarn_fake_engine" has 16, so the full name would
    // not match; a shorter part of it does.
    if (stat.substr(open + 1, close - open - 1).find("tarn_fake") == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (ppid == ::getpid()) ++by_group[pgrp];
  }
  return by_group;
}

// The process id of the host-process workload that claimed `gpu` (starts that fail fast
// leave no other trace of it).
inline int pid_claiming(std::uint32_t gpu) {
  // The claims stay locked for the whole scan. With no match the result is 0, which callers must
  // tell apart from a real pid.
  auto claims = core::lock_workload_gpu_claims();
  for (const auto& [id, claim] : *claims) {
    if (id.starts_with("process-") &&
        std::find(claim.gpus.begin(), claim.gpus.end(), gpu) != claim.gpus.end())
      return std::stoi(id.substr(8));
  }
  return 0;
}

using tarn::test::eventually;

class ProcessFixture : public ::testing::Test {
 protected:
  ProcessFixture() {
    ProcessTimings fast;
    fast.probe_interval = 100ms;
    fast.probe_timeout = 1s;
    fast.stop_grace = 600ms;
    fast.watch_interval = 50ms;
    fast.reap_pause = 100ms;
    set_process_timings_for_testing(fast);
    // The callback holds its own shared pointers to the log and mutex instead of the fixture, so
    // an event sent late still has somewhere to go.
    auto log = events_;
    auto m = events_mutex_;
    ctx_ = std::make_shared<EngineContext>(
        EngineContext{"node-1", dir_.path(), [log, m](std::string_view type, json::Value payload) {
                        std::lock_guard l(*m);
                        log->push_back({std::string(type), std::move(payload)});
                      }});
  }
  ~ProcessFixture() override {
    // Nothing a failed test started may outlive it.
    run(stop_all());
    // Reset after the stops, so that they still run with the short grace.
    set_process_timings_for_testing({});
  }

  static rt::Awaitable<void> stop_all() {
    std::vector<std::string> ids;
    {
      // The ids are copied and the lock is dropped at the end of this block, so the table is not
      // held locked across the stops below.
      auto table = co_await process_workload_table().lock();
      for (const auto& [id, w] : *table) ids.push_back(id);
    }
    for (auto& id : ids) co_await stop_process_workload(id, false);
  }

  // Drops every record without touching its processes (tests that own them).
  static rt::Awaitable<void> forget_all() {
    auto table = co_await process_workload_table().lock();
    table->clear();
  }
  static rt::Awaitable<std::size_t> workload_count() {
    auto table = co_await process_workload_table().lock();
    co_return table->size();
  }

  template <class T>
  T run(rt::Awaitable<T> aw) {
    return runtime_.block_on(std::move(aw));
  }

  std::vector<SentEvent> events() const {
    std::lock_guard l(*events_mutex_);
    return *events_;
  }

  std::filesystem::path state_file() const { return dir_.path() / "process-workloads.json"; }
  PersistedProcessState read_state() const {
    // Unreadable state fails the test but yields an empty state, so the caller can go on without
    // touching a missing value.
    auto s = parse_process_state(tarn::test::read_text(state_file()));
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : PersistedProcessState{};
  }

  EngineLaunchSpec spec(std::uint16_t port) const {
    EngineLaunchSpec s;
    s.name = "recipe-test";
    s.engine = "vllm";
    s.engine_image = "vllm/vllm-openai:v0.8.5";
    // Must equal the digest_ variable below, or the process runtime refuses the start as an engine
    // mismatch.
    s.image = "sha256:baked";
    s.health_path = "/health";
    s.port = port;
    s.ready_timeout = 10s;
    return s;
  }

  // Declared first and so destroyed last: the destructor's stop_all still runs on it.
  rt::Runtime runtime_{2, 4};
  tarn::test::TempDir dir_;
  tarn::test::ScopedEnv digest_{"TARN_ENGINE_IMAGE_DIGEST", std::string("sha256:baked")};
  std::shared_ptr<std::vector<SentEvent>> events_ = std::make_shared<std::vector<SentEvent>>();
  std::shared_ptr<std::mutex> events_mutex_ = std::make_shared<std::mutex>();
  EngineContextPtr ctx_;
};

}  // namespace tarn::engine::test
