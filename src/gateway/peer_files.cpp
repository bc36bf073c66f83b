#include "gateway/peer_files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/pipe_signal_block.hpp"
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

// The unique mount id (Linux 6.8 on), never given to another mount while the system runs.
constexpr unsigned kStatxMountIdUnique = 0x4000U;
constexpr unsigned kStatxWanted = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME |
                                  STATX_CTIME | kStatxMountIdUnique;

// What the kernel holds of an open file, without asking a file system that keeps its
// attributes elsewhere (AT_STATX_DONT_SYNC): the key, the type and the file's mount.
struct HeldAttributes {
  FileKey key;
  mode_t mode = 0;
  std::uint64_t mount = 0;
};

std::optional<HeldAttributes> held_attributes(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kStatxWanted, &sx) != 0 ||
      (sx.stx_mask & kStatxWanted) != kStatxWanted) {
    return std::nullopt;
  }
  HeldAttributes a;
  a.key = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, static_cast<off_t>(sx.stx_size),
           sx.stx_mtime.tv_sec * 1'000'000'000LL + sx.stx_mtime.tv_nsec,
           sx.stx_ctime.tv_sec * 1'000'000'000LL + sx.stx_ctime.tv_nsec};
  a.mode = sx.stx_mode;
  a.mount = sx.stx_mnt_id;
  return a;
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

// Where a lookup runs. On the blocking pool it may wait on any file system. From memory it
// takes only what the kernel already holds: each path from its lookup caches (openat2 with
// RESOLVE_CACHED fails with EAGAIN where a step would have to ask the file system), the
// attributes as held, and the read open only on a mount whose file system opens a file
// without waiting (a local disk or memory). Where any of that falls short the request is
// looked up again from the start on the pool, so both roads give the same answers.
enum class Road { Pool, Memory };

// A path located: found, missing (for any request, "not found"), or not known from memory.
enum class Located { Found, Missing, Wait };

std::atomic<bool> g_cached_resolution_missing{false};

// Opens `path` with O_PATH: the file's own open is not run, so no device or FIFO is touched.
Located locate(const fs::path& path, int flags, Road road, core::UniqueFd& out) {
  if (road == Road::Pool) {
    out.reset(::open(path.c_str(), O_PATH | O_CLOEXEC | flags));
    return out ? Located::Found : Located::Missing;
  }
  if (g_cached_resolution_missing.load(std::memory_order_relaxed)) return Located::Wait;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(O_PATH | O_CLOEXEC | flags);
  how.resolve = RESOLVE_CACHED;
  out.reset(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
  if (out) return Located::Found;
  const int error = errno;
  if (error == ENOSYS || error == EINVAL || error == E2BIG || error == EPERM) {
    g_cached_resolution_missing.store(true);  // an older kernel, or a filter refusing the call
  }
  // An entry the caches hold as absent is as absent as a full lookup would find it.
  return error == ENOENT || error == ENOTDIR ? Located::Missing : Located::Wait;
}

// Mounts, by unique id, and whether their file system opens a cached file from memory;
// learnt on the blocking pool, once per mount.
struct MountKinds {
  std::mutex m;
  std::vector<std::pair<std::uint64_t, bool>> known;
};
constexpr std::size_t kMountKindsKept = 64;

MountKinds& mount_kinds() {
  static auto* k = new MountKinds;
  return *k;
}

std::optional<bool> mount_opens_from_memory(std::uint64_t mount) {
  auto& kinds = mount_kinds();
  std::lock_guard l(kinds.m);
  for (const auto& [id, local] : kinds.known) {
    if (id == mount) return local;
  }
  return std::nullopt;
}

// Records the kind of the mount of `fd`. Blocking: a network file system answers statfs
// itself.
void learn_mount(int fd) {
  const auto held = held_attributes(fd);
  if (!held || held->mount == 0 || mount_opens_from_memory(held->mount)) return;
  struct statfs sf {};
  if (::fstatfs(fd, &sf) != 0) return;
  const bool local = file_system_opens_from_memory(static_cast<std::int64_t>(sf.f_type));
  auto& kinds = mount_kinds();
  std::lock_guard l(kinds.m);
  if (kinds.known.size() < kMountKindsKept) kinds.known.emplace_back(held->mount, local);
}

using PolicyAnswer = std::optional<std::shared_ptr<const PeerServePolicy>>;

// The policy of the manifest; from memory only while the kept parse is known to match it,
// none when that cannot be told there.
std::optional<PolicyAnswer> policy_on(const fs::path& manifest, Road road) {
  FileKey manifest_key;
  std::optional<FileKey> state_key;
  // The primary root may be the local models folder of the worker state.
  const fs::path state = manifest::worker_state_path(manifest::manifest_path());
  if (road == Road::Pool) {
    core::UniqueFd fd(::open(manifest.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return PolicyAnswer{};
    manifest_key = key_of(st);
    state_key = stat_key(state);
  } else {
    core::UniqueFd fd;
    const Located m = locate(manifest, 0, road, fd);
    if (m == Located::Wait) return std::nullopt;
    if (m == Located::Missing) return PolicyAnswer{};
    const auto held = held_attributes(fd.get());
    if (!held) return std::nullopt;
    if (!S_ISREG(held->mode)) return PolicyAnswer{};
    manifest_key = held->key;
    core::UniqueFd state_fd;
    const Located s = locate(state, 0, road, state_fd);
    if (s == Located::Wait) return std::nullopt;
    if (s == Located::Found) {
      const auto state_held = held_attributes(state_fd.get());
      if (!state_held) return std::nullopt;
      state_key = state_held->key;
    }
  }

  auto& cache = policy_cache();
  {
    std::lock_guard l(cache.m);
    if (cache.path == manifest && cache.entry && cache.entry->manifest == manifest_key &&
        cache.entry->worker_state == state_key) {
      return cache.entry->policy;
    }
  }
  if (road == Road::Memory) return std::nullopt;  // parsing reads the file
  auto policy = read_policy(manifest);
  std::lock_guard l(cache.m);
  cache.path = manifest;
  cache.entry = PolicyEntry{manifest_key, state_key, policy};
  return policy;
}

// The file a request names, checked and opened; refusals in the order the request is
// checked.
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
  // The connection's socket, duplicated for the blocking pool's sends (made at the first):
  // a sendfile still running there when the connection goes keeps writing to this socket,
  // never to a descriptor reused since.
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

// Up to `want` bytes of the file from its offset to `socket`, as much as it takes at once.
SendOutcome send_file_bytes(PeerFileBody::State& st, int socket, std::uint64_t want) {
  SendOutcome o;
  // sendfile(2) has no MSG_NOSIGNAL.
  const core::PipeSignalBlock blocked;
  while (o.bytes < want) {
    auto offset = static_cast<off_t>(st.offset);
    const ssize_t n =
        ::sendfile(socket, st.fd.get(), &offset, static_cast<std::size_t>(want - o.bytes));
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

// None only from memory, where some step could not be answered there.
std::optional<FileLookup> look_up_file(const fs::path& manifest_path,
                                       const std::vector<std::string>& segments,
                                       const std::string& revision, Road road) {
  FileLookup out;
  // 5-6. The policy and the primary root.
  const auto policy = policy_on(manifest_path, road);
  if (!policy) return std::nullopt;
  if (!*policy || !(**policy)->enabled || (**policy)->external_rental) {
    out.refusal = Kind::Forbidden;
    return out;
  }
  const PeerServePolicy& serving = ***policy;
  out.max_sessions = serving.max_sessions;
  out.aggregate_mibps = serving.aggregate_mibps;

  // 13. The revision comes from the grant, never from the URL.
  const fs::path repo = cache::hub_dir(serving.primary_root) / segments[0];
  fs::path file = repo / "snapshots" / revision;
  for (std::size_t i = 1; i < segments.size(); ++i) file /= segments[i];

  // 14-15. Links are followed, but only to what stays inside the repository. Each path is
  // resolved by opening it without access (O_PATH: nothing of the file is touched) and asking
  // the kernel where the descriptor leads, one lookup instead of one per component; the
  // file that is checked is the very one that is then opened for reading.
  core::UniqueFd repo_fd;
  const Located r = locate(repo, O_DIRECTORY, road, repo_fd);
  if (r == Located::Wait) return std::nullopt;
  const auto repo_canon =
      r == Located::Found ? descriptor_path(repo_fd.get()) : std::optional<fs::path>();
  if (!repo_canon) {
    out.refusal = Kind::NotFound;
    return out;
  }
  core::UniqueFd located;
  const Located f = locate(file, 0, road, located);
  if (f == Located::Wait) return std::nullopt;
  const auto file_canon =
      f == Located::Found ? descriptor_path(located.get()) : std::optional<fs::path>();
  if (!file_canon) {
    out.refusal = Kind::NotFound;
    return out;
  }
  if (!lies_inside(*file_canon, *repo_canon)) {
    out.refusal = Kind::Forbidden;
    return out;
  }
  std::optional<HeldAttributes> held;
  if (road == Road::Pool) {
    struct stat st {};
    if (::fstat(located.get(), &st) == 0) held = HeldAttributes{key_of(st), st.st_mode, 0};
  } else {
    held = held_attributes(located.get());
    if (!held) return std::nullopt;
    // The read open below runs the file system's own open.
    if (mount_opens_from_memory(held->mount) != true) return std::nullopt;
  }
  if (!held || !S_ISREG(held->mode)) {
    out.refusal = Kind::Forbidden;
    return out;
  }
  // 16. The size.
  out.size = static_cast<std::uint64_t>(held->key.size);

  // 19 (answered after the session admission): the open, of the file just checked.
  core::UniqueFd fd(::open(fd_link(located.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd) {
    out.file = std::make_shared<PeerFileBody::State>();
    out.file->fd = std::move(fd);
  }
  if (road == Road::Pool) learn_mount(located.get());
  return out;
}

// The lookup of a request whose own checks (7-12) may already have decided a refusal: the
// policy first, since a node that does not serve says so whatever was asked.
std::optional<FileLookup> look_up(const fs::path& manifest, std::optional<Kind> refused,
                                  const std::vector<std::string>& segments,
                                  const std::string& revision, Road road) {
  if (!refused) return look_up_file(manifest, segments, revision, road);
  const auto policy = policy_on(manifest, road);
  if (!policy) return std::nullopt;
  const bool serving = *policy && (**policy)->enabled && !(**policy)->external_rental;
  FileLookup out;
  out.refusal = serving ? *refused : Kind::Forbidden;
  return out;
}

}  // namespace

bool file_system_opens_from_memory(std::int64_t type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

std::optional<std::shared_ptr<const PeerServePolicy>> peer_serve_policy(const fs::path& manifest) {
  return *policy_on(manifest, Road::Pool);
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
  const std::uint64_t step = std::min<std::uint64_t>(state_->remaining, kPeerChunkBytes);
  auto paced = pace_served_chunk(*pacer_, step, aggregate_mibps_);
  if (socket.left) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto left = socket.left();
    if ((co_await (std::move(paced) || std::move(left))).index() == 1) {
      finish();
      co_return std::unexpected(std::string("connection closed"));
    }
  } else {
    co_await std::move(paced);
  }
  std::uint64_t sent = 0;
  while (sent < step) {
    const std::uint64_t want = step - sent;
    SendOutcome o;
    if (pages_cached(state_->fd.get(), state_->offset, want)) {
      // All in memory: the socket is non-blocking and no page waits on the disk, so the
      // bytes go from here, without a round through the blocking pool.
      o = send_file_bytes(*state_, socket.fd, want);
    } else {
      if (!state_->socket) {
        state_->socket.reset(::fcntl(socket.fd, F_DUPFD_CLOEXEC, 0));
        if (!state_->socket) {
          const int error = errno;
          finish();
          co_return std::unexpected(std::string(std::strerror(error)));
        }
      }
      // The job owns what it touches.
      auto send = [st = state_, want]() { return send_file_bytes(*st, st->socket.get(), want); };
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

  // From memory when the kernel holds all of it, else on the blocking pool.
  std::string revision = grant->revision.value_or(std::string());
  std::optional<FileLookup> quick =
      look_up(ctx->manifest_path, located, segments, revision, Road::Memory);
  FileLookup found;
  if (quick) {
    found = std::move(*quick);
  } else {
    auto lookup = [manifest = ctx->manifest_path, located, segs = std::move(segments),
                   rev = std::move(revision)]() {
      return *look_up(manifest, located, segs, rev, Road::Pool);
    };
    found = co_await rt::spawn_blocking(std::move(lookup));
  }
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
