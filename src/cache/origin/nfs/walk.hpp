// Walks of repository trees in an NFS origin, and the rules by which a symbolic link in
// the origin is followed: inside its repository only, never to an absolute path, at most
// eight links deep. Each recursive step is a coroutine of its own (a heap frame), awaited
// by its parent, so depth never grows the task's stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache/origin/nfs/session.hpp"

namespace tarn::cache {

// A model file of a snapshot: its path below the snapshot directory and its size (the
// size of the blob it links to).
struct OriginSnapshotFile {
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const OriginSnapshotFile&) const = default;
};

struct OriginRepoFile {
  std::string path;
  NfsHandle handle;
  std::uint64_t size = 0;
};

struct OriginRepoLink {
  std::string path;
  std::string target;  // as READLINK returned it, UTF-8 with replacement, not checked
};

// Everything below a repository directory; links recorded, never followed.
struct OriginRepoTree {
  std::vector<std::string> dirs;
  std::vector<OriginRepoFile> files;
  std::vector<OriginRepoLink> links;
};

struct OriginObject {
  NfsHandle handle;
  NfsAttributes attributes;
};

inline constexpr unsigned kOriginWalkMaxDepth = 16;
inline constexpr unsigned kOriginSymlinkMaxHops = 8;

// Lists the files of the snapshot directory on top of `stack`, whose bottom is the
// repository directory (the boundary for ".."). Started with [repository, snapshots,
// snapshot], an empty prefix and depth 0. Dangling links and links to directories are
// skipped.
rt::Awaitable<OriginResult<void>> walk_nfs_snapshot(NfsOriginSession& s,
                                                    std::vector<NfsHandle> stack,
                                                    std::string prefix,
                                                    std::vector<OriginSnapshotFile>& files,
                                                    unsigned depth);

// Follows `components` from `start` link by link: the object reached, none (absent, or a
// directory, or a file with components left), or an error.
rt::Awaitable<OriginResult<std::optional<OriginObject>>> resolve_origin_symlink(
    NfsOriginSession& s, std::vector<NfsHandle> stack, NfsHandle start,
    std::vector<std::string> components, unsigned hops);

rt::Awaitable<OriginResult<void>> walk_nfs_repo(NfsOriginSession& s, NfsHandle dir,
                                                std::string prefix, OriginRepoTree& tree,
                                                unsigned depth);

// Total size below a directory; levels deeper than 16 count 0; the sum saturates.
rt::Awaitable<OriginResult<std::uint64_t>> nfs_dir_size(NfsOriginSession& s, NfsHandle dir,
                                                        unsigned depth);

}  // namespace tarn::cache
