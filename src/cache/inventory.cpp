/*
 * Builds the node's model listing from what lies on disk and in the shared origin. The local roots
 * are scanned first, on the blocking pool, and each repository with a complete current snapshot
 * gives one row; the origin's rows then go into the same LocalScan, which carries the row count
 * and the truncation mark from one stage to the next. For GGUF repositories a row also names its
 * quantizations, found by walking the snapshots through directory descriptors and grouping shards
 * under one key. Unreadable entries are mostly skipped, so one bad directory does not end the
 * listing.
 */
#include "cache/inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "cache/dir_reader.hpp"
#include "cache/origin/inventory.hpp"
#include "cache/private_model.hpp"
#include "core/compiler.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

namespace tarn::cache {

namespace {

constexpr std::string_view kInventoryLog = "cache::inventory";
constexpr std::string_view kDiskPrimary = "primary";
constexpr std::string_view kDiskExtra = "extra";
constexpr std::string_view kDiskShared = "shared";

// The quantization tag: group 1 of the last match. Case-insensitive through (?i).
const RE2& gguf_quant_pattern() {
  // Compiled once, on first use, and deliberately not freed, so no destructor runs at exit while
  // another thread may still be matching.
  static const RE2* re = new RE2(
      R"((?i)(?:^|[-_.])((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4)(?:[-_.]|$))");
  return *re;
}

// A missing revision is written as null, so the key is there in both cases, while privateMetadata
// is left out when there is none. sizeGb is rounded; sizeBytes keeps the exact figure.
json::Object inventory_row(const std::string& id, const std::optional<std::string>& revision,
                           std::uint64_t size, std::string_view disk,
                           const std::optional<json::Value>& private_metadata) {
  json::Object row;
  row["hfRepo"] = id;
  row["revision"] = revision ? json::Value(*revision) : json::Value(nullptr);
  row["sizeGb"] = bytes_to_gb(size);
  row["sizeBytes"] = size;
  row["disk"] = disk;
  if (private_metadata) row["privateMetadata"] = *private_metadata;
  return row;
}

// Declared ahead because scan_local_roots needs it before its definition further down.
std::vector<QuantGroup> quant_groups_of(const fs::path& repo_dir,
                                        const std::optional<std::string>& current);

bool local_is_private_repo(std::string_view id) {
  return id.starts_with(kPrivateRepoPrefix);
}

// What both stages of the scan fill. Once truncated is set by the local stage, the origin is not
// asked at all.
struct LocalScan {
  std::vector<json::Object> rows;
  bool truncated = false;
};

// The rows of the scan list; stops the whole scan at the row limit.
LocalScan scan_local_roots(const CacheRoots& roots) {
  LocalScan out;
  const ScanList list =
      tag_extra_disks({{roots.primary.host_path, std::string(kDiskPrimary)}}, roots.extra_paths);
  for (const auto& [root, tag] : list) {
    const fs::path hub = hub_dir(root);
    std::vector<std::string> names = list_hub_repo_dirs(hub);
    // Directory order is arbitrary; sorting keeps the rows, and which of them survive the limit,
    // the same from one scan to the next.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (is_staging_dir_name(name)) continue;
      const fs::path repo = hub / name;
      // has_current_snapshot, with the revision read once for the whole row.
      const auto revision = read_repo_revision(repo);
      std::error_code ec;
      if (!revision || !fs::is_directory(repo / "snapshots" / *revision, ec)) continue;
      // Reached only by a repository with a current snapshot, so exactly 512 rows with nothing
      // complete after them do not count as truncated.
      if (out.rows.size() >= kMaxInventoryRows) {
        out.truncated = true;
        return out;
      }
      const auto id = parse_repo_dir_name(name);
      if (!id) continue;
      std::optional<json::Value> metadata;
      if (local_is_private_repo(*id)) {
        if (!revision) continue;
        metadata = private_metadata_json(repo, *id, *revision);
        // A private repository without a valid record for this revision is left out instead of
        // being listed without its metadata.
        if (!metadata) continue;
      }
      json::Object row = inventory_row(*id, revision, dir_size_bytes(repo, 0), tag, metadata);
      const std::vector<QuantGroup> groups = quant_groups_of(repo, revision);
      if (!groups.empty()) {
        json::Array keys;
        for (const std::string& k : quant_group_keys(groups)) keys.emplace_back(k);
        row["quants"] = std::move(keys);
        row["quantSelections"] = quant_groups_to_json(groups);
      }
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

// The origin's rows after the local ones; a failed listing only warns.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> append_origin_rows(manifest::SharedOrigin origin, LocalScan& scan) {
  // Taken first, because the origin is moved from in the last branch and the warning below still
  // needs its label.
  const std::string key = origin.label();
  // One row more than there is room for: after 500 local rows 13 are requested, 12 fit, and a 13th
  // shows that something was cut. With 512 local rows it still asks for one.
  const std::size_t limit =
      (kMaxInventoryRows > scan.rows.size() ? kMaxInventoryRows - scan.rows.size() : 0) + 1;
  OriginResult<std::vector<OriginModelRow>> listed;
  if (const auto* nfs = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
    if (auto hit = cached_origin_inventory(key, limit, kOriginInventoryMaxAge)) {
      listed = std::move(*hit);
    } else {
      listed = co_await scan_nfs_origin_models(*nfs, limit);
      // Only a successful listing is stored, so after a failure the next scan asks the origin
      // again.
      if (listed) store_origin_inventory(key, *listed, limit);
    }
  } else {
    listed = co_await scan_origin_models(std::move(origin), limit);
  }
  if (!listed) {
    log::warn(kInventoryLog, "shared origin inventory unavailable",
              {{"origin", key}, {"error", listed.error().text}});
    co_return;
  }
  for (const OriginModelRow& row : *listed) {
    if (scan.rows.size() >= kMaxInventoryRows) {
      scan.truncated = true;
      break;
    }
    if (local_is_private_repo(row.hf_repo) && !row.private_metadata) continue;
    scan.rows.push_back(inventory_row(row.hf_repo, row.revision, row.size_bytes, kDiskShared,
                                      row.private_metadata));
  }
}
TARN_ASIO_FRAME_WARNING_ON

std::string lower_ascii(std::string_view s) {
  // Only A to Z change; other bytes, such as those of UTF-8 sequences, pass through and the length
  // stays the same.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True for an empty view as well; the shard check passes exactly five characters.
bool is_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using DirId = std::pair<dev_t, ino_t>;

struct GgufFile {
  std::string path;
  std::uint64_t size = 0;
};

// Whether a name, in any letter case, ends with ".gguf" and does not start with "mmproj".
bool is_gguf_name(std::string_view name) {
  // The second argument must already be lower case, since only the first one is folded.
  auto iequal = [](std::string_view a, std::string_view lower) {
    return a.size() == lower.size() &&
           std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
             return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
           });
  };
  // The length tests come first: without them the subtraction would wrap for a name under five
  // characters and substr would throw.
  return name.size() >= 5 && iequal(name.substr(name.size() - 5), ".gguf") &&
         !(name.size() >= 6 && iequal(name.substr(0, 6), "mmproj"));
}

// The GGUF files below an open directory (links followed, entries taken relative to it);
// the descriptor is consumed. A regular file of another name is neither listed nor walked,
// so only links, directories and GGUF names cost a stat.
void list_gguf_fd(int fd, const std::string& prefix, std::vector<DirId>& ancestors,
                  std::vector<GgufFile>& out) {
  // The reader owns the descriptor from here on, so it is closed on return, and dir.fd() is good
  // only while this call runs.
  DirReader dir(fd);
  while (auto e = dir.next()) {
    const bool gguf = is_gguf_name(e->view);
    if (e->type == DT_REG && !gguf) continue;
    struct stat st {};
    // Flag 0 follows links, so a snapshot entry that links to a blob reports the blob's size. A
    // dangling link fails here and is skipped.
    if (::fstatat(dir.fd(), e->name, &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Device and inode identify a directory whatever name led to it. Only the ancestors are
      // compared, so a directory linked from two sibling places is listed under both paths, while
      // a link back up is not entered.
      const DirId id{st.st_dev, st.st_ino};
      if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
      const int sub = ::openat(dir.fd(), e->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub < 0) continue;
      // Pushed only once the directory is open and popped right after the walk, so the list
      // matches the current path again for the next entry. The recursion reads into its own
      // buffer, which leaves this entry's name valid.
      ancestors.push_back(id);
      list_gguf_fd(sub, prefix.empty() ? std::string(e->view) : prefix + "/" + std::string(e->view),
                   ancestors, out);
      ancestors.pop_back();
      continue;
    }
    if (gguf) {
      out.push_back(
          GgufFile{prefix.empty() ? std::string(e->view) : prefix + "/" + std::string(e->view),
                   static_cast<std::uint64_t>(st.st_size)});
    }
  }
}

// The GGUF files below an open directory; the descriptor is consumed.
std::vector<GgufFile> gguf_files_at(int fd, const std::string& prefix) {
  std::vector<GgufFile> out;
  struct stat st {};
  // No reader has taken the descriptor yet, so this path has to close it itself to keep the
  // promise that it is consumed.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return out;
  }
  // The starting directory counts as its own ancestor; otherwise a link below that points back to
  // it would be walked once more.
  std::vector<DirId> ancestors{{st.st_dev, st.st_ino}};
  list_gguf_fd(fd, prefix, ancestors, out);
  return out;
}

std::vector<GgufFile> gguf_files_with_sizes(const fs::path& dir, const std::string& prefix) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  return gguf_files_at(fd, prefix);
}

// Compares against the room left instead of adding first, because an unsigned sum would wrap to a
// small value and make a huge group look like the lightest.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The groups of a repository whose current revision is already known.
std::vector<QuantGroup> quant_groups_of(const fs::path& repo_dir,
                                        const std::optional<std::string>& current) {
  const int dir_fd = ::open((repo_dir / "snapshots").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return {};
  // Stays open for the whole function, since each snapshot below is opened relative to its
  // descriptor.
  DirReader snapshots(dir_fd);
  std::vector<std::string> names;  // valid UTF-8 only
  while (auto e = snapshots.next()) {
    if (core::is_valid_utf8(e->view)) names.emplace_back(e->view);
  }
  // The current revision goes first, the others follow in byte order: with c current, a, b and c
  // are visited as c, a, b. The order decides ownership, because the first snapshot to supply a
  // group key keeps that group.
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const bool a_current = current && a == *current;
    const bool b_current = current && b == *current;
    if (a_current != b_current) return a_current;
    return a < b;
  });
  std::vector<QuantGroup> groups;
  // One snapshot open at a time (opened, walked, closed): a repository may hold thousands of
  // revisions, and a descriptor for each at once would exhaust the process's limit.
  for (const std::string& snapshot : names) {
    // Links followed; a name that does not open as a directory is none. The walk closes it.
    const int fd = ::openat(snapshots.fd(), snapshot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    for (const auto& [path, size] : gguf_files_at(fd, "")) {
      // Shards share a key: Q4/m-00001-of-00002.gguf and Q4/m-00002-of-00002.gguf both become
      // q4/m.gguf and so land in one group.
      std::string key = gguf_shard_base_name(path);
      auto found = std::find_if(groups.begin(), groups.end(),
                                [&](const QuantGroup& g) { return g.group_key == key; });
      if (found != groups.end()) {
        // The group already belongs to a snapshot visited earlier. Adding the same quantization
        // from another revision would count its weight twice and mix files of two directories
        // under one revision.
        if (found->revision != snapshot) continue;
        if (std::find(found->files.begin(), found->files.end(), path) != found->files.end()) {
          continue;
        }
        found->files.push_back(path);
        found->weight_bytes = add_saturating(found->weight_bytes, size);
        continue;
      }
      groups.push_back(QuantGroup{std::move(key), gguf_quant_label(path), {path}, size, snapshot});
    }
  }
  for (QuantGroup& g : groups) std::sort(g.files.begin(), g.files.end());
  // Sorted only now, when the weights are complete, with the label breaking ties. The cut after it
  // therefore drops the heaviest groups.
  std::sort(groups.begin(), groups.end(), [](const QuantGroup& a, const QuantGroup& b) {
    if (a.weight_bytes != b.weight_bytes) return a.weight_bytes < b.weight_bytes;
    return a.label < b.label;
  });
  if (groups.size() > kMaxQuantGroups) groups.resize(kMaxQuantGroups);
  return groups;
}

}  // namespace

// For example 5000000000 bytes are 4.6566 GiB, scaled to 465.66, rounded to 466 and returned as
// 4.66. Anything below about 5.4 million bytes comes out as 0.
double bytes_to_gb(std::uint64_t bytes) {
  return std::round(100.0 * static_cast<double>(bytes) / static_cast<double>(1ULL << 30)) / 100.0;
}

ScanList tag_extra_disks(ScanList list, const std::vector<std::string>& extra_paths) {
  for (const std::string& path : extra_paths) list.emplace_back(path, std::string(kDiskExtra));
  return list;
}

std::vector<std::string> list_hub_repo_dirs(const fs::path& hub) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(hub, ec);
  if (ec) return out;
  while (auto name = next_dir_entry_name(it)) {
    if (name->starts_with(kRepoDirPrefix)) out.push_back(std::move(*name));
  }
  return out;
}

std::optional<json::Value> private_metadata_json(const fs::path& repo_dir, std::string_view repo_id,
                                                 std::string_view revision) {
  auto record = read_private_model(repo_dir, repo_id, revision);
  if (!record) return std::nullopt;
  return private_model_to_json(*record);
}

void list_gguf_files(const fs::path& dir, const std::string& prefix,
                     std::vector<std::string>& out) {
  for (GgufFile& f : gguf_files_with_sizes(dir, prefix)) out.push_back(std::move(f.path));
}

// Model-00001-of-00003.GGUF is lowered, loses its extension and leaves a stem of 20 characters;
// the last 15 are the shard tail, so the result is model.gguf. The early returns hand back the
// name in its own letter case.
std::string gguf_shard_base_name(std::string_view name) {
  constexpr std::size_t kTail = 15;  // "-00001-of-00002"
  const std::string lower = lower_ascii(name);
  if (!lower.ends_with(".gguf")) return std::string(name);
  const std::string_view stem = std::string_view(lower).substr(0, lower.size() - 5);
  if (stem.size() < kTail) return std::string(name);
  const std::string_view tail = stem.substr(stem.size() - kTail);
  if (tail[0] != '-' || !is_digits(tail.substr(1, 5)) || tail.substr(6, 4) != "-of-" ||
      !is_digits(tail.substr(10, 5))) {
    return std::string(name);
  }
  return std::string(stem.substr(0, stem.size() - kTail)) + ".gguf";
}

std::string gguf_quant_label(std::string_view path) {
  std::string_view name = path;
  // Only the last path component is searched, so a tag in a directory name has no effect.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.ends_with(".gguf") || name.ends_with(".GGUF")) name.remove_suffix(5);
  const RE2& re = gguf_quant_pattern();
  const re2::StringPiece text(name.data(), name.size());
  re2::StringPiece match[2];
  std::optional<std::string> last;
  std::size_t pos = 0;
  // Each round resumes behind the previous match and overwrites the result, so the last tag found
  // wins: foo-F16-x-Q4_K_M first yields F16, then Q4_K_M.
  while (pos <= name.size() && re.Match(text, pos, name.size(), RE2::UNANCHORED, match, 2)) {
    last = std::string(match[1].data(), match[1].size());
    const auto end = static_cast<std::size_t>(match[0].data() - name.data()) + match[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return last ? *last : std::string(name);
}

std::vector<QuantGroup> gguf_quant_groups(const fs::path& repo_dir) {
  return quant_groups_of(repo_dir, read_repo_revision(repo_dir));
}

std::vector<std::string> quant_group_keys(const std::vector<QuantGroup>& groups) {
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const QuantGroup& g : groups) out.push_back(g.group_key);
  return out;
}

json::Array quant_groups_to_json(const std::vector<QuantGroup>& groups) {
  json::Array out;
  for (const QuantGroup& g : groups) {
    json::Object o;
    o["groupKey"] = g.group_key;
    o["label"] = g.label;
    json::Array files;
    for (const std::string& f : g.files) files.emplace_back(f);
    o["files"] = std::move(files);
    o["weightBytes"] = g.weight_bytes;
    o["revision"] = g.revision;
    out.push_back(std::move(o));
  }
  return out;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<ModelInventory> scan_model_inventory(CacheRoots roots) {
  // The walk blocks on the file system, so it runs on the pool with its own copy of the roots; the
  // originals are needed again below for the origin.
  auto job = [roots] { return scan_local_roots(roots); };
  LocalScan scan = co_await rt::spawn_blocking(std::move(job));
  if (!scan.truncated && roots.shared && roots.shared_origin_inventory) {
    co_await append_origin_rows(*roots.shared, scan);
  }
  ModelInventory inv;
  // The digest has to be computed before the rows are moved out of the scan on the next line.
  inv.digest = inventory_row_keys(scan.rows);
  inv.rows = std::move(scan.rows);
  inv.truncated = scan.truncated;
  co_return inv;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::cache
