// Sessions to an NFSv3 shared origin, reached by the worker's own client: open (resolve,
// MOUNT with the AUTH_UNIX credential, subpath, transfer sizes), every remote call bounded
// in time, and the read-side calls the walks, listings and readers build on.
//
// A session belongs to one job and one task; its calls are awaited one after another.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/origin/nfs/buffer.hpp"
#include "core/rt.hpp"
#include "health/error_reports.hpp"
#include "manifest/manifest.hpp"

namespace tarn::cache {

namespace nfs {
class RpcClient;
struct RpcReply;
}  // namespace nfs

// Every failure of the origin client is one text.
struct OriginError {
  std::string text;
  // The report kind of a failure that names one: a repository in a path origin whose refs or
  // snapshot could not be read ("storage.disk").
  std::optional<health::ErrorReportKind> kind = std::nullopt;
  const std::string& to_string() const { return text; }
};

template <class T>
using OriginResult = std::expected<T, OriginError>;

// Opaque file handle as the server returned it (at most 64 bytes).
using NfsHandle = std::vector<std::uint8_t>;

// An NFS status other than NFS3_OK, handed back to the operation that words it.
enum class Nfs3Status : std::uint32_t {};
template <class T>
using NfsStatusOr = std::expected<T, Nfs3Status>;

// The RFC 1813 name of a status ("NFS3ERR_ACCES"); unknown values read "NFS3ERR_<n>".
std::string nfs3_status_name(Nfs3Status status);
inline constexpr std::uint32_t kNfs3ErrNoent = 2;

// NFSv3 file types.
inline constexpr std::uint8_t kNfsRegular = 1;
inline constexpr std::uint8_t kNfsDirectory = 2;
inline constexpr std::uint8_t kNfsSymlink = 5;

struct NfsAttributes {
  std::uint8_t kind = kNfsRegular;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
};

struct NfsDirEntry {
  std::string name;  // UTF-8, invalid sequences replaced by U+FFFD
  std::optional<NfsHandle> handle;
  std::uint64_t size = 0;           // 0 without attributes
  std::uint8_t kind = kNfsRegular;  // regular file without attributes
};

struct NfsFound {
  NfsHandle handle;
  std::optional<NfsAttributes> attributes;
};

struct NfsDirPage {
  std::vector<NfsDirEntry> entries;
  std::uint64_t cookie = 0;  // of the page's last entry (the request's cookie when empty)
  std::array<std::uint8_t, 8> verifier{};
  bool eof = false;
};

struct NfsReadReply {
  NfsBytesPiece data;  // within the reply record it arrived in
  bool eof = false;
};

// Time limits of the origin client. Tests scale them; the texts always name the nominal
// 20 s per call and 8 s per mount attempt.
struct NfsLimits {
  std::chrono::steady_clock::duration call = std::chrono::seconds(20);
  std::chrono::steady_clock::duration mount_attempt = std::chrono::seconds(8);
  std::chrono::steady_clock::duration unmount = std::chrono::seconds(2);
};
inline constexpr int kNfsCallLimitSeconds = 20;
inline constexpr int kNfsMountLimitSeconds = 8;
inline constexpr std::uint32_t kDefaultTransferSize = 262144;
inline constexpr std::uint32_t kMaxTransferSize = 1048576;

class NfsOriginSession {
 public:
  NfsOriginSession();
  ~NfsOriginSession();
  NfsOriginSession(NfsOriginSession&&) noexcept;
  NfsOriginSession& operator=(NfsOriginSession&&) noexcept;

  manifest::SharedOrigin::Nfs origin;
  NfsHandle root;
  std::uint32_t read_size = kDefaultTransferSize;
  std::uint32_t write_size = kDefaultTransferSize;
  NfsLimits limits;

  // The connections: the NFS service, and the MOUNT service kept for UMNT.
  std::unique_ptr<nfs::RpcClient> client;
  std::unique_ptr<nfs::RpcClient> mount_client;
  NfsHandle export_root;
  // Set once a listing skipped a name that is no plain path component: warned once a session.
  bool warned_unplain_name = false;
};

// Opens a session; fails with the texts of the origin client ("nfs origin: ...").
rt::Awaitable<OriginResult<NfsOriginSession>> open_nfs_origin(manifest::SharedOrigin::Nfs origin,
                                                              NfsLimits limits = {});
// UMNT raced against the unmount limit, outcome ignored; then the connections are dropped.
rt::Awaitable<void> close_nfs_origin(NfsOriginSession& session);

// One NFS procedure, bounded in time: the result bytes, or "nfs origin {op}: ..." texts.
// A reply record larger than max_reply fails the call as a transport error.
rt::Awaitable<OriginResult<nfs::RpcReply>> nfs_call(NfsOriginSession& s, std::string_view operation,
                                                    std::uint32_t procedure, std::vector<char> args,
                                                    std::size_t max_reply);

// LOOKUP: found, absent (NFS3ERR_NOENT), or "nfs origin lookup {name}: {status}".
rt::Awaitable<OriginResult<std::optional<NfsFound>>> nfs_lookup(NfsOriginSession& s,
                                                                const NfsHandle& dir,
                                                                std::string_view name);
// LOOKUP of a subdirectory: its handle when the object is a directory (or carries no
// attributes), none otherwise.
rt::Awaitable<OriginResult<std::optional<NfsHandle>>> nfs_lookup_path(NfsOriginSession& s,
                                                                      const NfsHandle& dir,
                                                                      std::string_view name);
rt::Awaitable<OriginResult<NfsDirPage>> nfs_readdirplus(
    NfsOriginSession& s, const NfsHandle& dir, std::uint64_t cookie,
    const std::array<std::uint8_t, 8>& verifier);
// Every entry in server order, without "." and ".." and without any name that is not one
// plain path component (skipped with one warning a session).
rt::Awaitable<OriginResult<std::vector<NfsDirEntry>>> nfs_list_dir(NfsOriginSession& s,
                                                                   const NfsHandle& dir);
rt::Awaitable<OriginResult<NfsStatusOr<NfsReadReply>>> nfs_read(NfsOriginSession& s,
                                                                const NfsHandle& file,
                                                                std::uint64_t offset,
                                                                std::uint32_t count);
// Exactly `length` bytes from `offset` in READs of read_size, or
// "origin file ended before the planned size". Up to kReadsInFlight READs of the range are
// on the wire at once.
rt::Awaitable<OriginResult<std::vector<char>>> nfs_read_exact(NfsOriginSession& s,
                                                              const NfsHandle& file,
                                                              std::uint64_t offset,
                                                              std::uint64_t length);

// nfs_read_exact in two halves, so that a caller can put the READs of its next ranges on the
// wire before it collects the first: nfs_read_send sends the first READs of a range,
// nfs_read_collect sends the rest as replies come in and gives the range's bytes, left in
// the reply records they arrived in. One caller at a time per session; ranges are collected
// in the order they were sent, or the session is closed.
inline constexpr std::size_t kReadsInFlight = 4;
struct NfsRangeRead {
  NfsHandle file;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  std::uint64_t sent_to = 0;  // READs are on the wire up to here
  struct Sent {
    std::uint32_t xid = 0;
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
  };
  std::vector<Sent> in_flight;  // oldest first
};
rt::Awaitable<OriginResult<NfsRangeRead>> nfs_read_send(NfsOriginSession& s, const NfsHandle& file,
                                                        std::uint64_t offset, std::uint64_t length);
rt::Awaitable<OriginResult<NfsBytes>> nfs_read_collect(NfsOriginSession& s, NfsRangeRead range);
// One READ at offset 0 ("nfs origin read: {}" on a status).
rt::Awaitable<OriginResult<std::vector<char>>> nfs_read_head(NfsOriginSession& s,
                                                             const NfsHandle& file,
                                                             std::uint32_t count);
rt::Awaitable<OriginResult<NfsStatusOr<std::vector<char>>>> nfs_readlink(NfsOriginSession& s,
                                                                         const NfsHandle& link);
rt::Awaitable<OriginResult<NfsStatusOr<NfsAttributes>>> nfs_getattr(NfsOriginSession& s,
                                                                    const NfsHandle& object);

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tarn::cache
