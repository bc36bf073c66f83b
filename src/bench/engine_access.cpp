#include "bench/engine_access.hpp"

#include "core/json.hpp"
#include "core/util.hpp"
#include "docker/client.hpp"
#include "docker/containers.hpp"

namespace tarn::bench {

namespace {

class DockerBenchEngine final : public BenchEngine {
 public:
  rt::Awaitable<EngineInspection> inspect(std::string id) const override {
    auto docker = docker::connect_docker();
    if (!docker) co_return std::unexpected(EngineInspectFault::Unreachable);
    auto answer = co_await docker->get_json(docker::container_path(id, "json"));
    if (!answer) co_return std::unexpected(EngineInspectFault::Failed);
    co_return engine_state_of(*answer);
  }

  rt::Awaitable<std::optional<std::string>> logs(std::string id,
                                                 std::string tail_lines) const override {
    auto docker = docker::connect_docker();
    if (!docker) co_return std::nullopt;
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
    co_await docker->send(docker::Method::Post, docker::container_path(id, "stop"),
                          std::move(query));
    co_await docker::force_remove_container(*docker, id);
  }
};

}  // namespace

std::shared_ptr<const BenchEngine> docker_bench_engine() {
  return std::make_shared<DockerBenchEngine>();
}

std::optional<EngineState> engine_state_of(const json::Value& inspect_answer) {
  if (!inspect_answer.is_object()) return std::nullopt;
  const json::Value* state = inspect_answer.get_object().if_contains("State");
  if (!state || !state->is_object()) return std::nullopt;
  const json::Object& s = state->get_object();
  EngineState out;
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
