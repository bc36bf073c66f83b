// A move imports whole repository directories by renaming them out of the selected folder.
// An attempt cut short leaves some repositories moved and others not; before anything moves,
// the source is reconciled with the probe the controller echoed back: the repositories that
// are gone count as moved already, the others are inspected again and must still be exactly
// what the probe described, and nothing new may have appeared beside them. Only reads.
#pragma once

#include <expected>
#include <variant>
#include <vector>

#include "health/command_error.hpp"
#include "import/operation.hpp"
#include "import/plan.hpp"
#include "manifest/manifest.hpp"

namespace tarn::import {

// A selected repository whose source directory is gone: an earlier attempt moved it.
struct MoveAlreadyMoved {
  ProbeRepository repository;
  bool operator==(const MoveAlreadyMoved&) const = default;
};
// A selected repository still in the source, freshly inspected.
struct MoveToMove {
  RepositoryPlan plan;
  bool operator==(const MoveToMove&) const = default;
};
using MoveReconcileItem = std::variant<MoveAlreadyMoved, MoveToMove>;

// Blocking; in the probe's repository order.
std::expected<std::vector<MoveReconcileItem>, health::CommandError> reconcile_move_source(
    const ImportPlan& plan, const manifest::Manifest* manifest, const ImportOperation& op);

}  // namespace tarn::import
