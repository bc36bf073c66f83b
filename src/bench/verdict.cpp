/*
 * Turns what one harness run left behind into a single outcome and reports it. finish_harness_run
 * drives the path: judge_harness_run picks the outcome from the gathered facts, attach_error_logs
 * adds engine log text to a Failed or Oom one and may reclassify it, and the completion is then
 * sent. A run that ends well passes through enrich_success, which compares an earlier and a later
 * aer_snapshot to add PCIe warnings. In the harness's JSON, a member that is absent or of the
 * wrong type counts as not given.
 */
#include "bench/verdict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "bench/outcomes.hpp"
#include "core/util.hpp"

namespace tarn::bench {

namespace {

// AerSnapshot holds 32-bit counts, so sums made in 64 bits are capped here instead of wrapping.
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// Null both when v is not an object and when the key is missing, so callers test once. The pointer
// refers into v and is good only while v lives unchanged.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

json::Value member_or_null(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m ? *m : json::Value(nullptr);
}

// Nonfatal and fatal errors that appeared between the two snapshots (correctable ones are
// noise and do not count); nothing unless a class was read both times.
std::optional<std::uint32_t> new_pcie_errors(const std::optional<AerSnapshot>& before,
                                             const std::optional<AerSnapshot>& after) {
  if (!before || !after) return std::nullopt;
  std::optional<std::uint32_t> sum;
  // A class missing from either snapshot adds nothing, and a counter that went down counts as 0
  // rather than wrapping. With nonfatal 3 then 5 and fatal unread then 1, the sum is 2. With
  // neither class read twice it stays absent, which differs from 0.
  auto add = [&](std::optional<std::uint32_t> b, std::optional<std::uint32_t> a) {
    if (!b || !a) return;
    const std::uint64_t grown = *a > *b ? *a - *b : 0;
    sum = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum.value_or(0) + grown, kMaxCount));
  };
  add(before->nonfatal, after->nonfatal);
  add(before->fatal, after->fatal);
  return sum;
}

}  // namespace

std::optional<AerSnapshot> aer_snapshot(const gpu::GpuBackend* gpu,
                                        std::span<const std::int64_t> gpus,
                                        const std::filesystem::path& root) {
  const json::Value report = gpu::read_pcie_aer(gpu, root);
  const json::Value* list = member(report, "gpus");
  if (!list || !list->is_array()) return std::nullopt;
  constexpr std::string_view kClasses[] = {"correctable", "nonfatal", "fatal"};
  std::optional<std::uint64_t> sums[3];
  for (const json::Value& entry : list->get_array()) {
    // An empty gpus filters nothing out. Otherwise an entry without a readable, non-negative index
    // is skipped, since it cannot be tied to a requested GPU.
    if (!gpus.empty()) {
      const json::Value* index = member(entry, "index");
      const auto i = index ? json::as_i64(*index) : std::nullopt;
      if (!i || *i < 0 || std::find(gpus.begin(), gpus.end(), *i) == gpus.end()) continue;
    }
    const json::Value* exists = member(entry, "exists");
    if (!exists || !exists->is_bool() || !exists->get_bool()) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      const json::Value* cls = member(entry, kClasses[c]);
      const json::Value* total = cls ? member(*cls, "total") : nullptr;
      const auto value = total ? json::as_u64(*total) : std::nullopt;
      if (!value) continue;
      // The sum sticks at the 64-bit maximum: the test subtracts prior from the maximum, which
      // cannot underflow, before anything is added.
      const std::uint64_t prior = sums[c].value_or(0);
      sums[c] = *value > std::numeric_limits<std::uint64_t>::max() - prior
                    ? std::numeric_limits<std::uint64_t>::max()
                    : prior + *value;
    }
  }
  if (!sums[0] && !sums[1] && !sums[2]) return std::nullopt;
  // Narrows to 32 bits: 5,000,000,000 becomes 4,294,967,295, while an unread class stays absent
  // and is not turned into 0.
  auto clamp = [](std::optional<std::uint64_t> v) -> std::optional<std::uint32_t> {
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, kMaxCount));
  };
  return AerSnapshot{clamp(sums[0]), clamp(sums[1]), clamp(sums[2])};
}

std::string tail_text(std::string_view text) {
  if (text.size() <= kTailTextBytes) return std::string(text);
  // The cut may land inside a UTF-8 character, so bytes of the form 10xxxxxx are skipped. For
  // 5,000 bytes start is 904; if bytes 904 and 905 are continuations, the result begins at 906 and
  // is 4,094 bytes long.
  std::size_t start = text.size() - kTailTextBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

// The iterator moves past the element before the return, so the next call resumes behind it. Once
// the end is reached, further calls keep answering nothing.
std::optional<std::string> StringElements::next_string_element() {
  for (; it_ != end_; ++it_) {
    if (it_->is_string()) {
      std::string s(it_->get_string());
      ++it_;
      return s;
    }
  }
  return std::nullopt;
}

BenchOutcome enrich_success(json::Value columns, json::Value metrics,
                            const std::optional<AerSnapshot>& before,
                            const std::optional<AerSnapshot>& after) {
  std::vector<std::string> warnings;
  // The harness's own warnings are copied out first, because the env_warnings member is
  // overwritten below and the iterators point into it.
  if (const json::Value* listed = member(metrics, "env_warnings"); listed && listed->is_array()) {
    StringElements elements(listed->get_array());
    while (auto w = elements.next_string_element()) warnings.push_back(std::move(*w));
  }
  const auto fresh = new_pcie_errors(before, after);
  // The warning needs growth between the snapshots, not just old errors, and is not added twice
  // when the harness already listed it.
  if (fresh && *fresh > 0 &&
      std::find(warnings.begin(), warnings.end(), "pcie_errors") == warnings.end()) {
    warnings.emplace_back("pcie_errors");
  }
  if (metrics.is_object()) {
    json::Object& m = metrics.get_object();
    json::Array written;
    for (const auto& w : warnings) written.emplace_back(w);
    m["env_warnings"] = std::move(written);
    if (after || fresh) {
      // An existing env_quality object is kept and extended; a value of another type is left
      // untouched.
      if (!m.contains("env_quality")) m["env_quality"] = json::Object{};
      json::Value& quality = m["env_quality"];
      if (quality.is_object()) {
        json::Object& q = quality.get_object();
        // These are the later snapshot's full counts, whereas pcie_new_errors is the growth and is
        // missing when there was no earlier snapshot to compare with.
        if (after) {
          json::Object totals;
          if (after->correctable) totals["correctable"] = *after->correctable;
          if (after->nonfatal) totals["nonfatal"] = *after->nonfatal;
          if (after->fatal) totals["fatal"] = *after->fatal;
          if (!totals.empty()) q["pcie_errors"] = std::move(totals);
        }
        if (fresh) q["pcie_new_errors"] = *fresh;
      }
    }
  }
  return BenchOutcome::success(std::move(columns), std::move(metrics), std::move(warnings));
}

BenchOutcome judge_harness_run(HarnessFacts facts) {
  if (facts.fixed) return std::move(*facts.fixed);
  // The engine's stop is tested before cancellation and the harness exit, because a harness may
  // fail just because its engine died. A run both cancelled and stopped is therefore judged by the
  // stop.
  if (facts.engine_stop) {
    if (facts.engine_stop->oom_killed) {
      return BenchOutcome::oom(std::nullopt,
                               "Inference container ran out of memory (OOM) during the benchmark");
    }
    return BenchOutcome::failed(
        BenchFailureKind::Recipe, std::nullopt,
        facts.engine_stop->exit_code
            ? fmt::format("Inference container exited during benchmark (exit code {})",
                          *facts.engine_stop->exit_code)
            : std::string("Inference container exited during benchmark"));
  }
  if (facts.cancelled) return bench_cancelled_outcome();
  if (!facts.exit_success) {
    return bench_infrastructure_failure(
        health::ErrorReportKind::BenchArtifact, "BenchHarnessError",
        fmt::format("bench harness failed\n--- bench stderr ---\n{}",
                    tail_text(facts.stderr_text)));
  }
  if (!facts.result) {
    return bench_launch_failure(health::ErrorReportKind::BenchArtifact, "BenchHarnessError",
                                "bench exited 0 but emitted no result event");
  }
  const json::Value& result = *facts.result;
  json::Value columns = member_or_null(result, "columns");
  json::Value metrics = member_or_null(result, "metrics");
  const json::Value* status = member(result, "status");
  // A status that is absent, not a string or unknown falls through to success; only disqualified
  // and dominated are told apart.
  const std::string_view st =
      status && status->is_string() ? std::string_view(status->get_string()) : "ok";
  if (st == "disqualified") {
    std::optional<std::string> reason;
    if (const json::Value* r = member(metrics, "disqualified_reason"); r && r->is_string()) {
      reason = std::string(r->get_string());
    }
    return BenchOutcome::disqualified(std::move(columns), std::move(metrics), std::move(reason));
  }
  if (st == "dominated") return BenchOutcome::dominated(std::move(columns), std::move(metrics));
  return enrich_success(std::move(columns), std::move(metrics), facts.aer_before, facts.aer_after);
}

rt::Awaitable<LoggedOutcome> attach_error_logs(BenchOutcome outcome, const BenchEngine& engine,
                                               std::string engine_id,
                                               std::vector<health::FailurePattern> patterns) {
  using Status = BenchOutcome::Status;
  if (outcome.status != Status::Failed && outcome.status != Status::Oom) {
    co_return LoggedOutcome{std::move(outcome), std::nullopt};
  }
  std::optional<std::string> logs =
      co_await engine.logs(std::move(engine_id), std::string(kErrorLogTailLines));
  std::optional<std::string> error_logs;
  // Empty logs count as none. The same shortened text is both sent and matched, so a pattern found
  // only in the part cut off does not classify the run.
  if (logs && !logs->empty()) error_logs = tail_text(*logs);
  // Only a recipe failure without a match is classified; an Oom outcome keeps its verdict and just
  // gains the logs. A match of class oom turns the status into Oom, another class keeps Failed,
  // and both carry the earlier error text over.
  if (error_logs && outcome.status == Status::Failed && outcome.kind == BenchFailureKind::Recipe &&
      !outcome.match) {
    if (auto match = health::classify_failure(patterns, *error_logs)) {
      std::string error = outcome.error.value_or("");
      if (match->failure_class == "oom") {
        outcome = BenchOutcome::oom(std::move(match), std::move(error));
      } else {
        outcome =
            BenchOutcome::failed(BenchFailureKind::Recipe, std::move(match), std::move(error));
      }
    }
  }
  co_return LoggedOutcome{std::move(outcome), std::move(error_logs)};
}

rt::Awaitable<void> finish_harness_run(const BenchContext& ctx, const BenchEngine& engine,
                                       std::string engine_id,
                                       std::vector<health::FailurePattern> patterns, BenchRun run,
                                       HarnessFacts facts,
                                       std::chrono::steady_clock::time_point run_start,
                                       std::optional<gpu::GpuClockFacts> gpu_facts) {
  BenchOutcome verdict = judge_harness_run(std::move(facts));
  LoggedOutcome judged = co_await attach_error_logs(std::move(verdict), engine,
                                                    std::move(engine_id), std::move(patterns));
  // Taken after the log fetch, so the reported duration of a failed run includes that wait.
  const auto elapsed = std::chrono::steady_clock::now() - run_start;
  co_await send_benchmark_complete(ctx, run, judged.outcome,
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                                   judged.error_logs, gpu_facts);
}

}  // namespace tarn::bench
