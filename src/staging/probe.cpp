/*
 * Answers a probe of the shared origin: whether one is configured and readable, how fast it reads,
 * and which revision of a repository it holds. The readability check comes first, and the
 * measurement and the listing run only if it passes and the request asks for them. The speed comes
 * from a timed read of the largest blob in the hub, through the file system for a path origin and
 * over an NFS session otherwise. A failed measurement or listing leaves its reply field null and
 * does not fail the probe.
 */
#include "staging/probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "cache/inventory.hpp"
#include "cache/origin/check.hpp"
#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/util.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The largest candidate so far; the first of equal sizes stays.
template <class T>
void keep_largest(std::optional<std::pair<T, std::uint64_t>>& best, T candidate,
                  std::uint64_t size) {
  // Empty files are no candidates: reading one gives no bytes to time.
  if (size > 0 && (!best || size > best->second)) best.emplace(std::move(candidate), size);
}

std::optional<ReadSample> sample_path_read(const fs::path& host_path) {
  const fs::path hub = host_path / "hub";
  std::vector<std::string> repos = cache::list_hub_repo_dirs(hub);
  // Directory order is arbitrary; sorting lets the first repository by name win when blobs of
  // different repositories tie in size.
  std::sort(repos.begin(), repos.end());
  std::optional<std::pair<fs::path, std::uint64_t>> best;
  for (const std::string& repo : repos) {
    std::error_code ec;
    fs::directory_iterator it(hub / repo / "blobs", ec);
    // An error opening or walking one "blobs" directory ends only that repository's turn; the
    // others are still searched.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      keep_largest(best, it->path(), static_cast<std::uint64_t>(st.st_size));
    }
  }
  if (!best) return std::nullopt;
  // The blob was chosen as a regular file; a link put in its place since is not read.
  auto file = core::open_regular(best->first, O_RDONLY | O_NOFOLLOW);
  if (!file) return std::nullopt;
  const int fd = file->fd.get();
  // Allocated and filled before the clock starts, so that its cost stays out of the sample.
  std::vector<char> buffer(kMeasureChunkBytes, 0);
  std::uint64_t total = 0;
  bool failed = false;
  const Clock::time_point start = Clock::now();
  // The limit is tested before each read, so the total can pass it by less than one chunk. A
  // smaller blob ends the loop at end of file, and its real byte count is used.
  while (total < kMeasureReadBytes) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  const Clock::duration elapsed = Clock::now() - start;
  // A read error discards the bytes already counted, while a blob that simply ended early is a
  // valid sample.
  if (failed || total == 0) return std::nullopt;
  return ReadSample{total, elapsed};
}

// Each lookup has three outcomes: an error gives up the whole sample, an empty result skips that
// repository, and a handle goes on. This is stricter than the path variant, which passes over a
// directory it cannot read.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::optional<ReadSample>> sample_on_session(cache::NfsOriginSession& s) {
  auto hub = co_await cache::nfs_lookup_path(s, s.root, "hub");
  if (!hub || !*hub) co_return std::nullopt;
  auto listed = co_await cache::nfs_list_dir(s, **hub);
  if (!listed) co_return std::nullopt;
  std::vector<cache::NfsDirEntry> repos;
  for (cache::NfsDirEntry& e : *listed) {
    if (e.kind == cache::kNfsDirectory && e.name.starts_with(cache::kRepoDirPrefix)) {
      repos.push_back(std::move(e));
    }
  }
  std::sort(repos.begin(), repos.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::optional<std::pair<cache::NfsHandle, std::uint64_t>> best;
  for (const cache::NfsDirEntry& repo : repos) {
    std::optional<cache::NfsHandle> repo_dir = repo.handle;
    // A listing entry may come without a handle, so the directory is then looked up by name. A
    // blob without one is passed over instead.
    if (!repo_dir) {
      auto found = co_await cache::nfs_lookup_path(s, **hub, repo.name);
      if (!found) co_return std::nullopt;
      repo_dir = std::move(*found);
    }
    if (!repo_dir) continue;
    auto blobs = co_await cache::nfs_lookup_path(s, *repo_dir, "blobs");
    if (!blobs) co_return std::nullopt;
    if (!*blobs) continue;
    auto entries = co_await cache::nfs_list_dir(s, **blobs);
    if (!entries) co_return std::nullopt;
    for (cache::NfsDirEntry& e : *entries) {
      if (e.kind != cache::kNfsRegular || !e.handle) continue;
      keep_largest(best, std::move(*e.handle), e.size);
    }
  }
  if (!best) co_return std::nullopt;
  // The read is for an exact length, so it is capped at the blob's listed size: a blob smaller
  // than the limit is read whole.
  const std::uint64_t length = std::min(best->second, kMeasureReadBytes);
  const Clock::time_point start = Clock::now();
  auto read = co_await cache::nfs_read_exact(s, best->first, 0, length);
  const Clock::duration elapsed = Clock::now() - start;
  if (!read) co_return std::nullopt;
  co_return ReadSample{length, elapsed};
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

// Lenient by design of its checks: a payload that is no object, or a field of the wrong type,
// leaves the defaults in place and reports no error.
ProbeRequest read_probe_request(const json::Value& payload) {
  ProbeRequest r;
  const json::Object* o = payload.if_object();
  if (!o) return r;
  if (const json::Value* v = o->if_contains("measure"); v && v->is_bool())
    r.measure = v->get_bool();
  if (const json::Value* v = o->if_contains("hfRepo"); v && v->is_string()) {
    r.hf_repo = std::string(v->get_string());
  }
  if (const json::Value* v = o->if_contains("revision"); v && v->is_string()) {
    r.revision = std::string(v->get_string());
  }
  return r;
}

// Millions of bytes, not bits, per second, to two decimals: 64,000,000 bytes in 0.3 s is 213.333,
// times 100 and rounded 21333, so 213.33. The floor of one microsecond keeps a zero interval from
// dividing by zero.
double ReadSample::rate_mbps() const {
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.000001);
  return std::round(static_cast<double>(bytes) / 1'000'000.0 / seconds * 100.0) / 100.0;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::optional<ReadSample>> sample_origin_read(manifest::SharedOrigin origin,
                                                            cache::NfsLimits limits) {
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin.value)) {
    // The listing and the sample read block: the pool's, not a runtime thread's.
    auto job = [host_path = fs::path(path->host_path)] { return sample_path_read(host_path); };
    co_return co_await rt::spawn_blocking(std::move(job));
  }
  auto s =
      co_await cache::open_nfs_origin(std::get<manifest::SharedOrigin::Nfs>(origin.value), limits);
  if (!s) co_return std::nullopt;
  // The outcome is kept in a variable, not returned at once, so the session is closed after a
  // failed sample as well as a good one.
  std::optional<ReadSample> sample = co_await sample_on_session(*s);
  co_await cache::close_nfs_origin(*s);
  co_return sample;
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::optional<double>> measure_origin_read(manifest::SharedOrigin origin,
                                                         cache::NfsLimits limits) {
  std::optional<ReadSample> sample = co_await sample_origin_read(std::move(origin), limits);
  if (!sample) co_return std::nullopt;
  co_return sample->rate_mbps();
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<json::Value> probe_origin(ProbeRequest request,
                                        std::optional<manifest::SharedOrigin> origin,
                                        cache::NfsLimits limits) {
  json::Object reply;
  reply["configured"] = origin.has_value();
  // Without an origin the reply holds "configured" alone; with one, the remaining keys are all
  // present, null where there is nothing to tell.
  if (!origin) co_return reply;
  auto readable = co_await cache::check_origin_readable(*origin, limits);
  reply["ok"] = readable.has_value();
  reply["detail"] = readable ? json::Value(nullptr) : json::Value(readable.error().text);
  reply["origin"] = origin->display_url();
  json::Value rate = nullptr;
  json::Value repo = nullptr;
  if (readable) {
    if (request.measure) {
      std::optional<double> measured = co_await measure_origin_read(*origin, limits);
      // A rate that was not asked for and one that could not be measured both stay null.
      if (measured) rate = *measured;
    }
    // An id with a control character would name another directory once it forms a path.
    const bool listable =
        request.hf_repo && !core::check_repo_id_characters(*request.hf_repo, "hfRepo");
    if (listable) {
      auto snapshot = co_await cache::list_origin_snapshot(*origin, *request.hf_repo, limits);
      // A listing that succeeded and found nothing answers present=false; a listing that failed
      // matches neither branch and leaves "repo" null.
      if (snapshot && !*snapshot) {
        json::Object r;
        r["present"] = false;
        r["revision"] = nullptr;
        repo = std::move(r);
      } else if (snapshot) {
        const std::string& held = (*snapshot)->revision;
        json::Object r;
        // With no revision requested, whichever is held counts as present. If "a1" is requested
        // and "b2" held, the reply is present=false with revision "b2".
        r["present"] = !request.revision || *request.revision == held;
        r["revision"] = held;
        repo = std::move(r);
      }
    }
  }
  reply["readMbps"] = std::move(rate);
  reply["repo"] = std::move(repo);
  co_return reply;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
