// The self-update's probation record and the start-up crash-loop check: each start while a
// fresh update is on probation is counted, and a build that keeps crashing soon after it
// starts is replaced by the rollback copy at the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/rt.hpp"

namespace tarn::selfupdate {

namespace fs = std::filesystem;

inline constexpr const char* kUpdateMarkerFile = "workerd-update.json";
inline constexpr const char* kDefaultStateDir = "/var/lib/tarnwell";
// Overrides the state directory (tests and development runs).
inline constexpr const char* kStateDirVar = "TARN_STATE_DIR";
inline constexpr std::uint64_t kProbationMs = 120'000;
// Starts within the probation window of the newest start that make a crash loop.
inline constexpr std::size_t kCrashLoopBoots = 3;

inline constexpr std::string_view kMarkerFresh = "fresh";
inline constexpr std::string_view kMarkerStable = "stable";
inline constexpr std::string_view kMarkerRolledBack = "rolled_back";

struct UpdateMarker {
  std::string state;  // "fresh", "stable", "rolled_back"; any other text counts as stable
  std::string version;
  std::uint64_t updated_at_ms = 0;   // identifies one update
  std::vector<std::uint64_t> boots;  // starts during the probation, oldest first
  bool rolled_back = false;
  std::optional<std::string> rollback_reason;
};

// TARN_STATE_DIR when set and not empty, else "/var/lib/tarnwell".
fs::path update_state_dir();
fs::path update_marker_path(const fs::path& dir);

// Nothing for any failure (missing, unreadable, not JSON, a bad member).
std::optional<UpdateMarker> read_update_marker(const fs::path& path);
// Pretty JSON through an exclusive temporary ".{name}.{pid}.{n}.tmp", synced and renamed.
std::expected<void, core::IoError> write_update_marker(const fs::path& path,
                                                       const UpdateMarker& marker);

// Run once by start-up: false exactly when it put the rollback copy back (the caller then
// exits with status 70). A fresh update that survives it starts its probation task.
bool check_update_crash_loop();

struct CrashLoopOutcome {
  bool go_on = true;
  // The update whose probation task should start (a fresh marker after the check).
  std::optional<std::uint64_t> probation_for;
};
// The check on an explicit marker and executable, at time `now_ms`; starts nothing.
CrashLoopOutcome check_update_crash_loop_at(
    const fs::path& marker_path,
    const std::function<std::expected<fs::path, core::IoError>()>& exe_path, std::uint64_t now_ms);

// After the probation, promotes the same update (equal updated_at_ms) from fresh to stable.
rt::Awaitable<void> mark_update_stable(
    fs::path path, std::uint64_t updated_at_ms,
    std::chrono::milliseconds probation = std::chrono::milliseconds(kProbationMs));

// Marks an existing marker rolled back with the reason; failures are logged.
void mark_update_rolled_back(const fs::path& path, const std::string& reason);

}  // namespace tarn::selfupdate
