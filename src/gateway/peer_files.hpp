// Peer file serving: what the model-transfer listener answers. A probe anyone may ask, and
// the files of one cached revision to a peer holding a controller-signed grant, one byte
// range at a time, within the host manifest's peer-serve policy and its aggregate rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/pacing.hpp"
#include "core/guarded.hpp"
#include "core/rt.hpp"
#include "gateway/credentials.hpp"
#include "gateway/http.hpp"

namespace tarn::gateway {

inline constexpr std::string_view kModelTransferProbePath = "/__tarn_model_transfer_probe__";
inline constexpr std::size_t kPeerChunkBytes = 1024 * 1024;

// The peer-serve policy of the host manifest, with the primary cache root it names.
struct PeerServePolicy {
  bool enabled = false;
  bool external_rental = false;
  std::uint32_t max_sessions = 1;
  std::uint32_t aggregate_mibps = 0;
  std::filesystem::path primary_root;
};

// The policy of the manifest at `manifest`; none when it cannot be opened or parsed. The
// parse is kept, keyed by what one fstat of the opened file says (device, inode, size,
// modification and change times) and by the worker state the primary root may come from,
// so a download's many ranged requests do not parse the manifest once each. Blocking.
std::optional<std::shared_ptr<const PeerServePolicy>> peer_serve_policy(
    const std::filesystem::path& manifest);

// Whether a file system of this statfs type opens a file whose path the kernel has cached
// without waiting on anything (a local disk or memory, not a network or user-space one).
// A request for a cached path on such a file system is looked up and opened on the runtime
// thread that serves it; any other goes through the blocking pool.
bool file_system_opens_from_memory(std::int64_t type);

// One byte range of a file: the whole file (not partial), or the one range a "range"
// header asks for. Nothing when the header is malformed or cannot be satisfied.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool partial = false;
  bool operator==(const ByteRange&) const = default;
};
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> header,
                                          std::uint64_t size);

// The parallel ranged requests of one download share a session: same destination, kind,
// repository and revision.
struct PeerSessionKey {
  std::string dest_node_id;
  std::string kind;
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
  bool operator==(const PeerSessionKey&) const = default;
};
struct PeerSession {
  PeerSessionKey key;
  std::uint64_t connections = 0;
};
using PeerSessions = core::Guarded<std::vector<PeerSession>>;

// Held from admission until the response body is finished or dropped.
class PeerSessionGuard {
 public:
  PeerSessionGuard(std::shared_ptr<PeerSessions> sessions, PeerSessionKey key)
      : sessions_(std::move(sessions)), key_(std::move(key)) {}
  PeerSessionGuard(PeerSessionGuard&& o) noexcept = default;
  PeerSessionGuard& operator=(PeerSessionGuard&&) = delete;
  ~PeerSessionGuard() { release_peer_session(); }
  void release_peer_session();

 private:
  std::shared_ptr<PeerSessions> sessions_;  // empty once released or moved from
  PeerSessionKey key_;
};

// Joins the session of `key` or opens a new one while fewer than max(max_sessions, 1) are
// active; nothing when full or the list's lock is poisoned.
std::optional<PeerSessionGuard> admit_peer_session(std::shared_ptr<PeerSessions> sessions,
                                                   PeerSessionKey key, std::uint32_t max_sessions);

// The next-free instant all served chunks of the listener queue behind.
class PeerServePacer {
 public:
  explicit PeerServePacer(std::shared_ptr<cache::PacingClock> clock = cache::PacingClock::system())
      : clock_(std::move(clock)), next_free_(clock_->now()) {}
  cache::PacingClock& clock() const { return *clock_; }
  core::Guarded<std::chrono::steady_clock::time_point>& next_free() { return next_free_; }

 private:
  std::shared_ptr<cache::PacingClock> clock_;
  core::Guarded<std::chrono::steady_clock::time_point> next_free_;
};

// Returns when a chunk of `bytes` may go out: after inference pressure no longer pauses
// transfers, and at the start of the chunk's slot at the aggregate rate (or the pressure
// floor when lower), once the slots taken before it have passed; the chunk is sent within
// its slot. Unpaced when neither limits it. One sleep at most.
rt::Awaitable<void> pace_served_chunk(PeerServePacer& pacer, std::uint64_t bytes,
                                      std::uint32_t aggregate_mibps);

// Shared by every connection of one listener start.
struct PeerFilesContext {
  std::filesystem::path manifest_path;
  std::shared_ptr<Reloadable<std::string>> token;    // the model-transfer token
  std::shared_ptr<Reloadable<std::string>> node_id;  // this node's worker id
  std::shared_ptr<PeerSessions> sessions = std::make_shared<PeerSessions>();
  std::shared_ptr<PeerServePacer> pacer = std::make_shared<PeerServePacer>();
};

// The socket a file body goes to: its descriptor, non-blocking, the wait until it takes
// more bytes (false when the connection broke or took nothing within its send deadline),
// and, when set, a wait that returns once the client has left, raced against the pacing
// and pressure waits so that a peer that hangs up frees its session at once.
struct PeerSocket {
  int fd = -1;
  std::function<rt::Awaitable<bool>()> writable;
  std::function<rt::Awaitable<void>()> left;
};

// The body of a served file, sent in steps of at most 1 MiB, each paced and then sent with
// sendfile(2) (no copy through user memory): right from the awaiting task while the pages
// it sends are all in the page cache, else on the blocking pool (no disk read on a runtime
// thread). Its session guard goes when the last byte has been sent or the body is dropped.
class PeerFileBody {
 public:
  struct State;
  PeerFileBody(std::shared_ptr<State> state, std::shared_ptr<PeerServePacer> pacer,
               std::uint32_t aggregate_mibps, PeerSessionGuard guard);
  ~PeerFileBody();
  // Sends the next step: its byte count, 0 at the end (also when the file shrank), or an
  // error text when the file or the socket failed.
  rt::Awaitable<std::expected<std::uint64_t, std::string>> send_next(const PeerSocket& socket);
  std::uint64_t remaining() const;

 private:
  void finish();
  std::shared_ptr<State> state_;
  std::shared_ptr<PeerServePacer> pacer_;
  std::uint32_t aggregate_mibps_;
  std::optional<PeerSessionGuard> guard_;
  bool done_ = false;
};

struct PeerFilesResponse {
  GatewayResponse head;  // status, headers, and the body of every answer but a file
  std::unique_ptr<PeerFileBody> file;
};

// Never fails: every refusal is a gateway_error_response. The request body is never read.
rt::Awaitable<PeerFilesResponse> serve_peer_files(const GatewayRequest& request,
                                                  std::shared_ptr<const PeerFilesContext> context);

}  // namespace tarn::gateway
