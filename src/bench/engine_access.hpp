// What a benchmark session asks of the engine it launched once the launch has answered: is
// it still running, what did it last print, and stop it. One interface, so that the session
// does not care how the engine runs; the Docker form addresses the reply's container id.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/rt.hpp"

namespace tarn::bench {

struct EngineState {
  bool running = false;
  std::optional<std::int64_t> exit_code;
  bool oom_killed = false;
};

enum class EngineInspectFault {
  Unreachable,  // the engine's host (Docker) cannot be reached at all
  Failed,       // it answered, but not with the engine
};

// The engine's state; nothing when the answer carries none.
using EngineInspection = std::expected<std::optional<EngineState>, EngineInspectFault>;

class BenchEngine {
 public:
  virtual ~BenchEngine() = default;
  virtual rt::Awaitable<EngineInspection> inspect(std::string id) const = 0;
  // Both output streams, the last `tail_lines` lines, as UTF-8 (invalid bytes replaced by
  // U+FFFD); nothing when the host cannot be reached or the request fails.
  virtual rt::Awaitable<std::optional<std::string>> logs(std::string id,
                                                         std::string tail_lines) const = 0;
  // Stops with a grace period, then removes by force keeping volumes; errors are ignored.
  virtual rt::Awaitable<void> stop_and_remove(std::string id, std::chrono::seconds grace) const = 0;
};

// The local Docker engine ("connect with the local defaults" at every call).
std::shared_ptr<const BenchEngine> docker_bench_engine();

// A host-process engine of this worker, addressed by its workload id: looked up in the
// workload table, its logs the retained output, and stopped (its record dropped) instead of
// removed. Docker is never asked.
std::shared_ptr<const BenchEngine> process_bench_engine();

// The form that addresses engines of the engine runtime this worker runs ("process" or
// "docker").
std::shared_ptr<const BenchEngine> bench_engine_for_runtime(std::string_view runtime_kind);

// The last `lines` lines of a text (all of it when it has fewer).
std::string last_lines(std::string_view text, std::size_t lines);

// The state of a container inspect answer; nothing without a `State` object.
std::optional<EngineState> engine_state_of(const json::Value& inspect_answer);

}  // namespace tarn::bench
