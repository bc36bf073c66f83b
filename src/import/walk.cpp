#include "import/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "cache/dir_reader.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"

namespace tarn::import {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReservedPrefix = ".tarn.";

// Why a walk stopped; the private walk keeps the class, the others only the text.
struct WalkFault {
  enum class Class { Message, Io, Cancelled };
  Class cls = Class::Message;
  std::string text;
  int os_error = 0;
};
using Step = std::expected<void, WalkFault>;

std::unexpected<WalkFault> walk_refuse(std::string text) {
  return std::unexpected(WalkFault{WalkFault::Class::Message, std::move(text)});
}

// Each walk's texts; `{path}` and `{err}` are filled where a text names them.
struct WalkTexts {
  std::string_view label;
  std::string_view listing_failed;
  std::string_view escaped;
  std::string_view not_utf8;
  std::string_view inspect_failed;
  std::string_view resolve_failed;
  std::string_view link_escapes;
  std::string_view target_inspect_failed;
  std::string_view target_not_regular;
  std::string_view unsupported;
};

constexpr WalkTexts kSourceTexts{
    .label = "source path",
    .listing_failed = "cannot read {path}: {err}",
    .escaped = "source path escaped its root",
    .not_utf8 = "source contains a non-UTF-8 path",
    .inspect_failed = "cannot inspect {path}: {err}",
    .resolve_failed = "cannot resolve symlink {path}: {err}",
    .link_escapes = "symlink {path} escapes the selected source folder",
    .target_inspect_failed = "cannot inspect symlink target {path}: {err}",
    .target_not_regular = "symlink {path} does not target a regular file",
    .unsupported = "unsupported source entry {path}"};

constexpr WalkTexts kSnapshotTexts{
    .label = "snapshot file path",
    .listing_failed = "cannot read {path}: {err}",
    .escaped = "snapshot path escaped its root",
    .not_utf8 = "snapshot contains a non-UTF-8 path",
    .inspect_failed = "cannot inspect {path}: {err}",
    .resolve_failed = "cannot resolve symlink {path}: {err}",
    .link_escapes = "symlink {path} escapes the selected source folder",
    .target_inspect_failed = "cannot inspect symlink target {path}: {err}",
    .target_not_regular = "symlink {path} does not target a regular file",
    .unsupported = "unsupported snapshot entry {path}"};

constexpr WalkTexts kPrivateTexts{
    .label = "private model file path",
    .listing_failed = "read private model folder: {err}",
    .escaped = "private model path escaped its source",
    .not_utf8 = "private model path is not valid UTF-8",
    .inspect_failed = "inspect private model entry: {err}",
    .resolve_failed = "resolve private model symlink: {err}",
    .link_escapes = "private model symlink {path} escapes its source",
    .target_inspect_failed = "inspect private model symlink target: {err}",
    .target_not_regular = "private model symlink {path} does not target a regular file",
    .unsupported = "unsupported private model entry {path}"};

std::string shown(const fs::path& p) {
  return core::utf8_lossy(p.native());
}

std::string fill(std::string_view text, const fs::path& path, int err = 0) {
  return fmt::format(fmt::runtime(text), fmt::arg("path", shown(path)),
                     fmt::arg("err", err ? std::strerror(err) : ""));
}

std::unexpected<WalkFault> io_fault(std::string_view text, const fs::path& path, int err) {
  return std::unexpected(WalkFault{WalkFault::Class::Io, fill(text, path, err), err});
}

// Both canonical: `path` is `root` or lies below it, component by component.
bool is_inside(const fs::path& path, const fs::path& root) {
  std::string_view r = root.native();
  while (r.size() > 1 && r.ends_with('/')) r.remove_suffix(1);
  const std::string_view p = path.native();
  if (r == "/") return p.starts_with('/');
  return p == r || (p.starts_with(r) && p.size() > r.size() && p[r.size()] == '/');
}

// An entry's path, joined only when something needs it (a message, a recorded file): most
// entries of a large tree need none.
class EntryPath {
 public:
  EntryPath(const fs::path& dir, const std::string& name) : dir_(dir), name_(name) {}
  const fs::path& get() const {
    if (!path_) path_ = dir_ / name_;
    return *path_;
  }

 private:
  const fs::path& dir_;
  const std::string& name_;
  mutable std::optional<fs::path> path_;
};

// A directory a link's text leads through, and its real path (empty when it has none).
struct LinkDir {
  core::UniqueFd fd;
  fs::path path;
  // When a link last went through it, for the eviction of the least recently used.
  std::uint64_t used = 0;
};

// How many of those directories a walk keeps open at once, whatever the depth: a folder of
// many links through as many directories would otherwise hold a descriptor for each of them
// and exhaust the process's, failing every other open of the worker meanwhile. A link whose
// directory is not kept is resolved in full instead, with the same result.
constexpr std::size_t kMaxLinkDirs = 64;

// The walk-specific effects of a walk; the rules they share are in run_dir.
class TreeWalk {
 public:
  TreeWalk(const WalkTexts& texts, fs::path containment_root)
      : texts_(texts), containment_root_(std::move(containment_root)) {}
  virtual ~TreeWalk() = default;

  // Walks `dir`, whose path relative to `root` the entries' relative paths start with.
  Step run(const fs::path& root, const fs::path& dir, unsigned depth) {
    std::string rel_dir;
    if (dir != root) {
      const auto rel = core::relative_below(dir, root);
      if (!rel) return walk_refuse(std::string(texts_.escaped));
      rel_dir = rel->native();
      if (rel_dir == ".") rel_dir.clear();
    }
    if (depth > kMaxWalkDepth) return too_deep();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return io_fault(texts_.listing_failed, dir, errno);
    return run_dir(cache::DirReader(fd), dir, rel_dir, depth);
  }

 protected:
  virtual Step check_cancel() = 0;
  virtual Step check_name(std::string_view /*rel*/) { return {}; }
  // Every entry, by its type, before it is handled.
  virtual void on_entry(const std::string& /*rel*/, mode_t /*type*/) {}
  virtual Step on_file(std::string rel, const EntryPath& path, const struct stat& st) = 0;
  // The link's text, or none with the errno of the failed read.
  virtual Step on_link_text(const std::string& rel, const EntryPath& path,
                            const std::optional<std::string>& text, int err) = 0;
  virtual Step on_link(std::string rel, const fs::path& target, const struct stat& st) = 0;

 private:
  static std::unexpected<WalkFault> too_deep() {
    return walk_refuse(fmt::format("source tree exceeds the maximum depth of {}", kMaxWalkDepth));
  }

  // One directory being walked: its descriptor and its path relative to the root (the key of
  // the directories its links' texts lead through).
  struct DirState {
    int fd = -1;
    const std::string& rel_dir;
  };

  Step run_dir(cache::DirReader dir_reader, const fs::path& dir, const std::string& rel_dir,
               unsigned depth) {
    // Names with the type the listing reports (DT_UNKNOWN where the file system gives none).
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (auto e = dir_reader.next()) entries.emplace_back(e->view, e->type);
    if (dir_reader.error() != 0) return io_fault(texts_.listing_failed, dir, dir_reader.error());
    std::sort(entries.begin(), entries.end());
    DirState state{dir_reader.fd(), rel_dir};
    for (const auto& [name, type] : entries) {
      if (auto ok = check_cancel(); !ok) return ok;
      if (auto ok = visit(state, dir, rel_dir, name, type, depth); !ok) return ok;
    }
    return {};
  }

  Step visit(DirState& dir_state, const fs::path& dir, const std::string& rel_dir,
             const std::string& name, unsigned char type, unsigned depth) {
    const int dir_fd = dir_state.fd;
    const EntryPath path(dir, name);
    if (!core::is_valid_utf8(name)) return walk_refuse(std::string(texts_.not_utf8));
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    if (auto bad = core::check_canonical_relative_path(rel, texts_.label)) return walk_refuse(*bad);
    if (auto ok = check_name(rel); !ok) return ok;
    struct stat st {};
    // A directory or a link needs nothing of its own metadata: the type the listing gave is
    // checked again by how it is opened or read.
    if (type == DT_DIR) {
      st.st_mode = S_IFDIR;
    } else if (type == DT_LNK) {
      st.st_mode = S_IFLNK;
    } else if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return io_fault(texts_.inspect_failed, path.get(), errno);
    }
    on_entry(rel, st.st_mode & S_IFMT);
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 > kMaxWalkDepth) return too_deep();
      // Not following a link that replaced the directory since it was inspected.
      const int fd =
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return io_fault(texts_.listing_failed, path.get(), errno);
      return run_dir(cache::DirReader(fd), path.get(), rel, depth + 1);
    }
    if (S_ISREG(st.st_mode)) return on_file(std::move(rel), path, st);
    if (S_ISLNK(st.st_mode)) return visit_link(dir_state, path, name, std::move(rel));
    // A FIFO, socket or device: refused by its type, never opened (an open could block).
    return walk_refuse(fill(texts_.unsupported, path.get()));
  }

  Step visit_link(DirState& dir_state, const EntryPath& path, const std::string& name,
                  std::string rel) {
    const int dir_fd = dir_state.fd;
    std::optional<std::string> text;
    int text_err = 0;
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf, sizeof buf);
    if (n < 0) {
      text_err = errno;
    } else if (static_cast<std::size_t>(n) >= sizeof buf) {
      text_err = ENAMETOOLONG;
    } else {
      text.emplace(buf, static_cast<std::size_t>(n));
    }
    if (auto ok = on_link_text(rel, path, text, text_err); !ok) return ok;
    if (text) {
      if (auto target = resolve_through_dir(dir_state, *text)) {
        if (!is_inside(target->path, containment_root_)) {
          return walk_refuse(fill(texts_.link_escapes, path.get()));
        }
        return on_link(std::move(rel), target->path, target->st);
      }
    }
    // Resolved through the directory already open, so the link is the one inspected, in one
    // walk of the kernel's (O_PATH opens nothing for reading, a FIFO does not block).
    core::UniqueFd resolved(::openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC));
    if (!resolved) return io_fault(texts_.resolve_failed, path.get(), errno);
    auto target = core::path_of_fd(resolved.get());
    if (!target) return io_fault(texts_.resolve_failed, path.get(), target.error().os_error());
    if (!is_inside(*target, containment_root_))
      return walk_refuse(fill(texts_.link_escapes, path.get()));
    struct stat st {};
    if (::fstat(resolved.get(), &st) != 0)
      return io_fault(texts_.target_inspect_failed, *target, errno);
    if (!S_ISREG(st.st_mode)) return walk_refuse(fill(texts_.target_not_regular, path.get()));
    return on_link(std::move(rel), *target, st);
  }

  // The link's target when its text leads through a directory (opened once for the links of
  // the walked directory that name it, while it is among the kMaxLinkDirs most recently
  // used) to a regular file that is no link itself: then the directory's real path joined
  // with the file name is the target's canonical path, as the kernel would resolve the whole
  // text. Anything else (a last component that is a link, "."
  // or "..", an error) is left to the full resolution.
  std::optional<core::ResolvedEntry> resolve_through_dir(DirState& dir_state,
                                                         const std::string& text) {
    const std::size_t slash = text.rfind('/');
    const std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return std::nullopt;
    const std::string dir_part = slash == std::string::npos ? "."
                                 : slash == 0               ? "/"
                                                            : text.substr(0, slash);
    // The walked directory's relative path and the text's directory part, apart by a NUL
    // (which neither holds).
    std::string key = dir_state.rel_dir;
    key += '\0';
    key += dir_part;
    auto found = link_dirs_.find(key);
    if (found == link_dirs_.end()) {
      LinkDir made;
      made.fd.reset(::openat(dir_state.fd, dir_part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      // Not kept when it could not be opened: the error may pass (too many open files).
      if (!made.fd) return std::nullopt;
      if (auto where = core::path_of_fd(made.fd.get())) made.path = std::move(*where);
      if (link_dirs_.size() >= kMaxLinkDirs) {
        link_dirs_.erase(std::min_element(
            link_dirs_.begin(), link_dirs_.end(),
            [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
      }
      found = link_dirs_.emplace(std::move(key), std::move(made)).first;
    }
    LinkDir& dir = found->second;
    dir.used = ++link_uses_;
    if (!dir.fd || dir.path.empty()) return std::nullopt;
    core::ResolvedEntry out;
    if (::fstatat(dir.fd.get(), base.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(out.st.st_mode)) {
      return std::nullopt;
    }
    out.path = dir.path / base;
    return out;
  }

  const WalkTexts& texts_;
  const fs::path containment_root_;
  // At most kMaxLinkDirs, for the whole walk.
  std::map<std::string, LinkDir, std::less<>> link_dirs_;
  std::uint64_t link_uses_ = 0;
};

Step from_hook(const ImportCancelHook& cancel) {
  if (!cancel) return {};
  if (auto ok = cancel(); !ok) return walk_refuse(std::move(ok.error()));
  return {};
}

class SourceWalk final : public TreeWalk {
 public:
  SourceWalk(const fs::path& containment_root, dev_t primary, bool count_link_targets,
             SourceWalkTotals& totals, const ImportCancelHook& cancel, RepositoryScan* scan)
      : TreeWalk(kSourceTexts, containment_root),
        primary_(primary),
        count_link_targets_(count_link_targets),
        totals_(totals),
        cancel_(cancel),
        scan_(scan) {}

 private:
  Step check_cancel() override { return from_hook(cancel_); }
  Step on_file(std::string rel, const EntryPath& path, const struct stat& st) override {
    if (scan_ && in_active_snapshot(rel)) {
      scan_->snapshot.files.push_back(SnapshotFile{
          rel.substr(scan_->active_snapshot.size() + 1), path.get(),
          static_cast<std::uint64_t>(st.st_size), st.st_dev == primary_, identity_of(st)});
    }
    return count(st, true);
  }
  Step on_link_text(const std::string& rel, const EntryPath& path,
                    const std::optional<std::string>& text, int err) override {
    if (!text || text->starts_with('/')) totals_.absolute_symlink = true;
    text_was_absolute_ = text && text->starts_with('/');
    if (scan_ && !text && !scan_->snapshot_error && in_active_snapshot(rel)) {
      scan_->snapshot_error = fill("cannot read {path}: {err}", path.get(), err);
    }
    return {};
  }
  Step on_link(std::string rel, const fs::path& target, const struct stat& st) override {
    if (scan_ && in_active_snapshot(rel)) {
      SnapshotWalkState& snap = scan_->snapshot;
      if (text_was_absolute_) snap.absolute_symlink = true;
      snap.link_targets.insert(target);
      if (!is_inside(target, scan_->repo_dir)) snap.link_outside_repository = true;
      snap.files.push_back(SnapshotFile{rel.substr(scan_->active_snapshot.size() + 1), target,
                                        static_cast<std::uint64_t>(st.st_size),
                                        st.st_dev == primary_, identity_of(st)});
    }
    return count(st, count_link_targets_);
  }
  void on_entry(const std::string& rel, mode_t type) override {
    if (!scan_) return;
    const std::size_t slash = rel.find('/');
    if (slash == std::string::npos) {
      if (type != S_IFDIR || (rel != "blobs" && rel != "refs" && rel != "snapshots")) {
        scan_->unlisted_content = true;
      }
      return;
    }
    const std::string_view top = std::string_view(rel).substr(0, slash);
    const std::string_view rest = std::string_view(rel).substr(slash + 1);
    const bool direct = rest.find('/') == std::string_view::npos;
    if (top == "refs" && direct && (type != S_IFREG || rest != "main")) {
      scan_->unlisted_content = true;
    } else if (top == "snapshots" && direct && type == S_IFDIR) {
      ++scan_->revisions;
      if (rel == scan_->active_snapshot) scan_->active_seen = true;
    } else if (top == "blobs" && type == S_IFREG) {
      scan_->blob_files.emplace_back(scan_->repo_dir.native() + "/" + rel);
    } else if (top == "blobs" && type != S_IFDIR) {
      scan_->blob_other = true;
    }
  }
  bool in_active_snapshot(const std::string& rel) const {
    const std::string& active = scan_->active_snapshot;
    return rel.size() > active.size() + 1 && rel.starts_with(active) && rel[active.size()] == '/';
  }
  Step count(const struct stat& st, bool add_size) {
    if (add_size) {
      auto sum = add_source_size(totals_.total_bytes, static_cast<std::uint64_t>(st.st_size));
      if (!sum) return walk_refuse(std::move(sum.error()));
      totals_.total_bytes = *sum;
    }
    if (totals_.file_count != UINT64_MAX) ++totals_.file_count;
    totals_.all_on_primary = totals_.all_on_primary && st.st_dev == primary_;
    return {};
  }

  dev_t primary_;
  bool count_link_targets_;
  SourceWalkTotals& totals_;
  const ImportCancelHook& cancel_;
  RepositoryScan* scan_;
  bool text_was_absolute_ = false;
};

class SnapshotWalk final : public TreeWalk {
 public:
  SnapshotWalk(const fs::path& repo_dir, const fs::path& containment_root, dev_t primary,
               SnapshotWalkState& state, const ImportCancelHook& cancel)
      : TreeWalk(kSnapshotTexts, containment_root),
        repo_dir_(repo_dir),
        primary_(primary),
        state_(state),
        cancel_(cancel) {}

 private:
  Step check_cancel() override { return from_hook(cancel_); }
  Step on_file(std::string rel, const EntryPath& path, const struct stat& st) override {
    state_.files.push_back(SnapshotFile{std::move(rel), path.get(),
                                        static_cast<std::uint64_t>(st.st_size),
                                        st.st_dev == primary_, identity_of(st)});
    return {};
  }
  Step on_link_text(const std::string&, const EntryPath& path,
                    const std::optional<std::string>& text, int err) override {
    if (!text) return io_fault("cannot read {path}: {err}", path.get(), err);
    if (text->starts_with('/')) state_.absolute_symlink = true;
    return {};
  }
  Step on_link(std::string rel, const fs::path& target, const struct stat& st) override {
    state_.link_targets.insert(target);
    if (!is_inside(target, repo_dir_)) state_.link_outside_repository = true;
    state_.files.push_back(SnapshotFile{std::move(rel), target,
                                        static_cast<std::uint64_t>(st.st_size),
                                        st.st_dev == primary_, identity_of(st)});
    return {};
  }

  fs::path repo_dir_;
  dev_t primary_;
  SnapshotWalkState& state_;
  const ImportCancelHook& cancel_;
};

class PrivateWalk final : public TreeWalk {
 public:
  PrivateWalk(const fs::path& root, const ImportOperation& op, bool& absolute_symlink,
              std::vector<PrivateModelFile>& files)
      : TreeWalk(kPrivateTexts, root),
        op_(op),
        absolute_symlink_(absolute_symlink),
        files_(files) {}

 private:
  Step check_cancel() override {
    if (!op_.is_cancelled()) return {};
    return std::unexpected(
        WalkFault{WalkFault::Class::Cancelled, std::string(kImportCanceledText)});
  }
  // The worker's own bookkeeping files start with ".tarn."; a folder that carries such a
  // name would have it taken for the worker's.
  Step check_name(std::string_view rel) override {
    const std::size_t slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (!name.starts_with(kReservedPrefix)) return {};
    return walk_refuse(
        fmt::format("private model source contains reserved Tarnwell entry {}", rel));
  }
  Step on_file(std::string rel, const EntryPath& path, const struct stat& st) override {
    files_.push_back(PrivateModelFile{std::move(rel), path.get(),
                                      static_cast<std::uint64_t>(st.st_size), identity_of(st)});
    return {};
  }
  Step on_link_text(const std::string&, const EntryPath&, const std::optional<std::string>& text,
                    int) override {
    if (!text || text->starts_with('/')) absolute_symlink_ = true;
    return {};
  }
  Step on_link(std::string rel, const fs::path& target, const struct stat& st) override {
    files_.push_back(PrivateModelFile{std::move(rel), target,
                                      static_cast<std::uint64_t>(st.st_size), identity_of(st)});
    return {};
  }

  const ImportOperation& op_;
  bool& absolute_symlink_;
  std::vector<PrivateModelFile>& files_;
};

std::expected<void, std::string> text_only(Step s) {
  if (!s) return std::unexpected(std::move(s.error().text));
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> add_source_size(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return std::unexpected(std::string("source size overflow"));
  if (sum > json::kMaxSafeInteger) {
    return std::unexpected(std::string("source size exceeds the protocol's safe integer range"));
  }
  return sum;
}

std::expected<void, std::string> walk_source_tree(const fs::path& root, const fs::path& dir,
                                                  const fs::path& containment_root,
                                                  dev_t primary_dev, bool count_link_targets,
                                                  unsigned depth, SourceWalkTotals& totals,
                                                  const ImportCancelHook& cancel,
                                                  RepositoryScan* scan) {
  SourceWalk walk(containment_root, primary_dev, count_link_targets, totals, cancel, scan);
  return text_only(walk.run(root, dir, depth));
}

std::expected<void, std::string> walk_snapshot_tree(const fs::path& snapshot_root,
                                                    const fs::path& dir, const fs::path& repo_dir,
                                                    const fs::path& containment_root,
                                                    dev_t primary_dev, unsigned depth,
                                                    SnapshotWalkState& state,
                                                    const ImportCancelHook& cancel) {
  SnapshotWalk walk(repo_dir, containment_root, primary_dev, state, cancel);
  return text_only(walk.run(snapshot_root, dir, depth));
}

std::expected<void, ModelImportError> walk_private_model_folder(
    const fs::path& root, const fs::path& dir, unsigned depth, const ImportOperation& op,
    bool& absolute_symlink, std::vector<PrivateModelFile>& files) {
  PrivateWalk walk(root, op, absolute_symlink, files);
  auto done = walk.run(root, dir, depth);
  if (done) return {};
  WalkFault& f = done.error();
  switch (f.cls) {
    case WalkFault::Class::Cancelled:
      return std::unexpected(ModelImportError::cancelled());
    case WalkFault::Class::Io:
      return std::unexpected(
          ModelImportError::io(std::move(f.text), core::IoError::from_errno(f.os_error)));
    case WalkFault::Class::Message:
      break;
  }
  return std::unexpected(ModelImportError::message(std::move(f.text)));
}

}  // namespace tarn::import
