// The write side of the origin client: one wrapper per NFSv3 procedure the origin code
// writes with, each one bounded call, and the writer of a small file from memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cache/origin/nfs/session.hpp"

namespace tarn::cache {

// Stability levels of a WRITE reply.
inline constexpr std::uint32_t kNfsUnstable = 0;
inline constexpr std::uint32_t kNfsDataSync = 1;
inline constexpr std::uint32_t kNfsFileSync = 2;

struct NfsWriteReply {
  std::uint32_t count = 0;
  std::uint32_t committed = kNfsFileSync;
};

struct NfsFsstat {
  std::uint64_t tbytes = 0;
  std::uint64_t fbytes = 0;
  std::uint64_t abytes = 0;
  std::uint64_t tfiles = 0;
  std::uint64_t ffiles = 0;
  std::uint64_t afiles = 0;
  std::uint32_t invarsec = 0;
};

// CREATE UNCHECKED with no attribute set (an existing file is opened, not truncated); the
// handle, from a LOOKUP when the reply carries none.
rt::Awaitable<OriginResult<NfsHandle>> nfs_create(NfsOriginSession& s, const NfsHandle& dir,
                                                  std::string_view name);
// WRITE FILE_SYNC of the bytes at offset: the count and level, or the status.
rt::Awaitable<OriginResult<NfsStatusOr<NfsWriteReply>>> nfs_write(NfsOriginSession& s,
                                                                  const NfsHandle& file,
                                                                  std::uint64_t offset,
                                                                  std::span<const char> bytes,
                                                                  std::string_view operation);
// COMMIT of the whole file.
rt::Awaitable<OriginResult<void>> nfs_commit(NfsOriginSession& s, const NfsHandle& file);
rt::Awaitable<OriginResult<NfsHandle>> nfs_mkdir(NfsOriginSession& s, const NfsHandle& dir,
                                                 std::string_view name);
rt::Awaitable<OriginResult<void>> nfs_symlink(NfsOriginSession& s, const NfsHandle& dir,
                                              std::string_view name, std::string_view target);
// A missing name counts as removed.
rt::Awaitable<OriginResult<void>> nfs_remove(NfsOriginSession& s, const NfsHandle& dir,
                                             std::string_view name);
rt::Awaitable<OriginResult<void>> nfs_rename(NfsOriginSession& s, const NfsHandle& from_dir,
                                             std::string_view from, const NfsHandle& to_dir,
                                             std::string_view to);
rt::Awaitable<OriginResult<NfsStatusOr<NfsFsstat>>> nfs_fsstat(NfsOriginSession& s,
                                                               const NfsHandle& dir,
                                                               std::string_view operation);

// Writes all of `bytes` from offset 0 of `handle` in units of write_size: a short count
// goes on at the advanced offset, a reply below FILE_SYNC is followed by a COMMIT.
rt::Awaitable<OriginResult<void>> nfs_write_all(NfsOriginSession& s, const NfsHandle& file,
                                                std::uint64_t offset, std::span<const char> bytes);
// Creates (or opens) dir/name and writes the bytes from offset 0; empty content only creates.
rt::Awaitable<OriginResult<void>> nfs_write_file(NfsOriginSession& s, const NfsHandle& dir,
                                                 std::string_view name,
                                                 std::span<const char> bytes);

// The revision of the repository directory dir/name: none when the name is absent or no
// directory, or when its refs name no valid revision.
rt::Awaitable<OriginResult<std::optional<std::string>>> nfs_repo_revision_at(NfsOriginSession& s,
                                                                             const NfsHandle& dir,
                                                                             std::string_view name);

}  // namespace tarn::cache
