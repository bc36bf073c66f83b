// How failures become run outcomes. A benchmark run never fails with an error value: each
// failure is an outcome with its text, and infrastructure failures are also recorded in the
// error-report store (with a fixed operator text, except for harness artifacts whose own
// message is the clearest text there is).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bench/wire.hpp"
#include "health/command_error.hpp"
#include "health/error_reports.hpp"
#include "health/failure_classifier.hpp"

namespace tarn::bench {

inline constexpr std::string_view kCancelledText = "Benchmark canceled";
inline constexpr std::string_view kMissingEndpointText =
    "engine launch returned no container id / port";
inline constexpr std::string_view kLaunchOperatorText =
    "Tarnwell could not launch the benchmark workload";

// Failed {cancelled, no match, "Benchmark canceled"}.
BenchOutcome bench_cancelled_outcome();

// Records {kind, name, the kind's operator text} and returns Failed {infrastructure, no
// match, message}.
BenchOutcome bench_infrastructure_failure(health::ErrorReportKind kind, std::string_view name,
                                          std::string_view message);

// The outcome every run of a session reports after its engine launch failed.
BenchOutcome map_bench_launch_error(const health::CommandError& error,
                                    std::span<const health::FailurePattern> patterns);

// The launch answered without a container id or a port.
BenchOutcome bench_launch_missing_endpoint();

// Records the report with no context.
void record_bench_error(health::ErrorReportKind kind, std::string_view name,
                        std::string_view message);

// Records {kind, name, message for bench.artifact, else the launch operator text} and
// returns Failed {infrastructure, no match, message}.
BenchOutcome bench_launch_failure(health::ErrorReportKind kind, std::string_view name,
                                  std::string_view message);

// Records {bench.artifact, "BenchArtifactError", message}; Failed {infrastructure, message}.
BenchOutcome bench_artifact_failure(std::string_view message);

// The completion of a run that never ran because the engine session had already ended:
// "engine session ended before this profile ran: {reason}", with "notRun" true and a zero
// duration, no telemetry, metrics or logs.
json::Object not_run_completion_payload(std::string_view node_id, const BenchRun& run,
                                        std::string_view reason);

// Sends it as a terminal event; nothing is recorded in the error-report store.
rt::Awaitable<bool> send_not_run_completion(const BenchContext& ctx, const BenchRun& run,
                                            std::string_view reason);

}  // namespace tarn::bench
