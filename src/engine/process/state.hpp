// process-workloads.json: which engine process groups this worker owns, so that the next
// worker kills what an earlier one left behind before it starts engines of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/rt.hpp"
#include "health/error_reports.hpp"

namespace tarn::engine {

inline constexpr std::string_view kProcessStateFile = "process-workloads.json";
inline constexpr std::string_view kProcessHost = "127.0.0.1";

struct PersistedProcess {
  std::string workload_id;
  std::int32_t pgid = 0;
  std::string host;
  std::uint16_t port = 0;
  std::string engine;
  std::string engine_image;
  std::vector<std::uint32_t> gpu_ids;
  // The group leader's start time; files of older workers lack it.
  std::optional<std::uint64_t> start_ticks;
  bool operator==(const PersistedProcess&) const = default;
};

struct PersistedProcessState {
  std::uint32_t supervisor_pid = 0;
  std::optional<std::string> supervisor_instance_token;
  std::vector<PersistedProcess> workloads;
  bool operator==(const PersistedProcessState&) const = default;
};

json::Value to_json(const PersistedProcessState& s);
// Strict: required keys and types, a key given twice is an error, unknown keys ignored.
std::expected<PersistedProcessState, std::string> parse_process_state(std::string_view text);

class ProcessStateError {
 public:
  enum class Kind { Storage, Serialize };
  ProcessStateError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }
  // storage.disk, or unhandled for a serialisation failure.
  health::ErrorReportKind report_kind() const;

 private:
  Kind kind_;
  std::string text_;
};
using ProcessStateResult = std::expected<void, ProcessStateError>;

std::filesystem::path process_state_path(const std::filesystem::path& dir);

// "{pid}:{start ticks}" of this process, computed once.
const std::string& current_supervisor_instance_token();
// Builds a token from a stat line's text (the epoch-nanosecond fallback when it has no
// start field).
std::string make_instance_token(std::uint32_t pid, std::optional<std::string_view> stat_text);

// Rewrites the file from the workload table: every workload persisted there whose group
// id is known. The first write of a process to a path reaps a predecessor's file first.
rt::Awaitable<ProcessStateResult> write_process_state(std::filesystem::path path);

// Kills the groups an earlier worker recorded (sparing a reused process id), holds their
// GPUs for the claim hold, and leaves this worker's empty record.
rt::Awaitable<ProcessStateResult> reap_stale_process_workloads(std::filesystem::path dir);

}  // namespace tarn::engine
