/*
 * Builds the manifest of a model revision held in the primary cache. The command takes the
 * repository's lock, resolves the hub and repository to canonical paths, checks that the held
 * revision is the wanted one, and hands the hashing to a blocking job. That job first tries to
 * reuse the snapshot's verification marker; otherwise it walks the snapshot, hashes file after
 * file and writes a new marker. The walk decides which files count and refuses whatever resolves
 * outside the repository, and both the reuse and the hash path rely on its listing. Failures
 * travel as texts until the command turns them into command errors.
 */
#include "staging/describe.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "cache/blocking_job.hpp"
#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/util.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

namespace {

using health::CommandError;

std::string with_system_error(std::string_view context, const std::error_code& ec) {
  return fmt::format("{}: {}", context, core::IoError::from_error_code(ec).to_string());
}

// Whether `path` is `root` or below it, component by component (both canonical).
bool is_at_or_below(const fs::path& path, const fs::path& root) {
  // The four-iterator form stops at the shorter path, so a path shorter than the root leaves r
  // before its end and fails. Comparing components keeps "/a/bc" from counting as below "/a/b",
  // which a plain string prefix test would accept.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

bool is_strictly_below(const fs::path& path, const fs::path& root) {
  return is_at_or_below(path, root) && path != root;
}

// Tests each "/"-separated component, not just the first. For "a/.tarn.x" the first pass looks at
// "a" and sets start to 2; the second finds no further slash, so end becomes the length and
// ".tarn.x" matches.
bool has_tarn_component(std::string_view relative) {
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, end - start).starts_with(".tarn.")) return true;
    // Stepping past the slash also ends the loop: after the last component start is size + 1,
    // which fails the loop condition.
    start = end + 1;
  }
  return false;
}

// What one stat call tells about a file; two of these, taken around a hash, show whether the file
// changed meanwhile.
struct FileFacts {
  bool regular = false;
  std::uint64_t size = 0;
  timespec mtime{};
};

// Follows links, so the facts are those of the file finally reached. A failed stat comes back as
// the errno value, for the caller to add its own context.
std::expected<FileFacts, std::error_code> stat_following(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return FileFacts{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

// The marker's manifest, when the marker is intact and the snapshot still lists exactly its
// files at its sizes.
std::optional<cache::WeightsManifest> unchanged_marker_manifest(const fs::path& repo_dir,
                                                                const fs::path& snapshot_dir) {
  auto marker = cache::read_verification_marker(snapshot_dir);
  if (!marker || !marker->matches(marker->manifest, snapshot_dir)) return std::nullopt;
  // This is the full walk, so a reused manifest still has to pass its depth, count and containment
  // checks. A walk error only means no reuse here: hash_model_snapshot walks again and reports it.
  auto listing = resolve_model_snapshot(repo_dir, snapshot_dir);
  if (!listing || listing->size() != marker->manifest.files.size()) return std::nullopt;
  // The views borrow their names from the listing and the marker, so the manifest may be moved out
  // only after the comparison.
  std::vector<std::pair<std::string_view, std::uint64_t>> listed, recorded;
  for (const auto& f : *listing) listed.emplace_back(f.relative, f.size);
  for (const auto& f : marker->manifest.files) recorded.emplace_back(f.path, f.size);
  // Both sides are sorted because walk order is not plain string order: the walk yields "a/x"
  // before "a.txt", as directory "a" sorts first, while as whole strings "a.txt" precedes "a/x".
  std::sort(listed.begin(), listed.end());
  std::sort(recorded.begin(), recorded.end());
  if (listed != recorded) return std::nullopt;
  return std::move(marker->manifest);
}

}  // namespace

// Appends to one shared list through the recursion, so on failure the list may already hold some
// files and the caller must drop it.
std::expected<void, std::string> walk_model_snapshot(const fs::path& repo_root,
                                                     const fs::path& snapshot_root,
                                                     const fs::path& dir, unsigned depth,
                                                     std::vector<SnapshotFile>& out) {
  // The snapshot itself is depth 0, so directories at depth 64 are still read and one at depth 65
  // fails the walk.
  if (depth > kMaxSnapshotDepth) {
    return std::unexpected(
        fmt::format("model snapshot exceeds the maximum depth of {}", kMaxSnapshotDepth));
  }
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An error from opening or from stepping ends the loop and is caught by the single check after
  // it, so a partly read directory never passes as complete.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return std::unexpected(with_system_error("read model snapshot", ec));
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

  const std::string& root = snapshot_root.native();
  for (const fs::path& entry : entries) {
    const std::string& full = entry.native();
    // The relative path is cut out by length, which is right only if the entry starts with the
    // root, then a slash, then at least one more character.
    if (!full.starts_with(root) || full.size() <= root.size() + 1 || full[root.size()] != '/') {
      return std::unexpected(std::string("model snapshot entry escaped its root"));
    }
    const std::string relative = full.substr(root.size() + 1);
    if (!core::is_valid_utf8(relative)) {
      return std::unexpected(std::string("model snapshot path is not valid UTF-8"));
    }
    if (auto bad = core::check_canonical_relative_path(relative, "model snapshot file path")) {
      return std::unexpected(std::move(*bad));
    }
    // Skipped before the entry is inspected, so a dangling link or odd file type under such a name
    // does not fail the walk. Its path must still pass the checks above.
    if (has_tarn_component(relative)) continue;

    // Looks at the entry itself without following links. A link to a directory is therefore not
    // descended into, which rules out link cycles; it ends at the regular-file check below as an
    // unsupported entry.
    const fs::file_status own = fs::symlink_status(entry, ec);
    if (ec) return std::unexpected(with_system_error("inspect model snapshot entry", ec));
    if (fs::is_directory(own)) {
      auto walked = walk_model_snapshot(repo_root, snapshot_root, entry, depth + 1, out);
      if (!walked) return walked;
      continue;
    }
    // Resolves links to the real file; a dangling link fails here.
    fs::path target = fs::canonical(entry, ec);
    if (ec) {
      return std::unexpected(
          with_system_error(fmt::format("resolve model snapshot file {}", relative), ec));
    }
    if (!is_at_or_below(target, repo_root)) {
      return std::unexpected(
          fmt::format("model snapshot file \"{}\" resolves outside its repository", relative));
    }
    auto facts = stat_following(target);
    if (!facts) {
      return std::unexpected(with_system_error(
          fmt::format("inspect model snapshot file {}", relative), facts.error()));
    }
    if (!facts->regular) {
      return std::unexpected(
          fmt::format("unsupported non-file model snapshot entry \"{}\"", relative));
    }
    // Checked before adding, against the list shared by all directories: exactly 100,000 files
    // pass and the next one fails.
    if (out.size() >= kMaxSnapshotFiles) {
      return std::unexpected(
          fmt::format("model snapshot exceeds the limit of {} files", kMaxSnapshotFiles));
    }
    out.push_back({relative, std::move(target), facts->size});
  }
  return {};
}

// Both directories are made canonical first because the walk compares them with entry paths and
// resolved targets purely by their components.
SnapshotListing resolve_model_snapshot(const fs::path& repo_dir, const fs::path& snapshot_dir) {
  std::error_code ec;
  const fs::path repo = fs::canonical(repo_dir, ec);
  if (ec) return std::unexpected(with_system_error("resolve model repository", ec));
  const fs::path snapshot = fs::canonical(snapshot_dir, ec);
  if (ec) return std::unexpected(with_system_error("resolve model snapshot", ec));
  if (!is_at_or_below(snapshot, repo)) {
    return std::unexpected(std::string("model snapshot resolves outside its repository"));
  }
  std::vector<SnapshotFile> files;
  if (auto walked = walk_model_snapshot(repo, snapshot, snapshot, 0, files); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return files;
}

std::expected<cache::WeightsManifest, std::string> hash_model_snapshot(const fs::path& repo_dir,
                                                                       const fs::path& snapshot_dir,
                                                                       std::string_view node_id) {
  if (auto kept = unchanged_marker_manifest(repo_dir, snapshot_dir)) return std::move(*kept);

  auto files = resolve_model_snapshot(repo_dir, snapshot_dir);
  if (!files) return std::unexpected(std::move(files.error()));
  if (files->empty()) {
    return std::unexpected(std::string("model snapshot contains no transferable files"));
  }
  std::uint64_t total = 0;
  for (const SnapshotFile& f : *files) {
    // The overflow test comes first, so a wrapped sum is never compared with the limit. The whole
    // total is checked before any file is read.
    if (__builtin_add_overflow(total, f.size, &total) || total > json::kMaxSafeInteger) {
      return std::unexpected(std::string("model snapshot size exceeds the protocol limit"));
    }
  }

  cache::WeightsManifest manifest;
  manifest.files.reserve(files->size());
  // A large revision hashes for minutes: once the command has gone, the job ends at its next
  // file or block (the file hash asks at each block itself), and leaves no marker for a hash
  // nobody waits for.
  const auto caller_gone = [] {
    return std::unexpected(cache::WeightsError::canceled().to_string());
  };
  // Nobody is shown progress here; the callback always succeeds, so it never ends a hash.
  const cache::HashProgress ignore_progress =
      [](std::uint64_t) -> std::expected<void, cache::WeightsError> { return {}; };
  for (const SnapshotFile& f : *files) {
    if (rt::blocking_stop_requested()) return caller_gone();
    auto before = stat_following(f.target);
    if (!before) {
      return std::unexpected(with_system_error(
          fmt::format("inspect model file {} before hashing", f.relative), before.error()));
    }
    const auto changed_before = [&] {
      return std::unexpected(fmt::format("model file \"{}\" changed before hashing", f.relative));
    };
    // The size must still be the one the walk saw, since that size goes into the manifest and into
    // the total.
    if (!before->regular || before->size != f.size) return changed_before();
    auto sha = cache::sha256_file_with_progress(f.target, ignore_progress);
    // A FIFO swapped in after the look above is refused by the hash's open.
    if (!sha && sha.error().not_regular_at_open()) return changed_before();
    if (!sha) return std::unexpected(sha.error().to_string());
    auto after = stat_following(f.target);
    if (!after) {
      return std::unexpected(with_system_error(
          fmt::format("inspect model file {} after hashing", f.relative), after.error()));
    }
    // Size and modification time, down to the nanosecond, must be equal on both sides of the hash;
    // otherwise the digest could mix old and new bytes and is discarded.
    if (after->size != before->size || after->mtime.tv_sec != before->mtime.tv_sec ||
        after->mtime.tv_nsec != before->mtime.tv_nsec) {
      return std::unexpected(
          fmt::format("model file \"{}\" changed while it was hashed", f.relative));
    }
    manifest.files.push_back({f.relative, std::move(*sha), f.size});
  }
  manifest.total_size = total;
  manifest.root_sha256 = cache::compute_root_sha256(manifest.files);
  // Asked once more because the stop may have come during the last file, after the loop's final
  // check.
  if (rt::blocking_stop_requested()) return caller_gone();
  // The outcome is not looked at: the manifest is returned whether or not a marker could be
  // written.
  cache::try_write_verification_marker(snapshot_dir, manifest, node_id);
  return manifest;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<health::CommandResult> describe_model_files(DescribeModelFilesPayload payload,
                                                          fs::path manifest_path,
                                                          std::string node_id) {
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, payload.hf_repo);
  if (!lock) co_return std::unexpected(CommandError::message(std::move(lock.error())));
  // Taken before the paths and the revision are read, so these checks and the hash all happen
  // under one hold of the lock.
  cache::ModelTargetLock::Guard held = co_await lock->lock();

  const cache::CacheRoots roots = cache::current_cache_roots(manifest_path);
  const fs::path hub = fs::path(roots.primary.host_path) / "hub";
  const fs::path repo = hub / cache::repo_dir_name(payload.hf_repo);
  std::error_code ec;
  const fs::path canonical_hub = fs::canonical(hub, ec);
  if (ec)
    co_return std::unexpected(
        CommandError::message(with_system_error("resolve primary model hub", ec)));
  const fs::path canonical_repo = fs::canonical(repo, ec);
  if (ec) {
    co_return std::unexpected(CommandError::message(with_system_error(
        fmt::format("model {} is not present in the primary cache", payload.hf_repo), ec)));
  }
  // Strictly below: a repository link that resolves to the hub itself is refused too.
  if (!is_strictly_below(canonical_repo, canonical_hub)) {
    co_return std::unexpected(
        CommandError::message("model repository resolves outside the primary cache"));
  }
  const std::optional<std::string> held_revision = cache::read_repo_revision(canonical_repo);
  if (!held_revision) {
    co_return std::unexpected(CommandError::message(
        fmt::format("model {} has no complete exact revision", payload.hf_repo)));
  }
  // Compared in lower case, so "ABC1" matches a held "abc1". Only these copies are changed; the
  // held spelling is kept for the snapshot path and the messages. The unsigned char parameter
  // keeps tolower from receiving a negative value.
  std::string wanted = payload.revision;
  std::string have = *held_revision;
  std::ranges::transform(wanted, wanted.begin(), [](unsigned char c) { return std::tolower(c); });
  std::ranges::transform(have, have.begin(), [](unsigned char c) { return std::tolower(c); });
  if (wanted != have) {
    co_return std::unexpected(CommandError::message(fmt::format(
        "model {} holds revision {}, not {}", payload.hf_repo, *held_revision, payload.revision)));
  }
  const fs::path snapshot = canonical_repo / "snapshots" / *held_revision;
  // With the error code form, a missing directory and a failed lookup both give false, and both
  // are reported as an incomplete revision.
  if (!fs::is_directory(snapshot, ec)) {
    co_return std::unexpected(CommandError::message(
        fmt::format("model {} revision {} is incomplete", payload.hf_repo, *held_revision)));
  }

  // Captures copies, so the job refers to nothing in this coroutine's frame.
  auto job = [canonical_repo, snapshot, node_id] {
    return hash_model_snapshot(canonical_repo, snapshot, node_id);
  };
  // Gives an exception's text the same error type as an ordinary hashing failure, so one check
  // after the wait handles both.
  auto on_throw = [](std::string text) -> std::expected<cache::WeightsManifest, std::string> {
    return std::unexpected(fmt::format("model description task failed: {}", text));
  };
  auto manifest = co_await cache::run_blocking_job(std::move(job), on_throw);
  if (!manifest) co_return std::unexpected(CommandError::message(std::move(manifest.error())));
  json::Value reply = cache::to_json(*manifest);
  co_return reply;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
