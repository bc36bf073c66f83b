// During a live handover two generations of the worker share the node's caches: the
// replacement from its start until it holds the node lock (the old process has ended by
// then), and the old generation from the handover's preparation until the handover is given
// up or resumed (a committed one ends the old process). Meanwhile a process's own guards (its
// target locks, its stage registry) say nothing of the other's stagings: a record that marks
// a staging in progress may be the other generation's live claim, so neither removes one.
#pragma once

#include "core/rt.hpp"

namespace tarn::cache {

enum class OtherGeneration {
  None,         // the node's caches are this process's alone
  Previous,     // a handover replacement that does not hold the node lock yet
  Replacement,  // an old generation with a handover under way
};

// Which other generation of the worker may write the node's caches now.
OtherGeneration other_generation();

// The replacement's side: raised at its start, before anything looks at the caches, and
// lowered once it holds the node lock.
void expect_previous_generation();
void previous_generation_ended();
// Completes once no previous generation may write: at once in a worker that is no
// replacement or once the takeover has happened.
rt::Awaitable<void> previous_generation_gone();

// A process that plays several handovers starts each as one that has done none.
void reset_generations_for_testing();

}  // namespace tarn::cache
