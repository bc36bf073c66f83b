/*
 * Inspects a repository from its active snapshot outwards. inspect_hf_repository takes the
 * snapshot's file list from a matching scan or walks the tree itself, sorts it, and has
 * classify_snapshot_files split it into GGUF groups, shared files and a count of foreign weights.
 * coverage_gap then checks the rest of the directory, and its answer feeds both the move mode and
 * the fully-listed flag before build_snapshot_units makes the units. Classes and units refer to
 * files by index into the sorted list, so it must not be reordered after classification. Failures
 * travel up as text in std::unexpected, while an unavailable mode is a normal result carrying its
 * reason.
 */
#include "import/plan.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_set>

#include "cache/dir_reader.hpp"
#include "cache/inventory.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "hostfs/path_policy.hpp"
#include "import/fs_text.hpp"
#include "import/naming.hpp"

namespace tarn::import {

namespace {

namespace fs = std::filesystem;

// The reason texts are literals with static lifetime, so they can be passed around as views;
// mode_availability copies the chosen one into the result.
constexpr std::string_view kOtherFilesystemFiles =
    "source files and primary cache are on different filesystems";
constexpr std::string_view kSecondRevision =
    "repository contains another snapshot revision that is not listed";
constexpr std::string_view kForeignWeights =
    "repository contains weights in another format that are not listed";
constexpr std::string_view kUnreferencedBlob =
    "repository contains cached model blobs that are not referenced by the listed snapshot";
constexpr std::string_view kUnlistedContent =
    "repository contains cache content that is not represented by the listed revision";
constexpr std::string_view kOutsideLink = "repository links to model content outside its own root";
constexpr std::string_view kAbsoluteLinkMove =
    "source cannot be renamed safely because it contains an absolute symlink";
constexpr std::string_view kOtherFilesystemRepository =
    "source repository and primary cache are on different filesystems";

// The quantization token, anchored where it is tried; group 1 is the token. Not the
// inventory's pattern: this one is tried at every separator and judged by where it ends.
const RE2& import_quant_pattern() {
  // Compiled on first use and kept for the life of the process, since quant_label_of_stem runs
  // once per GGUF group.
  static const RE2* re =
      new RE2(R"((?i)^((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4))");
  return *re;
}

bool is_separator(char c) {
  return c == '-' || c == '.' || c == '_';
}

// Changes only the bytes A to Z, so the result does not depend on the locale and UTF-8 sequences
// in a name pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::unexpected<std::string> plan_fail(std::string text) {
  return std::unexpected(std::move(text));
}

// A directory's entry names, whole, or the errno of the open or the listing.
struct Listing {
  std::vector<std::string> names;
  int open_error = 0;
  int read_error = 0;
};

// Sorting the names makes the order of visits, and so which entry is reported first, independent
// of the order the filesystem lists them in. When the open fails, keep_open is left as it was.
Listing list_dir(const fs::path& dir, core::UniqueFd* keep_open = nullptr) {
  Listing out;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    out.open_error = errno;
    return out;
  }
  cache::DirReader reader(fd);
  while (auto e = reader.next()) out.names.emplace_back(e->view);
  out.read_error = reader.error();
  std::sort(out.names.begin(), out.names.end());
  // The caller gets a descriptor of its own for the very directory that was listed, so later
  // lookups by name do not resolve the path again.
  if (keep_open) keep_open->reset(::dup(fd));
  return out;
}

// Step 7.1: the snapshot revisions present (entries that are directories, links followed).
std::expected<bool, std::string> has_other_revision(const fs::path& repo_dir) {
  // Only the number of directories is compared, not their names. That is enough because
  // inspect_hf_repository has already established that the active snapshot is a directory here, so
  // a count of one can only be that one.
  const fs::path snapshots = repo_dir / "snapshots";
  const int fd = ::open(snapshots.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return plan_fail(fmt::format("cannot read repository snapshots: {}", os_text(errno)));
  cache::DirReader reader(fd);
  std::size_t revisions = 0;
  while (auto e = reader.next()) {
    // The type from the listing settles plain directories without a stat. Links and entries of
    // unknown type need the fstatat, which follows links, so a link to a directory counts as a
    // revision.
    unsigned char type = e->type;
    if (type != DT_DIR) {
      struct stat st {};
      // An entry that cannot be read ends the counting.
      if (::fstatat(reader.fd(), e->name, &st, 0) != 0) break;
      type = IFTODT(st.st_mode);
    }
    if (type == DT_DIR) ++revisions;
  }
  return revisions != 1;
}

// Step 7.4: anything in the repository root besides the three cache directories, or in its
// refs besides the one "main" file.
std::expected<bool, std::string> has_unlisted_content(const fs::path& repo_dir) {
  // One directory to check, with its own error texts and its own rule for what may be in it. The
  // rules capture nothing, which lets them be stored as plain function pointers.
  struct Level {
    fs::path dir;
    std::string_view read_text;
    std::string_view inspect_text;
    bool (*allowed)(std::string_view name, mode_t mode);
  };
  const Level levels[] = {
      {repo_dir, "cannot read repository root: {}", "cannot inspect repository root: {}",
       [](std::string_view name, mode_t mode) {
         return S_ISDIR(mode) && (name == "blobs" || name == "refs" || name == "snapshots");
       }},
      {repo_dir / "refs", "cannot read repository refs: {}", "cannot inspect repository refs: {}",
       [](std::string_view name, mode_t mode) { return S_ISREG(mode) && name == "main"; }},
  };
  for (const Level& level : levels) {
    const int fd = ::open(level.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return plan_fail(fmt::format(fmt::runtime(level.read_text), os_text(errno)));
    cache::DirReader reader(fd);
    while (auto e = reader.next()) {
      // Links are not followed, so a symlink named "blobs" or "main" fails the type test in the
      // rule and counts as unlisted content.
      struct stat st {};
      if (::fstatat(reader.fd(), e->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return plan_fail(fmt::format(fmt::runtime(level.inspect_text), os_text(errno)));
      }
      if (!level.allowed(e->view, st.st_mode)) return true;
    }
    // A listing that broke off must be an error: returning false here would claim that entries
    // nobody saw are all accounted for.
    if (reader.error() != 0) {
      return plan_fail(fmt::format(fmt::runtime(level.inspect_text), os_text(reader.error())));
    }
  }
  return false;
}

// Step 7: the first reason the listed revision does not cover the repository directory.
std::expected<std::optional<std::string_view>, std::string> coverage_gap(
    const fs::path& repo_dir, const SnapshotClasses& classes, const SnapshotWalkState& walk,
    const ImportCancelHook& cancel, const RepositoryScan* scan) {
  // Each check below yields an expected<bool>: the first test asks whether the check itself
  // failed, the second what it found. The order decides which reason is reported when several
  // apply.
  auto other_revision = scan ? scan->revisions != 1 : has_other_revision(repo_dir);
  if (!other_revision) return std::unexpected(std::move(other_revision.error()));
  if (*other_revision) return kSecondRevision;
  // Foreign weights are a gap only beside GGUF groups. Without any group the single repository
  // unit lists every file, these included.
  if (!classes.groups.empty() && classes.foreign_weight_files > 0) return kForeignWeights;
  std::expected<bool, std::string> unreferenced;
  if (scan) {
    // The set holds views into walk.link_targets, which stays unchanged while the set lives. Paths
    // are compared as exact text, so both sides must be spelled in the same canonical form.
    std::unordered_set<std::string_view> targets;
    for (const fs::path& t : walk.link_targets) targets.insert(t.native());
    unreferenced = scan->blob_other ||
                   std::any_of(scan->blob_files.begin(), scan->blob_files.end(),
                               [&](const std::string& blob) { return !targets.contains(blob); });
  } else {
    unreferenced = find_unreferenced_blob(repo_dir / "blobs", walk.link_targets, 0, cancel);
  }
  if (!unreferenced) return std::unexpected(std::move(unreferenced.error()));
  if (*unreferenced) return kUnreferencedBlob;
  auto unlisted = scan ? scan->unlisted_content : has_unlisted_content(repo_dir);
  if (!unlisted) return std::unexpected(std::move(unlisted.error()));
  if (*unlisted) return kUnlistedContent;
  if (walk.link_outside_repository) return kOutsideLink;
  return std::nullopt;
}

std::expected<std::string, std::string> relative_to_folder(const fs::path& repo_dir,
                                                           const fs::path& folder) {
  // The selected folder may itself be the repository, and that is written as a dot.
  if (repo_dir == folder) return std::string(".");
  if (!hostfs::check_path_prefix(repo_dir, folder)) {
    return plan_fail("repository escaped the selected source folder");
  }
  // lexically_relative works on the text alone and would answer with ".." parts for a path outside
  // the folder, so the prefix test has to come first. For example /data/hub/repo below /data gives
  // hub/repo.
  std::string rel = repo_dir.lexically_relative(folder).native();
  if (!core::is_valid_utf8(rel)) return plan_fail("repository path is not valid UTF-8");
  return rel;
}

ModeAvailability copy_mode() {
  return ModeAvailability{true, std::nullopt};
}

// A single file off the primary cache's filesystem makes linking unavailable for the whole set,
// because a hard link cannot cross filesystems. An empty set counts as available.
ModeAvailability link_mode(const std::vector<SnapshotFile>& files,
                           const std::vector<std::size_t>& used) {
  const bool on_primary =
      std::all_of(used.begin(), used.end(), [&](std::size_t i) { return files[i].on_primary; });
  return mode_availability(on_primary, kOtherFilesystemFiles);
}

}  // namespace

ModeAvailability mode_availability(bool available, std::string_view reason) {
  if (available) return ModeAvailability{true, std::nullopt};
  return ModeAvailability{false, std::string(reason)};
}

bool is_gguf_file(std::string_view path) {
  return ascii_lower(file_name(path)).ends_with(".gguf");
}

bool is_mmproj_file(std::string_view path) {
  return ascii_lower(file_name(path)).starts_with("mmproj");
}

// The ending alone decides, so any .bin file counts as a weight file whatever it holds, for
// instance training_args.bin.
bool is_foreign_weight_file(std::string_view path) {
  const std::string name = ascii_lower(file_name(path));
  return name.ends_with(".safetensors") || name.ends_with(".bin") || name.ends_with(".pt") ||
         name.ends_with(".pth");
}

std::string_view strip_gguf_extension(std::string_view text) {
  // The length test comes first because size() - 5 would wrap around for shorter text. The result
  // is a view into the argument, so the caller must keep that storage alive.
  if (text.size() >= 5 && ascii_lower(text.substr(text.size() - 5)) == ".gguf") {
    text.remove_suffix(5);
  }
  return text;
}

// For "model-Q4_K_M" the attempt at "model" fails, the one at 6 matches "Q4_K_M" up to the end,
// and those at "K_M" and "M" fail, so the label is "Q4_K_M". For "model-q8-f16" both tokens count
// and the later one, "f16", wins.
std::string quant_label_of_stem(std::string_view stem) {
  const RE2& re = import_quant_pattern();
  std::optional<std::string_view> last;
  for (std::size_t pos = 0; pos < stem.size(); ++pos) {
    if (pos > 0 && !is_separator(stem[pos - 1])) continue;
    // The rest is matched as a text of its own, so the pattern's start anchor refers to this
    // position and not to the start of the stem.
    const std::string_view rest = stem.substr(pos);
    re2::StringPiece match[2];
    if (!re.Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(), RE2::ANCHOR_START,
                  match, 2)) {
      continue;
    }
    const std::size_t end = match[0].size();
    // Refuses a token that merely begins a longer word: in "q4x" the pattern matches "q4", but the
    // next character is no separator.
    if (end == rest.size() || is_separator(rest[end])) {
      last = std::string_view(match[1].data(), match[1].size());
    }
  }
  return std::string(last.value_or(stem));
}

std::expected<SnapshotClasses, std::string> classify_snapshot_files(
    const std::vector<SnapshotFile>& files) {
  SnapshotClasses out;
  // Ordered by key, so labels and units come out the same way every time.
  std::map<std::string, SnapshotClasses::Group> groups;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SnapshotFile& f = files[i];
    if (is_gguf_file(f.relative_path) && !is_mmproj_file(f.relative_path)) {
      std::string key = cache::gguf_shard_base_name(f.relative_path);
      // The lookup has to come before the move of key on the next line. Files with the same base
      // name land in one group, which is how the shards of a split model become a single unit.
      SnapshotClasses::Group& g = groups[key];
      g.key = std::move(key);
      g.files.push_back(i);
      // The sum is checked at every step, so an overflowing total ends the classification with an
      // error instead of wrapping to a small size.
      auto sum = add_source_size(g.weight_bytes, f.size);
      if (!sum) return std::unexpected(std::move(sum.error()));
      g.weight_bytes = *sum;
    } else if (!is_gguf_file(f.relative_path) && is_foreign_weight_file(f.relative_path)) {
      // Only counted: neither index nor size is kept, so no GGUF unit includes these files. The
      // count serves coverage_gap.
      ++out.foreign_weight_files;
    } else {
      // Everything else is shared, including GGUF projector files, whose names start with
      // "mmproj". They never form a group, so a snapshot with no other GGUF file has no groups.
      out.shared_files.push_back(i);
      auto sum = add_source_size(out.shared_bytes, f.size);
      if (!sum) return std::unexpected(std::move(sum.error()));
      out.shared_bytes = *sum;
    }
  }
  // Labels are counted over all groups before any is replaced, so that every group of a clashing
  // set gets a longer label and not just the later ones.
  std::map<std::string, std::size_t> label_uses;
  for (auto& [key, g] : groups) {
    // The files are in relative-path order already: the list is.
    const std::string_view first = files[g.files.front()].relative_path;
    g.label = quant_label_of_stem(strip_gguf_extension(file_name(first)));
    ++label_uses[g.label];
    out.groups.push_back(std::move(g));
  }
  for (SnapshotClasses::Group& g : out.groups) {
    // Groups from a/model-Q4_0.gguf and b/model-Q4_0.gguf would both be "Q4_0"; they become
    // "a/model-Q4_0" and "b/model-Q4_0". Each group looks up its own first label, so earlier
    // replacements do not disturb the counts.
    if (label_uses[g.label] > 1) {
      g.label = std::string(strip_gguf_extension(files[g.files.front()].relative_path));
    }
  }
  std::sort(out.groups.begin(), out.groups.end(), [](const auto& a, const auto& b) {
    return a.weight_bytes != b.weight_bytes ? a.weight_bytes < b.weight_bytes : a.label < b.label;
  });
  return out;
}

std::expected<SnapshotUnits, std::string> build_snapshot_units(
    std::string_view hf_repo, std::string_view revision, const std::vector<SnapshotFile>& files,
    const SnapshotClasses& classes, const ModeAvailability& move) {
  SnapshotUnits out;
  std::vector<std::size_t> used;
  // Fills in what both kinds of unit share and records the two parallel entries, so units[i] and
  // plan_units[i] describe the same unit. The link mode, the used list and the id are all read
  // before all and unit are moved away.
  auto add_unit = [&](ProbeImportUnit unit, std::vector<std::size_t> all,
                      std::vector<std::size_t> weights) {
    unit.hf_repo = std::string(hf_repo);
    unit.revision = std::string(revision);
    unit.modes = ProbeModes{link_mode(files, all), move, copy_mode()};
    used.insert(used.end(), all.begin(), all.end());
    out.plan_units.push_back(PlanUnit{unit.id, std::move(all), std::move(weights)});
    out.units.push_back(std::move(unit));
  };
  // Without a GGUF group the snapshot is imported as a whole: one unit with every file, all of
  // them also listed as its weights.
  if (classes.groups.empty()) {
    std::vector<std::size_t> all(files.size());
    ProbeImportUnit unit;
    unit.kind = ProbeImportUnit::Kind::Repository;
    unit.id = import_unit_id("repository", hf_repo, revision, "");
    unit.label = std::string(hf_repo);
    for (std::size_t i = 0; i < files.size(); ++i) {
      all[i] = i;
      auto sum = add_source_size(unit.size_bytes, files[i].size);
      if (!sum) return std::unexpected(std::move(sum.error()));
      unit.size_bytes = *sum;
    }
    add_unit(std::move(unit), all, all);
  }
  for (const SnapshotClasses::Group& g : classes.groups) {
    ProbeImportUnit unit;
    unit.kind = ProbeImportUnit::Kind::GgufQuant;
    unit.id = import_unit_id("gguf_quant", hf_repo, revision, g.key);
    unit.label = g.label;
    // Shared bytes count in full in every unit: groups of 100 and 200 bytes with 10 shared give
    // units of 110 and 210, so unit sizes do not add up to the repository's. The second test keeps
    // the size within what JSON numbers carry exactly.
    if (__builtin_add_overflow(g.weight_bytes, classes.shared_bytes, &unit.size_bytes) ||
        unit.size_bytes > json::kMaxSafeInteger) {
      return plan_fail("import unit size overflow");
    }
    unit.group_key = g.key;
    unit.weight_bytes = g.weight_bytes;
    unit.shared_bytes = classes.shared_bytes;
    unit.shard_count = g.files.size();
    // Weight and shared indices are merged into the sorted list without duplicates that PlanUnit
    // requires; the group's own files are passed separately as the weights.
    std::vector<std::size_t> all = g.files;
    all.insert(all.end(), classes.shared_files.begin(), classes.shared_files.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    add_unit(std::move(unit), std::move(all), g.files);
  }
  if (out.units.size() > kMaxRepositoryUnits) {
    return plan_fail(fmt::format("repository {} contains more than {} importable units", hf_repo,
                                 kMaxRepositoryUnits));
  }
  // Shared files were added once per group, hence the removal of duplicates. Files that no unit
  // uses, such as foreign weights beside GGUF groups, have no influence on the repository's link
  // mode.
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  out.link = link_mode(files, used);
  return out;
}

std::expected<bool, std::string> find_unreferenced_blob(const fs::path& blobs,
                                                        const std::set<fs::path>& referenced,
                                                        unsigned depth,
                                                        const ImportCancelHook& cancel) {
  // The limit itself is still allowed. It bounds the recursion in a deeply nested tree.
  if (depth > kMaxWalkDepth) {
    return plan_fail(fmt::format("source tree exceeds the maximum depth of {}", kMaxWalkDepth));
  }
  core::UniqueFd dir_fd;
  Listing listing = list_dir(blobs, &dir_fd);
  // Only a missing directory counts as empty; any other failure must surface, or unseen blobs
  // would pass as referenced.
  if (listing.open_error == ENOENT) return false;
  if (listing.open_error != 0 || listing.read_error != 0) {
    const int err = listing.open_error ? listing.open_error : listing.read_error;
    return plan_fail(fmt::format("cannot inspect repository blobs: {}", os_text(err)));
  }
  // Resolved once: an entry reached below it without following a link is the directory's
  // own canonical path joined with its name.
  std::optional<fs::path> canonical_dir;
  for (const std::string& name : listing.names) {
    if (cancel) {
      if (auto ok = cancel(); !ok) return std::unexpected(std::move(ok.error()));
    }
    struct stat st {};
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return plan_fail(fmt::format("cannot inspect repository blob: {}", os_text(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      auto found = find_unreferenced_blob(blobs / name, referenced, depth + 1, cancel);
      // Stops on an error as well as on a hit; only a clean "none found" lets the loop go on.
      if (!found || *found) return found;
      continue;
    }
    // A link, socket or other special entry can never be matched to a link target, so it counts as
    // unreferenced without a lookup.
    if (!S_ISREG(st.st_mode)) return true;
    // Looked up only when the first regular file turns up, so a directory that holds just
    // subdirectories costs no path resolution.
    if (!canonical_dir) {
      auto where = core::path_of_fd(dir_fd.get());
      if (!where) {
        return plan_fail(
            fmt::format("cannot resolve repository blob: {}", where.error().to_string()));
      }
      canonical_dir = std::move(*where);
    }
    if (referenced.empty() || !referenced.contains(*canonical_dir / name)) return true;
  }
  return false;
}

std::expected<InspectedRepository, std::string> inspect_hf_repository(
    const RepositoryDescriptor& repo, const InspectionContext& ctx, std::uint64_t repo_size,
    bool repo_absolute_symlink, const ImportCancelHook& cancel, RepositoryScan* scan) {
  // The walk of the repository directory met the active snapshot as a real directory and
  // took its files as the snapshot walk would.
  if (scan && (!scan->active_seen || scan->repo_dir != repo.directory ||
               scan->active_snapshot != "snapshots/" + repo.revision)) {
    // A scan that is for another directory or revision, or that never met the active snapshot, is
    // dropped here, and everything below then reads the disk itself.
    scan = nullptr;
  }
  SnapshotWalkState walk;
  if (scan) {
    // The error and the file list are moved out of the scan, so one scan serves one inspection.
    // Its remaining fields are still needed by coverage_gap.
    if (scan->snapshot_error) return plan_fail(std::move(*scan->snapshot_error));
    walk = std::move(scan->snapshot);
  } else {
    const fs::path active = repo.directory / "snapshots" / repo.revision;
    // lstat does not follow the link, so a snapshot directory that is itself a symlink is refused
    // below.
    struct stat st {};
    if (::lstat(active.c_str(), &st) != 0) {
      return plan_fail(
          fmt::format("cannot inspect active snapshot {}: {}", shown(active), os_text(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return plan_fail(fmt::format("active snapshot {} is not a real directory", shown(active)));
    }
    if (auto ok = walk_snapshot_tree(active, active, repo.directory, ctx.selected_folder,
                                     ctx.primary_dev, 0, walk, cancel);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // Must happen before classification, which hands out indices into this order and takes the first
  // file of each group to name it.
  std::sort(walk.files.begin(), walk.files.end(), [](const SnapshotFile& a, const SnapshotFile& b) {
    return a.relative_path < b.relative_path;
  });
  if (walk.files.empty()) {
    return plan_fail(
        fmt::format("repository {} active snapshot contains no regular files", repo.hf_repo));
  }
  auto classes = classify_snapshot_files(walk.files);
  if (!classes) return std::unexpected(std::move(classes.error()));

  auto gap = coverage_gap(repo.directory, *classes, walk, cancel, scan);
  if (!gap) return std::unexpected(std::move(gap.error()));
  // The first blocker that applies is the one reported. A referenced source is never moved,
  // whatever else holds; a gap comes next, since renaming the directory would carry the unlisted
  // content along with it.
  std::optional<std::string_view> move_blocker;
  if (ctx.ownership == SourceOwnership::Referenced) {
    move_blocker = kReferencedReadOnlyText;
  } else if (*gap) {
    move_blocker = *gap;
  } else if (repo_absolute_symlink || walk.absolute_symlink) {
    move_blocker = kAbsoluteLinkMove;
  } else if (struct stat dir_st{};
             ::stat(repo.directory.c_str(), &dir_st) != 0 || dir_st.st_dev != ctx.primary_dev) {
    // A rename works only within one filesystem. A directory that cannot be examined ends up here
    // too, so doubt means no move.
    move_blocker = kOtherFilesystemRepository;
  }
  const ModeAvailability move = mode_availability(!move_blocker, move_blocker.value_or(""));

  auto built = build_snapshot_units(repo.hf_repo, repo.revision, walk.files, *classes, move);
  if (!built) return std::unexpected(std::move(built.error()));
  auto rel = relative_to_folder(repo.directory, ctx.selected_folder);
  if (!rel) return std::unexpected(std::move(rel.error()));

  InspectedRepository out;
  ProbeRepository& probe = out.plan.repository;
  probe.hf_repo = repo.hf_repo;
  probe.revision = repo.revision;
  probe.size_bytes = repo_size;
  probe.source_relative_path = std::move(*rel);
  for (const ProbeImportUnit& u : built->units) probe.unit_ids.push_back(u.id);
  // Taken from the gap and not from the move mode: a fully listed repository can still be
  // impossible to move, for example because it is only referenced.
  probe.root_fully_listed = !*gap;
  probe.modes = ProbeModes{built->link, move, copy_mode()};
  out.plan.repo_dir = repo.directory;
  out.plan.selected_folder = ctx.selected_folder;
  // The list is moved only now, because classification and unit building both read it through
  // their indices. The indices stay valid, as moving a vector keeps its order.
  out.plan.files = std::move(walk.files);
  out.plan.units = std::move(built->plan_units);
  out.units = std::move(built->units);
  return out;
}

const ProbeModes& unit_modes(const ProbeImportUnit& unit) {
  return unit.modes;
}

std::optional<std::string_view> unit_hf_repo(const ProbeImportUnit& unit) {
  if (!unit.has_repository()) return std::nullopt;
  // The view points into the unit and must not outlive it.
  return std::string_view(unit.hf_repo);
}

std::uint64_t unit_size_bytes(const ProbeImportUnit& unit) {
  return unit.size_bytes;
}

std::optional<ProbeImportUnit> clone_unit_for_repository(const std::vector<ProbeImportUnit>& units,
                                                         std::string_view hf_repo) {
  for (const ProbeImportUnit& u : units) {
    // A unit without a repository yields nullopt, which compares unequal to any name, so
    // raw-weights units are passed over. The match is returned as a copy, independent of the list.
    if (unit_hf_repo(u) == hf_repo) return u;
  }
  return std::nullopt;
}

}  // namespace tarn::import
