// Downloads of one model file over HTTP into a destination in the staging directory. A large
// file whose stage operation has free connections comes as several byte-range parts at once
// into a preallocated file, with its progress kept in the parts sidecar so that a later
// attempt resumes it, while a background task hashes the completed leading bytes; everything
// else, and every source that ignores byte ranges, comes as one resumable stream that hashes
// what it writes when it starts from byte 0. Every chunk is paced by the operation's rate
// limiter; transient failures are retried with a small jittered back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/pacing.hpp"
#include "cache/publish.hpp"
#include "core/rt.hpp"
#include "staging/observer.hpp"
#include "staging/operation.hpp"
#include "staging/sidecar.hpp"
#include "staging/transfer_client.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

inline constexpr std::string_view kRangeFallbackWarning =
    "source does not honour byte ranges — falling back to one stream";

// The URL as it may be logged: scheme, host and path, without credentials, query or fragment.
std::string url_for_log(std::string_view url);
inline constexpr std::uint64_t kMaxDownloadParts = 4096;

struct ChunkedSettings {
  std::uint64_t single_stream_threshold = 64ull << 20;
  std::uint64_t min_part = 16ull << 20;
  std::uint64_t max_part = 64ull << 20;
  std::uint64_t resume_rollback = 8ull << 20;
};

using SleepFn = std::function<rt::Awaitable<void>(std::chrono::steady_clock::duration)>;

struct DownloadRequest {
  std::shared_ptr<TransferClient> client;
  std::string url;
  std::optional<std::string> authorization;
  fs::path destination;
  std::uint64_t size = 0;
  std::shared_ptr<const TransferObserver> observer;
  std::shared_ptr<cache::TransferRateLimiter> limiter;
  std::shared_ptr<StageConnectionPermits> permits;
  // Kept by the blocking writes into the destination until each has ended (ModelFetchContext).
  std::shared_ptr<const StageWorkGuard> work;
  // The waits between attempts (tests record them).
  SleepFn sleep = [](std::chrono::steady_clock::duration d) { return rt::sleep(d); };
};

class ChunkedDownloadError {
 public:
  enum class Kind { GrantRejected, RangeIgnored, Canceled, Failed };
  static ChunkedDownloadError grant_rejected() { return {Kind::GrantRejected, {}}; }
  static ChunkedDownloadError range_ignored() { return {Kind::RangeIgnored, {}}; }
  static ChunkedDownloadError canceled() { return {Kind::Canceled, {}}; }
  static ChunkedDownloadError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  ChunkedDownloadError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// A download that hashed the file on the way: the SHA-256 of the whole file (64 lower-case
// hexadecimal characters) and the file whose bytes were hashed, taken from the descriptor
// that wrote or read them.
struct HashedDownload {
  std::string sha256;
  cache::InodeId file;
};

// The hash when the file was hashed on the way, else none.
using DownloadResult = std::expected<std::optional<HashedDownload>, ChunkedDownloadError>;

rt::Awaitable<DownloadResult> download_chunked(DownloadRequest request);
rt::Awaitable<DownloadResult> download_single_stream(DownloadRequest request);

// Parts for a file of `size` at `parallelism`, 1 to 4096.
std::uint64_t chunked_part_count(std::uint64_t size, std::uint64_t parallelism,
                                 const ChunkedSettings& settings = {});
// size / n bytes each, the first size % n parts one byte more.
std::vector<PartRange> plan_parts(std::uint64_t size, std::uint64_t n);

// The permits a download holds until it ends (none outside a stage operation).
using DownloadPermits = std::optional<StagePermitGuard>;
// One permit, then all the others the file's parts need or none of them: (permits,
// parallelism).
rt::Awaitable<std::pair<DownloadPermits, std::uint64_t>> acquire_download_permits(
    std::shared_ptr<StageConnectionPermits> permits, std::uint64_t size);

struct RangeReply {
  enum class Kind { Response, GrantRejected, RangeIgnored, Throttled, OtherStatus, RequestFailed };
  Kind kind = Kind::RequestFailed;
  std::unique_ptr<ResponseStream> response;
  std::chrono::steady_clock::duration wait{};  // Throttled
  unsigned status = 0;                         // OtherStatus
  std::string failure;                         // RequestFailed
};
// GET with "Range: bytes={start}-{last}" when a last byte is given, "bytes={start}-" when
// start > 0, none otherwise.
rt::Awaitable<RangeReply> send_range_request(TransferClient& client, std::string url,
                                             std::optional<std::string> authorization,
                                             std::uint64_t start,
                                             std::optional<std::uint64_t> last);
// A Retry-After of whole seconds, at most 5 s; 100 ms when absent or not a whole number.
std::chrono::milliseconds retry_after_wait(const std::optional<std::string>& header);

struct RetryBudget {
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  std::uint32_t attempts = 0;
};
// After progress: the count starts over and the retry is allowed; otherwise one more
// attempt, allowed while there were at most 5 in a row within 300 s of the last progress.
bool chunked_retry_allowed(RetryBudget& budget, bool made_progress);
// 200 ms, 400 ms, then 800 ms after the first, second and later failures in a row, jittered.
std::chrono::steady_clock::duration chunked_retry_base(const RetryBudget& budget);
rt::Awaitable<void> chunked_retry_delay(const RetryBudget& budget, const SleepFn& sleep);
// From 0.75 d up to just under 1.25 d.
std::chrono::steady_clock::duration jitter_retry_delay(std::chrono::steady_clock::duration d);

// The hashing of a multi-part download's completed leading bytes.
struct PrefixHash;
// Hashes [from, to) of the file in 8 MiB reads on the calling thread; false when a read
// ended early or failed, the stop flag or the operation's cancel flag was raised, or the
// name holds another file than the one the earlier ranges were read from.
bool hash_file_range(PrefixHash& state, std::uint64_t from, std::uint64_t to);

}  // namespace tarn::staging
