// Taking back what one writer placed in a repository that other writers add to: only names
// that still hold the files it placed, a blob only while no snapshot links it, and refs/main
// only while its name holds the very file the writer put there.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cache/publish.hpp"
#include "cache/repo_remove.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "core/fs.hpp"
#include "core/util.hpp"

namespace tarn::cache {

namespace {

constexpr unsigned kMaxLinkedDepth = 64;

bool collect_linked_blobs(const fs::path& dir, unsigned depth, std::set<std::string>& out) {
  if (depth > kMaxLinkedDepth) return false;
  std::error_code ec;
  if (const int fault = repo_read_fault(RepoRead::Listing, dir); fault != 0)
    ec.assign(fault, std::generic_category());
  fs::directory_iterator it;
  if (!ec) it = fs::directory_iterator(dir, ec);
  if (ec) return is_absent_errno(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    const fs::file_status st = it->symlink_status(lec);
    if (lec) {
      if (is_absent_errno(lec.value())) continue;
      return false;
    }
    if (fs::is_directory(st)) {
      if (!collect_linked_blobs(it->path(), depth + 1, out)) return false;
      continue;
    }
    if (!fs::is_symlink(st)) continue;
    const fs::path target = fs::read_symlink(it->path(), lec);
    if (lec) {
      if (lec.value() == ENOENT) continue;  // gone meanwhile: it links nothing
      return false;
    }
    // Only a plain name can be a blob: ".." would name the repository itself.
    const std::string name = target.filename();
    if (target.native().find("blobs/") != std::string::npos && is_plain_name(name)) {
      out.insert(name);
    }
  }
  return !ec;
}

// Only while the name still holds the very file: another writer's since stays. Never through
// a link below the repository folder.
void unlink_if_holds(const fs::path& repo_dir, const fs::path& path, const InodeId& id) {
  if (inode_id_at(path) == id) (void)remove_in_repo(repo_dir, path, RemoveScope::NoDirectory);
}

// A marker in the placed snapshot, read once per take-back, vouches for a file of it: another
// writer's check (of the manifest, or a plan's hash against its digest) found the file right
// and may have answered on it, so it stays, whoever placed it. Only while the file is as the
// marker saw it (its size and modification time).
class MarkerVouch {
 public:
  MarkerVouch(const fs::path& repo_dir, const std::string& revision)
      : snapshot_(repo_dir / "snapshots" / revision) {
    if (revision.empty()) return;
    manifest_ = read_verification_marker(snapshot_);
    plan_ = read_marker_plan_entries(snapshot_);
  }

  bool vouches_for(const fs::path& file) const {
    if (!manifest_ && plan_.empty()) return false;
    const auto below = core::relative_below(file, snapshot_);
    if (!below) return false;
    const std::string rel = below->generic_string();
    const auto now = file_stamp_at(file);
    if (!now) return false;
    const auto saw = [&](const auto& m) {
      return m.path == rel && m.size == now->size && m.mtime_ns == now->mtime_ns;
    };
    return (manifest_ && std::ranges::any_of(manifest_->files, saw)) ||
           std::ranges::any_of(plan_, saw);
  }

 private:
  fs::path snapshot_;
  std::optional<VerificationMarker> manifest_;
  std::vector<PlanMarkerFile> plan_;
};

}  // namespace

std::optional<std::set<std::string>> linked_blobs(const fs::path& dir) {
  std::set<std::string> out;
  if (!collect_linked_blobs(dir, 0, out)) return std::nullopt;
  return out;
}

void take_back_placed(const fs::path& repo_dir, const PlacedSnapshot& placed) {
  const fs::path blobs = repo_dir / "blobs";
  const MarkerVouch marker(repo_dir, placed.revision);
  std::vector<const std::pair<fs::path, InodeId>*> placed_blobs;
  for (const auto& file : placed.files) {
    if (file.first.parent_path() == blobs) {
      placed_blobs.push_back(&file);
      continue;
    }
    if (marker.vouches_for(file.first)) continue;
    unlink_if_holds(repo_dir, file.first, file.second);
  }
  // A blob goes only once no snapshot links it, and stays whenever that cannot be told.
  if (!placed_blobs.empty()) {
    if (const auto still_linked = linked_blobs(repo_dir / "snapshots")) {
      for (const auto* blob : placed_blobs) {
        if (!still_linked->contains(blob->first.filename().string()))
          unlink_if_holds(repo_dir, blob->first, blob->second);
      }
    }
  }
  // A write of refs/main that failed without acting put nothing there, and a refs/main that
  // another writer wrote since, naming the same revision or not, is theirs.
  const fs::path ref = repo_dir / "refs" / "main";
  if (!placed.ref_placed) return;
  // Never through a link on its way, put there since the publication looked.
  WayLooks way(repo_dir);
  if (!way.check(ref) || inode_id_at(ref) != placed.ref_placed->id) return;
  if (placed.ref_before) {
    (void)publish_ref_main(repo_dir, *placed.ref_before, *FsOps::real(), &way);
  } else {
    (void)remove_in_repo(repo_dir, ref, RemoveScope::NoDirectory);
  }
}

void take_back_kept(const fs::path& repo_dir, const PlacedSnapshot& placed, const fs::path& file) {
  if (MarkerVouch(repo_dir, placed.revision).vouches_for(file)) return;
  for (const auto& [path, id] : placed.kept) {
    if (path == file) unlink_if_holds(repo_dir, path, id);
  }
}

}  // namespace tarn::cache
