/*
 * Turns the worker's manifest, environment variables and defaults into the set of cache folders to
 * use, and answers questions about the repository folders inside them. A repository's state is
 * read in steps: its folder name comes from the repo id, a file under "refs" gives a revision, and
 * that revision names a folder under "snapshots". The checked readers keep "not there" apart from
 * "could not be read", while their plain counterparts fold both into a negative answer. File
 * system calls on that path first ask a process-wide test hook for a fault, which then stands in
 * for the real call's errno.
 */
#include "cache/roots.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "cache/dir_reader.hpp"
#include "core/fs.hpp"
#include "core/test_hook.hpp"
#include "core/util.hpp"
#include "identity/https_client.hpp"
#include "manifest/store.hpp"
#include "manifest/worker_state.hpp"

namespace tarn::cache {

std::optional<std::string> env_var_nonempty(const char* name) {
  return core::env_nonempty(name);
}

std::string repo_dir_name(std::string_view repo_id) {
  std::string out(kRepoDirPrefix);
  for (char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> parse_repo_dir_name(std::string_view dir_name) {
  if (!dir_name.starts_with(kRepoDirPrefix)) return std::nullopt;
  std::string_view rest = dir_name.substr(kRepoDirPrefix.size());
  if (rest.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Pairs are taken from left to right, so after the prefix "org--name" gives "org/name" and
    // "a---b" gives "a/-b". At the last character substr yields a single character, which cannot
    // match.
    if (rest.substr(i, 2) == "--") {
      out += '/';
      ++i;
    } else {
      out += rest[i];
    }
  }
  return out;
}

fs::path hub_dir(const fs::path& root) {
  return root / "hub";
}

bool is_staging_dir_name(std::string_view name) {
  return name.find(".staging-tmp") != std::string_view::npos;
}

namespace {

// The next readable entry's raw name, or none at the end.
std::optional<std::string> next_raw_name(fs::directory_iterator& it) {
  std::error_code ec;
  while (it != fs::directory_iterator()) {
    // The name is copied before the step, because incrementing moves the iterator off this entry.
    // A failed step ends the listing but still hands out the name already read.
    std::string name = it->path().filename().native();
    it.increment(ec);
    if (ec) it = fs::directory_iterator();
    return name;
  }
  return std::nullopt;
}

}  // namespace

// Names that are not valid UTF-8 are skipped here, whereas next_dir_entry_name keeps such entries
// and passes their names through utf8_lossy.
std::optional<std::string> next_ref_name(fs::directory_iterator& it) {
  while (auto name = next_raw_name(it)) {
    if (core::is_valid_utf8(*name)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> next_dir_entry_name(fs::directory_iterator& it) {
  if (auto name = next_raw_name(it)) return identity::utf8_lossy(*name);
  return std::nullopt;
}

bool is_valid_revision(std::string_view text) {
  // With nothing but hex digits let through, no slash or dot from a ref file can reach the
  // snapshot path that has_current_snapshot_checked builds.
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_plain_name(std::string_view name) {
  // The explicit length of 2 keeps the NUL in the search set; built from the bare literal, the
  // view would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

namespace {

core::TestHook<RepoRead, const fs::path&, int&>& repo_read_hook() {
  static core::TestHook<RepoRead, const fs::path&, int&> hook;
  return hook;
}

}  // namespace

void set_repo_read_hook_for_testing(std::function<void(RepoRead, const fs::path&, int&)> hook) {
  repo_read_hook().set(std::move(hook));
}

// Returns 0 unless the hook sets an errno value. Callers must then skip the real call and handle
// the value as if that call had failed.
int repo_read_fault(RepoRead where, const fs::path& p) {
  int failed = 0;
  repo_read_hook()(where, p, failed);
  return failed;
}

// ELOOP counts as absence, so a link that leads round in a circle reads like a missing entry and
// not like a failure.
bool is_absent_errno(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

core::IoError path_io_error(std::string_view what, const fs::path& path, int err) {
  return core::IoError(
      err, fmt::format("{} {}: {}", what, path.string(), core::IoError::from_errno(err).message()));
}

// Gives true, false for an absent entry, or an error for any other failure; `out` is written on
// true alone. A dangling link is absent when `follow` is set and present when it is not.
std::expected<bool, core::IoError> entry_exists_checked(const fs::path& p, struct stat* out,
                                                        bool follow) {
  struct stat st {};
  int failed = repo_read_fault(RepoRead::Stat, p);
  if (failed == 0 && (follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0)
    failed = errno;
  if (is_absent_errno(failed)) return false;
  if (failed != 0) return std::unexpected(path_io_error("stat", p, failed));
  if (out) *out = st;
  return true;
}

std::expected<std::optional<std::string>, core::IoError> read_repo_revision_checked(
    const fs::path& repo_dir) {
  using Out = std::optional<std::string>;
  // Through the open "refs" directory: one path walk, then names relative to it.
  const fs::path refs_path = repo_dir / "refs";
  int failed = repo_read_fault(RepoRead::RefsListing, refs_path);
  const int refs_fd =
      failed != 0 ? -1 : ::open(refs_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (refs_fd < 0) {
    // An injected fault is kept, since open was not called and errno says nothing about it.
    if (failed == 0) failed = errno;
    if (is_absent_errno(failed)) return Out{};
    return std::unexpected(path_io_error("list", refs_path, failed));
  }
  DirReader refs(refs_fd);
  // Directory order is unspecified, so the choice must not depend on it: for "dev", "main",
  // "alpha" the pick goes from "dev" to "main" and stays there, although "alpha" sorts lower.
  std::string chosen;
  bool any = false;
  while (auto e = refs.next()) {
    if (!core::is_valid_utf8(e->view)) continue;
    // A name beginning with a dot is no ref: a publication's next text of refs/main, which a
    // crash before its rename leaves behind, must never pass for the current revision.
    if (e->view.starts_with('.')) continue;
    // "main" when present, else the first name in byte order.
    if (!any || e->view == "main" || (chosen != "main" && e->view < chosen)) chosen = e->view;
    any = true;
  }
  // A listing cut short may have missed "main".
  if (refs.error() != 0) return std::unexpected(path_io_error("list", refs_path, refs.error()));
  if (!any) return Out{};
  // Others can write a cache: a FIFO here must not hang the scan, nor /dev/zero fill memory.
  const fs::path ref = refs_path / chosen;
  failed = repo_read_fault(RepoRead::Ref, ref);
  if (failed != 0 && !is_absent_errno(failed))
    return std::unexpected(path_io_error("read", ref, failed));
  if (failed != 0) return Out{};
  auto text = core::read_named_file(ref, kMaxRefFileBytes);
  if (!text) {
    // No regular file, or one larger than any ref, names no revision: only a failing call
    // (os error) other than a name leading nowhere is unreadable.
    const int err = text.error().os_error();
    if (err == 0 || is_absent_errno(err)) return Out{};
    return std::unexpected(path_io_error("read", ref, err));
  }
  // Trimming comes before the length test: 40 digits and a newline make 41 characters, which
  // is_valid_revision would refuse.
  const std::string_view rev = core::trim(*text);
  if (!is_valid_revision(rev)) return Out{};
  return std::string(rev);
}

std::expected<bool, core::IoError> directory_exists_checked(const fs::path& p, bool follow) {
  struct stat st {};
  auto there = entry_exists_checked(p, &st, follow);
  if (!there) return std::unexpected(std::move(there.error()));
  return *there && S_ISDIR(st.st_mode);
}

std::expected<bool, core::IoError> has_current_snapshot_checked(const fs::path& repo_dir) {
  auto there = directory_exists_checked(repo_dir, true);
  // Passes on both the error and the plain false, so "refs" is read only below a folder that
  // exists.
  if (!there || !*there) return there;
  auto rev = read_repo_revision_checked(repo_dir);
  if (!rev) return std::unexpected(std::move(rev.error()));
  if (!*rev) return false;
  return directory_exists_checked(repo_dir / "snapshots" / **rev, true);
}

std::optional<std::string> read_repo_revision(const fs::path& repo_dir) {
  auto rev = read_repo_revision_checked(repo_dir);
  return rev ? std::move(*rev) : std::nullopt;
}

bool has_current_snapshot(const fs::path& repo_dir) {
  auto has = has_current_snapshot_checked(repo_dir);
  return has && *has;
}

namespace {

// The starting directory is depth 0 and a subdirectory is entered while its depth is below 7, so
// depths 0 to 6 are listed. This also bounds the recursion, which holds one open descriptor per
// level.
constexpr unsigned kDirSizeMaxDepth = 7;

// Sizes below an open directory, taken relative to it (no path walk from the root per
// entry); the descriptor is consumed. The listing's types spare a stat for everything but
// regular files: links count nothing and directories are opened without following a link.
std::uint64_t dir_size_fd(int fd, unsigned depth) {
  DirReader dir(fd);
  std::uint64_t total = 0;
  while (auto e = dir.next()) {
    unsigned char type = e->type;
    struct stat st {};
    if (type == DT_UNKNOWN || type == DT_REG) {
      // Some file systems report no type, so the stat settles it. An entry that vanished since the
      // listing is left out of the sum.
      if (::fstatat(dir.fd(), e->name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = IFTODT(st.st_mode);
    }
    if (type == DT_REG) {
      // Adds the file's length, not its allocated blocks, and a file with two hard links in the
      // tree counts twice.
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (type == DT_DIR && depth + 1 < kDirSizeMaxDepth) {
      const int sub = ::openat(dir.fd(), e->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += dir_size_fd(sub, depth + 1);
    }
  }
  return total;
}

}  // namespace

// The starting directory may itself be a link and is followed, unlike those below it. A result of
// 0 can also mean that it could not be opened.
std::uint64_t dir_size_bytes(const fs::path& dir, unsigned depth) {
  if (depth >= kDirSizeMaxDepth) return 0;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return dir_size_fd(fd, depth);
}

bool is_same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  // path equality compares component by component.
  if (!ea && !eb) return ca == cb;
  // When either path cannot be resolved, for example because it does not exist yet, the paths are
  // compared as written, so two spellings of one missing folder count as different.
  return a == b;
}

std::vector<std::string> extra_cache_paths(const std::vector<CacheStorage>& storages,
                                           const std::string& primary_host_path) {
  std::vector<std::string> out;
  for (const auto& s : storages) {
    if (s.read_only && !is_same_directory(s.host_path, primary_host_path)) {
      out.push_back(s.host_path);
    }
  }
  return out;
}

CacheRoots resolve_cache_roots(const manifest::Manifest* manifest,
                               const std::optional<std::string>& local_models_path, bool create) {
  const auto cache_host = env_var_nonempty("TARN_CACHE_HOST_PATH");
  const auto hf_home = env_var_nonempty("HF_HOME");
  const auto shared_env = env_var_nonempty("TARN_MODELS_SHARED_PATH");
  const std::string container_default = hf_home.value_or(std::string(kDefaultContainerCachePath));

  CacheRoots roots;
  if (manifest) {
    for (const auto& d : manifest->cache_disks) {
      CacheStorage s;
      s.host_path = d.host_path;
      s.container_path = d.container_path && !core::trim(*d.container_path).empty()
                             ? *d.container_path
                             : container_default;
      s.label = d.label;
      s.budget_gb = d.budget_gb;
      s.read_only = d.read_only;
      roots.storages.push_back(std::move(s));
    }
  }
  bool have_primary = false;
  for (auto& s : roots.storages) {
    // The first writable disk in manifest order becomes the primary. The flag is set before the
    // copy so that the list entry and `roots.primary` both carry it.
    if (!s.read_only) {
      s.is_default_download = true;
      roots.primary = s;
      have_primary = true;
      break;
    }
  }
  // Reached without a manifest, with no disks listed, or with read-only disks alone; two read-only
  // disks thus give three storages. The host path is the first one set of TARN_CACHE_HOST_PATH,
  // HF_HOME, the local models path and the built-in default.
  if (!have_primary) {
    CacheStorage s;
    s.host_path = cache_host          ? *cache_host
                  : hf_home           ? *hf_home
                  : local_models_path ? *local_models_path
                                      : std::string(kDefaultCacheHostPath);
    if (create) {
      std::error_code ec;
      fs::create_directories(s.host_path, ec);  // best effort
    }
    s.container_path = container_default;
    s.label = std::string(kModelsLocalLabel);
    s.is_default_download = true;
    // The list takes a copy first, because the next line moves `s` away.
    roots.storages.push_back(s);
    roots.primary = std::move(s);
  }

  // An origin in the manifest wins over TARN_MODELS_SHARED_PATH, which is read as a plain path. A
  // blank NFS subpath is turned into none.
  if (manifest && manifest->shared_origin) {
    manifest::SharedOrigin origin = *manifest->shared_origin;
    if (auto* nfs = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
      if (nfs->subpath && core::trim(*nfs->subpath).empty()) nfs->subpath.reset();
    }
    roots.shared = std::move(origin);
  } else if (shared_env) {
    roots.shared = manifest::SharedOrigin{manifest::SharedOrigin::Path{*shared_env}};
  }
  // An origin that is the primary folder itself is dropped, so the primary must be settled before
  // this point. An NFS origin is not compared.
  if (roots.shared) {
    if (const auto* p = std::get_if<manifest::SharedOrigin::Path>(&roots.shared->value)) {
      if (is_same_directory(p->host_path, roots.primary.host_path)) roots.shared.reset();
    }
  }

  roots.extra_paths = extra_cache_paths(roots.storages, roots.primary.host_path);
  if (manifest) {
    roots.free_space_floor_gb = manifest->eviction.free_space_floor_gb;
    roots.allow_unmanaged = manifest->eviction.allow_unmanaged;
    roots.shared_origin_inventory = manifest->shared_origin_inventory;
  }
  return roots;
}

std::expected<std::optional<std::string>, core::IoError> load_local_models_path() {
  return manifest::read_local_models_path(manifest::manifest_path());
}

namespace {

// A failed read counts as no local path, so resolution goes on to the built-in default.
std::optional<std::string> local_models_or_none() {
  auto l = load_local_models_path();
  if (!l) return std::nullopt;
  return std::move(*l);
}

}  // namespace

CacheRoots cache_roots_for_manifest(const manifest::Manifest* manifest) {
  return resolve_cache_roots(manifest, local_models_or_none(), true);
}

// Differs from cache_roots_for_manifest in one point: a fallback primary folder that is missing is
// not created.
CacheRoots cache_roots_for_manifest_readonly(const manifest::Manifest* manifest) {
  return resolve_cache_roots(manifest, local_models_or_none(), false);
}

// A manifest that cannot be read is treated like none at all, which leads to the fallback primary
// and creates its folder if needed.
CacheRoots current_cache_roots(const fs::path& manifest_path) {
  auto m = manifest::read_manifest(manifest_path);
  return cache_roots_for_manifest(m ? &*m : nullptr);
}

}  // namespace tarn::cache
