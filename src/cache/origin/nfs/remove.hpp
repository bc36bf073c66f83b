// Removal of whole trees from an NFS origin. Missing names always count as removed, so a
// removal that stopped part way is finished by running it again.
#pragma once

#include <expected>
#include <string_view>

#include "cache/copy_error.hpp"
#include "cache/origin/nfs/session.hpp"

namespace tarn::cache {

// Trees deeper than this are refused: seeded trees are at most 17 levels deep, and a
// server listing a directory inside itself must not make the removal recurse without end.
inline constexpr unsigned kOriginRemoveMaxDepth = 64;

// Removes parent/name: a directory (by its attributes) with everything below it, entries
// first in listing order, then the directory; anything else with one REMOVE.
rt::Awaitable<OriginResult<void>> nfs_remove_tree(NfsOriginSession& s, const NfsHandle& parent,
                                                  std::string_view name);

// RMDIR; a missing name counts as removed.
rt::Awaitable<OriginResult<void>> nfs_rmdir(NfsOriginSession& s, const NfsHandle& parent,
                                            std::string_view name);

// Deletes a model from the origin's hub: the repository directory, then its ownership
// record beside it. A failed tree removal leaves the record in place.
rt::Awaitable<std::expected<void, CacheCopyError>> remove_origin_model(NfsOriginSession& s,
                                                                       const NfsHandle& hub,
                                                                       std::string_view repo_id);

}  // namespace tarn::cache
