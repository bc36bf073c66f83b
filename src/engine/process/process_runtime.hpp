// The host-process engine runtime: the engine runs as a supervised child of the worker.
#pragma once

#include <string>
#include <string_view>

#include "engine/runtime.hpp"

namespace tarn::engine {

inline constexpr std::string_view kEmptyProcessCommand = "process engine command is empty";

class ProcessRuntime final : public EngineRuntime {
 public:
  // The value of TARN_PROCESS_ENGINE_COMMAND exactly as read.
  explicit ProcessRuntime(std::string command) : command_(std::move(command)) {}
  std::string_view name() const override { return "process"; }
  rt::Awaitable<EngineStartResult> start(EngineLaunchSpec spec, EngineContextPtr ctx) override;

 private:
  std::string command_;
};

// Splits at runs of white space.
std::vector<std::string> split_command_words(std::string_view command);

}  // namespace tarn::engine
