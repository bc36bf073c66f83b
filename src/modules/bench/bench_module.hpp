// The `bench` module: accepts benchmark sessions, reserves their GPUs against every other
// benchmark of the process, runs each as a detached session task, cancels single runs or
// whole sessions, and cancels everything when the controller session ends. It measures
// nothing itself; results leave as the sessions' events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/registry.hpp"
#include "bench/session.hpp"
#include "link/module.hpp"

namespace tarn::modules::bench {

inline constexpr std::string_view kName = "bench";
inline constexpr std::string_view kRunBenchmark = "cmd:run_benchmark";
inline constexpr std::string_view kCancelBenchmark = "cmd:cancel_benchmark";
inline constexpr std::string_view kCancelBenchmarkSession = "cmd:cancel_benchmark_session";
inline constexpr std::string_view kKeyPresentDetail =
    "signing key present; bench binary verified before every exec";
inline constexpr std::string_view kNoKeyDetail =
    "unavailable: no TARN_UPDATE_PUBKEY embedded — cannot verify the bench binary";
inline constexpr std::string_view kRegistryUnavailable = "benchmark run registry is unavailable";
inline constexpr std::chrono::seconds kDisconnectLimit{35};

// Starts the engine of a session's launch recipe in the name of the command's session.
using BenchLaunch = std::function<rt::Awaitable<link::HandlerResult>(
    json::Object recipe, std::shared_ptr<const link::CommandContext> ctx)>;

struct BenchModuleDeps {
  // The release-signing key the harness must be signed with; without one the module is
  // unavailable.
  std::optional<std::string> signing_key;
  // This worker's build id: no older harness is run.
  std::string build_id;
  BenchLaunch launch;
  tarn::bench::SessionTimings timings;
  // How long the disconnect hook waits for the sessions it cancelled.
  std::chrono::steady_clock::duration disconnect_limit = kDisconnectLimit;
};

class BenchModule final : public link::Module {
 public:
  explicit BenchModule(BenchModuleDeps deps);

  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  // The payloads are read from the text the controller sent.
  rt::Awaitable<link::HandlerResult> handle_raw(std::string_view command, link::RawPayload payload,
                                                const link::CommandContext& ctx) override;
  link::ModuleStatus status(const link::CommandContext& ctx) const override;
  bool status_blocks() const override { return false; }
  rt::Awaitable<void> on_disconnect() override;

  // Cancels every session and waits (up to the disconnect limit) for their ends; the registry
  // is empty afterwards.
  rt::Awaitable<void> cancel_all_benchmarks();

 private:
  rt::Awaitable<link::HandlerResult> run_benchmark(std::string text,
                                                   const link::CommandContext& ctx);
  rt::Awaitable<link::HandlerResult> cancel_benchmark(std::string_view command, std::string text);
  rt::Awaitable<link::HandlerResult> cancel_session(std::string_view command, std::string text);

  BenchModuleDeps deps_;
  std::shared_ptr<tarn::bench::BenchRunRegistry> registry_ =
      std::make_shared<tarn::bench::BenchRunRegistry>();
};

}  // namespace tarn::modules::bench
