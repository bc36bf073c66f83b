// The states of the handover record: the protocol between the old worker and its
// replacement. Every change goes through one transition table so that neither side can move
// the handover backwards or past a point the other side relies on.
#pragma once

#include <optional>
#include <string_view>

namespace tarn::selfupdate {

enum class HandoverState {
  Prepared,          // the old generation created the record and starts the replacement
  Claimed,           // the replacement started and claimed the record with its token
  ReplacementReady,  // the replacement's controller link is connected
  DrainAuthorized,   // the controller authorised the old generation to drain its gateway
  Draining,          // the old generation refuses new gateway streams, waits for active ones
  Committing,        // the old gateway is empty; the main PID passes to the replacement
  Complete,          // the replacement holds the node lock; the handover is over
  AbortRequested,    // the operator aborted the handover through the replacement
  OldResumed,        // the old generation took its gateway back after the abort
  AbortFinalized,    // the controller asked the old generation to finish the abort
  Aborted,           // the abort is finished; the record is removed right after
};

// The snake_case text stored in the record ("replacement_ready").
std::string_view handover_state_text(HandoverState s);
// The state of a stored text; nothing for an unknown one.
std::optional<HandoverState> parse_handover_state(std::string_view text);
// Whether the table admits the move from `from` to `to`.
bool is_allowed_handover_transition(HandoverState from, HandoverState to);

}  // namespace tarn::selfupdate
