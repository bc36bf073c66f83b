#include "staging/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"

namespace tarn::staging {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDownloadLogTarget = "staging::download";
constexpr std::size_t kDownloadHashBlock = 8u << 20;
constexpr auto kSidecarInterval = 2s;
constexpr auto kHashPoll = 150ms;

std::string os_error(int err) {
  return std::strerror(err);
}

// The partial lies in a staging directory of a tree others can write (a cache, a shared
// origin): it is opened without blocking and only as a regular file, so a FIFO planted at its
// name is refused at once instead of waited on.
std::expected<core::UniqueFd, std::string> open_partial(const fs::path& p, int flags) {
  auto file = core::open_regular(p, flags | O_NOFOLLOW, 0666);
  if (!file) {
    const core::IoError& e = file.error().io;
    return std::unexpected(e.os_error() != 0 ? os_error(e.os_error()) : e.message());
  }
  return std::move(file->fd);
}

ChunkedDownloadError failed(std::string_view form, std::string_view detail) {
  return ChunkedDownloadError::failed(fmt::format(fmt::runtime(form), detail));
}

struct DigestCtx {
  DigestCtx() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
  DigestCtx(const DigestCtx&) = delete;
  DigestCtx& operator=(const DigestCtx&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return core::to_hex(std::span<const unsigned char>(md, len));
  }
  EVP_MD_CTX* ctx;
};

// A file descriptor shared with the blocking jobs that write through it: a job outlives a
// waiter that was cancelled.
using SharedFd = std::shared_ptr<core::UniqueFd>;

using Chunk = std::shared_ptr<const std::string>;

// Writes the chunk on the blocking pool; errno on failure. The job keeps the download's work
// until it has closed its share of the descriptor: a waiter dropped meanwhile leaves the file
// open only as long as the write runs, and the operation counts that.
rt::Awaitable<std::expected<void, int>> write_chunk(SharedFd fd, Chunk chunk,
                                                    std::shared_ptr<const StageWorkGuard> work) {
  // Named before it is awaited: g++ 12 destroys a closure written inside co_await twice.
  auto job = [fd = std::move(fd), chunk = std::move(chunk),
              work = std::move(work)]() mutable -> std::expected<void, int> {
    std::expected<void, int> written;
    std::string_view rest(*chunk);
    while (!rest.empty()) {
      const ssize_t n = ::write(fd->get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = std::unexpected(n < 0 ? errno : EIO);
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    fd.reset();
    work.reset();
    return written;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// The stream's digest, fed one chunk at a time on the blocking pool beside the chunk's write
// and the next chunk's receipt: hashing after each write would put the two costs in series.
struct StreamHasher {
  std::shared_ptr<DigestCtx> digest = std::make_shared<DigestCtx>();
  // The hash of the chunk before; a job still running when the download ends keeps its
  // digest and chunk alive itself.
  rt::Task<void> feeding;
};

// Waits for the chunk before (the digest takes chunks in order); false when it was stopped.
rt::Awaitable<bool> settle_hash(StreamHasher& h) {
  if (!h.feeding.valid()) co_return true;
  const rt::Task<void> feeding = std::exchange(h.feeding, {});
  auto done = co_await feeding.join();
  co_return done.has_value();
}

rt::Awaitable<bool> feed_hash(StreamHasher& h, Chunk chunk) {
  const bool settled = co_await settle_hash(h);
  if (!settled) co_return false;
  auto job = [digest = h.digest, chunk = std::move(chunk)] { digest->update(*chunk); };
  h.feeding = rt::spawn(rt::spawn_blocking(std::move(job)));
  co_return true;
}

std::shared_ptr<const TransferObserver> observer_of(const DownloadRequest& r) {
  return r.observer ? r.observer : new_transfer_observer(nullptr, nullptr, {}, {});
}

}  // namespace

struct ChunkedState {
  ChunkedState(DownloadRequest r, std::vector<PartRange> p)
      : req(std::move(r)), plan(std::move(p)), done(plan.size()) {}
  DownloadRequest req;
  std::shared_ptr<const TransferObserver> observer;
  std::vector<PartRange> plan;
  std::vector<std::atomic<std::uint64_t>> done;
  std::atomic<std::size_t> next_part{0};
  std::atomic<std::size_t> workers_left{0};
  std::atomic<bool> range_ignored{false};
  std::mutex m;
  std::optional<ChunkedDownloadError> failure;  // the first, under m
  rt::Notify wake;
  // Sidecar writes run on the blocking pool and finish even when their waiter was aborted:
  // under this lock, none lands after the download wrote its last one.
  std::mutex sidecar_m;
  bool sidecar_closed = false;

  SidecarState sidecar_state() const {
    SidecarState s{.size = req.size, .parts = {}};
    s.parts.reserve(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      s.parts.push_back({plan[i].start, plan[i].end, done[i].load(std::memory_order_acquire)});
    }
    return s;
  }

  std::uint64_t done_sum() const {
    std::uint64_t sum = 0;
    for (const auto& d : done) sum += d.load(std::memory_order_acquire);
    return sum;
  }
  // Ends at the first part not complete.
  std::uint64_t completed_prefix() const {
    std::uint64_t e = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const std::uint64_t len = plan[i].end - plan[i].start;
      const std::uint64_t d = std::min(done[i].load(std::memory_order_acquire), len);
      e = plan[i].start + d;
      if (d < len) break;
    }
    return e;
  }
};

struct PrefixHash {
  explicit PrefixHash(std::shared_ptr<ChunkedState> s) : state(std::move(s)) {}
  std::shared_ptr<ChunkedState> state;
  DigestCtx digest;
  std::string buffer;
  std::atomic<std::uint64_t> hashed{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  // The file the ranges hashed so far were read from; one range at a time sets and reads it.
  std::optional<cache::InodeId> file;
};

std::uint64_t chunked_part_count(std::uint64_t size, std::uint64_t parallelism,
                                 const ChunkedSettings& s) {
  if (parallelism < 2 || size < s.single_stream_threshold) return 1;
  const std::uint64_t cap =
      std::max<std::uint64_t>(size / std::max<std::uint64_t>(s.min_part, 1), 1);
  const std::uint64_t max_part = std::max<std::uint64_t>(s.max_part, 1);
  std::uint64_t n = size / max_part + (size % max_part != 0 ? 1 : 0);
  if (n < std::min(cap, parallelism)) n = parallelism;
  n = std::min(n, cap);
  return std::clamp<std::uint64_t>(n, 1, kMaxDownloadParts);
}

std::vector<PartRange> plan_parts(std::uint64_t size, std::uint64_t n) {
  std::vector<PartRange> plan;
  if (n == 0) return plan;
  plan.reserve(n);
  const std::uint64_t each = size / n, longer = size % n;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t len = each + (i < longer ? 1 : 0);
    plan.push_back({at, at + len});
    at += len;
  }
  return plan;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::pair<DownloadPermits, std::uint64_t>> acquire_download_permits(
    std::shared_ptr<StageConnectionPermits> permits, std::uint64_t size) {
  if (!permits) co_return std::pair<DownloadPermits, std::uint64_t>{std::nullopt, 1};
  StagePermitGuard guard = co_await permits->acquire_one();
  const std::uint64_t n = chunked_part_count(size, 1 + permits->free_count());
  // All the other permits or none: a partial take would leave parts waiting for
  // connections that other downloads hold.
  const std::uint64_t parallelism = n >= 2 && permits->try_take_more(guard, n - 1) ? n : 1;
  co_return std::pair<DownloadPermits, std::uint64_t>{std::move(guard), parallelism};
}
TARN_ASIO_FRAME_WARNING_ON

bool hash_file_range(PrefixHash& h, std::uint64_t from, std::uint64_t to) {
  const auto& req = h.state->req;
  auto opened = open_partial(req.destination, O_RDONLY);
  if (!opened) return false;
  const core::UniqueFd fd = std::move(*opened);
  // Every range from one file: a digest over the bytes of two files checks neither.
  const auto file = cache::inode_id_of_fd(fd.get());
  if (!file || (h.file && *h.file != *file)) return false;
  h.file = *file;
  h.buffer.resize(kDownloadHashBlock);
  while (from < to) {
    if (h.stop.load() || h.state->observer->is_canceled()) return false;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kDownloadHashBlock));
    const ssize_t n = ::pread(fd.get(), h.buffer.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    h.digest.update(std::string_view(h.buffer.data(), static_cast<std::size_t>(n)));
    from += static_cast<std::uint64_t>(n);
    h.state->observer->mark_verifying();
  }
  return true;
}

namespace {

using HashResult = DownloadResult;

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HashResult> hash_completed_prefix(std::shared_ptr<PrefixHash> hash) {
  const std::shared_ptr<PrefixHash> h = std::move(hash);
  const auto& observer = h->state->observer;
  const std::uint64_t size = h->state->req.size;
  for (;;) {
    const std::uint64_t e = h->state->completed_prefix();
    const std::uint64_t from = h->hashed.load();
    if (e > from) {
      auto step = observer->check_canceled();
      if (!step) co_return std::unexpected(ChunkedDownloadError::canceled());
      auto job = [h, from, e] { return hash_file_range(*h, from, e); };
      const bool ok = co_await rt::spawn_blocking(std::move(job));
      if (!ok) {
        if (observer->is_canceled()) co_return std::unexpected(ChunkedDownloadError::canceled());
        co_return std::nullopt;
      }
      h->hashed.store(e);
      continue;
    }
    if (from == size && h->file) co_return HashedDownload{h->digest.hex(), *h->file};
    if (from == size) co_return std::nullopt;
    if (h->finished.load()) co_return std::nullopt;
    co_await rt::sleep(kHashPoll);
  }
}

enum class Next { Use, AskAgain };

// The answers both the part workers and the single stream treat alike: a refusal ends the
// download, throttling and request failures wait and ask again while the budget allows. A
// response, or a range ignored (each handles it its own way), is for the caller to use.
rt::Awaitable<std::expected<Next, ChunkedDownloadError>> after_refusal(const RangeReply& reply,
                                                                       RetryBudget& budget,
                                                                       const SleepFn& sleep) {
  using Kind = RangeReply::Kind;
  switch (reply.kind) {
    case Kind::GrantRejected:
      co_return std::unexpected(ChunkedDownloadError::grant_rejected());
    case Kind::OtherStatus:
      co_return std::unexpected(failed("source returned HTTP {}", std::to_string(reply.status)));
    case Kind::Throttled:
      if (!chunked_retry_allowed(budget, false)) {
        co_return std::unexpected(
            ChunkedDownloadError::failed("source remained throttled after retries"));
      }
      co_await sleep(reply.wait);
      co_return Next::AskAgain;
    case Kind::RequestFailed:
      if (!chunked_retry_allowed(budget, false)) {
        co_return std::unexpected(failed("request failed: {}", reply.failure));
      }
      co_await chunked_retry_delay(budget, sleep);
      co_return Next::AskAgain;
    case Kind::RangeIgnored:
    case Kind::Response:
      break;
  }
  co_return Next::Use;
}

// One part from where its done count stands to its end.
rt::Awaitable<std::expected<void, ChunkedDownloadError>> fetch_part(
    std::shared_ptr<ChunkedState> state, std::size_t i) {
  const std::shared_ptr<ChunkedState> st = std::move(state);
  const DownloadRequest& req = st->req;
  const PartRange range = st->plan[i];
  const std::uint64_t len = range.end - range.start;
  std::atomic<std::uint64_t>& done = st->done[i];
  RetryBudget budget;
  for (;;) {
    if (done.load() >= len) co_return std::expected<void, ChunkedDownloadError>{};
    auto reply = co_await send_range_request(*req.client, req.url, req.authorization,
                                             range.start + done.load(), range.end - 1);
    auto next = co_await after_refusal(reply, budget, req.sleep);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (*next == Next::AskAgain) continue;
    if (reply.kind == RangeReply::Kind::RangeIgnored) {
      co_return std::unexpected(ChunkedDownloadError::range_ignored());
    }
    auto opened = open_partial(req.destination, O_WRONLY);
    if (!opened) co_return std::unexpected(failed("open destination part: {}", opened.error()));
    auto fd = std::make_shared<core::UniqueFd>(std::move(*opened));
    if (::lseek(fd->get(), static_cast<off_t>(range.start + done.load()), SEEK_SET) < 0) {
      co_return std::unexpected(failed("seek destination part: {}", os_error(errno)));
    }
    std::optional<std::string> body_error;
    bool wrote = false;
    for (;;) {
      auto chunk = co_await reply.response->next();
      if (!chunk) {
        body_error = std::move(chunk.error());
        break;
      }
      const std::uint64_t room = len - done.load();
      if (chunk->empty() || room == 0) break;
      // Bytes past the part's end never reach the file.
      if (chunk->size() > room) chunk->resize(static_cast<std::size_t>(room));
      const std::uint64_t n = chunk->size();
      if (req.limiter) co_await req.limiter->acquire(n);
      auto w = co_await write_chunk(fd, std::make_shared<const std::string>(std::move(*chunk)),
                                    req.work);
      if (!w) co_return std::unexpected(failed("write destination part: {}", os_error(w.error())));
      done.fetch_add(n, std::memory_order_acq_rel);
      st->observer->add_received(n);
      wrote = true;
    }
    reply.response.reset();
    if (done.load() >= len) co_return std::expected<void, ChunkedDownloadError>{};
    if (!chunked_retry_allowed(budget, wrote)) {
      if (body_error) co_return std::unexpected(failed("response stream failed: {}", *body_error));
      co_return std::unexpected(
          ChunkedDownloadError::failed("source ended before the end of its byte range"));
    }
    if (!wrote) co_await chunked_retry_delay(budget, req.sleep);
  }
}

rt::Awaitable<void> run_part_worker(std::shared_ptr<ChunkedState> state) {
  const std::shared_ptr<ChunkedState> st = std::move(state);
  for (;;) {
    if (st->range_ignored.load()) break;
    const std::size_t i = st->next_part.fetch_add(1);
    if (i >= st->plan.size()) break;
    auto r = co_await fetch_part(st, i);
    if (!r) {
      if (r.error().kind() == ChunkedDownloadError::Kind::RangeIgnored) {
        st->range_ignored.store(true);
        st->wake.notify_one();
        break;
      }
      std::lock_guard l(st->m);
      if (!st->failure) st->failure = std::move(r.error());
    }
  }
  if (st->workers_left.fetch_sub(1) == 1) st->wake.notify_one();
}

// Until every part worker has ended, or a part was answered without its range.
rt::Awaitable<void> until_parts_end(std::shared_ptr<ChunkedState> state) {
  const std::shared_ptr<ChunkedState> st = std::move(state);
  while (!st->range_ignored.load() && st->workers_left.load() > 0) co_await st->wake.wait();
}

enum class SidecarWrite { Periodic, Last, RemoveAfterCompletion };

rt::Awaitable<void> write_sidecar_now(std::shared_ptr<ChunkedState> st, SidecarWrite kind) {
  SidecarState snapshot = st->sidecar_state();
  auto job = [st = std::move(st), snapshot = std::move(snapshot), kind] {
    std::lock_guard l(st->sidecar_m);
    if (st->sidecar_closed) return;
    if (kind == SidecarWrite::RemoveAfterCompletion) {
      remove_parts_sidecar_blocking(st->req.destination);
    } else {
      write_parts_sidecar_blocking(st->req.destination, snapshot);
    }
    st->sidecar_closed = kind != SidecarWrite::Periodic;
  };
  co_await rt::spawn_blocking(std::move(job));
}

rt::Awaitable<void> run_sidecar_writer(std::shared_ptr<ChunkedState> state) {
  const std::shared_ptr<ChunkedState> st = std::move(state);
  rt::Interval every(kSidecarInterval);
  for (;;) {
    co_await every.tick();
    co_await write_sidecar_now(st, SidecarWrite::Periodic);
  }
}

// Fresh start: no sidecar, a new destination of the planned length.
rt::Awaitable<std::expected<void, ChunkedDownloadError>> prepare_fresh(const DownloadRequest& req) {
  if (auto reset = co_await reset_partial_download(req.destination); !reset) {
    co_return std::unexpected(ChunkedDownloadError::failed(std::move(reset.error())));
  }
  auto job = [dest = req.destination,
              size = req.size]() -> std::expected<void, ChunkedDownloadError> {
    auto fd = open_partial(dest, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return std::unexpected(failed("create destination file: {}", fd.error()));
    if (::ftruncate(fd->get(), static_cast<off_t>(size)) != 0) {
      return std::unexpected(failed("preallocate destination file: {}", os_error(errno)));
    }
    return {};
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// The parts of a plan of n ≥ 2, with `parallelism` workers; RangeIgnored when a part was
// answered without its range.
rt::Awaitable<DownloadResult> run_parts(std::shared_ptr<ChunkedState> state,
                                        std::uint64_t parallelism) {
  const std::shared_ptr<ChunkedState> st = std::move(state);
  const DownloadRequest& req = st->req;
  const auto& observer = st->observer;
  const std::size_t n = st->plan.size();

  const std::uint64_t length = co_await partial_file_length(req.destination);
  auto sidecar = co_await read_parts_sidecar(req.destination, req.size);
  if (sidecar && sidecar->parts.size() == n && length == req.size) {
    const std::uint64_t rollback = ChunkedSettings{}.resume_rollback;
    std::uint64_t resumed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t len = st->plan[i].end - st->plan[i].start;
      std::uint64_t d = std::min(sidecar->parts[i].done, len);
      // The tail of an unfinished part may not have reached the disk in order: take it again.
      if (d < len) d = d > rollback ? d - rollback : 0;
      st->done[i].store(d);
      resumed += d;
    }
    observer->set_resumed(resumed);
  } else {
    if (auto fresh = co_await prepare_fresh(req); !fresh) co_return std::unexpected(fresh.error());
    observer->set_resumed(0);
  }

  co_await write_sidecar_now(st, SidecarWrite::Periodic);
  auto hash = std::make_shared<PrefixHash>(st);
  rt::Task<HashResult> hasher = rt::spawn(hash_completed_prefix(hash));
  struct StopHash {
    std::shared_ptr<PrefixHash> h;
    rt::Task<HashResult>& task;
    ~StopHash() { stop(); }
    void stop() {
      h->stop.store(true);
      h->finished.store(true);
      task.abort();
    }
  } stop_hash{hash, hasher};

  // The sidecar writer and the part workers, stopped and waited for once the parts have ended,
  // whatever ends the download, its cancellation included: none writes the file or its sidecar
  // after the download is over, where the next download of the file resumes or resets them.
  // Each holds `st`, so the download's work too.
  rt::TaskGroup writers;
  writers.add(rt::spawn(run_sidecar_writer(st)));
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(parallelism), n);
  st->workers_left.store(count);
  for (std::size_t w = 0; w < count; ++w) writers.add(rt::spawn(run_part_worker(st)));
  auto parts_ended = until_parts_end(st);
  co_await writers.stop_after(std::move(parts_ended));

  if (st->range_ignored.load()) {
    stop_hash.stop();
    co_await write_sidecar_now(st, SidecarWrite::Last);
    co_return std::unexpected(ChunkedDownloadError::range_ignored());
  }
  std::optional<ChunkedDownloadError> failure;
  {
    std::lock_guard l(st->m);
    failure = st->failure;
  }
  const bool complete = !failure && st->done_sum() == req.size;
  co_await write_sidecar_now(st,
                             complete ? SidecarWrite::RemoveAfterCompletion : SidecarWrite::Last);
  if (failure) co_return std::unexpected(std::move(*failure));
  if (!complete) {
    co_return std::unexpected(
        ChunkedDownloadError::failed("parts ended before the planned file size"));
  }
  if (hash->hashed.load() < req.size) observer->mark_verifying_now();
  hash->finished.store(true);
  auto digest = co_await hasher.join();
  if (!digest) co_return std::optional<HashedDownload>();
  co_return std::move(*digest);
}

}  // namespace

std::string url_for_log(std::string_view url) {
  // A signed query string or credentials in the authority are secrets: scheme, host (with
  // its port) and path only.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "(unparsable url)";
  std::string out;
  if (parsed->has_scheme()) {
    out += parsed->scheme();
    out += "://";
  }
  out += parsed->encoded_host_and_port();
  out += parsed->encoded_path();
  return out;
}

rt::Awaitable<DownloadResult> download_chunked(DownloadRequest request) {
  DownloadRequest req = std::move(request);
  req.observer = observer_of(req);
  auto [permits, parallelism] = co_await acquire_download_permits(req.permits, req.size);
  const std::uint64_t n = chunked_part_count(req.size, parallelism);
  if (n < 2) co_return co_await download_single_stream(std::move(req));

  auto st = std::make_shared<ChunkedState>(req, plan_parts(req.size, n));
  st->observer = req.observer;
  auto result = co_await run_parts(st, parallelism);
  if (result || result.error().kind() != ChunkedDownloadError::Kind::RangeIgnored) co_return result;

  log::warn(kDownloadLogTarget, kRangeFallbackWarning, {{"url", url_for_log(req.url)}});
  if (auto reset = co_await reset_partial_download(req.destination); !reset) {
    co_return std::unexpected(ChunkedDownloadError::failed(std::move(reset.error())));
  }
  req.observer->set_resumed(0);
  co_return co_await download_single_stream(std::move(req));
}

rt::Awaitable<DownloadResult> download_single_stream(DownloadRequest request) {
  DownloadRequest req = std::move(request);
  req.observer = observer_of(req);
  const auto& observer = req.observer;

  auto reset = [&]() -> rt::Awaitable<std::expected<void, ChunkedDownloadError>> {
    if (auto r = co_await reset_partial_download(req.destination); !r) {
      co_return std::unexpected(ChunkedDownloadError::failed(std::move(r.error())));
    }
    observer->set_resumed(0);
    co_return std::expected<void, ChunkedDownloadError>{};
  };
  // A multi-part partial (or one longer than the plan) is no prefix of the file.
  const bool sidecar = (co_await read_parts_sidecar(req.destination, req.size)).has_value();
  if (sidecar || co_await partial_file_length(req.destination) > req.size) {
    if (auto r = co_await reset(); !r) co_return std::unexpected(r.error());
  }

  RetryBudget budget;
  // The longest the partial has been. Bytes fetched again after a restart from 0 are no
  // progress: a source that serves less than planned and refuses the rest would otherwise
  // have the file fetched from the start for ever.
  std::uint64_t reached = 0;
  for (;;) {
    const std::uint64_t len = co_await partial_file_length(req.destination);
    reached = std::max(reached, len);
    if (len == req.size) {
      if (len == 0) {
        // An empty file still has to exist.
        auto fd = open_partial(req.destination, O_WRONLY | O_CREAT);
        if (!fd) co_return std::unexpected(failed("open partial file: {}", fd.error()));
      }
      co_return std::optional<HashedDownload>();
    }
    std::optional<StreamHasher> digest;
    if (len == 0) digest.emplace();
    auto reply =
        co_await send_range_request(*req.client, req.url, req.authorization, len, std::nullopt);
    auto next = co_await after_refusal(reply, budget, req.sleep);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (*next == Next::AskAgain) continue;
    if (reply.kind == RangeReply::Kind::RangeIgnored) {
      // The file starts over: nothing of the partial can be trusted.
      if (auto r = co_await reset(); !r) co_return std::unexpected(r.error());
      if (!chunked_retry_allowed(budget, false)) {
        co_return std::unexpected(ChunkedDownloadError::failed("source keeps restarting the file"));
      }
      continue;
    }
    const int mode = len > 0 ? O_APPEND : O_TRUNC;
    auto opened = open_partial(req.destination, O_WRONLY | O_CREAT | mode);
    if (!opened) co_return std::unexpected(failed("open partial file: {}", opened.error()));
    auto fd = std::make_shared<core::UniqueFd>(std::move(*opened));
    // The file the digest is of: the one this descriptor writes, whatever the name holds later.
    std::optional<cache::InodeId> written;
    if (digest) {
      if (auto file = cache::inode_id_of_fd(fd->get())) {
        written = *file;
      } else {
        digest.reset();
      }
    }
    std::uint64_t received = 0;
    std::optional<std::string> body_error;
    for (;;) {
      auto chunk = co_await reply.response->next();
      if (!chunk) {
        body_error = std::move(chunk.error());
        break;
      }
      if (chunk->empty()) break;
      const std::uint64_t n = chunk->size();
      if (len + received + n > req.size) {
        // More than planned: what the file holds cannot be trusted.
        reply.response.reset();
        fd.reset();
        if (auto r = co_await reset(); !r) co_return std::unexpected(r.error());
        co_return std::unexpected(
            ChunkedDownloadError::failed("source sent more bytes than planned"));
      }
      if (req.limiter) co_await req.limiter->acquire(n);
      auto bytes = std::make_shared<const std::string>(std::move(*chunk));
      if (digest) {
        // Not in the condition above: g++ 12 mishandles co_await in a short-circuit operand.
        const bool fed = co_await feed_hash(*digest, bytes);
        if (!fed) co_return std::unexpected(ChunkedDownloadError::failed("hash stopped"));
      }
      auto w = co_await write_chunk(fd, std::move(bytes), req.work);
      if (!w) co_return std::unexpected(failed("write partial file: {}", os_error(w.error())));
      observer->add_received(n);
      received += n;
    }
    reply.response.reset();
    fd.reset();
    if (len + received == req.size) {
      if (!digest) co_return std::optional<HashedDownload>();
      const bool settled = co_await settle_hash(*digest);
      if (!settled) co_return std::unexpected(ChunkedDownloadError::failed("hash stopped"));
      co_return HashedDownload{digest->digest->hex(), *written};
    }
    const bool progressed = len + received > reached;
    reached = std::max(reached, len + received);
    if (!chunked_retry_allowed(budget, progressed)) {
      if (body_error) co_return std::unexpected(failed("response stream failed: {}", *body_error));
      co_return std::unexpected(
          ChunkedDownloadError::failed("source ended before the planned file size"));
    }
    if (!progressed) co_await chunked_retry_delay(budget, req.sleep);
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
