// The engine runtime interface: what a launch hands to a runtime and what comes back.
// Two runtimes implement it: ProcessRuntime (host processes) and the Docker runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/rt.hpp"
#include "health/error_reports.hpp"

namespace tarn::engine {

// What an engine runtime needs of the controller connection that started a workload: the
// node id, the runtime directory and the connection's event queue. Callers build it from
// their command context; the engine area knows no link types.
struct EngineContext {
  std::string node_id;
  std::filesystem::path runtime_dir;
  // Offers an event without waiting (a full queue drops it with the queue's warning).
  std::function<void(std::string_view type, json::Value payload)> offer_event;
};
using EngineContextPtr = std::shared_ptr<const EngineContext>;

struct EngineLaunchSpec {
  std::string name;
  std::string engine;
  std::string engine_image;
  std::string image;
  std::vector<std::uint64_t> gpu_ids;
  std::vector<std::string> env;  // "KEY=value"
  std::vector<std::string> args;
  std::vector<std::string> command;
  std::string models_mount;
  std::string health_path;
  std::chrono::steady_clock::duration ready_timeout = std::chrono::seconds(600);
  std::uint16_t port = 0;
};

struct StartedEngine {
  std::string workload_id;
  std::string host;
  bool operator==(const StartedEngine&) const = default;
};

class EngineStartError {
 public:
  enum class Kind { PortConflict, Message, Failure };
  static EngineStartError port_conflict() { return {Kind::PortConflict, {}, {}}; }
  static EngineStartError message(std::string text) {
    return {Kind::Message, std::move(text), health::ErrorReportKind::EngineLaunch};
  }
  static EngineStartError failure(std::string text, health::ErrorReportKind report) {
    return {Kind::Failure, std::move(text), report};
  }

  Kind kind() const { return kind_; }
  // Empty for a port conflict.
  const std::string& text() const { return text_; }
  // Meaningful for Failure only.
  health::ErrorReportKind report_kind() const { return report_; }
  std::string to_string() const { return text_; }

 private:
  EngineStartError(Kind k, std::string t, health::ErrorReportKind r)
      : kind_(k), text_(std::move(t)), report_(r) {}
  Kind kind_;
  std::string text_;
  health::ErrorReportKind report_;
};

using EngineStartResult = std::expected<StartedEngine, EngineStartError>;

class EngineRuntime {
 public:
  virtual ~EngineRuntime() = default;
  virtual std::string_view name() const = 0;
  virtual rt::Awaitable<EngineStartResult> start(EngineLaunchSpec spec, EngineContextPtr ctx) = 0;
};

}  // namespace tarn::engine
