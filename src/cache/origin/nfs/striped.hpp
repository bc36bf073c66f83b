// Striped reads from the NFS origin: one byte range of an origin file read into a local
// partial file in 1 MiB stripes by up to six reader tasks, each with its own session. The
// writer (the caller's task) puts the stripes into the file strictly in order, so the file
// always holds a prefix of the range and an interrupted read resumes from its length. The
// fan-out starts at one reader and grows one at a time while each newcomer buys at least
// 12 % more throughput.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "cache/origin/nfs/session.hpp"

namespace tarn::cache {

class TransferRateLimiter;

inline constexpr std::uint64_t kStripeSize = 1048576;
inline constexpr unsigned kMaxStripeReaders = 6;
inline constexpr std::size_t kStripeReadAhead = 32;
inline constexpr std::size_t kStripeQueue = 38;
// Stripes whose READs one reader keeps on the wire at once.
inline constexpr std::size_t kStripesInFlight = 4;

struct StripedReadSettings {
  std::chrono::steady_clock::duration stall_limit = std::chrono::seconds(60);
  std::chrono::steady_clock::duration window = std::chrono::milliseconds(400);
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  NfsLimits limits;  // of the readers' sessions
  // Kept until the last reader has ended (a dropped call aborts its readers without waiting).
  std::shared_ptr<const void> hold;
};

// Receives the length of every stripe right after it is written.
using StripeProgress = std::function<void(std::uint64_t)>;

// Reads [start, end) of `file` into `partial`: created when missing, truncated when start
// is 0, appended to otherwise. A failure leaves the prefix written so far.
rt::Awaitable<OriginResult<void>> read_striped(manifest::SharedOrigin::Nfs origin, NfsHandle file,
                                               std::string display_name, std::uint64_t start,
                                               std::uint64_t end, std::filesystem::path partial,
                                               std::shared_ptr<TransferRateLimiter> limiter,
                                               StripeProgress progress,
                                               StripedReadSettings settings = {});

// The fan-out decision after each measurement window, as a pure state machine.
class FanoutJudge {
 public:
  enum class Action { None, Grow, Retire };
  struct Verdict {
    Action action = Action::None;
    double rate = 0;  // bytes per second over the window
    bool capped = false;
    bool can_grow = false;
    unsigned readers_before = 1;
    unsigned readers_after = 1;
    double best_before = 0;
  };
  // limit: the operation's byte-rate limit, 0 for none.
  Verdict judge(std::uint64_t window_bytes, double window_seconds, std::uint64_t stripes_left,
                std::uint64_t limit);
  unsigned readers() const { return readers_; }
  bool frozen() const { return frozen_; }

 private:
  unsigned readers_ = 1;
  double best_ = 0;
  bool judging_ = false;
  bool frozen_ = false;
};

}  // namespace tarn::cache
