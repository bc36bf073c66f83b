/*
 * Decides by digest which planned files may stay as they stand in a snapshot, records those
 * verdicts in the snapshot's marker, and looks again at an answer's files. A look resolves a name
 * to its entry and file, then tries the cheap proofs (notes already held, then marker entries)
 * before hashing. The resulting notes can serve a later look as `known`, become marker entries and
 * join the answer's list. Each of those steps compares the tree with the identities noted earlier,
 * so a name that changed in between is not taken on its old verdict.
 */
#include "staging/plan_check.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "cache/repo_remove.hpp"
#include "cache/roots.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/test_hook.hpp"
#include "core/util.hpp"
#include "staging/fetch.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

namespace {

core::TestHook<const fs::path&>& standing_hash_hook() {
  static core::TestHook<const fs::path&> hook;
  return hook;
}

core::TestHook<const fs::path&>& answer_look_hook() {
  static core::TestHook<const fs::path&> hook;
  return hook;
}

// The entry under a name (links not followed) and the file it leads to, its real path inside
// `root` (canonical); none when it leads out of it or to no regular file.
struct Led {
  cache::InodeId entry;
  fs::path target;
  cache::FileStamp file;
};
// Absence and failure stay apart here. A name that vanished, a link loop or a target outside
// `root` gives an empty optional; other failures are errors, so that a file that could not be
// looked at is not taken for a missing one.
std::expected<std::optional<Led>, core::IoError> led_by(const fs::path& root,
                                                        const fs::path& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (cache::is_absent_errno(errno)) return std::optional<Led>{};
    return std::unexpected(core::IoError::from_errno(errno));
  }
  // For a link the entry is the link's own inode and `file` will be its target's; for a plain file
  // both are the same inode.
  Led led{cache::inode_id_of(st), name, {}};
  std::error_code ec;
  led.target = fs::canonical(name, ec);
  if (ec) {
    if (cache::is_absent_errno(ec.value()) || ec.value() == ELOOP) return std::optional<Led>{};
    return std::unexpected(core::IoError::from_error_code(ec));
  }
  if (!core::relative_below(led.target, root)) return std::optional<Led>{};
  struct stat to {};
  // The canonical path ends in no link, so a link seen here was put in since; lstat shows it as
  // one and the regular-file test below turns it away.
  if (::lstat(led.target.c_str(), &to) != 0) {
    if (cache::is_absent_errno(errno)) return std::optional<Led>{};
    return std::unexpected(core::IoError::from_errno(errno));
  }
  if (!S_ISREG(to.st_mode)) return std::optional<Led>{};
  led.file = cache::file_stamp_of(to);
  return std::optional<Led>(std::move(led));
}

// led_by compares canonical targets with the root, so the root must be resolved too: if /mnt/r
// links to /data/r, a file resolves below /data/r and would seem to lie outside /mnt/r.
fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A marker entry counts only when path, algorithm, digest and size match the plan and the file
// still has the entry's size and modification time. A file rewritten at the same length but a
// later time fails on the time and goes on to be hashed.
bool vouched(const std::vector<cache::PlanMarkerFile>& vouches,
             const engine::ModelSourcePlanFile& f, const cache::FileStamp& file) {
  const std::string_view algorithm = engine::to_string(f.integrity.algorithm);
  return std::ranges::any_of(vouches, [&](const cache::PlanMarkerFile& v) {
    return v.path == f.rel_path && v.algorithm == algorithm &&
           equal_ignoring_case(v.digest, f.integrity.digest) && v.size == f.size_bytes &&
           file.size == v.size && file.mtime_ns == v.mtime_ns;
  });
}

}  // namespace

void set_standing_hash_hook_for_testing(std::function<void(const fs::path&)> hook) {
  standing_hash_hook().set(std::move(hook));
}

void set_answer_look_hook_for_testing(std::function<void(const fs::path&)> hook) {
  answer_look_hook().set(std::move(hook));
}

// The result has three shapes: `stands` set, `wrong` set, or neither when nothing usable is there.
std::expected<StandingLook, core::IoError> look_at_standing_file(
    const fs::path& repo_dir, const fs::path& snapshot, const engine::ModelSourcePlanFile& f,
    const std::vector<cache::PlanMarkerFile>& vouches, const std::vector<StandingFile>& known,
    const TransferObserver& observer) {
  const fs::path name = snapshot / f.rel_path;
  auto stands = cache::planned_file_stands(repo_dir, name, f.size_bytes);
  if (!stands) return std::unexpected(std::move(stands.error()));
  if (!*stands) return StandingLook{};
  const fs::path root = canonical_or(repo_dir);
  auto led = led_by(root, name);
  if (!led) return std::unexpected(std::move(led.error()));
  // The name can go or be relinked after the size check above, so this second empty look is
  // treated as absence as well.
  if (!*led) return StandingLook{};
  StandingFile seen{f.rel_path, (*led)->entry, (*led)->file, false};
  for (const auto& k : known) {
    // The earlier note is returned as it is, with its `hashed` flag: a file hashed in an earlier
    // look still gets its marker entry written. A file vouched for below keeps `hashed` false.
    if (k.path == f.rel_path && k.entry == seen.entry && k.file == seen.file)
      return StandingLook{k, std::nullopt};
  }
  if (vouched(vouches, f, seen.file)) return StandingLook{seen, std::nullopt};
  // The file the entry leads to, found confined to the repository's folder just now: the hash
  // opens it without following a link, and what it hashed must be what the entry still leads to.
  standing_hash_hook()(name);
  auto hashed = verify_file_digest((*led)->target, f.size_bytes, f.integrity, observer);
  if (!hashed) {
    switch (hashed.error().kind()) {
      case ModelFetchError::Kind::Verification:
        // Names the entry and not the target's inode: for a link, the link itself is what failed
        // under this name, while the blob it leads to may belong to another revision.
        return StandingLook{std::nullopt, seen.entry};
      case ModelFetchError::Kind::Canceled:
        return std::unexpected(core::IoError::from_errno(ECANCELED));
      default:
        // A failed read says nothing about the bytes, so it must not come back as `wrong`, which
        // would let the file be replaced.
        return std::unexpected(
            core::IoError(EIO, fmt::format("hash {}: {}", name.string(), hashed.error().text())));
    }
  }
  auto after = led_by(root, name);
  if (!after) return std::unexpected(std::move(after.error()));
  // A matching digest is not enough if the name moved during the hash. When a link is repointed
  // from blob A to blob B meanwhile, the digest is A's but the name now gives B, so the entry is
  // reported wrong. The stamp catches a changed size or time, and the last test ties the hash to
  // the inode first seen.
  if (!*after || (*after)->entry != seen.entry || (*after)->target != (*led)->target ||
      (*after)->file != seen.file || *hashed != seen.file.id)
    return StandingLook{std::nullopt, seen.entry};
  seen.hashed = true;
  return StandingLook{seen, std::nullopt};
}

void vouch_for_plan_files(const fs::path& repo_dir, const fs::path& snapshot,
                          const engine::ModelSourcePlan& plan,
                          const std::vector<StandingFile>& files) {
  // With nothing newly hashed, the marker already holds the entries that vouched. Once one file
  // was hashed, entries are written for the vouched ones too.
  if (std::ranges::none_of(files, [](const StandingFile& s) { return s.hashed; })) return;
  const fs::path root = canonical_or(repo_dir);
  std::vector<cache::PlanMarkerFile> entries;
  for (const auto& f : plan.files) {
    const auto it = std::ranges::find(files, f.rel_path, &StandingFile::path);
    if (it == files.end()) continue;
    auto now = led_by(root, snapshot / f.rel_path);
    // Time has passed since the check, so a file that changed or cannot be looked at is left out;
    // noting it would vouch for bytes not hashed.
    if (!now || !*now || (*now)->entry != it->entry || (*now)->file != it->file) continue;
    entries.push_back({f.rel_path, it->file.size, it->file.mtime_ns,
                       std::string(engine::to_string(f.integrity.algorithm)),
                       lower(f.integrity.digest)});
  }
  if (entries.empty()) return;
  cache::WayLooks way(repo_dir);
  if (!way.check(cache::verification_marker_path(snapshot))) return;
  if (auto written = cache::write_marker_plan_entries(snapshot, entries); !written) {
    log::warn("staging", fmt::format("could not note the plan's checked files in the marker: {}",
                                     written.error().to_string()));
  }
}

// The first note of a path wins, so the order of the loops is the precedence: the manifest's
// check, files kept as they stood, checked placements, then the other placements. A path both kept
// and placed keeps the note of the kept file.
std::vector<AnswerFile> answer_files(const fs::path& snapshot,
                                     const std::vector<cache::CheckedFile>& manifest_checked,
                                     const std::vector<StandingFile>& stood,
                                     const cache::PlacedSnapshot* placed) {
  // One look per name: the latest check's note of it.
  std::vector<AnswerFile> out;
  const auto add = [&](AnswerFile f) {
    if (std::ranges::find(out, f.path, &AnswerFile::path) == out.end()) out.push_back(std::move(f));
  };
  for (const auto& c : manifest_checked) add({c.path, std::nullopt, c.stamp.id, c.stamp});
  for (const auto& s : stood) add({s.path, s.entry, s.file.id, s.file});
  if (!placed) return out;
  // Entry and file get the same id, so the answer's look demands that the name is the placed file
  // itself and not a link to it.
  for (const auto& c : placed->verified) add({c.path, c.stamp.id, c.stamp.id, c.stamp});
  for (const auto& [dest, id] : placed->files) {
    const auto below = core::relative_below(dest, snapshot);
    if (below) add({below->generic_string(), id, id, std::nullopt});
  }
  return out;
}

std::vector<StandingFile> placed_plan_files(const fs::path& snapshot,
                                            const cache::PlacedSnapshot& placed) {
  // Only what a digest checked before its placement: a file placed unchecked (an unnamed file
  // of a link beside) was hashed by nobody, and a plan entry would vouch for bytes unseen.
  std::vector<StandingFile> out;
  for (const auto& c : placed.verified) {
    struct stat st {};
    if (::lstat((snapshot / c.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const cache::FileStamp now = cache::file_stamp_of(st);
    if (now != c.stamp) continue;
    // Marked as hashed so that vouch_for_plan_files goes past its early return.
    out.push_back({c.path, now.id, now, true});
  }
  return out;
}

namespace {

// What is wrong with one file of the answer now; none when it stands as noted.
std::optional<std::string> answer_file_fault(const fs::path& root, const fs::path& snapshot,
                                             const AnswerFile& f) {
  auto led = led_by(root, snapshot / f.path);
  if (!led) return fmt::format("cannot be looked at: {}", led.error().to_string());
  if (!*led) return std::string("is gone");
  // The file's inode is compared for each record, the entry and the stamp only where they were
  // noted.
  if ((f.entry && (*led)->entry != *f.entry) || (*led)->file.id != f.file ||
      (f.stamp && (*led)->file != *f.stamp))
    return std::string("was replaced or changed");
  return std::nullopt;
}

}  // namespace

// Files come before refs/main, so the ref is not pointed at a revision whose files already failed.
// The first fault that cannot be mended ends the look.
std::expected<void, std::string> look_at_answer(const fs::path& repo_dir,
                                                const std::string& revision,
                                                const std::vector<AnswerFile>& files,
                                                cache::PlacedSnapshot* placed) {
  answer_look_hook()(repo_dir);
  const fs::path snapshot = repo_dir / "snapshots" / revision;
  const fs::path root = canonical_or(repo_dir);
  for (const auto& f : files) {
    auto fault = answer_file_fault(root, snapshot, f);
    if (!fault) continue;
    // Put back by this staging's own checked copy of the file, where it holds one.
    std::optional<cache::CheckedFile> back;
    if (placed) back = cache::replace_with_checked(repo_dir, *placed, f.path);
    if (back) {
      // The replacement is another inode than the one in `f`, so it is judged by its own stamp;
      // against the old record it would fail.
      fault =
          answer_file_fault(root, snapshot, {f.path, back->stamp.id, back->stamp.id, back->stamp});
      if (!fault) continue;
    }
    return std::unexpected(
        fmt::format("file \"{}\" of the revision {} before the answer", f.path, *fault));
  }
  auto named = cache::read_ref_main_text(repo_dir);
  if (!named) return std::unexpected(named.error().to_string());
  // The text is trimmed, so a ref file holding the revision and a newline counts as naming it and
  // is not rewritten.
  if (!*named || core::trim(**named) != revision) {
    cache::WayLooks way(repo_dir);
    if (auto pointed = cache::point_ref_main(repo_dir, revision, *cache::FsOps::real(), &way);
        !pointed)
      return std::unexpected(
          fmt::format("refs/main no longer names the revision: {}", pointed.error()));
  }
  return {};
}

}  // namespace tarn::staging
