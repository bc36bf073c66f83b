/*
 * Turns failures around a benchmark run into BenchOutcome values and builds the completion event
 * for a run that never started. An infrastructure failure takes two paths: the outcome carries the
 * detailed message, while the error-report store gets a text chosen by kind. A launch error is
 * first sorted into infrastructure, which is recorded, or recipe and out-of-memory, which are only
 * returned. Nothing is kept here between calls.
 */
#include "bench/outcomes.hpp"

#include <fmt/format.h>

namespace tarn::bench {

namespace {

using health::ErrorReportKind;

// For BenchArtifact the result is a view of the caller's message, so it must be used while that
// message lives; the other kinds return fixed text. A kind without a case of its own falls to the
// generic sentence.
std::string_view operator_text(ErrorReportKind kind, std::string_view message) {
  switch (kind) {
    case ErrorReportKind::Docker:
      return "Tarnwell could not access Docker for a benchmark";
    case ErrorReportKind::EngineLaunch:
      return kLaunchOperatorText;
    case ErrorReportKind::BenchArtifact:
      return message;
    case ErrorReportKind::ModelTransfer:
      return "Tarnwell could not stage the benchmark model";
    case ErrorReportKind::StorageDisk:
      return "Tarnwell could not prepare local benchmark storage";
    default:
      return "Tarnwell could not prepare benchmark infrastructure";
  }
}

}  // namespace

BenchOutcome bench_cancelled_outcome() {
  return BenchOutcome::failed(BenchFailureKind::Cancelled, std::nullopt,
                              std::string(kCancelledText));
}

BenchOutcome bench_infrastructure_failure(ErrorReportKind kind, std::string_view name,
                                          std::string_view message) {
  record_bench_error(kind, name, operator_text(kind, message));
  return BenchOutcome::failed(BenchFailureKind::Infrastructure, std::nullopt, std::string(message));
}

BenchOutcome map_bench_launch_error(const health::CommandError& error,
                                    std::span<const health::FailurePattern> patterns) {
  using Kind = health::CommandError::Kind;
  const std::string& message = error.detail();
  // Tested before the domain, so an Unavailable error that also names a domain is still recorded
  // as EngineLaunch.
  if (error.kind() == Kind::Unavailable || error.kind() == Kind::BadPayload) {
    return bench_infrastructure_failure(ErrorReportKind::EngineLaunch, "BenchEngineLaunchError",
                                        message);
  }
  if (error.domain()) {
    return bench_infrastructure_failure(*error.domain(), "BenchInfrastructureError", message);
  }
  // Only errors with neither mark reach the patterns. A match of class "oom" becomes an oom
  // outcome, another match stays a Recipe failure with the match attached, and no match is Recipe
  // without one.
  auto match = health::classify_failure(patterns, message);
  if (!match) return BenchOutcome::failed(BenchFailureKind::Recipe, std::nullopt, message);
  if (match->failure_class == "oom") return BenchOutcome::oom(std::move(match), message);
  return BenchOutcome::failed(BenchFailureKind::Recipe, std::move(match), message);
}

BenchOutcome bench_launch_missing_endpoint() {
  return bench_launch_failure(ErrorReportKind::EngineLaunch, "BenchEngineLaunchError",
                              kMissingEndpointText);
}

void record_bench_error(ErrorReportKind kind, std::string_view name, std::string_view message) {
  health::record_error_report(kind, name, message);
}

// Unlike bench_infrastructure_failure, the kind does not pick its own sentence: Docker recorded
// here gets the launch text, not the Docker one.
BenchOutcome bench_launch_failure(ErrorReportKind kind, std::string_view name,
                                  std::string_view message) {
  record_bench_error(kind, name,
                     kind == ErrorReportKind::BenchArtifact ? message : kLaunchOperatorText);
  return BenchOutcome::failed(BenchFailureKind::Infrastructure, std::nullopt, std::string(message));
}

BenchOutcome bench_artifact_failure(std::string_view message) {
  record_bench_error(ErrorReportKind::BenchArtifact, "BenchArtifactError", message);
  return BenchOutcome::failed(BenchFailureKind::Infrastructure, std::nullopt, std::string(message));
}

json::Object not_run_completion_payload(std::string_view node_id, const BenchRun& run,
                                        std::string_view reason) {
  json::Object o;
  o["nodeId"] = node_id;
  o["benchmarkId"] = run.benchmark_id;
  o["resultId"] = run.result_id;
  o["status"] = "failed";
  o["failureKind"] = "infrastructure";
  o["notRun"] = true;
  o["durationSeconds"] = 0.0;
  o["error"] = fmt::format("engine session ended before this profile ran: {}", reason);
  return o;
}

rt::Awaitable<bool> send_not_run_completion(const BenchContext& ctx, const BenchRun& run,
                                            std::string_view reason) {
  // The payload is built during the call, before the returned awaitable is awaited; the bool is
  // send_terminal's own result.
  return send_terminal(ctx, kCompleteEvent, not_run_completion_payload(ctx.node_id, run, reason));
}

}  // namespace tarn::bench
