/*
 * Holds the handover protocol as two tables: the stored text of each state and the moves each
 * state admits. Both are pure lookups without shared data; checking a move and applying it to a
 * record is the caller's work.
 */
#include "selfupdate/handover/state.hpp"

#include <array>
#include <utility>

namespace tarn::selfupdate {
namespace {

using S = HandoverState;

// A new state needs an entry here: without one it would be written as "unknown", which
// parse_handover_state rejects, so the record could not be read back.
constexpr std::array<std::pair<S, std::string_view>, 11> kTexts = {{
    {S::Prepared, "prepared"},
    {S::Claimed, "claimed"},
    {S::ReplacementReady, "replacement_ready"},
    {S::DrainAuthorized, "drain_authorized"},
    {S::Draining, "draining"},
    {S::Committing, "committing"},
    {S::Complete, "complete"},
    {S::AbortRequested, "abort_requested"},
    {S::OldResumed, "old_resumed"},
    {S::AbortFinalized, "abort_finalized"},
    {S::Aborted, "aborted"},
}};

// Claimed has the value 1 and gives 2; Complete has the value 6 and gives 64.
constexpr unsigned bit(S s) {
  return 1u << static_cast<unsigned>(s);
}

// The states each state may move to, as a bit set indexed by the state.
constexpr unsigned allowed_next(S from) {
  // A state that lists itself may be written again, as Draining is to update its stream count.
  // Committing leads only to Complete, so an abort can no longer begin there.
  switch (from) {
    case S::Prepared:
      return bit(S::Claimed);
    case S::Claimed:
      return bit(S::ReplacementReady) | bit(S::Complete);
    case S::ReplacementReady:
      return bit(S::DrainAuthorized) | bit(S::Complete) | bit(S::AbortRequested);
    case S::DrainAuthorized:
      return bit(S::DrainAuthorized) | bit(S::Draining) | bit(S::Complete) | bit(S::AbortRequested);
    case S::Draining:
      return bit(S::Draining) | bit(S::Committing) | bit(S::Complete) | bit(S::AbortRequested);
    case S::Committing:
      return bit(S::Complete);
    case S::AbortRequested:
      return bit(S::AbortRequested) | bit(S::OldResumed);
    case S::OldResumed:
      return bit(S::AbortFinalized);
    case S::AbortFinalized:
      return bit(S::AbortFinalized) | bit(S::Aborted);
    case S::Complete:
    case S::Aborted:
      return 0;
  }
  return 0;
}

}  // namespace

std::string_view handover_state_text(HandoverState s) {
  for (const auto& [state, text] : kTexts) {
    if (state == s) return text;
  }
  return "unknown";
}

std::optional<HandoverState> parse_handover_state(std::string_view text) {
  for (const auto& [state, t] : kTexts) {
    if (t == text) return state;
  }
  return std::nullopt;
}

bool is_allowed_handover_transition(HandoverState from, HandoverState to) {
  // From Committing the set is 64; Draining is bit 16, and 64 & 16 is 0, so the move back is
  // refused.
  return (allowed_next(from) & bit(to)) != 0;
}

}  // namespace tarn::selfupdate
