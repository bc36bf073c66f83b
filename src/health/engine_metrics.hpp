// Engine load figures (KV-cache use, running and waiting requests) read from the
// Prometheus text endpoint "/metrics" of every running engine whose metric names are
// known. Engine launch registers targets; the GPU timeline scrapes them once per tick and
// keeps the latest samples for the live statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"

namespace tarn::health {

inline constexpr std::size_t kMaxMetricsBody = 1'048'576;
inline constexpr std::size_t kMaxConcurrentScrapes = 8;
inline constexpr std::chrono::seconds kScrapeTimeLimit{1};
inline constexpr std::string_view kMetricsBodyTooLarge = "response exceeded 1 MiB";
inline constexpr std::string_view kMetricsBodyNotUtf8 = "response is not UTF-8";

struct EngineMetricsProfile {
  std::string_view engine;
  std::string_view image_tag;
  std::string_view kv_cache_metric;
  std::string_view running_metric;
  std::string_view waiting_metric;
};
inline constexpr EngineMetricsProfile kEngineMetricsProfiles[] = {
    {"vllm", "v0.26.0", "vllm:kv_cache_usage_perc", "vllm:num_requests_running",
     "vllm:num_requests_waiting"},
    {"vllm", "v0.8.5", "vllm:gpu_cache_usage_perc", "vllm:num_requests_running",
     "vllm:num_requests_waiting"},
    {"sglang", "v0.5.17-cu129", "sglang:token_usage", "sglang:num_running_reqs",
     "sglang:num_queue_reqs"},
    {"sglang", "v0.4.5-cu124", "sglang:token_usage", "sglang:num_running_reqs",
     "sglang:num_queue_reqs"},
};

struct EngineMetricsTarget {
  std::string workload_id;
  std::string host;
  std::vector<std::uint32_t> gpu_ids;
  std::uint16_t port = 0;
  std::uint8_t profile = 0;
  bool operator==(const EngineMetricsTarget&) const = default;
};

struct EngineSample {
  std::uint64_t ts = 0;
  std::string workload_id;
  std::vector<std::uint32_t> gpu_ids;
  std::optional<double> kv_cache_pct;
  std::optional<std::uint64_t> num_running;
  std::optional<std::uint64_t> num_waiting;
  bool operator==(const EngineSample&) const = default;
};
json::Value to_json(const EngineSample& s);

using EngineMetricsTargets = std::map<std::string, EngineMetricsTarget>;
using EngineSampleTable = std::map<std::string, EngineSample>;

// Process-wide registries, created on first use. Writers: engine launch, the Docker event
// watcher and the session's rebuild (targets); the scrape pass (samples).
core::Guarded<EngineMetricsTargets>& engine_metrics_targets();
core::Guarded<EngineSampleTable>& engine_sample_table();
// Stops scraping the workload's engine; nothing when it is not registered or the registry
// is poisoned.
void forget_engine_metrics_target(std::string_view workload_id);
// A copy of the sample table in workload-id order (empty when poisoned).
std::vector<EngineSample> copy_engine_samples();

// The profile of an engine name and image reference ("host:5000/x/vllm:v0.26.0@sha256:…").
std::optional<std::uint8_t> match_engine_metrics_profile(std::string_view engine,
                                                         std::string_view image);

// The largest value among the samples of the metric; nothing when it has none.
std::optional<double> lookup_engine_metric(std::string_view body, std::string_view metric);
// Whole, non-negative values up to 2^53 - 1.
std::optional<std::uint64_t> to_count(std::optional<double> value);

// GET http://{host}:{port}/metrics within 1 s, body at most 1 MiB: the body or the error text.
rt::Awaitable<std::expected<std::string, std::string>> fetch_metrics_body(std::string host,
                                                                          std::uint16_t port);

// One target: a sample, nothing (no known metric in the body), or the error text.
rt::Awaitable<std::expected<std::optional<EngineSample>, std::string>> scrape_engine_metrics(
    EngineMetricsTarget target, std::uint64_t tick_ms);

// Every registered target, at most 8 at a time; replaces the sample table and returns the
// samples in completion order. One pass at a time.
rt::Awaitable<std::vector<EngineSample>> run_engine_scrape_pass(std::uint64_t tick_ms);

}  // namespace tarn::health
