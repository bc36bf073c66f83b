// The operator's abort of a handover that has not committed: requested through the
// replacement, finalised through the old generation once it has taken its gateway back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "health/command_error.hpp"
#include "selfupdate/handover/error.hpp"
#include "selfupdate/handover/old_generation.hpp"

namespace tarn::selfupdate {

// The replacement's identity as the record names it.
struct ReplacementIdentity {
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> start_ticks;
};

struct AbortFinalizeTimings {
  std::chrono::milliseconds limit{300'000};
  std::chrono::milliseconds poll{250};
};

// "cmd:handover_abort" in the replacement of `runtime_dir`'s record.
health::CommandResult request_handover_abort(const std::filesystem::path& runtime_dir,
                                             const std::string& generation);

// "cmd:handover_abort_finalize" in the old generation: accepts the finalisation (or finds
// it already accepted for this generation) and starts the detached cleanup task.
health::CommandResult accept_handover_abort_finalize(const std::filesystem::path& runtime_dir,
                                                     const std::string& generation,
                                                     core::EventTarget target,
                                                     AbortFinalizeTimings timings = {});

// Waits for the aborted replacement to end, then moves the record to aborted, removes it
// and reports the completion; failures are logged and send nothing.
rt::Awaitable<HandoverResult<>> finalize_handover_abort(std::filesystem::path runtime_dir,
                                                        core::EventTarget target,
                                                        std::string generation,
                                                        ReplacementIdentity replacement,
                                                        std::uint64_t systemd_barrier_failures,
                                                        AbortFinalizeTimings timings = {});

inline constexpr std::chrono::milliseconds kAbortFinalizationWait{120'000};

// What the aborted replacement waits for: done at abort_finalized; waits while the abort is
// requested or the old generation has resumed; any other state is an error.
HandoverResult<WaitStep> abort_finalization_rule(HandoverState s);

// The aborted replacement's wait for the old generation to finalise the abort. Each wait
// that times out is logged and shown as the systemd status, and the wait starts again; any
// other failure ends it.
rt::Awaitable<HandoverResult<>> wait_for_abort_finalization(
    fs::path runtime_dir, std::chrono::milliseconds limit = kAbortFinalizationWait,
    std::chrono::milliseconds poll = std::chrono::milliseconds(250));

}  // namespace tarn::selfupdate
