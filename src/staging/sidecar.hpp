// The parts sidecar of a multi-part download: a small JSON file beside the destination that
// records the planned size and, per part, its byte range and how many of its bytes were
// written and flushed. The download writes it before it starts, every two seconds and when
// its parts end; a later attempt reads it to resume the parts where they were, and plan
// staging reads it to count the bytes already present. File work runs on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

inline constexpr std::string_view kResetPartialFile = "reset partial file: {}";
// The biggest sidecar read: 4096 parts of three 20-digit numbers fit many times over.
inline constexpr std::size_t kMaxSidecarBytes = 4u << 20;

// A byte range of the plan, end exclusive.
struct PartRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const PartRange&) const = default;
};

struct PartState {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t done = 0;
  bool operator==(const PartState&) const = default;
};

struct SidecarState {
  std::uint64_t size = 0;
  std::vector<PartState> parts;
  bool operator==(const SidecarState&) const = default;
};

// "{dir}/.{name}.tarn-parts" ("file" for a destination without a name) and its ".tmp".
fs::path parts_sidecar_path(const fs::path& destination);
fs::path parts_sidecar_temp_path(const fs::path& destination);

// Compact JSON, keys in the order size, parts / start, end, done.
std::string sidecar_json(const SidecarState& state);
// Objects or arrays in key order; unknown keys skipped; a repeated or missing key, or
// anything but white space after the value, gives none.
std::optional<SidecarState> parse_parts_sidecar(std::string_view text);
// Planned size as expected, parts not empty, no part with done past its length.
bool sidecar_trusted(const SidecarState& state, std::uint64_t expected_size);

// The first min(parts, counters) parts with the counters' values at the call (read before
// the call returns); written to the temporary and renamed over. Never fails: a failed write
// removes the temporary and keeps the previous sidecar.
rt::Awaitable<void> write_parts_sidecar(const fs::path& destination, std::uint64_t size,
                                        std::span<const PartRange> parts,
                                        std::span<const std::atomic<std::uint64_t>> done);
// A trusted sidecar for the expected size, or none (absent, unreadable or not trusted).
rt::Awaitable<std::optional<SidecarState>> read_parts_sidecar(fs::path destination,
                                                              std::uint64_t expected_size);
// Removes the sidecar and its temporary, ignoring every failure.
rt::Awaitable<void> remove_parts_sidecar(fs::path destination);
// The sidecar, then the destination; a missing destination is no failure.
rt::Awaitable<std::expected<void, std::string>> reset_partial_download(fs::path destination);
// The destination's length; 0 when its metadata cannot be read or it is no regular file.
rt::Awaitable<std::uint64_t> partial_file_length(fs::path destination);
// The trusted sidecar's done counts summed, else the partial's length; at most the plan.
rt::Awaitable<std::uint64_t> download_present_bytes(fs::path destination,
                                                    std::uint64_t planned_size);

// The blocking halves of the above.
void write_parts_sidecar_blocking(const fs::path& destination, const SidecarState& state);
std::optional<SidecarState> read_parts_sidecar_blocking(const fs::path& destination,
                                                        std::uint64_t expected_size);
void remove_parts_sidecar_blocking(const fs::path& destination);
std::expected<void, std::string> reset_partial_download_blocking(const fs::path& destination);
std::uint64_t partial_file_length_blocking(const fs::path& destination);

}  // namespace tarn::staging
