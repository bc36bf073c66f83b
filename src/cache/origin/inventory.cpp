/*
 * Lists the models held in a shared origin, either from a host directory or over an NFS session,
 * by walking the hub's entries in name order and skipping those that are no usable repository.
 * Both walks stop once the limit of rows is reached, so a listing is always a prefix of the full
 * one. The scans never touch the cache: a caller asks for a kept listing first, scans on a miss
 * and stores the result itself. One slot, guarded by a lock, holds the last stored listing, and
 * its age is measured on a replaceable clock. The digest works apart from all this, on finished
 * JSON rows.
 */
#include "cache/origin/inventory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "cache/inventory.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/private_model.hpp"
#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/guarded.hpp"
#include "core/replaceable_clock.hpp"
#include "core/util.hpp"

namespace tarn::cache {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRefReadBytes = static_cast<std::uint32_t>(kMaxRefFileBytes);

struct CachedListing {
  std::string key;
  Clock::time_point listed_at{};
  std::vector<OriginModelRow> rows;
  // The limit the scan ran with, not the row count: comparing the two later tells a complete
  // listing from one that was cut.
  std::size_t limit = 0;
};

core::Guarded<std::optional<CachedListing>>& origin_cache() {
  static core::Guarded<std::optional<CachedListing>> cache;
  return cache;
}

core::ReplaceableClock& origin_inventory_clock() {
  static core::ReplaceableClock c;
  return c;
}

Clock::time_point origin_inventory_now() {
  return origin_inventory_clock().now();
}

// A plain tally that orders no other memory, hence the relaxed operations on it.
std::atomic<std::uint64_t>& listings_started() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

bool origin_is_private_repo(std::string_view id) {
  return id.starts_with(kPrivateRepoPrefix);
}

// The validated metadata of a private repository in the origin, or none.
rt::Awaitable<OriginResult<std::optional<json::Value>>> nfs_private_metadata(
    NfsOriginSession& s, const NfsHandle& repo, const NfsHandle& snapshots,
    const std::string& repo_id, const std::string& revision) {
  using Out = std::optional<json::Value>;
  auto entries = co_await nfs_list_dir(s, repo);
  if (!entries) co_return std::unexpected(entries.error());
  const NfsDirEntry* file = find_private_metadata_file(*entries);
  // The listed size is checked before anything is read, so the exact read below never asks for
  // more than the allowed maximum. An entry the listing gave no handle for counts as no metadata.
  if (!file || file->kind != kNfsRegular || file->size > kMaxPrivateModelFileBytes ||
      !file->handle) {
    co_return Out{};
  }
  auto bytes = co_await nfs_read_exact(s, *file->handle, 0, file->size);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto record = parse_private_model_file(std::string_view(bytes->data(), bytes->size()));
  if (!record) co_return Out{};
  auto snapshot = co_await nfs_lookup_path(s, snapshots, revision);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  if (!*snapshot) co_return Out{};
  std::vector<OriginSnapshotFile> files;
  std::vector<NfsHandle> stack;
  // The chain of directories from the repository down to the revision's own, outermost first.
  stack.push_back(repo);
  stack.push_back(snapshots);
  stack.push_back(**snapshot);
  auto walked = co_await walk_nfs_snapshot(s, std::move(stack), "", files, 0);
  if (!walked) co_return std::unexpected(walked.error());
  std::vector<std::pair<std::string, std::uint64_t>> listing;
  listing.reserve(files.size());
  for (OriginSnapshotFile& f : files) listing.emplace_back(std::move(f.path), f.size);
  // Metadata that parses still counts only when it agrees with the repository id, the revision and
  // the files really present; otherwise the caller drops the whole row.
  if (!check_private_model_file(*record, repo_id, revision, listing)) co_return Out{};
  co_return private_model_to_json(*record);
}

// One hub entry: its row, none when it is skipped, or the error that ends the listing.
rt::Awaitable<OriginResult<std::optional<OriginModelRow>>> nfs_origin_row(NfsOriginSession& s,
                                                                          const NfsDirEntry& e) {
  using Out = std::optional<OriginModelRow>;
  // Judged by kind and name alone, so foreign and staging entries cost no remote call.
  if (e.kind != kNfsDirectory || !e.name.starts_with(kRepoDirPrefix) ||
      is_staging_dir_name(e.name)) {
    co_return Out{};
  }
  auto id = parse_repo_dir_name(e.name);
  if (!id || !e.handle) co_return Out{};
  const NfsHandle& repo = *e.handle;
  auto revision = co_await nfs_read_repo_revision(s, repo);
  if (!revision) co_return std::unexpected(revision.error());
  if (!*revision) co_return Out{};
  auto snapshots = co_await nfs_lookup_path(s, repo, "snapshots");
  if (!snapshots) co_return std::unexpected(snapshots.error());
  if (!*snapshots) co_return Out{};
  auto snapshot_entries = co_await nfs_list_dir(s, **snapshots);
  if (!snapshot_entries) co_return std::unexpected(snapshot_entries.error());
  if (snapshot_entries->empty()) co_return Out{};
  OriginModelRow row;
  // A private repository without valid metadata is left out rather than listed without it.
  if (origin_is_private_repo(*id)) {
    auto metadata = co_await nfs_private_metadata(s, repo, **snapshots, *id, **revision);
    if (!metadata) co_return std::unexpected(metadata.error());
    if (!*metadata) co_return Out{};
    row.private_metadata = std::move(**metadata);
  }
  // Sizing the repository comes last, so that this remote work is spent only on an entry that will
  // become a row.
  auto size = co_await nfs_dir_size(s, repo, 0);
  if (!size) co_return std::unexpected(size.error());
  // Id and revision are moved out only here because the metadata check above still reads both.
  row.hf_repo = std::move(*id);
  row.revision = std::move(**revision);
  row.size_bytes = *size;
  co_return row;
}

rt::Awaitable<OriginResult<std::vector<OriginModelRow>>> list_nfs_origin(NfsOriginSession& s,
                                                                         std::size_t limit) {
  std::vector<OriginModelRow> rows;
  auto hub = co_await nfs_lookup_path(s, s.root, "hub");
  if (!hub) co_return std::unexpected(hub.error());
  if (!*hub) co_return rows;
  auto entries = co_await nfs_list_dir(s, **hub);
  if (!entries) co_return std::unexpected(entries.error());
  // Sorted before the limit applies, so the rows kept do not depend on the order the server lists
  // names in.
  std::sort(entries->begin(), entries->end(),
            [](const NfsDirEntry& a, const NfsDirEntry& b) { return a.name < b.name; });
  for (const NfsDirEntry& e : *entries) {
    // The limit counts rows, not entries: with a limit of 2 and entries a, b, c, d of which a is
    // skipped, the result is b and c, and d is never looked at.
    if (rows.size() >= limit) break;
    auto row = co_await nfs_origin_row(s, e);
    if (!row) co_return std::unexpected(row.error());
    if (*row) rows.push_back(std::move(**row));
  }
  co_return rows;
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<OriginResult<std::vector<OriginModelRow>>> scan_origin_models(
    manifest::SharedOrigin origin, std::size_t limit) {
  if (auto* nfs = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
    co_return co_await scan_nfs_origin_models(std::move(*nfs), limit);
  }
  // The job carries its own copies of the path and the limit, so it refers to nothing in this
  // coroutine.
  auto job = [path = std::get<manifest::SharedOrigin::Path>(origin.value).host_path, limit] {
    return scan_local_origin_models(path, limit);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}
TARN_ASIO_FRAME_WARNING_ON

std::vector<OriginModelRow> scan_local_origin_models(const std::filesystem::path& host_path,
                                                     std::size_t limit) {
  std::vector<OriginModelRow> rows;
  const std::filesystem::path hub = hub_dir(host_path);
  std::vector<std::string> names = list_hub_repo_dirs(hub);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (rows.size() >= limit) break;
    // A staging directory cut short keeps the refs and snapshots it copied so far.
    if (is_staging_dir_name(name)) continue;
    const std::filesystem::path repo = hub / name;
    if (!has_current_snapshot(repo)) continue;
    auto id = parse_repo_dir_name(name);
    if (!id) continue;
    // May be none here: a public repository is then still listed, without a revision, whereas the
    // NFS listing skips such an entry.
    auto revision = read_repo_revision(repo);
    OriginModelRow row;
    if (origin_is_private_repo(*id)) {
      // Private metadata is looked up for a given revision, so without one the row cannot be
      // built.
      if (!revision) continue;
      row.private_metadata = private_metadata_json(repo, *id, *revision);
      if (!row.private_metadata) continue;
    }
    row.hf_repo = std::move(*id);
    row.revision = std::move(revision);
    row.size_bytes = dir_size_bytes(repo, 0);
    rows.push_back(std::move(row));
  }
  return rows;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<OriginResult<std::vector<OriginModelRow>>> scan_nfs_origin_models(
    manifest::SharedOrigin::Nfs origin, std::size_t limit, NfsLimits limits) {
  // Counted before the session opens, so a listing that fails to connect is counted too.
  listings_started().fetch_add(1, std::memory_order_relaxed);
  auto s = co_await open_nfs_origin(std::move(origin), limits);
  if (!s) co_return std::unexpected(s.error());
  auto rows = co_await list_nfs_origin(*s, limit);
  // Closed before the result is examined, so a listing that returned an error gives up its session
  // as well.
  co_await close_nfs_origin(*s);
  co_return rows;
}
TARN_ASIO_FRAME_WARNING_ON

rt::Awaitable<OriginResult<std::optional<std::string>>> nfs_read_repo_revision(
    NfsOriginSession& s, const NfsHandle& repo_dir) {
  using Out = std::optional<std::string>;
  auto refs = co_await nfs_lookup_path(s, repo_dir, "refs");
  if (!refs) co_return std::unexpected(refs.error());
  if (!*refs) co_return Out{};
  auto entries = co_await nfs_list_dir(s, **refs);
  if (!entries) co_return std::unexpected(entries.error());
  // A name beginning with a dot is no ref: a publication's next text of refs/main, which a
  // crash before its rename leaves behind, must never pass for the current revision.
  std::erase_if(*entries, [](const NfsDirEntry& e) { return e.name.starts_with('.'); });
  // Tested after the dot names are gone, so a directory holding nothing else has no revision, and
  // front() below has an entry to return.
  if (entries->empty()) co_return Out{};
  std::sort(entries->begin(), entries->end(),
            [](const NfsDirEntry& a, const NfsDirEntry& b) { return a.name < b.name; });
  auto main = std::find_if(entries->begin(), entries->end(),
                           [](const NfsDirEntry& e) { return e.name == "main"; });
  // Refs "dev" and "v2" give "dev"; add "main" and it wins. The reference points into the entries,
  // which must stay unchanged until the lookup is done.
  const std::string& picked = main != entries->end() ? main->name : entries->front().name;
  // Looked up by name because a listed entry may lack a handle. The ref can also vanish after the
  // listing, which reads as no revision rather than as a failure.
  auto found = co_await nfs_lookup(s, **refs, picked);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return Out{};
  auto head = co_await nfs_read_head(s, (*found)->handle, kRefReadBytes);
  if (!head) co_return std::unexpected(head.error());
  const std::string text = lossy_utf8(std::string_view(head->data(), head->size()));
  const std::string_view trimmed = core::trim(text);
  if (!is_valid_revision(trimmed)) co_return Out{};
  // Copied out, since the trimmed view points into a local string.
  co_return std::string(trimmed);
}

// The pointer leads into the given vector and is valid only while that vector lives unchanged.
const NfsDirEntry* find_private_metadata_file(const std::vector<NfsDirEntry>& entries) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [](const NfsDirEntry& e) { return e.name == kPrivateModelFile; });
  return it == entries.end() ? nullptr : &*it;
}

std::optional<std::vector<OriginModelRow>> cached_origin_inventory(
    std::string_view key, std::size_t limit, std::chrono::steady_clock::duration max_age) {
  // Read before the lock is taken, so a listing stored meanwhile may be newer than this time; its
  // negative age passes the check below.
  const Clock::time_point at = origin_inventory_now();
  auto g = origin_cache().lock();
  if (g.poisoned() || !g->has_value()) return std::nullopt;
  const CachedListing& entry = **g;
  if (entry.key != key) return std::nullopt;
  // Fewer rows than the limit means the scan ran out of entries. Four rows taken with limit 10 can
  // answer a request for 50; ten rows with limit 10 may have been cut, so 50 misses while 5 gets
  // the first five.
  const bool complete = entry.rows.size() < entry.limit;
  if (entry.limit < limit && !complete) return std::nullopt;
  if (at - entry.listed_at > max_age) return std::nullopt;
  const std::size_t n = std::min(limit, entry.rows.size());
  return std::vector<OriginModelRow>(entry.rows.begin(),
                                     entry.rows.begin() + static_cast<std::ptrdiff_t>(n));
}

// Replaces whatever was kept, even under another key or with a larger limit. The age counts from
// this call, not from the start of the scan.
void store_origin_inventory(std::string key, std::vector<OriginModelRow> rows, std::size_t limit) {
  const Clock::time_point at = origin_inventory_now();
  auto g = origin_cache().lock();
  if (g.poisoned()) return;
  *g = CachedListing{std::move(key), at, std::move(rows), limit};
}

void clear_origin_inventory_cache() {
  auto g = origin_cache().lock();
  if (g.poisoned()) return;
  g->reset();
}

// A row with hfRepo "a/b", revision "r1", quants "q4" and "q8" and no disk or metadata becomes
// "a/b@r1@primary@q4,q8@".
std::string inventory_row_keys(const std::vector<json::Object>& rows) {
  auto text_of = [](const json::Object& row, std::string_view name, std::string_view fallback) {
    const auto* v = row.if_contains(name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string(fallback);
  };
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const json::Object& row : rows) {
    std::string quants;
    if (const auto* q = row.if_contains("quants"); q && q->is_array()) {
      // A flag rather than a test for empty text, so that an empty first quant still gets its
      // comma. Values that are not strings leave no trace, and the order of the quants counts.
      bool first = true;
      for (const json::Value& v : q->get_array()) {
        if (!v.is_string()) continue;
        if (!first) quants += ',';
        quants += v.get_string();
        first = false;
      }
    }
    const auto* meta = row.if_contains("privateMetadata");
    keys.push_back(fmt::format("{}@{}@{}@{}@{}", text_of(row, "hfRepo", ""),
                               text_of(row, "revision", ""), text_of(row, "disk", "primary"),
                               quants, meta ? json::write(*meta) : std::string()));
  }
  // Makes the digest independent of the order the rows come in.
  std::sort(keys.begin(), keys.end());
  std::string joined;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) joined += '\n';
    joined += keys[i];
  }
  return core::fnv1a_hex(joined);
}

// A listing already kept retains its old time stamp and is aged against the new clock.
void set_origin_inventory_clock_for_testing(std::function<Clock::time_point()> now) {
  origin_inventory_clock().replace(std::move(now));
}

void poison_origin_inventory_cache_for_testing(bool poisoned) {
  if (poisoned) {
    origin_cache().poison();
  } else {
    origin_cache().clear_poison();
  }
}

std::uint64_t nfs_origin_listings_started() {
  return listings_started().load(std::memory_order_relaxed);
}

}  // namespace tarn::cache
