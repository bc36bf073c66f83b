// A harness run's set-up shared by the harness and session tests: a /bin/sh harness signed
// with the release test key by the real minisign, a private exec directory, events recorded,
// and Docker unreachable unless a test starts an engine.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <thread>

#include "bench/harness_run.hpp"
#include "selfupdate/minisign_fixture.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kRunBuild = "20261212101010-0123456789abcdef0123456789abcdef01234567";

// Harness lines that start `sleep 300` in a session of its own, outside the harness's group,
// holding the output pipes it inherits, and wait until it is there; its pid lands in
// $OUT/stray.
inline const std::string kStartStray =
    "OUT=\"$OUT\" setsid sh -c 'echo $$ > \"$OUT/stray.tmp\"; "
    "mv \"$OUT/stray.tmp\" \"$OUT/stray\"; exec sleep 300' &\n"
    "while [ ! -e \"$OUT/stray\" ]; do sleep 0.01; done\n";

inline json::Value harness_json(std::string_view text) {
  return *json::parse(text);
}

inline RunBenchmarkPayload job_payload() {
  RunBenchmarkPayload p;
  p.model.hf_repo = "org/model";
  p.max_parallel_requests = 6;
  BenchRun run;
  run.benchmark_id = 7;
  run.result_id = 70;
  run.load_profile = "chat_short";
  p.runs.push_back(run);
  return p;
}

// One harness run against an engine, with Docker unreachable unless the test starts one.
class HarnessRun : public ::testing::Test {
 public:
  HarnessRun() : key_(test::build_tree_release_key()) {
    ::chmod(exec_.path().c_str(), 0700);
    ctx_.node_id = "node-1";
    ctx_.events = sink_;
    ctx_.runtime_dir = runtime_.path();
    ctx_.build_id = kRunBuild;
    payload_ = job_payload();
    prepared_ = {payload_.runs[0], std::nullopt};
    facts_.gpus = {0};
    engine_.engine = docker_bench_engine();
    engine_.id = "no-such-engine";
    engine_.port = 8001;
    timings_.watch_period = 100ms;
    timings_.output_grace = 200ms;
  }

  // The harness: a shell script that may use $OUT (the test's directory) and $2 (the job).
  void harness(const std::string& body) {
    const fs::path bin = harness_dir_ / "tarnwell-bench";
    test::write_text(bin, "#!/bin/sh\nOUT='" + out_.path().string() + "'\n" + body);
    ::chmod(bin.c_str(), 0755);
    ASSERT_FALSE(test::minisign_sign(key_, bin, "tarnwell-bench@" + kRunBuild).empty());
  }

  HarnessRunInputs inputs() {
    return HarnessRunInputs{ctx_,    payload_,   prepared_, engine_,          facts_,
                            cancel_, *progress_, start_,    key_.public_text, timings_};
  }

  // Starts the run on the runtime; join() waits for its end.
  void start() { task_ = rt::spawn(runtime_rt_.executor(), run_harness(inputs())); }
  void join() { runtime_rt_.block_on(task_.join()); }
  // Waits for the run's end under a limit that only bounds a hang; false when it passed.
  bool join_within(std::chrono::seconds limit = 120s) {
    auto ended = task_.join();
    return runtime_rt_.block_on(rt::timeout(limit, std::move(ended))).has_value();
  }
  void run() {
    start();
    join();
  }

  // Waits (bounded) for a file the harness writes.
  bool appears(const fs::path& p) {
    for (int i = 0; i < 6000 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(p);
  }

  std::vector<std::string> events_of(std::string_view type) const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) {
      if (e.starts_with(std::string(type) + " ")) out.push_back(e.substr(type.size() + 1));
    }
    return out;
  }

  json::Value completion() const {
    auto done = events_of(kCompleteEvent);
    EXPECT_EQ(done.size(), 1u);
    return done.empty() ? json::Value() : harness_json(done.back());
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& d : {runtime_.path(), exec_.path()}) {
      for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename());
    }
    return names;
  }

  // `pid` as the harness wrote it: a line end after the number is ignored.
  static bool process_gone(std::string pid) {
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    // read_text: a process that ends while its file is read must not throw.
    const std::string text = test::read_text("/proc/" + pid + "/stat");
    return text.empty() || text.find(") Z ") != std::string::npos;
  }

  // Kills, at the end of the test, a process the harness started outside its group: the
  // run leaves it alone.
  struct StrayKiller {
    fs::path pid_file;
    ~StrayKiller() {
      const std::string pid = test::read_text(pid_file);
      if (!pid.empty() && std::stoi(pid) > 1) ::kill(std::stoi(pid), SIGKILL);
    }
  };

  test::ScopedEnv no_docker_{"DOCKER_HOST", "unix:///nonexistent/tarn-bench-test.sock"};
  test::ScopedEnv no_dir_{"TARN_BENCH_DIR", std::nullopt};
  test::ScopedEnv no_sig_{"TARN_BENCH_SIG", std::nullopt};
  test::TempDir harness_dir_;
  test::TempDir exec_;
  test::TempDir runtime_;
  test::TempDir out_;
  test::ScopedEnv bin_{"TARN_BENCH_BIN", (harness_dir_ / "tarnwell-bench").string()};
  test::ScopedEnv exec_env_{"TARN_BENCH_EXEC_DIR", exec_.path().string()};
  test::MinisignKey key_;
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  BenchContext ctx_;
  RunBenchmarkPayload payload_;
  PreparedRun prepared_;
  SessionFacts facts_;
  BenchEngineTarget engine_;
  BenchCancelState cancel_;
  std::shared_ptr<BenchProgress> progress_ = make_bench_progress(7, 70);
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  HarnessTimings timings_;
  rt::Runtime runtime_rt_{2, 4};
  rt::Task<void> task_;
};

}  // namespace tarn::bench
