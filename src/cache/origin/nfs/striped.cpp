#include "cache/origin/nfs/striped.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <climits>
#include <cmath>
#include <deque>
#include <map>

#include "cache/origin/nfs/rpc.hpp"
#include "cache/pacing.hpp"
#include "core/compiler.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace tarn::cache {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStripedLog = "cache::origin";
// The marker the last reader leaves when it ends: every reader is gone.
constexpr std::uint64_t kReadersGone = ~std::uint64_t{0};
// Reply buffers kept for reuse: enough for every stripe the permits allow, in READs of a
// quarter stripe. Buffers are either in use or waiting, so this never raises the peak.
constexpr std::size_t kStripeBuffersKept = 4 * kStripeReadAhead;

OriginError striped_err(std::string text) {
  return OriginError{std::move(text)};
}

double mbps(double rate) {
  return std::round(rate / 1e6 * 100.0) / 100.0;
}

struct StripeMessage {
  std::uint64_t index = 0;
  OriginResult<NfsBytes> bytes;
  rt::Semaphore::Permit permit;  // given back once the stripe is written or dropped
};

// What the writer shares with its readers. The semaphore is declared before the queue so
// that permits still queued are given back before it goes.
struct StripeShared {
  explicit StripeShared(const rt::Executor& ex) : queue(ex, kStripeQueue) {}
  manifest::SharedOrigin::Nfs origin;
  NfsHandle file;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t stripes = 0;
  NfsLimits limits;
  std::atomic<std::uint64_t> next{0};
  std::atomic<unsigned> target{1};
  std::atomic<unsigned> alive{0};
  std::atomic<bool> closed{false};
  rt::Semaphore permits{kStripeReadAhead};
  rt::Channel<StripeMessage> queue;
  std::shared_ptr<nfs::BufferPool> buffers = std::make_shared<nfs::BufferPool>(kStripeBuffersKept);
  std::shared_ptr<const void> hold;  // StripedReadSettings::hold
};

rt::Awaitable<bool> send_stripe(StripeShared& sh, StripeMessage m) {
  co_return co_await sh.queue.send(std::move(m));
}

// Counts a reader out, on every end (abort included); the last one tells the writer.
struct ReaderCount {
  std::shared_ptr<StripeShared> sh;
  ~ReaderCount() {
    if (sh->alive.fetch_sub(1) == 1) {
      rt::try_send(sh->queue, StripeMessage{kReadersGone, OriginResult<NfsBytes>{}, {}});
    }
  }
};

// A stripe whose READs are on the wire, with the read-ahead permit taken for it.
struct StripeInFlight {
  std::uint64_t index = 0;
  NfsRangeRead reads;
  rt::Semaphore::Permit permit;
};

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> stripe_reader_task(std::shared_ptr<StripeShared> sh, unsigned index) {
  ReaderCount counted{sh};
  auto session = co_await open_nfs_origin(sh->origin, sh->limits);
  if (!session) {
    // Named first: g++ 12 destroys a temporary built inside a co_await expression twice.
    StripeMessage failure{0, std::unexpected(session.error()), {}};
    co_await send_stripe(*sh, std::move(failure));
    co_return;
  }
  session->client->set_buffer_pool(sh->buffers);
  // The READs of the next stripes go out before the oldest stripe's bytes are collected, so
  // the connection never idles between two stripes. Each stripe in flight holds its permit.
  std::deque<StripeInFlight> window;
  bool taking = true;
  for (;;) {
    while (taking && window.size() < kStripesInFlight) {
      if (index >= sh->target.load(std::memory_order_acquire)) {  // retired
        taking = false;
        break;
      }
      // Only a reader with nothing in flight waits for a permit: the stripe the writer
      // needs next may be one of its own.
      std::optional<rt::Semaphore::Permit> permit;
      if (window.empty()) {
        permit = co_await sh->permits.acquire();
      } else {
        permit = sh->permits.try_acquire();
        if (!permit) break;
      }
      if (sh->closed.load()) {
        taking = false;
        break;
      }
      const std::uint64_t s = sh->next.fetch_add(1);
      if (s >= sh->stripes) {
        taking = false;
        break;
      }
      const std::uint64_t offset = sh->start + s * kStripeSize;
      const std::uint64_t length = std::min(kStripeSize, sh->end - offset);
      auto reads = co_await nfs_read_send(*session, sh->file, offset, length);
      if (!reads) {
        StripeMessage failure{s, std::unexpected(reads.error()), std::move(*permit)};
        co_await send_stripe(*sh, std::move(failure));
        taking = false;
        window.clear();
        break;
      }
      window.push_back(StripeInFlight{s, std::move(*reads), std::move(*permit)});
    }
    if (window.empty()) break;
    StripeInFlight stripe = std::move(window.front());
    window.pop_front();
    auto bytes = co_await nfs_read_collect(*session, std::move(stripe.reads));
    const bool failed = !bytes;
    StripeMessage message{stripe.index, std::move(bytes), std::move(stripe.permit)};
    if (!co_await send_stripe(*sh, std::move(message)) || failed) break;
  }
  co_await close_nfs_origin(*session);
}
TARN_ASIO_FRAME_WARNING_ON

void spawn_stripe_reader(const std::shared_ptr<StripeShared>& sh, unsigned index,
                         rt::TaskGroup& tasks) {
  sh->alive.fetch_add(1);
  tasks.add(rt::spawn(stripe_reader_task(sh, index)));
}

}  // namespace

FanoutJudge::Verdict FanoutJudge::judge(std::uint64_t window_bytes, double window_seconds,
                                        std::uint64_t stripes_left, std::uint64_t limit) {
  Verdict v;
  v.rate = window_seconds > 0 ? static_cast<double>(window_bytes) / window_seconds : 0;
  v.capped = limit != 0 && v.rate >= 0.9 * static_cast<double>(limit);
  v.can_grow = stripes_left > kStripeReadAhead && readers_ < kMaxStripeReaders;
  v.readers_before = v.readers_after = readers_;
  v.best_before = best_;
  if (judging_) {
    judging_ = false;
    if (v.rate > 1.12 * best_) {
      best_ = v.rate;
      return v;
    }
    frozen_ = true;
    readers_ -= 1;
    v.readers_after = readers_;
    v.action = Action::Retire;
    return v;
  }
  best_ = std::max(best_, v.rate);
  if (!v.capped && !frozen_ && v.can_grow) {
    judging_ = true;
    readers_ += 1;
    v.readers_after = readers_;
    v.action = Action::Grow;
  }
  return v;
}

namespace {

// Aborts the readers when the call ends without reaching its own cleanup (cancelled).
struct ReaderTasks {
  std::shared_ptr<StripeShared> sh;
  rt::TaskGroup tasks;
  ~ReaderTasks() { sh->closed.store(true); }
};

// Writes every piece of `bytes` at the file's position, resuming after short writes; false
// with errno set on failure.
bool write_all(int fd, const NfsBytes& bytes) {
  std::vector<iovec> iov;
  iov.reserve(bytes.pieces.size());
  for (const auto& p : bytes.pieces) {
    iov.push_back(iovec{const_cast<char*>(p.bytes().data()), p.size});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

// Starts the disk on bytes just written, so that the closing flush waits for the last few
// stripes only instead of for the whole range after the last READ. The request blocks while
// the device's queue is full, so it runs on the blocking pool: the writer goes on taking
// stripes (and the readers reading) while the disk catches up. One request at a time; what
// is written meanwhile goes with the next one. Advisory: a failure comes back, and is
// reported, at the closing flush.
class WriteBehind {
 public:
  WriteBehind(int fd, std::uint64_t from)
      : state_(std::make_shared<State>(::fcntl(fd, F_DUPFD_CLOEXEC, 0))), started_(from) {}

  // Bytes up to `end` are in the file.
  void written_to(std::uint64_t end) {
    if (state_->fd < 0 || end <= started_) return;
    if (state_->busy.exchange(true, std::memory_order_acq_rel)) return;
    const auto from = static_cast<off_t>(started_);
    const auto length = static_cast<off_t>(end - started_);
    started_ = end;
    rt::Runtime::current().post_blocking([state = state_, from, length] {
      (void)::sync_file_range(state->fd, from, length, SYNC_FILE_RANGE_WRITE);
      state->busy.store(false, std::memory_order_release);
    });
  }

 private:
  struct State {
    explicit State(int f) : fd(f) {}
    ~State() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
    std::atomic<bool> busy{false};
  };
  std::shared_ptr<State> state_;
  std::uint64_t started_;
};

struct StripeFd {
  int fd = -1;
  ~StripeFd() {
    if (fd >= 0) ::close(fd);
  }
};

rt::Awaitable<OriginResult<void>> write_stripes(ReaderTasks& readers, std::string name,
                                                std::filesystem::path partial,
                                                std::shared_ptr<TransferRateLimiter> limiter,
                                                StripeProgress progress,
                                                StripedReadSettings settings) {
  StripeShared& sh = *readers.sh;
  // In a staging directory others can write: a FIFO or a link planted at the partial's name
  // is refused instead of waited on or written through.
  auto opened = core::open_regular(
      partial, O_WRONLY | O_CREAT | O_NOFOLLOW | (sh.start == 0 ? O_TRUNC : O_APPEND), 0666);
  if (!opened) {
    co_return std::unexpected(
        striped_err(fmt::format("open partial file: {}", opened.error().to_string())));
  }
  StripeFd out;
  out.fd = opened->fd.release();
  // Where the next stripe lands: the end of what the file already holds.
  std::uint64_t file_end = static_cast<std::uint64_t>(opened->st.st_size);
  WriteBehind write_behind(out.fd, file_end);
  FanoutJudge judge;
  std::map<std::uint64_t, StripeMessage> parked;
  std::uint64_t next_write = 0;
  auto window_start = settings.now();
  std::uint64_t window_bytes = 0;
  while (next_write < sh.stripes) {
    // Queued stripes are taken without suspending, so while the readers keep ahead an abort
    // (posted to this strand) would go unseen until the whole file was written: step aside
    // once per stripe to let it in, then look for it.
    const auto own = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(own, boost::asio::use_awaitable);
    const bool aborted = co_await rt::abort_requested();
    if (aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
    // Stripes already queued are taken as they are; only an empty queue is waited on, with
    // the stall limit.
    std::optional<StripeMessage> got = sh.queue.try_receive();
    if (!got) {
      auto waited =
          co_await rt::timeout(settings.stall_limit, rt::receive<StripeMessage>(sh.queue));
      if (!waited) co_return std::unexpected(striped_err("nfs origin: striped readers stalled"));
      if (*waited) got = std::move(**waited);
    }
    if (!got || got->index == kReadersGone) {
      co_return std::unexpected(striped_err("nfs origin: striped readers stopped early"));
    }
    StripeMessage m = std::move(*got);
    if (!m.bytes) co_return std::unexpected(m.bytes.error());
    parked.emplace(m.index, std::move(m));
    while (!parked.empty() && parked.begin()->first == next_write) {
      auto node = parked.extract(parked.begin());
      NfsBytes& data = *node.mapped().bytes;
      const std::uint64_t length = data.size();
      if (limiter) co_await limiter->acquire(length);
      if (!write_all(out.fd, data)) {
        co_return std::unexpected(
            striped_err(fmt::format("write partial file: {}", core::last_io_error().to_string())));
      }
      file_end += length;
      write_behind.written_to(file_end);
      for (auto& piece : data.pieces) sh.buffers->give(std::move(piece.record));
      if (progress) progress(length);
      ++next_write;
      window_bytes += length;
      node.mapped().permit.release();
    }
    const auto now = settings.now();
    if (now - window_start < settings.window || next_write >= sh.stripes) continue;
    const double seconds = std::chrono::duration<double>(now - window_start).count();
    auto v =
        judge.judge(window_bytes, seconds, sh.stripes - next_write, limiter ? limiter->limit() : 0);
    log::debug(kStripedLog, "nfs origin stripe: window measured",
               {{"file", name},
                {"readers", v.readers_before},
                {"rate_mbps", mbps(v.rate)},
                {"capped_by_limiter", v.capped},
                {"can_grow", v.can_grow}});
    if (v.action == FanoutJudge::Action::Retire) {
      log::info(kStripedLog, "nfs origin stripe: newcomer bought no gain — retired, ramp frozen",
                {{"file", name},
                 {"readers_before", v.readers_before},
                 {"readers_after", v.readers_after},
                 {"rate_with_newcomer_mbps", mbps(v.rate)},
                 {"best_rate_before_mbps", mbps(v.best_before)}});
      sh.target.store(v.readers_after, std::memory_order_release);
    } else if (v.action == FanoutJudge::Action::Grow) {
      log::info(kStripedLog,
                "nfs origin stripe: growing the fan-out — judging the newcomer on the next window",
                {{"file", name},
                 {"readers_before", v.readers_before},
                 {"readers_after", v.readers_after},
                 {"rate_mbps", mbps(v.rate)}});
      // The target moves first: a newcomer reading the old one would retire at once.
      sh.target.store(v.readers_after, std::memory_order_release);
      spawn_stripe_reader(readers.sh, v.readers_before, readers.tasks);
    }
    window_start = now;
    window_bytes = 0;
  }
  // The caller renames the partial file into place, and a later read resumes by its length:
  // the bytes must be on disk before either, not only the length.
  if (::fsync(out.fd) != 0) {
    co_return std::unexpected(
        striped_err(fmt::format("flush partial file: {}", core::last_io_error().to_string())));
  }
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) {
    co_return std::unexpected(
        striped_err(fmt::format("flush partial file: {}", core::last_io_error().to_string())));
  }
  co_return OriginResult<void>{};
}

}  // namespace

rt::Awaitable<OriginResult<void>> read_striped(manifest::SharedOrigin::Nfs origin, NfsHandle file,
                                               std::string display_name, std::uint64_t start,
                                               std::uint64_t end, std::filesystem::path partial,
                                               std::shared_ptr<TransferRateLimiter> limiter,
                                               StripeProgress progress,
                                               StripedReadSettings settings) {
  auto sh = std::make_shared<StripeShared>(co_await asio::this_coro::executor);
  sh->origin = std::move(origin);
  sh->file = std::move(file);
  sh->start = start;
  sh->end = std::max(start, end);
  sh->stripes = (sh->end - start + kStripeSize - 1) / kStripeSize;
  sh->limits = settings.limits;
  sh->hold = std::move(settings.hold);
  ReaderTasks readers{sh, {}};
  // An empty range reads nothing, so it opens no session either.
  if (sh->stripes > 0) spawn_stripe_reader(sh, 0, readers.tasks);
  auto result = co_await write_stripes(readers, std::move(display_name), std::move(partial),
                                       std::move(limiter), std::move(progress), settings);
  // Success or failure: waiting readers stop, every reader is aborted and awaited. After
  // a success every stripe is taken and every permit free, so the readers are already on
  // their way out: they get the unmount limit to close their sessions first.
  sh->closed.store(true);
  if (result) {
    for (const auto& t : readers.tasks.tasks()) co_await rt::timeout(sh->limits.unmount, t.join());
  }
  co_await readers.tasks.stop();
  co_return result;
}

}  // namespace tarn::cache
