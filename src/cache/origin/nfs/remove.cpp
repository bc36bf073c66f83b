/*
 * Deletes names and whole trees on the origin, depth first. A name is looked up, a directory is
 * listed and emptied, and then it gets its own RMDIR; the first error ends the walk, and whatever
 * was removed before it stays removed. Removing a model runs that walk on the repository directory
 * before it removes the record beside it, and carries the text of a failure over into a copy
 * error.
 */
#include "cache/origin/nfs/remove.hpp"

#include <fmt/format.h>

#include "cache/origin/nfs/call.hpp"
#include "cache/origin/nfs/write.hpp"
#include "cache/ownership.hpp"
#include "cache/roots.hpp"

namespace tarn::cache {

namespace {

rt::Awaitable<OriginResult<void>> remove_tree_at(NfsOriginSession& s, NfsHandle parent,
                                                 std::string name, unsigned depth) {
  // The walk starts at depth 0, so a name at depth 64 is still handled and one at 65 is an error.
  if (depth > kOriginRemoveMaxDepth) {
    co_return std::unexpected(OriginError{"nfs origin: tree too deep to remove"});
  }
  auto found = co_await nfs_lookup(s, parent, name);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return OriginResult<void>{};
  const auto& attrs = (*found)->attributes;
  // A symbolic link has a kind of its own, so the link itself is removed and its target is not
  // walked.
  if (!attrs || attrs->kind != kNfsDirectory) co_return co_await nfs_remove(s, parent, name);
  const NfsHandle dir = (*found)->handle;
  // The whole listing is read before the first removal, so no directory cookie is in use while
  // entries disappear.
  auto entries = co_await nfs_list_dir(s, dir);
  if (!entries) co_return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    // Only attributes make an entry a directory; one without is removed as a file.
    OriginResult<void> r;
    // The recursion looks the name up again: a directory that vanished since the listing counts as
    // removed.
    if (e.kind == kNfsDirectory) {
      r = co_await remove_tree_at(s, dir, e.name, depth + 1);
    } else {
      r = co_await nfs_remove(s, dir, e.name);
    }
    if (!r) co_return r;
  }
  co_return co_await nfs_rmdir(s, parent, name);
}

}  // namespace

rt::Awaitable<OriginResult<void>> nfs_remove_tree(NfsOriginSession& s, const NfsHandle& parent,
                                                  std::string_view name) {
  co_return co_await remove_tree_at(s, parent, std::string(name), 0);
}

rt::Awaitable<OriginResult<void>> nfs_rmdir(NfsOriginSession& s, const NfsHandle& parent,
                                            std::string_view name) {
  // A view need not end in a zero byte, which the XDR string needs; the copy also has to outlive
  // the call, as the arguments point into it.
  std::string n(name);
  RMDIR3args a{};
  a.object.dir = nfs::xdr::fh3(parent);
  a.object.name = n.data();
  auto res = co_await nfs::call_proc(s, "rmdir", NFS3_RMDIR, zdr_RMDIR3args, a, 256 + n.size(),
                                     zdr_RMDIR3res);
  if (!res) co_return std::unexpected(res.error());
  auto status = nfs::status_of((*res)->value());
  if (status != NFS3_OK && status != NFS3ERR_NOENT) {
    co_return std::unexpected(
        OriginError{fmt::format("nfs origin rmdir {}: {}", n, nfs::status_text(status))});
  }
  co_return OriginResult<void>{};
}

rt::Awaitable<std::expected<void, CacheCopyError>> remove_origin_model(NfsOriginSession& s,
                                                                       const NfsHandle& hub,
                                                                       std::string_view repo_id) {
  const std::string dir = repo_dir_name(repo_id);
  auto tree = co_await nfs_remove_tree(s, hub, dir);
  if (!tree) co_return std::unexpected(CacheCopyError::origin(tree.error().text));
  auto record = co_await nfs_remove(s, hub, dir + std::string(kRepoLockSuffix));
  if (!record) co_return std::unexpected(CacheCopyError::origin(record.error().text));
  co_return std::expected<void, CacheCopyError>{};
}

}  // namespace tarn::cache
