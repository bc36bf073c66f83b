#include "gateway/peer_files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/unique_fd.hpp"
#include "gateway/error_response.hpp"
#include "gateway/grant.hpp"
#include "gateway/router.hpp"
#include "manifest/store.hpp"
#include "manifest/worker_state.hpp"

namespace tarn::gateway {
namespace {

namespace fs = std::filesystem;
using Kind = GatewayErrorKind::Kind;

constexpr std::string_view kFilesPrefix = "/files/models/";
constexpr std::uint64_t kMiB = 1024 * 1024;

// What one stat says of a file; a rename, a rewrite or a touch changes it.
struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileKey&) const = default;
};

FileKey key_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

std::optional<FileKey> stat_key(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return key_of(st);
}

struct PolicyEntry {
  FileKey manifest;
  std::optional<FileKey> worker_state;
  std::optional<std::shared_ptr<const PeerServePolicy>> policy;  // none: unparsable
};

struct PolicyCache {
  std::mutex m;
  std::optional<fs::path> path;
  std::optional<PolicyEntry> entry;
};

PolicyCache& policy_cache() {
  static auto* c = new PolicyCache;
  return *c;
}

std::optional<std::shared_ptr<const PeerServePolicy>> read_policy(const fs::path& manifest) {
  auto m = manifest::load_manifest(manifest);
  if (!m) return std::nullopt;
  auto p = std::make_shared<PeerServePolicy>();
  p->enabled = m->peer_serve.enabled;
  p->external_rental = m->external_rental;
  p->max_sessions = m->peer_serve.max_sessions;
  p->aggregate_mibps = m->peer_serve.aggregate_mibps;
  p->primary_root = cache::cache_roots_for_manifest_readonly(&*m).primary.host_path;
  return std::shared_ptr<const PeerServePolicy>(std::move(p));
}

// Digits only; nothing on anything else or on overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view t) {
  if (t.empty() || t.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

GatewayResponse refusal(Kind k) {
  return gateway_error_response({k, {}, 0});
}

// Whether `inner` lies below `outer`, comparing whole components.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// sendfile(2) has no MSG_NOSIGNAL: a socket whose peer went away raises SIGPIPE, whose
// default ends the process. The signal, sent to the calling thread, is blocked around the
// calls and a pending one taken back before the mask is restored.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;
  void discard_pending() const {
    const timespec now{};
    while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
  }

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
};

std::string fd_link(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Where an open descriptor leads: the canonical absolute path of its file.
std::optional<fs::path> descriptor_path(int fd) {
  std::error_code ec;
  fs::path target = fs::read_symlink(fd_link(fd), ec);
  if (ec || !target.is_absolute()) return std::nullopt;
  return target;
}

// The canonical absolute path of `path`, all links followed; none when it does not resolve.
std::optional<fs::path> resolve_path(const fs::path& path, int flags) {
  core::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | flags));
  if (!fd) return std::nullopt;
  return descriptor_path(fd.get());
}

// The file a request names, checked and opened on the blocking pool; refusals in the
// order the request is checked.
struct FileLookup {
  std::optional<Kind> refusal;
  std::uint32_t max_sessions = 1;
  std::uint32_t aggregate_mibps = 0;
  std::uint64_t size = 0;
  std::shared_ptr<PeerFileBody::State> file;  // empty when the open failed
};

}  // namespace

struct PeerFileBody::State {
  core::UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t remaining = 0;
  // The connection's socket, duplicated: a sendfile still running on the blocking pool when
  // the connection goes keeps writing to this socket, never to a descriptor reused since.
  core::UniqueFd socket;
};

namespace {

// cachestat(2), Linux 6.5 on; its number is the same on every architecture.
constexpr long kCachestatSyscall = 451;
std::atomic<bool> g_cachestat_missing{false};

// Whether every page of [offset, offset + length) of the file is in the page cache, so that
// sending it cannot wait on the disk. False whenever the kernel cannot tell.
bool pages_cached(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || g_cachestat_missing.load(std::memory_order_relaxed)) return false;
  struct {
    std::uint64_t off;
    std::uint64_t len;
  } range{offset, length};
  struct {
    std::uint64_t nr_cache;
    std::uint64_t nr_dirty;
    std::uint64_t nr_writeback;
    std::uint64_t nr_evicted;
    std::uint64_t nr_recently_evicted;
  } pages{};
  if (::syscall(kCachestatSyscall, fd, &range, &pages, 0) != 0) {
    if (errno == ENOSYS || errno == EPERM) g_cachestat_missing.store(true);
    return false;
  }
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return pages.nr_cache >= (offset + length - 1) / page - offset / page + 1;
}

enum class SendEnd { Sent, Full, FileEnded, Failed };
struct SendOutcome {
  std::uint64_t bytes = 0;
  SendEnd end = SendEnd::Sent;
  std::string error;
};

// Up to `want` bytes of the file from its offset, as much as the socket takes at once.
SendOutcome send_file_bytes(PeerFileBody::State& st, std::uint64_t want) {
  SendOutcome o;
  const PipeSignalBlock blocked;
  while (o.bytes < want) {
    auto offset = static_cast<off_t>(st.offset);
    const ssize_t n =
        ::sendfile(st.socket.get(), st.fd.get(), &offset, static_cast<std::size_t>(want - o.bytes));
    if (n > 0) {
      o.bytes += static_cast<std::uint64_t>(n);
      st.offset += static_cast<std::uint64_t>(n);
      st.remaining -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) {
      o.end = SendEnd::FileEnded;
      return o;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EPIPE) blocked.discard_pending();
    o.end = error == EAGAIN ? SendEnd::Full : SendEnd::Failed;
    if (o.end == SendEnd::Failed) o.error = std::strerror(error);
    return o;
  }
  return o;
}

FileLookup look_up_file(const fs::path& manifest_path, const std::vector<std::string>& segments,
                        const std::string& revision) {
  FileLookup out;
  // 5-6. The policy and the primary root.
  auto policy = peer_serve_policy(manifest_path);
  if (!policy || !(*policy)->enabled || (*policy)->external_rental) {
    out.refusal = Kind::Forbidden;
    return out;
  }
  out.max_sessions = (*policy)->max_sessions;
  out.aggregate_mibps = (*policy)->aggregate_mibps;

  // 13. The revision comes from the grant, never from the URL.
  const fs::path repo = cache::hub_dir((*policy)->primary_root) / segments[0];
  fs::path file = repo / "snapshots" / revision;
  for (std::size_t i = 1; i < segments.size(); ++i) file /= segments[i];

  // 14-15. Links are followed, but only to what stays inside the repository. Each path is
  // resolved by opening it without access (O_PATH: nothing of the file is touched) and asking
  // the kernel where the descriptor leads, one lookup instead of one per component; the
  // file that is checked is the very one that is then opened for reading.
  const auto repo_canon = resolve_path(repo, O_DIRECTORY);
  if (!repo_canon) {
    out.refusal = Kind::NotFound;
    return out;
  }
  core::UniqueFd located(::open(file.c_str(), O_PATH | O_CLOEXEC));
  const auto file_canon = located ? descriptor_path(located.get()) : std::nullopt;
  if (!file_canon) {
    out.refusal = Kind::NotFound;
    return out;
  }
  struct stat st {};
  if (!lies_inside(*file_canon, *repo_canon) || ::fstat(located.get(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    out.refusal = Kind::Forbidden;
    return out;
  }
  // 16. The size.
  out.size = static_cast<std::uint64_t>(st.st_size);

  // 19 (answered after the session admission): the open, of the file just checked.
  core::UniqueFd fd(::open(fd_link(located.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd) {
    out.file = std::make_shared<PeerFileBody::State>();
    out.file->fd = std::move(fd);
  }
  return out;
}

}  // namespace

std::optional<std::shared_ptr<const PeerServePolicy>> peer_serve_policy(const fs::path& manifest) {
  core::UniqueFd fd(::open(manifest.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const FileKey manifest_key = key_of(st);
  // The primary root may be the local models folder of the worker state.
  const std::optional<FileKey> state_key =
      stat_key(manifest::worker_state_path(manifest::manifest_path()));

  auto& cache = policy_cache();
  {
    std::lock_guard l(cache.m);
    if (cache.path == manifest && cache.entry && cache.entry->manifest == manifest_key &&
        cache.entry->worker_state == state_key) {
      return cache.entry->policy;
    }
  }
  auto policy = read_policy(manifest);
  std::lock_guard l(cache.m);
  cache.path = manifest;
  cache.entry = PolicyEntry{manifest_key, state_key, policy};
  return policy;
}

std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> header,
                                          std::uint64_t size) {
  if (!header) return ByteRange{0, size, false};
  std::string_view v = *header;
  constexpr std::string_view kUnit = "bytes=";
  if (!is_visible_header_text(v) || !v.starts_with(kUnit) ||
      v.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  v.remove_prefix(kUnit.size());
  const auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = v.substr(0, dash);
  const std::string_view last = v.substr(dash + 1);
  const std::uint64_t last_index = size == 0 ? 0 : size - 1;
  std::uint64_t start = 0;
  std::uint64_t end = last_index;
  if (!first.empty()) {
    auto f = parse_decimal(first);
    if (!f) return std::nullopt;
    start = *f;
    if (!last.empty()) {
      auto l = parse_decimal(last);
      if (!l) return std::nullopt;
      end = std::min(*l, last_index);
    }
  } else {
    // A suffix: the last n bytes.
    auto n = parse_decimal(last);
    if (!n || *n < 1) return std::nullopt;
    start = size - std::min(*n, size);
  }
  if (start >= size || end < start) return std::nullopt;
  return ByteRange{start, end - start + 1, true};
}

std::optional<PeerSessionGuard> admit_peer_session(std::shared_ptr<PeerSessions> sessions,
                                                   PeerSessionKey key, std::uint32_t max_sessions) {
  {
    auto list = sessions->lock();
    if (list.poisoned()) return std::nullopt;
    auto same = std::find_if(list->begin(), list->end(),
                             [&](const PeerSession& s) { return s.key == key; });
    if (same != list->end()) {
      ++same->connections;
    } else if (list->size() < std::max<std::uint32_t>(max_sessions, 1)) {
      list->push_back(PeerSession{key, 1});
    } else {
      return std::nullopt;
    }
  }
  return PeerSessionGuard(std::move(sessions), std::move(key));
}

void PeerSessionGuard::release_peer_session() {
  if (!sessions_) return;
  const std::shared_ptr<PeerSessions> sessions = std::move(sessions_);
  sessions_.reset();
  auto list = sessions->lock();
  if (list.poisoned()) return;
  auto it =
      std::find_if(list->begin(), list->end(), [&](const PeerSession& s) { return s.key == key_; });
  if (it == list->end()) return;
  if (it->connections <= 1) {
    *it = std::move(list->back());
    list->pop_back();
  } else {
    --it->connections;
  }
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> pace_served_chunk(PeerServePacer& pacer, std::uint64_t bytes,
                                      std::uint32_t aggregate_mibps) {
  const cache::TransferClearance clear = co_await cache::wait_for_transfer_clearance();
  std::uint64_t rate = 0;
  if (aggregate_mibps > 0) {
    rate = std::uint64_t{aggregate_mibps} * kMiB;
    if (clear.throttled && clear.floor < rate) rate = clear.floor;
  } else if (clear.throttled) {
    rate = clear.floor;
  } else {
    co_return;
  }
  const auto slot =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
          static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(rate, 1))));
  // The schedule is absolute: a chunk waits only for the slots taken before it and is sent
  // within its own, so the time spent sending counts toward the slot. Waiting for the end of
  // its own slot instead would add every chunk's send time to the schedule, and one stream
  // would never reach the rate.
  std::chrono::steady_clock::time_point now;
  std::chrono::steady_clock::time_point start;
  {
    auto next_free = pacer.next_free().lock();
    if (next_free.poisoned()) co_return;
    now = pacer.clock().now();
    start = std::max(now, *next_free);
    *next_free = start + slot;
  }
  if (start > now) co_await pacer.clock().sleep_until(start);
}
TARN_ASIO_FRAME_WARNING_ON

PeerFileBody::PeerFileBody(std::shared_ptr<State> state, std::shared_ptr<PeerServePacer> pacer,
                           std::uint32_t aggregate_mibps, PeerSessionGuard guard)
    : state_(std::move(state)),
      pacer_(std::move(pacer)),
      aggregate_mibps_(aggregate_mibps),
      guard_(std::move(guard)) {}

PeerFileBody::~PeerFileBody() = default;

std::uint64_t PeerFileBody::remaining() const {
  return state_->remaining;
}

TARN_ASIO_FRAME_WARNING_OFF
void PeerFileBody::finish() {
  done_ = true;
  state_->socket.reset();
  guard_.reset();
}

rt::Awaitable<std::expected<std::uint64_t, std::string>> PeerFileBody::send_next(
    const PeerSocket& socket) {
  if (done_) co_return 0;
  if (state_->remaining == 0) {
    finish();
    co_return 0;
  }
  if (!state_->socket) {
    state_->socket.reset(::fcntl(socket.fd, F_DUPFD_CLOEXEC, 0));
    if (!state_->socket) co_return std::unexpected(std::string(std::strerror(errno)));
  }
  const std::uint64_t step = std::min<std::uint64_t>(state_->remaining, kPeerChunkBytes);
  co_await pace_served_chunk(*pacer_, step, aggregate_mibps_);
  std::uint64_t sent = 0;
  while (sent < step) {
    const std::uint64_t want = step - sent;
    SendOutcome o;
    if (pages_cached(state_->fd.get(), state_->offset, want)) {
      // All in memory: the socket is non-blocking and no page waits on the disk, so the
      // bytes go from here, without a round through the blocking pool.
      o = send_file_bytes(*state_, want);
    } else {
      // The job owns what it touches.
      auto send = [st = state_, want]() { return send_file_bytes(*st, want); };
      o = co_await rt::spawn_blocking(std::move(send));
    }
    sent += o.bytes;
    if (o.end == SendEnd::Failed) {
      finish();
      co_return std::unexpected(o.error);
    }
    if (o.end == SendEnd::FileEnded) break;
    if (o.end == SendEnd::Full && !co_await socket.writable()) {
      finish();
      co_return std::unexpected(std::string("connection closed"));
    }
  }
  if (sent < step) finish();  // the file shrank: remaining() tells the body ended short
  co_return sent;
}

rt::Awaitable<PeerFilesResponse> serve_peer_files(const GatewayRequest& request,
                                                  std::shared_ptr<const PeerFilesContext> context) {
  const std::shared_ptr<const PeerFilesContext> ctx = std::move(context);
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));

  // 1. The probe needs nothing.
  if (request.method == "GET" && path == kModelTransferProbePath) {
    PeerFilesResponse probe;
    probe.head.status = 204;
    co_return probe;
  }
  // 2-4. GET with a grant naming this node as its source.
  if (request.method != "GET") co_return PeerFilesResponse{refusal(Kind::NotFound), nullptr};
  const auto token = bearer_token(request.headers);
  if (!token) co_return PeerFilesResponse{refusal(Kind::Unauthorized), nullptr};
  const auto key = ctx->token->load();
  const auto node = ctx->node_id->load();
  auto grant = verify_transfer_grant(*token, *key, *node, unix_time_ms());
  if (!grant) co_return PeerFilesResponse{refusal(Kind::Unauthorized), nullptr};

  // 7-12 are decided here and answered after the policy (5-6), in the order checked.
  std::optional<Kind> located;
  std::vector<std::string> segments;
  if (grant->kind != "models") {
    located = Kind::Forbidden;
  } else if (!path.starts_with(kFilesPrefix) || path.size() == kFilesPrefix.size()) {
    located = Kind::NotFound;
  } else if (auto split = split_request_path(path.substr(kFilesPrefix.size())); !split) {
    located = Kind::Forbidden;
  } else if (split->size() < 2) {
    located = Kind::NotFound;
  } else if (!grant->hf_repo || !grant->revision ||
             (*split)[0] != cache::repo_dir_name(*grant->hf_repo)) {
    located = Kind::Forbidden;
  } else {
    segments = std::move(*split);
  }

  auto lookup = [manifest = ctx->manifest_path, located, segs = std::move(segments),
                 revision = grant->revision.value_or(std::string())]() {
    FileLookup out;
    // The policy first: a node that does not serve says so whatever was asked.
    if (located) {
      auto policy = peer_serve_policy(manifest);
      const bool serving = policy && (*policy)->enabled && !(*policy)->external_rental;
      out.refusal = serving ? *located : Kind::Forbidden;
      return out;
    }
    return look_up_file(manifest, segs, revision);
  };
  FileLookup found = co_await rt::spawn_blocking(std::move(lookup));
  if (found.refusal) co_return PeerFilesResponse{refusal(*found.refusal), nullptr};

  // 17. One range at most.
  const auto range = parse_byte_range(find_header(request.headers, "range"), found.size);
  if (!range) {
    co_return PeerFilesResponse{
        gateway_error_response(GatewayErrorKind::range_not_satisfiable(found.size)), nullptr};
  }
  // 18. The session.
  auto guard = admit_peer_session(
      ctx->sessions,
      PeerSessionKey{grant->dest_node_id, grant->kind, grant->hf_repo, grant->revision},
      found.max_sessions);
  if (!guard) co_return PeerFilesResponse{refusal(Kind::TooManyRequests), nullptr};
  // 19. The open failed: the guard goes with this frame. The body sends from its own offset
  // (sendfile with an offset), so there is no seek that could fail.
  if (!found.file) co_return PeerFilesResponse{refusal(Kind::NotFound), nullptr};
  found.file->offset = range->start;
  found.file->remaining = range->length;

  // 20. The answer.
  PeerFilesResponse r;
  r.head.status = range->partial ? 206 : 200;
  r.head.headers.emplace_back("accept-ranges", "bytes");
  r.head.headers.emplace_back("content-length", std::to_string(range->length));
  if (range->partial) {
    r.head.headers.emplace_back(
        "content-range",
        fmt::format("bytes {}-{}/{}", range->start, range->start + range->length - 1, found.size));
  }
  r.file = std::make_unique<PeerFileBody>(std::move(found.file), ctx->pacer, found.aggregate_mibps,
                                          std::move(*guard));
  co_return r;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::gateway
