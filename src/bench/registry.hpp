// The records the bench module and its session tasks share: the registry of running
// sessions, each session's cancel state and done signal, the start signal, and the
// process-wide set of GPUs that benchmark sessions occupy.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "core/guarded.hpp"
#include "core/rt.hpp"

namespace tarn::bench {

// (benchmarkId, resultId) of one run.
using RunPair = std::pair<std::int64_t, std::int64_t>;

// One per session. The cancel-all flag is set once and never cleared; a cancelled resultId
// stays in the set for the session's lifetime.
struct BenchCancelState {
  // Wakes every waiter present; a listener is armed (enroll) before the state is read, so a
  // request between the read and the wait is not lost.
  rt::Notify wake;
  core::Guarded<std::set<std::int64_t>> cancelled;
  std::atomic<bool> cancel_all{false};

  // Adds the resultId (skipped when the set's lock is poisoned), then wakes the waiters.
  void cancel_run(std::int64_t result_id);
  // Raises the cancel-all flag, then wakes the waiters.
  void cancel_everything();
};

// The cancel-all flag, else whether resultId was cancelled (false when the set's lock is
// poisoned).
bool is_run_cancelled(BenchCancelState& state, std::int64_t result_id);

// Raised once when a session task ends.
struct BenchDoneSignal {
  std::atomic<bool> finished{false};
  rt::Notify wake;

  void finish();
  // Returns once `finished` is set (a fresh listener is armed before every check).
  rt::Awaitable<void> wait_finished();
};

// The handler fires it after registering the session; a session whose sender is dropped
// unfired ends without doing anything.
using StartSignal = rt::OneShot<std::monostate>;

struct BenchRunEntry {
  std::vector<RunPair> runs;
  std::shared_ptr<BenchCancelState> cancel;
  std::shared_ptr<BenchDoneSignal> done;
  // Dropping the handle detaches the session task; nothing here aborts it.
  rt::Task<void> task;
};

// Registry key (the resultId of a session's first run) → entry; one per bench module.
using BenchRunRegistry = core::Guarded<std::map<std::int64_t, BenchRunEntry>>;

// The GPUs one session occupies. Dropping it frees them in the process-wide set; when the
// set was never created, or its lock is poisoned, dropping it changes nothing.
class GpuBusyGuard {
 public:
  GpuBusyGuard(GpuBusyGuard&& o) noexcept : gpus_(std::exchange(o.gpus_, {})) {}
  GpuBusyGuard& operator=(GpuBusyGuard&&) = delete;
  GpuBusyGuard(const GpuBusyGuard&) = delete;
  ~GpuBusyGuard();
  const std::vector<std::int64_t>& gpus() const { return gpus_; }

 private:
  friend class GpuBusySet;
  explicit GpuBusyGuard(std::vector<std::int64_t> gpus) : gpus_(std::move(gpus)) {}
  std::vector<std::int64_t> gpus_;
};

// The process-wide set of GPU indices benchmark sessions occupy. It outlives controller
// sessions, so a session that survives a reconnect keeps its GPUs.
class GpuBusySet {
 public:
  // Creates the set on first use. Under one holding of its lock: when any of the GPUs is
  // already busy (or the lock is poisoned) nothing is reserved and the result is empty;
  // otherwise all of them are inserted and their guard returned.
  static std::optional<GpuBusyGuard> try_reserve(const std::vector<std::int64_t>& gpus);
  // Whether the GPU is busy now (false before first use or when poisoned).
  static bool is_busy(std::int64_t gpu);
  // Tests: forgets every reservation and any poisoning.
  static void reset_for_testing();
  // Tests: marks the set's lock poisoned (creating the set).
  static void poison_for_testing();

 private:
  friend class GpuBusyGuard;
  static core::Guarded<std::set<std::int64_t>>* existing();
  static core::Guarded<std::set<std::int64_t>>& instance();
};

}  // namespace tarn::bench
