// cmd:evict_stale: removes what has not been used for a number of days: repositories of the
// primary cache the controller allows to go and no running engine names, and engine images
// no container refers to whose last recorded use is old enough. The two halves are
// independent; either runs only when its day count is above 0.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "health/command_error.hpp"
#include "staging/census.hpp"
#include "staging/eviction.hpp"

namespace tarn::staging {

inline constexpr std::string_view kSweepLogTarget = "staging::sweep";
inline constexpr std::int64_t kSecondsPerDay = 86'400;

struct SweepDays {
  std::uint32_t models = 0;
  std::uint32_t images = 0;
};
// Each a non-negative JSON integer taken by its low 32 bits; anything else counts 0.
SweepDays read_sweep_days(const json::Value& payload);

// now − days × 86,400, saturating at the smallest signed 64-bit value.
std::int64_t sweep_cutoff(std::int64_t now_secs, std::uint32_t days);

struct SweepCount {
  std::uint64_t removed = 0;
  std::uint64_t freed_bytes = 0;
};

struct SweepContext {
  std::filesystem::path manifest_path;
  // Where the image-use markers live.
  std::filesystem::path runtime_dir;
  core::EventTarget target;
  EvictionAdviceFn advice;
  // Sends the local images report after images went.
  std::function<rt::Awaitable<void>()> report_images;
  // Whole seconds since the Unix epoch (0 before it).
  std::function<std::int64_t()> now;
  std::function<rt::Awaitable<std::expected<WorkloadCensus, CensusFailure>>()> census;
};

// The clock and census the command uses outside tests.
std::int64_t unix_now_secs();

rt::Awaitable<std::expected<SweepCount, health::CommandError>> sweep_stale_models(
    std::uint32_t days, const SweepContext& ctx);

rt::Awaitable<std::expected<SweepCount, health::CommandError>> sweep_idle_images(
    std::uint32_t days, const SweepContext& ctx);

// The command: {removed, freedBytes}; the cache status is recorded afresh when anything went.
rt::Awaitable<health::CommandResult> evict_stale(SweepDays days, SweepContext ctx);

}  // namespace tarn::staging
