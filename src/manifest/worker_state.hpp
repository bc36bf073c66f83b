// worker-state.json: the little state the worker owns across restarts, beside the
// manifest: the resolved local models folder and the durable LED effects.
//
// Every read-modify-write holds worker_state_lock() from load to save: take the lock; load;
// change a copy; skip the save when the state is unchanged and the file is already 0600;
// else save. A lock poisoned by a failed holder makes later users fail with
// "worker state lock poisoned".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "core/guarded.hpp"

namespace tarn::manifest {

// The most the worker state file may hold; real ones are a few KiB.
inline constexpr std::size_t kWorkerStateMaxBytes = 4 * 1024 * 1024;

namespace fs = std::filesystem;

inline constexpr std::string_view kWorkerStateLockPoisoned = "worker state lock poisoned";

struct WorkerLocalState {
  std::uint32_t version = 1;
  std::optional<std::string> local_models_path;
  // Entries of the form PersistedLedEffect (led_effect.hpp), kept as the values read so
  // that they are written back exactly.
  std::vector<boost::json::value> led_effects;

  WorkerLocalState clone() const { return *this; }
  // Same version, same local models folder, and equal LED entries position by position.
  bool eq(const WorkerLocalState& other) const;
};

// "worker-state.json" in the manifest's directory; /etc/tarnwell/worker-state.json when
// the manifest path has no parent at all.
fs::path worker_state_path(const fs::path& manifest);

struct WorkerStateToken {};
// The process-wide worker-state lock.
core::Guarded<WorkerStateToken>& worker_state_lock();

// A missing file gives the default state. Strict: an undeclared or repeated member, a
// wrong type or an LED entry its own reader refuses fails, and so does a version other
// than 1 ("unsupported worker state version {}").
std::expected<WorkerLocalState, core::IoError> load_worker_state(const fs::path& path);
// Pretty JSON and a newline through "worker-state.json.tmp" (0600), fsync, rename,
// directory fsync (its failure ignored).
std::expected<void, core::IoError> save_worker_state(const fs::path& path,
                                                     const WorkerLocalState& state);
std::string worker_state_to_text(const WorkerLocalState& state);

// Under the lock: localModelsPath of the worker state beside the manifest.
std::expected<std::optional<std::string>, core::IoError> read_local_models_path(
    const fs::path& manifest);

// True when the file (links followed) has permission bits exactly 0600.
bool has_owner_only_mode(const fs::path& path);

}  // namespace tarn::manifest
