/*
 * Gives a benchmark session one way to inspect, read and stop its engine, whether that is a Docker
 * container or a host process. bench_engine_for_runtime picks the implementation; both keep no
 * state between calls and find the engine anew by its id. Docker answers are turned into an
 * EngineState by engine_state_of, while process output is cut to length by last_lines, a job
 * Docker does itself through the tail parameter.
 */
#include "bench/engine_access.hpp"

#include "core/json.hpp"
#include "core/util.hpp"
#include "docker/client.hpp"
#include "docker/containers.hpp"
#include "engine/process/equivalents.hpp"
#include "engine/process/workloads.hpp"

namespace tarn::bench {

namespace {

class DockerBenchEngine final : public BenchEngine {
 public:
  rt::Awaitable<EngineInspection> inspect(std::string id) const override {
    auto docker = docker::connect_docker();
    // The two faults differ in effect: watch_engine_container stops watching on Unreachable but
    // asks again after Failed.
    if (!docker) co_return std::unexpected(EngineInspectFault::Unreachable);
    auto answer = co_await docker->get_json(docker::container_path(id, "json"));
    if (!answer) co_return std::unexpected(EngineInspectFault::Failed);
    co_return engine_state_of(*answer);
  }

  rt::Awaitable<std::optional<std::string>> logs(std::string id,
                                                 std::string tail_lines) const override {
    auto docker = docker::connect_docker();
    if (!docker) co_return std::nullopt;
    // With follow off the stream ends after the output so far; otherwise the loop below would wait
    // for as long as the container runs.
    docker::Query query{{"stdout", "true"},
                        {"stderr", "true"},
                        {"follow", "false"},
                        {"timestamps", "false"},
                        {"tail", std::move(tail_lines)}};
    auto stream = co_await docker->open_logs(docker::container_path(id, "logs"), std::move(query));
    if (!stream) co_return std::nullopt;
    // The bytes are joined before they are read as text, so a character split between two
    // chunks stays one character.
    std::string bytes;
    for (;;) {
      auto chunk = co_await stream->next();
      if (!chunk) {
        // A malformed item is dropped and reading goes on; a broken stream ends here.
        if (chunk.error().malformed_item) continue;
        break;
      }
      if (!*chunk) break;
      bytes += **chunk;
    }
    co_return core::utf8_lossy(bytes);
  }

  rt::Awaitable<void> stop_and_remove(std::string id, std::chrono::seconds grace) const override {
    auto docker = docker::connect_docker();
    if (!docker) co_return;
    docker::Query query{{"t", std::to_string(grace.count())}};
    // The answer is ignored, so the forced removal is tried even when the stop was refused.
    co_await docker->send(docker::Method::Post, docker::container_path(id, "stop"),
                          std::move(query));
    co_await docker::force_remove_container(*docker, id);
  }
};

class ProcessBenchEngine final : public BenchEngine {
 public:
  rt::Awaitable<EngineInspection> inspect(std::string id) const override {
    auto found = co_await engine::find_process_workload(std::move(id));
    if (!found) co_return std::unexpected(EngineInspectFault::Failed);
    EngineState state;
    state.running = found->running;
    // An exit code is given only for an ended process with a known status: a kill by signal 9
    // gives 128 + 9 = 137. oom_killed keeps its default, false.
    if (!found->running && found->exit_status) {
      const core::ExitStatus& st = *found->exit_status;
      // As a container runtime reports it: the code of an exit, 128 + the signal of a kill.
      state.exit_code = st.exited ? st.code : 128 + st.signal;
    }
    co_return state;
  }

  rt::Awaitable<std::optional<std::string>> logs(std::string id,
                                                 std::string tail_lines) const override {
    const std::string text = co_await engine::process_workload_logs(std::move(id));
    std::size_t lines = 0;
    // Builds the number digit by digit, "200" as 2, 20, 200; the text must hold decimal digits
    // only.
    for (char c : tail_lines) lines = lines * 10 + static_cast<std::size_t>(c - '0');
    co_return last_lines(text, lines);
  }

  rt::Awaitable<void> stop_and_remove(std::string id, std::chrono::seconds) const override {
    co_await engine::stop_process_workload(std::move(id), false);
  }
};

}  // namespace

std::shared_ptr<const BenchEngine> process_bench_engine() {
  return std::make_shared<ProcessBenchEngine>();
}

std::shared_ptr<const BenchEngine> bench_engine_for_runtime(std::string_view runtime_kind) {
  // Every kind but "process" falls to Docker.
  return runtime_kind == "process" ? process_bench_engine() : docker_bench_engine();
}

// Walks back one line end per wanted line. For "a\nb\nc\n" and 2 lines, scan starts at 5, the line
// ends at 3 and 1 are found, and the text from 2 on, "b\nc\n", is returned. Zero lines give an
// empty string.
std::string last_lines(std::string_view text, std::size_t lines) {
  std::size_t start = text.size();
  // A final line end closes the last line rather than opening an empty one.
  std::size_t scan = text.ends_with('\n') ? text.size() - 1 : text.size();
  for (std::size_t seen = 0; seen < lines; ++seen) {
    // At scan 0 the search position would wrap round to the largest value and search the whole
    // text again, so this case counts as no line end found.
    const std::size_t nl = scan == 0 ? std::string_view::npos : text.rfind('\n', scan - 1);
    if (nl == std::string_view::npos) return std::string(text);
    start = nl + 1;
    scan = nl;
  }
  return std::string(text.substr(start));
}

std::shared_ptr<const BenchEngine> docker_bench_engine() {
  return std::make_shared<DockerBenchEngine>();
}

std::optional<EngineState> engine_state_of(const json::Value& inspect_answer) {
  if (!inspect_answer.is_object()) return std::nullopt;
  const json::Value* state = inspect_answer.get_object().if_contains("State");
  if (!state || !state->is_object()) return std::nullopt;
  const json::Object& s = state->get_object();
  EngineState out;
  // A missing or mistyped field leaves the default, so a state without Running reads as not
  // running.
  if (const auto* running = s.if_contains("Running"); running && running->is_bool()) {
    out.running = running->get_bool();
  }
  if (const auto* code = s.if_contains("ExitCode")) out.exit_code = json::as_i64(*code);
  if (const auto* oom = s.if_contains("OOMKilled"); oom && oom->is_bool()) {
    out.oom_killed = oom->get_bool();
  }
  return out;
}

}  // namespace tarn::bench
