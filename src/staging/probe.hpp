// cmd:probe_origin: whether the node has a shared origin, whether it can be read, how fast
// the start of its largest blob reads, and whether a repository is there at which
// revision. It never fails: every outcome is reported inside the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cache/origin/nfs/session.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "manifest/manifest.hpp"

namespace tarn::staging {

// The most of the chosen blob a measurement reads.
inline constexpr std::uint64_t kMeasureReadBytes = 8ull << 20;
inline constexpr std::size_t kMeasureChunkBytes = 1 << 20;

struct ProbeRequest {
  bool measure = false;
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
};

// Key by key: a missing or mistyped key takes its default.
ProbeRequest read_probe_request(const json::Value& payload);

// One timed read of the start of the origin's largest blob: the bytes read (host directory)
// or planned (NFS), and the time from just before the first read to just after the last.
struct ReadSample {
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::duration elapsed{};
  // Decimal MB/s with two decimals; a time under a microsecond counts as one.
  double rate_mbps() const;
};
rt::Awaitable<std::optional<ReadSample>> sample_origin_read(manifest::SharedOrigin origin,
                                                            cache::NfsLimits limits = {});

// The read rate of the start of the origin's largest blob in decimal MB/s (two decimals);
// none when there is no blob or any step fails. An NFS session is always closed.
rt::Awaitable<std::optional<double>> measure_origin_read(manifest::SharedOrigin origin,
                                                         cache::NfsLimits limits = {});

// {configured:false} without an origin; else {configured, ok, detail, origin, readMbps, repo}.
rt::Awaitable<json::Value> probe_origin(ProbeRequest request,
                                        std::optional<manifest::SharedOrigin> origin,
                                        cache::NfsLimits limits = {});

}  // namespace tarn::staging
