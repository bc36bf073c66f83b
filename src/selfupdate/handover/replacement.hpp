// The replacement side of a handover: its claim of the record at start-up, its later moves
// through the record, and the process-wide flag that says the takeover is complete.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "selfupdate/handover/error.hpp"
#include "selfupdate/handover/state.hpp"
#include "selfupdate/handover_env.hpp"

namespace tarn::selfupdate {

// Raised once, when the replacement holds the node lock and its record is complete; never
// lowered. Set with release and read with acquire ordering.
struct TakeoverComplete {
  static bool is_set();
  static void set();
};

// Raised once by "cmd:handover_abort" in the replacement; never lowered. The controller link
// then keeps the replacement's gateway serving until the old generation has finalised the
// abort. Release store, acquire load.
struct ReplacementAbortRequested {
  static bool is_set();
  static void set();
};

// Lowers both flags above: tests that play several handovers in one process begin each with
// the flags of a process that has done none.
void reset_replacement_flags_for_testing();

// The generation this process is the replacement of, while the takeover is incomplete.
std::optional<std::string> pending_handover_generation();

// Under the state lock of `dir`, moves the record to `next` as this replacement.
HandoverResult<> replacement_transition(const std::filesystem::path& dir, const HandoverEnv& env,
                                        HandoverState next);
// replacement_transition in the runtime directory with this process's handover
// environment; State("this worker is not a handover replacement") without one.
HandoverResult<> advance_replacement_state(HandoverState next);

inline constexpr std::string_view kClaimMismatch =
    "handover authorization does not match the live lock holder and replacement";

// The replacement's authorisation, checked and recorded under the state lock of `dir`: the
// record must be prepared, unexpired, carry this environment's generation, token, old pid
// and gateway port, name a live old process by its start ticks and expect this executable's
// digest. The claim marker is created exclusively (a second claim fails) and the record
// moves to claimed with this process as the replacement.
HandoverResult<> claim_handover_record(const std::filesystem::path& dir, const HandoverEnv& env,
                                       std::string_view own_artifact_sha256);

}  // namespace tarn::selfupdate
