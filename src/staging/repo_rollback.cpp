#include "staging/repo_rollback.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cache/claim.hpp"
#include "cache/repo_remove.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/util.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

namespace {

// The failure of a read of `path` for the record of what stood: ENOENT and the other answers
// of a name leading nowhere are answers on the tree, the rest is kept as the first failure.
void note_failed_read(RepoBefore& b, std::string_view what, const fs::path& path, int err) {
  if (err == 0 || cache::is_absent_errno(err) || b.unreadable) return;
  b.unreadable = cache::path_io_error(what, path, err);
}

// The names below `dir`, relative to it (every level, or its direct entries); `failed` is the
// listing's error, 0 when it was read whole.
template <class Iterator>
std::set<std::string> listed_names(const fs::path& dir, int& failed) {
  std::set<std::string> out;
  std::error_code ec;
  for (Iterator it(dir, ec); !ec && it != Iterator(); it.increment(ec)) {
    out.insert(it->path().lexically_relative(dir).generic_string());
  }
  failed = ec.value();
  return out;
}

// The same, with the listing's failure noted.
template <class Iterator>
std::set<std::string> listed_names(RepoBefore& b, const fs::path& dir) {
  int failed = 0;
  auto out = listed_names<Iterator>(dir, failed);
  note_failed_read(b, "list", dir, failed);
  return out;
}

// The errno of a failed whole-file read; a file that is no regular one, or too large, counts
// as EINVAL: it cannot be put back either.
int read_errno(const core::IoError& e) {
  return e.os_error() == 0 ? EINVAL : e.os_error();
}

std::set<std::string> blob_names(const fs::path& repo_dir) {
  int ignored = 0;
  return listed_names<fs::directory_iterator>(repo_dir / "blobs", ignored);
}

// The topmost entries under `snapshots` that were not there before: each a whole subtree
// this staging added.
std::vector<fs::path> entries_added(const fs::path& snapshots, const RepoBefore& before) {
  std::vector<fs::path> added;
  std::error_code ec;
  fs::recursive_directory_iterator it(snapshots, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(snapshots).generic_string();
    if (before.snapshot_entries.contains(rel)) continue;
    added.push_back(it->path());
    it.disable_recursion_pending();  // its whole subtree is added with it
  }
  return added;
}

}  // namespace

RepoBefore record_repo_before(const fs::path& repo_dir) {
  RepoBefore b;
  auto there = cache::directory_exists_checked(repo_dir);
  if (!there) b.unreadable = std::move(there.error());
  b.existed = there && *there;
  if (!b.existed) return b;
  const fs::path ref = repo_dir / "refs" / "main";
  if (const int fault = cache::repo_read_fault(cache::RepoRead::Ref, ref); fault != 0) {
    note_failed_read(b, "read", ref, fault);
  } else if (auto text = core::read_named_file(ref, cache::kMaxRefFileBytes)) {
    b.ref_main = std::move(*text);
  } else {
    note_failed_read(b, "read", ref, read_errno(text.error()));
  }
  const fs::path snapshots = repo_dir / "snapshots";
  b.snapshot_entries = listed_names<fs::recursive_directory_iterator>(b, snapshots);
  b.blobs = listed_names<fs::directory_iterator>(b, repo_dir / "blobs");
  for (const std::string& entry : b.snapshot_entries) {
    if (entry.find('/') != std::string::npos) continue;
    const fs::path marker = cache::verification_marker_path(snapshots / entry);
    auto id = cache::inode_id_at(marker);
    if (id) {
      b.markers.emplace(entry, *id);
    } else {
      note_failed_read(b, "stat", marker, id.error());
    }
  }
  const fs::path record = cache::repo_lock_path(repo_dir);
  if (auto text = cache::read_repo_record(repo_dir)) {
    b.record = std::move(*text);
  } else {
    note_failed_read(b, "read", record, read_errno(text.error()));
  }
  return b;
}

namespace {

bool trusted_in(const fs::path& repo_dir, const RepoBefore& before, std::string_view node_id,
                const std::set<std::string>& touched) {
  const fs::path snapshots = repo_dir / "snapshots";
  for (const std::string& revision : touched) {
    const fs::path dir = snapshots / revision;
    const auto id = cache::inode_id_at(cache::verification_marker_path(dir));
    if (!id) continue;
    const auto was = before.markers.find(revision);
    if (was != before.markers.end() && was->second == *id) continue;
    const auto marker = cache::read_verification_marker(dir);
    if (marker && marker->node_id != node_id) return true;
  }
  auto text = cache::read_repo_record(repo_dir);
  if (!text || *text == before.record || cache::is_unfinished_claim_record(*text)) return false;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return false;
  const auto* revision = parsed->as_object().if_contains("revision");
  return revision && revision->is_string() && touched.contains(std::string(revision->as_string()));
}

}  // namespace

bool trusted_by_another_writer(const fs::path& repo_dir, const RepoBefore& before,
                               std::string_view node_id) {
  const fs::path snapshots = repo_dir / "snapshots";
  // The revisions the rollback would change: those with an entry that was not there before.
  std::set<std::string> touched;
  for (const fs::path& added : entries_added(snapshots, before)) {
    touched.insert(added.lexically_relative(snapshots).begin()->string());
  }
  return trusted_in(repo_dir, before, node_id, touched);
}

bool trusted_by_another_writer(const fs::path& repo_dir, const RepoBefore& before,
                               std::string_view node_id, const std::string& revision) {
  return trusted_in(repo_dir, before, node_id, {revision});
}

void roll_back_repo(const fs::path& repo_dir, const RepoBefore& before) {
  if (!before.existed) return;
  const fs::path snapshots = repo_dir / "snapshots";
  for (const auto& p : entries_added(snapshots, before)) (void)cache::remove_in_repo(repo_dir, p);
  // Which blobs are still linked cannot be told: every one stays.
  if (const auto still_linked = cache::linked_blobs(snapshots)) {
    for (const std::string& blob : blob_names(repo_dir)) {
      if (before.blobs.contains(blob) || still_linked->contains(blob)) continue;
      (void)cache::remove_in_repo(repo_dir, repo_dir / "blobs" / blob);
    }
  }
  const fs::path ref = repo_dir / "refs" / "main";
  if (before.ref_main) {
    (void)core::atomic_write(ref, *before.ref_main);
  } else {
    (void)cache::remove_in_repo(repo_dir, ref, cache::RemoveScope::NoDirectory);
  }
}

void remove_snapshot_only(const fs::path& repo_dir, const std::string& revision) {
  if (!cache::is_plain_name(revision)) return;
  const fs::path snapshot = repo_dir / "snapshots" / revision;
  const auto its_blobs = cache::linked_blobs(snapshot);
  (void)cache::remove_in_repo(repo_dir, snapshot);
  // Where either listing is not whole, a blob it missed may be another revision's: all stay.
  const auto still_linked = cache::linked_blobs(repo_dir / "snapshots");
  if (!its_blobs || !still_linked) return;
  for (const std::string& blob : *its_blobs) {
    if (still_linked->contains(blob)) continue;
    (void)cache::remove_in_repo(repo_dir, repo_dir / "blobs" / blob);
  }
}

}  // namespace tarn::staging
