// What the docker module's container commands do on a node whose engines run as host
// processes: the container id is the workload id, and nothing reaches Docker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/child_process.hpp"
#include "core/rt.hpp"
#include "engine/runtime.hpp"

namespace tarn::engine {

inline constexpr std::string_view kProcessCommandRequired =
    "TARN_PROCESS_ENGINE_COMMAND is required for process runtime";
inline constexpr std::string_view kProcessCommandEmpty = "process command is empty";
inline constexpr std::string_view kProcessWaitTimedOut = "process wait timed out";
inline constexpr std::chrono::milliseconds kProcessWaitPoll{250};

struct ProcessCommandError {
  enum class Kind { Unavailable, BadPayload, Message };
  Kind kind;
  std::string text;
};

struct ProcessLaunchRequest {
  std::string image;
  std::optional<std::string> command;  // words appended after the configured command's
  core::EnvPairs env;
  std::string gpu_list;  // decimal GPU indices joined with ","
  std::string name = "engine";
  std::uint16_t port = 0;
};

// Spawns, claims, records and persists the workload, starts its exit watcher and answers
// its id "process-{name}-{pid}".
rt::Awaitable<std::expected<std::string, ProcessCommandError>> launch_process_command(
    ProcessLaunchRequest request, EngineContextPtr ctx);

// Whether the workload is listed and its process has not ended.
rt::Awaitable<bool> process_workload_running(std::string workload_id);
// The retained output, or "" for an unknown workload.
rt::Awaitable<std::string> process_workload_logs(std::string workload_id);
// The exit code, nothing for a signal end or an unknown workload; "process wait timed out"
// when it still runs at the deadline.
rt::Awaitable<std::expected<std::optional<int>, std::string>> wait_process_workload_exit(
    std::string workload_id, std::chrono::milliseconds timeout);

}  // namespace tarn::engine
