/*
 * Walks directories of the NFS origin with recursive coroutines, one listing per directory, and
 * ends at the first error a call returns. The snapshot walk reports files only and follows links
 * to the file behind them, while the repository walk also records directories and keeps links as
 * their text. A third walk just adds up sizes. Links are resolved on the client, name by name,
 * against a stack of directory handles whose first element is the boundary that no ".." may cross.
 * Results are appended to the caller's containers as the walk proceeds, so entries found before a
 * failure stay there.
 */
#include "cache/origin/nfs/walk.hpp"

#include <fmt/format.h>

#include <limits>

namespace tarn::cache {

namespace {

OriginError walk_err(std::string text) {
  return OriginError{std::move(text)};
}

std::string join(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : fmt::format("{}/{}", prefix, name);
}

// Neighbouring and trailing slashes give empty parts, which the resolver skips: "a//b" becomes
// "a", "", "b". An empty target gives one empty part.
std::vector<std::string> split_target(std::string_view target) {
  std::vector<std::string> out;
  for (;;) {
    auto slash = target.find('/');
    out.emplace_back(target.substr(0, slash));
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return out;
}

rt::Awaitable<OriginResult<std::string>> read_link_text(NfsOriginSession& s,
                                                        const NfsHandle& link) {
  auto target = co_await nfs_readlink(s, link);
  if (!target) co_return std::unexpected(target.error());
  // Failure has two layers: the outer one is already an OriginError and is passed on, the inner
  // one is an NFS status that is turned into text here.
  if (!*target) {
    co_return std::unexpected(
        walk_err(fmt::format("nfs origin readlink: {}", nfs3_status_name(target->error()))));
  }
  co_return lossy_utf8(std::string_view((*target)->data(), (*target)->size()));
}

// The recursive step of the repository walk: a fresh heap frame per directory.
rt::Awaitable<OriginResult<void>> walk_origin_repo(NfsOriginSession& s, NfsHandle dir,
                                                   std::string prefix, OriginRepoTree& tree,
                                                   unsigned depth) {
  co_return co_await walk_nfs_repo(s, std::move(dir), std::move(prefix), tree, depth);
}

}  // namespace

// The stack holds the handles from the boundary directory down to the one to list, which is last.
// It must not be empty, and its first element decides how far links may climb.
rt::Awaitable<OriginResult<void>> walk_nfs_snapshot(NfsOriginSession& s,
                                                    std::vector<NfsHandle> stack,
                                                    std::string prefix,
                                                    std::vector<OriginSnapshotFile>& files,
                                                    unsigned depth) {
  if (depth > kOriginWalkMaxDepth) {
    co_return std::unexpected(walk_err("nfs origin: snapshot tree too deep"));
  }
  if (stack.empty()) co_return std::unexpected(walk_err("nfs origin: empty snapshot walk stack"));
  const NfsHandle current = stack.back();
  auto entries = co_await nfs_list_dir(s, current);
  if (!entries) co_return std::unexpected(entries.error());
  for (auto& entry : *entries) {
    std::string path = join(prefix, entry.name);
    switch (entry.kind) {
      case kNfsDirectory: {
        if (!entry.handle) break;
        // Each subdirectory gets its own copy, since later siblings and links in this directory
        // still need the stack as it is.
        auto below = stack;
        below.push_back(*entry.handle);
        auto r = co_await walk_nfs_snapshot(s, std::move(below), path, files, depth + 1);
        if (!r) co_return r;
        break;
      }
      case kNfsRegular:
        files.push_back({std::move(path), entry.size});
        break;
      case kNfsSymlink: {
        std::vector<std::string> components{entry.name};
        auto resolved =
            co_await resolve_origin_symlink(s, stack, current, std::move(components), 0);
        if (!resolved) co_return std::unexpected(resolved.error());
        // The file is listed under the link's own path but with the target's size. Links that
        // dangle or end on a directory are left out without an error.
        if (*resolved && (*resolved)->attributes.kind == kNfsRegular) {
          files.push_back({std::move(path), (*resolved)->attributes.size});
        }
        break;
      }
      default:
        break;
    }
  }
  co_return OriginResult<void>{};
}

// Consumes the components from left to right, with the top of the stack as the current directory.
// On a link, the target's parts replace the link's name and resolution starts again: for "x/z"
// with x linking to "../b", the next round gets "..", "b", "z". An empty optional means that no
// file-like object lies at the end.
rt::Awaitable<OriginResult<std::optional<OriginObject>>> resolve_origin_symlink(
    NfsOriginSession& s, std::vector<NfsHandle> stack, NfsHandle start,
    std::vector<std::string> components, unsigned hops) {
  // Ends link cycles: a link to itself never runs out of components, but each round adds a hop.
  if (hops > kOriginSymlinkMaxHops) {
    co_return std::unexpected(walk_err("nfs origin: symlink chain too deep"));
  }
  // Pushed only when not already on top; a doubled handle would make the first ".." stay in the
  // same directory.
  if (stack.empty() || stack.back() != start) stack.push_back(std::move(start));
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& c = components[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (stack.size() <= 1) {
        co_return std::unexpected(walk_err("nfs origin: symlink escapes the repository"));
      }
      stack.pop_back();
      continue;
    }
    if (stack.empty()) co_return std::unexpected(walk_err("nfs origin: empty walk stack"));
    auto found = co_await nfs_lookup(s, stack.back(), c);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return std::nullopt;
    OriginObject object{std::move((*found)->handle), {}};
    if ((*found)->attributes) {
      object.attributes = *(*found)->attributes;
    } else {
      // The lookup reply may come without attributes, and the kind is needed to choose the next
      // step.
      auto attrs = co_await nfs_getattr(s, object.handle);
      if (!attrs) co_return std::unexpected(attrs.error());
      if (!*attrs) {
        co_return std::unexpected(
            walk_err(fmt::format("nfs origin getattr: {}", nfs3_status_name(attrs->error()))));
      }
      object.attributes = **attrs;
    }
    const bool last = i + 1 == components.size();
    if (object.attributes.kind == kNfsDirectory) {
      stack.push_back(std::move(object.handle));
      continue;
    }
    if (object.attributes.kind == kNfsSymlink) {
      auto target = co_await read_link_text(s, object.handle);
      if (!target) co_return std::unexpected(target.error());
      // An absolute target has no starting point in the stack, so it cannot be checked against the
      // boundary.
      if (target->starts_with('/')) {
        co_return std::unexpected(walk_err("nfs origin: absolute symlink target refused"));
      }
      auto next = split_target(*target);
      next.insert(next.end(), components.begin() + static_cast<std::ptrdiff_t>(i + 1),
                  components.end());
      // Copied out first, because the stack itself is moved into the same call. A relative target
      // starts from the directory that holds the link.
      NfsHandle here = stack.back();
      co_return co_await resolve_origin_symlink(s, std::move(stack), std::move(here),
                                                std::move(next), hops + 1);
    }
    if (last) co_return object;
    // Names remain after something that is neither a directory nor a link, so the path leads
    // nowhere.
    co_return std::nullopt;
  }
  // The path ended on a directory.
  co_return std::nullopt;
}

rt::Awaitable<OriginResult<void>> walk_nfs_repo(NfsOriginSession& s, NfsHandle dir,
                                                std::string prefix, OriginRepoTree& tree,
                                                unsigned depth) {
  if (depth > kOriginWalkMaxDepth)
    co_return std::unexpected(walk_err("nfs origin: repo tree too deep"));
  auto entries = co_await nfs_list_dir(s, dir);
  if (!entries) co_return std::unexpected(entries.error());
  for (auto& entry : *entries) {
    std::string path = join(prefix, entry.name);
    switch (entry.kind) {
      case kNfsRegular:
        // The handle is part of the recorded file, so an entry without one fails the whole walk.
        if (!entry.handle)
          co_return std::unexpected(walk_err("nfs origin: server returned no file handle"));
        tree.files.push_back({std::move(path), std::move(*entry.handle), entry.size});
        break;
      case kNfsDirectory: {
        if (!entry.handle)
          co_return std::unexpected(walk_err("nfs origin: server returned no dir handle"));
        // Recorded before the descent, so a parent precedes its children in the list. The path is
        // copied here because the recursion uses it as the prefix.
        tree.dirs.push_back(path);
        auto r = co_await walk_origin_repo(s, std::move(*entry.handle), path, tree, depth + 1);
        if (!r) co_return r;
        break;
      }
      case kNfsSymlink: {
        if (!entry.handle)
          co_return std::unexpected(walk_err("nfs origin: server returned no link handle"));
        auto target = co_await read_link_text(s, *entry.handle);
        if (!target) co_return std::unexpected(target.error());
        tree.links.push_back({std::move(path), std::move(*target)});
        break;
      }
      default:
        break;
    }
  }
  co_return OriginResult<void>{};
}

rt::Awaitable<OriginResult<std::uint64_t>> nfs_dir_size(NfsOriginSession& s, NfsHandle dir,
                                                        unsigned depth) {
  // Too great a depth counts as 0 instead of failing as in the other walks, so the total can be
  // lower than the real size.
  if (depth > kOriginWalkMaxDepth) co_return std::uint64_t{0};
  auto entries = co_await nfs_list_dir(s, dir);
  if (!entries) co_return std::unexpected(entries.error());
  std::uint64_t total = 0;
  // Sticks at the maximum instead of wrapping. Comparing with the room left avoids the overflow:
  // with 5 left, adding 10 gives the maximum.
  auto add = [&total](std::uint64_t v) {
    total = v > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + v;
  };
  for (auto& entry : *entries) {
    if (entry.kind == kNfsDirectory) {
      if (!entry.handle) continue;
      auto below = co_await nfs_dir_size(s, std::move(*entry.handle), depth + 1);
      if (!below) co_return std::unexpected(below.error());
      add(*below);
    } else {
      // Links are not followed here; they add the size listed for their own entry.
      add(entry.size);
    }
  }
  co_return total;
}

}  // namespace tarn::cache
