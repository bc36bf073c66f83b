// The retry rules shared by the part workers and the single stream, and the sorting of a
// ranged request's answer.
#include <fmt/format.h>

#include <chrono>

#include "core/compiler.hpp"
#include "staging/download.hpp"

namespace tarn::staging {

using namespace std::chrono_literals;

namespace {

// Turns the outcome of a transfer attempt into the next step: go on, wait or give up. A caller
// sends a request with send_range_request and acts on the kind of the reply. After a failure it
// passes its own RetryBudget to chunked_retry_allowed, which updates the count, and then to
// chunked_retry_delay, which reads that count, so the order matters. The one state shared between
// downloads is an atomic counter that feeds the jitter.
constexpr std::uint64_t kSplitMixGamma = 0x9e3779b97f4a7c15ull;
std::atomic<std::uint64_t> jitter_counter{0};

std::uint64_t splitmix64(std::uint64_t state) {
  std::uint64_t z = state + kSplitMixGamma;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::uint64_t wall_clock_bits() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const auto nanos = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since % 1s).count());
  // Swapping the halves of the seconds moves their fast-changing low bits above the nanoseconds,
  // which stay below 2^30, so the two do not cancel each other.
  return nanos ^ ((secs << 32) | (secs >> 32));
}

}  // namespace

std::string ChunkedDownloadError::to_string() const {
  switch (kind_) {
    case Kind::GrantRejected:
      return "peer transfer grant rejected";
    case Kind::RangeIgnored:
      return "source ignored the requested byte range";
    case Kind::Canceled:
      return std::string(kCanceledByOperator);
    case Kind::Failed:
      break;
  }
  return text_;
}

bool chunked_retry_allowed(RetryBudget& budget, bool made_progress) {
  const auto now = std::chrono::steady_clock::now();
  if (made_progress) {
    budget.attempts = 0;
    budget.last_progress = now;
    return true;
  }
  // Stops at the maximum, since a wrap to 0 would allow retries again.
  if (budget.attempts < UINT32_MAX) ++budget.attempts;
  // Both limits must hold: a sixth failure in a row is refused even within the 300 s.
  return budget.attempts <= 5 && now - budget.last_progress < 300s;
}

std::chrono::steady_clock::duration chunked_retry_base(const RetryBudget& budget) {
  // With no failure counted, as right after progress, the wait is 100 ms; the cap of 3 also bounds
  // the shift.
  return 100ms * (1u << std::min<std::uint32_t>(budget.attempts, 3));
}

// Both references are used inside the coroutine, so the caller keeps them alive until it has
// finished.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> chunked_retry_delay(const RetryBudget& budget, const SleepFn& sleep) {
  co_await sleep(jitter_retry_delay(chunked_retry_base(budget)));
}
TARN_ASIO_FRAME_WARNING_ON

std::chrono::steady_clock::duration jitter_retry_delay(std::chrono::steady_clock::duration d) {
  const auto ms_signed = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  const std::uint64_t m = ms_signed < 0 ? 0 : static_cast<std::uint64_t>(ms_signed);
  // Each call takes another counter value, so waits started in the same instant still differ;
  // relaxed order is enough because no other data depends on the counter.
  const std::uint64_t r =
      splitmix64(jitter_counter.fetch_add(kSplitMixGamma, std::memory_order_relaxed)) ^
      wall_clock_bits();
  const std::uint64_t base = m - m / 4;
  // For 200 ms the base is 150 and the spread 0 to 100. Setting the lowest bit keeps the divisor
  // from being 0 when m is 0 or 1.
  const std::uint64_t spread = r % ((m / 2) | 1);
  const std::uint64_t total = base > UINT64_MAX - spread ? UINT64_MAX : base + spread;
  // Durations hold signed counts: a saturated wait stays a (very long) positive one.
  const std::uint64_t capped = std::min<std::uint64_t>(total, INT64_MAX / 1'000'000'000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(capped));
}

std::chrono::milliseconds retry_after_wait(const std::optional<std::string>& header) {
  // Nineteen digits always fit in 64 bits, so the sum below cannot overflow.
  if (!header || header->empty() || header->size() > 19) return 100ms;
  std::uint64_t secs = 0;
  for (char c : *header) {
    if (c < '0' || c > '9') return 100ms;
    secs = secs * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return std::chrono::seconds(std::min<std::uint64_t>(secs, 5));
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<RangeReply> send_range_request(TransferClient& client, std::string url,
                                             std::optional<std::string> authorization,
                                             std::uint64_t start,
                                             std::optional<std::uint64_t> last) {
  std::vector<std::string> headers;
  if (authorization) headers.push_back("Authorization: " + *authorization);
  const bool ranged = last.has_value() || start > 0;
  if (last) {
    headers.push_back(fmt::format("Range: bytes={}-{}", start, *last));
  } else if (start > 0) {
    headers.push_back(fmt::format("Range: bytes={}-", start));
  }
  auto got = co_await client.get(std::move(url), std::move(headers));
  RangeReply reply;
  // The kind stays at its default, RequestFailed.
  if (!got) {
    reply.failure = std::move(got.error());
    co_return reply;
  }
  const unsigned status = (*got)->status();
  using Kind = RangeReply::Kind;
  if (status == 401) {
    reply.kind = Kind::GrantRejected;
  } else if (status == 416) {
    reply.kind = Kind::RangeIgnored;
  } else if (status == 429) {
    reply.kind = Kind::Throttled;
    reply.wait = retry_after_wait((*got)->header("Retry-After"));
  } else if (status < 200 || status > 299) {
    reply.kind = Kind::OtherStatus;
    reply.status = status;
  } else if (status == 206 || !ranged) {
    reply.kind = Kind::Response;
    reply.response = std::move(*got);
  } else {
    reply.kind = Kind::RangeIgnored;
  }
  co_return reply;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
