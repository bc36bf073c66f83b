#include "staging/nfs_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "cache/blocking_job.hpp"
#include "cache/copy.hpp"
#include "cache/origin/inventory.hpp"
#include "cache/origin/nfs/session.hpp"
#include "cache/origin/nfs/striped.hpp"
#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"
#include "staging/fetch_origin.hpp"

namespace tarn::staging {

namespace {

constexpr std::string_view kLogTarget = "staging::nfs_fetch";

using Step = std::expected<void, std::string>;

std::string os_text(int err) {
  return core::IoError::from_errno(err).to_string();
}
Step step_failed(std::string_view step, int err) {
  return Step(std::unexpect, fmt::format("{}: {}", step, os_text(err)));
}

// One relative path below the staging directory: its parent directory, reached from the
// staging directory without following a link, and its last component.
struct Beneath {
  core::UniqueFd parent;
  std::string name;
};

// Opens each directory of `rel` but the last component below `root`, refusing links;
// `create` makes the missing ones. -1 with errno on failure.
std::expected<Beneath, int> open_beneath(int root, std::string_view rel, bool create) {
  core::UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::unexpected(errno);
  for (;;) {
    const auto slash = rel.find('/');
    if (slash == std::string_view::npos) return Beneath{std::move(dir), std::string(rel)};
    const std::string name(rel.substr(0, slash));
    rel.remove_prefix(slash + 1);
    core::UniqueFd next(core::open_dir_at(dir.get(), name, O_NOFOLLOW));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(errno);
      next.reset(core::open_dir_at(dir.get(), name, O_NOFOLLOW));
    }
    if (!next) return std::unexpected(errno);
    dir = std::move(next);
  }
}

// Creates the directory `rel` and its parents below `root`, none of them a link.
std::expected<void, int> make_dirs_beneath(int root, const std::string& rel) {
  auto at = open_beneath(root, rel + "/", true);
  if (!at) return std::unexpected(at.error());
  return {};
}

// The length of the regular file at `rel`; 0 when nothing is there. Anything else there
// (a link, a directory) has no length: its open fails later, never followed.
std::expected<std::uint64_t, int> local_length(int root, const std::string& rel) {
  auto at = open_beneath(root, rel, false);
  if (!at) {
    if (at.error() == ENOENT) return 0;
    return std::unexpected(at.error());
  }
  struct stat st {};
  if (::fstatat(at->parent.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 0;
    return std::unexpected(errno);
  }
  return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Everything one attempt works with; the file copies share it.
struct NfsRepoAttempt {
  manifest::SharedOrigin::Nfs origin;
  std::string dir_name;
  fs::path staging;
  cache::CopyProgressSink observer;
  std::shared_ptr<cache::TransferRateLimiter> limiter;
  NfsRepoFetchSettings settings;
  bool resumed_recorded = false;  // once a call
  core::UniqueFd root;            // the staging directory, while the files are copied
  // The staging directory the last attempt filled, as it first opened it: only that one is
  // published.
  std::optional<cache::InodeId> built;
};

void observe(const NfsRepoAttempt& a, cache::CopyProgressKind kind, std::uint64_t bytes) {
  if (a.observer) a.observer(kind, bytes);
}

struct OriginRepo {
  std::string revision;
  cache::OriginRepoTree tree;
};

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<OriginRepo, std::string>> read_origin_repo(
    cache::NfsOriginSession& s, const std::string& dir_name) {
  auto hub = co_await cache::nfs_lookup_path(s, s.root, "hub");
  if (!hub) co_return std::unexpected(hub.error().text);
  if (!*hub) co_return std::unexpected(std::string("nfs origin: hub dir not found"));
  auto repo = co_await cache::nfs_lookup_path(s, **hub, dir_name);
  if (!repo) co_return std::unexpected(repo.error().text);
  if (!*repo) co_return std::unexpected(fmt::format("nfs origin: repo {} not found", dir_name));
  auto revision = co_await cache::nfs_read_repo_revision(s, **repo);
  if (!revision) co_return std::unexpected(revision.error().text);
  if (!*revision) {
    co_return std::unexpected(fmt::format("nfs origin: repo {} has no valid revision", dir_name));
  }
  OriginRepo out{std::move(**revision), {}};
  cache::NfsHandle repo_dir = std::move(**repo);
  std::string prefix;
  auto walked =
      co_await cache::walk_nfs_repo(s, std::move(repo_dir), std::move(prefix), out.tree, 0);
  if (!walked) co_return std::unexpected(walked.error().text);
  co_return out;
}

// The revision and the tree, over one session closed before anything is copied.
rt::Awaitable<std::expected<OriginRepo, std::string>> list_origin_repo(const NfsRepoAttempt& a) {
  auto opened = co_await cache::open_nfs_origin(a.origin);
  if (!opened) co_return std::unexpected(opened.error().text);
  cache::NfsOriginSession s = std::move(*opened);
  auto got = co_await read_origin_repo(s, a.dir_name);
  co_await cache::close_nfs_origin(s);
  co_return got;
}
TARN_ASIO_FRAME_WARNING_ON

// Discards a staging directory that holds another revision or no identity (or is no
// directory at all), then makes it with the revision as its identity.
Step prepare_staging(const NfsRepoAttempt& a, const std::string& revision) {
  std::error_code ec;
  const auto st = fs::symlink_status(a.staging, ec);
  if (fs::exists(st)) {
    bool same = false;
    if (fs::is_directory(st)) {
      auto text = core::read_named_file(a.staging / cache::kStagingIdentityFile,
                                        cache::kMaxStagingIdentityBytes);
      same = text && core::trim(*text) == revision;
    }
    if (!same) {
      fs::remove_all(a.staging, ec);
      if (ec) return step_failed("reset stale staging dir", ec.value());
      observe(a, cache::CopyProgressKind::Reset, 0);
    }
  }
  fs::create_directories(a.staging, ec);
  if (ec) return step_failed("create staging dir", ec.value());
  const fs::path identity = a.staging / cache::kStagingIdentityFile;
  auto f = core::open_regular(identity, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!f)
    return Step(std::unexpect, fmt::format("write staging identity: {}", f.error().to_string()));
  if (auto w = core::write_all(f->fd.get(), revision); !w)
    return Step(std::unexpect, fmt::format("write staging identity: {}", w.error().to_string()));
  return {};
}

// The bytes of the walked files already staged, each counted up to its origin size; what
// cannot be reached without a link counts nothing (its copy fails later).
std::uint64_t staged_bytes(const NfsRepoAttempt& a, const cache::OriginRepoTree& tree) {
  std::uint64_t total = 0;
  for (const auto& f : tree.files)
    total += std::min(local_length(a.root.get(), f.path).value_or(0), f.size);
  return total;
}

// Opens the staged file for writing: appending past `from`, else truncated.
std::expected<core::UniqueFd, std::string> open_staged_file(const NfsRepoAttempt& a,
                                                            const std::string& rel,
                                                            std::uint64_t from) {
  auto at = open_beneath(a.root.get(), rel, false);
  if (!at) return std::unexpected(fmt::format("open file: {}", os_text(at.error())));
  // A FIFO planted under the staged name is refused instead of waited on.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (from > 0 ? O_APPEND : O_TRUNC);
  auto file = core::open_regular_at(at->parent.get(), at->name.c_str(), flags, 0666);
  if (!file) return std::unexpected(fmt::format("open file: {}", file.error().to_string()));
  return std::move(file->fd);
}

TARN_ASIO_FRAME_WARNING_OFF
// The remainder in one stream of reads over a session of its own, paced, appended.
rt::Awaitable<Step> copy_sequential(const NfsRepoAttempt& a, const cache::OriginRepoFile& file,
                                    std::uint64_t from) {
  auto opened = co_await cache::open_nfs_origin(a.origin);
  if (!opened) co_return Step(std::unexpect, opened.error().text);
  cache::NfsOriginSession s = std::move(*opened);
  Step result;
  auto out = open_staged_file(a, file.path, from);
  if (!out) result = Step(std::unexpect, std::move(out.error()));
  for (std::uint64_t at = from; result && at < file.size;) {
    const std::uint64_t count = std::min<std::uint64_t>(file.size - at, s.read_size);
    auto got = co_await cache::nfs_read_exact(s, file.handle, at, count);
    if (!got) {
      result = Step(std::unexpect, got.error().text);
      break;
    }
    if (a.limiter) co_await a.limiter->acquire(got->size());
    const std::string_view bytes(got->data(), got->size());
    if (auto w = core::write_all(out->get(), bytes); !w) {
      result = Step(std::unexpect, fmt::format("write file: {}", w.error().to_string()));
      break;
    }
    at += got->size();
    observe(a, cache::CopyProgressKind::Added, got->size());
  }
  if (result && ::fsync(out->get()) != 0) result = step_failed("flush file", errno);
  co_await cache::close_nfs_origin(s);
  co_return result;
}

// The remainder in parallel stripes into the staged file, made first without following a
// link so that the striped writer's open by path lands on it.
rt::Awaitable<Step> copy_striped(const NfsRepoAttempt& a, const cache::OriginRepoFile& file,
                                 std::uint64_t from) {
  if (auto made = open_staged_file(a, file.path, from); !made)
    co_return Step(std::unexpect, std::move(made.error()));
  cache::StripeProgress sink = [&a](std::uint64_t n) {
    observe(a, cache::CopyProgressKind::Added, n);
  };
  // Every argument a named local: the awaited call gets no temporaries to destroy.
  manifest::SharedOrigin::Nfs origin = a.origin;
  cache::NfsHandle handle = file.handle;
  std::string name = file.path;
  fs::path local = a.staging / file.path;
  std::shared_ptr<cache::TransferRateLimiter> limiter = a.limiter;
  cache::StripedReadSettings settings;
  settings.hold = a.settings.hold;
  auto striped = co_await cache::read_striped(std::move(origin), std::move(handle), std::move(name),
                                              from, file.size, std::move(local), std::move(limiter),
                                              std::move(sink), std::move(settings));
  if (!striped) co_return Step(std::unexpect, striped.error().text);
  co_return Step{};
}

rt::Awaitable<Step> copy_file(const NfsRepoAttempt& a, const cache::OriginRepoFile& file) {
  auto have = local_length(a.root.get(), file.path);
  if (!have) co_return step_failed("open file", have.error());
  std::uint64_t from = *have;
  if (from > file.size) {
    auto at = open_beneath(a.root.get(), file.path, false);
    if (!at) co_return step_failed("reset oversized partial", at.error());
    if (::unlinkat(at->parent.get(), at->name.c_str(), 0) != 0)
      co_return step_failed("reset oversized partial", errno);
    observe(a, cache::CopyProgressKind::Retracted, file.size);
    from = 0;
  }
  if (from == file.size) {
    // An empty origin file has nothing to copy but must still exist in the tree.
    if (file.size == 0) {
      auto made = open_staged_file(a, file.path, 0);
      if (!made) co_return Step(std::unexpect, std::move(made.error()));
    }
    co_return Step{};
  }
  const bool striped = file.size - from >= kStripedReadThreshold;
  if (a.settings.on_reader) {
    a.settings.on_reader(file.path, striped ? NfsFileReader::Striped : NfsFileReader::Sequential);
  }
  if (striped) co_return co_await copy_striped(a, file, from);
  co_return co_await copy_sequential(a, file, from);
}

// The copies of one attempt: at most three at once, started in walk order; the first
// failure ends the others. The workers share what they use, so that one still running after
// the fetch was abandoned never reads freed memory.
struct CopyRun {
  std::shared_ptr<const NfsRepoAttempt> attempt;
  std::shared_ptr<const cache::OriginRepoTree> tree;
  std::mutex m;
  std::size_t next = 0;
  std::size_t running = 0;
  std::optional<std::string> failure;
  rt::Event ended;
};

rt::Awaitable<void> copy_worker(std::shared_ptr<CopyRun> run) {
  for (;;) {
    const cache::OriginRepoFile* file = nullptr;
    {
      std::lock_guard l(run->m);
      if (run->failure || run->next == run->tree->files.size()) break;
      file = &run->tree->files[run->next++];
    }
    auto copied = co_await copy_file(*run->attempt, *file);
    if (!copied) {
      std::lock_guard l(run->m);
      if (!run->failure) run->failure = std::move(copied.error());
      run->ended.set();
      co_return;
    }
  }
  std::lock_guard l(run->m);
  if (--run->running == 0) run->ended.set();
}

rt::Awaitable<Step> copy_files(std::shared_ptr<const NfsRepoAttempt> a,
                               std::shared_ptr<const cache::OriginRepoTree> tree) {
  auto run = std::make_shared<CopyRun>();
  // Counted once, before any worker starts: a worker may run, and end, inside its own spawn
  // (files already staged need no wait), so the count it lowers is no bound for this loop.
  const std::size_t workers_wanted = std::min(kNfsRepoFilesAtOnce, tree->files.size());
  run->running = workers_wanted;
  run->attempt = std::move(a);
  run->tree = std::move(tree);
  if (workers_wanted == 0) co_return Step{};
  // Stopped and waited for when the copies end, the fetch's own abort included: a worker left
  // running would go on writing the staging directory that the next staging resets or fills.
  rt::TaskGroup workers;
  for (std::size_t i = 0; i < workers_wanted; ++i) workers.add(rt::spawn(copy_worker(run)));
  auto ended = run->ended.wait();
  co_await workers.stop_after(std::move(ended));
  std::lock_guard l(run->m);
  if (run->failure) co_return Step(std::unexpect, std::move(*run->failure));
  co_return Step{};
}
TARN_ASIO_FRAME_WARNING_ON

// Puts each walked link in place, replacing whatever is at its path.
Step recreate_links(const NfsRepoAttempt& a, const cache::OriginRepoTree& tree) {
  for (const auto& link : tree.links) {
    auto at = open_beneath(a.root.get(), link.path, false);
    if (!at) return step_failed("recreate symlink", at.error());
    if (::unlinkat(at->parent.get(), at->name.c_str(), 0) != 0 && errno == EISDIR)
      (void)core::remove_tree_nofollow(a.staging, a.staging / link.path);
    if (::symlinkat(link.target.c_str(), at->parent.get(), at->name.c_str()) != 0)
      return step_failed("recreate symlink", errno);
  }
  return {};
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<Step> run_attempt(std::shared_ptr<NfsRepoAttempt> shared) {
  NfsRepoAttempt& a = *shared;
  auto listed = co_await list_origin_repo(a);
  if (!listed) co_return Step(std::unexpect, std::move(listed.error()));
  auto walked = std::make_shared<const cache::OriginRepoTree>(std::move(listed->tree));
  const cache::OriginRepoTree& tree = *walked;
  if (auto bad = check_walked_paths(tree)) co_return Step(std::unexpect, std::move(*bad));
  if (auto ready = prepare_staging(a, listed->revision); !ready) co_return ready;
  a.root.reset(::open(a.staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!a.root) co_return step_failed("create staging dir", errno);
  auto built = cache::inode_id_of_fd(a.root.get());
  if (!built) co_return step_failed("create staging dir", built.error());
  a.built = *built;
  if (!std::exchange(a.resumed_recorded, true)) {
    observe(a, cache::CopyProgressKind::AlreadyPresent, staged_bytes(a, tree));
  }
  for (const auto& dir : tree.dirs) {
    if (auto made = make_dirs_beneath(a.root.get(), dir); !made)
      co_return step_failed("create dir", made.error());
  }
  if (auto copied = co_await copy_files(shared, walked); !copied) co_return copied;
  if (auto linked = recreate_links(a, tree); !linked) co_return linked;
  if (::unlinkat(a.root.get(), std::string(cache::kStagingIdentityFile).c_str(), 0) != 0)
    co_return step_failed("remove staging identity", errno);
  co_return Step{};
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

fs::path nfs_repo_staging_dir(const fs::path& dest_repo_dir) {
  fs::path out = dest_repo_dir;
  out += kNfsRepoStagingSuffix;
  return out;
}

std::optional<std::string> check_walked_paths(const cache::OriginRepoTree& tree) {
  for (const auto& d : tree.dirs) {
    if (auto bad = core::check_canonical_relative_path(d, "origin directory path")) return bad;
  }
  for (const auto& f : tree.files) {
    if (auto bad = core::check_canonical_relative_path(f.path, "origin file path")) return bad;
  }
  for (const auto& l : tree.links) {
    if (auto bad = core::check_canonical_relative_path(l.path, "origin link path")) return bad;
  }
  return std::nullopt;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, cache::CacheCopyError>> fetch_nfs_repo(
    manifest::SharedOrigin::Nfs origin, std::string hf_repo, fs::path dest_repo_dir,
    cache::CopyProgressSink observer, std::shared_ptr<cache::TransferRateLimiter> limiter,
    NfsRepoFetchSettings settings) {
  auto shared = std::make_shared<NfsRepoAttempt>();
  NfsRepoAttempt& a = *shared;
  a.origin = std::move(origin);
  a.dir_name = cache::repo_dir_name(hf_repo);
  a.staging = nfs_repo_staging_dir(dest_repo_dir);
  a.observer = std::move(observer);
  a.limiter = std::move(limiter);
  a.settings = std::move(settings);
  std::string last;
  bool fetched = false;
  for (unsigned attempt = 1; attempt <= kNfsRepoFetchAttempts; ++attempt) {
    if (attempt > 1) {
      log::warn(kLogTarget, kNfsRepoFetchInterrupted, {{"attempt", attempt}, {"error", last}});
      co_await rt::sleep(a.settings.retry_pause);
    }
    auto step = co_await run_attempt(shared);
    a.root.reset();
    if (step) {
      fetched = true;
      break;
    }
    last = std::move(step.error());
  }
  if (!fetched) {
    co_return std::unexpected(cache::CacheCopyError::origin(fmt::format(
        "nfs origin: whole-repo fetch failed after {} attempts: {}", kNfsRepoFetchAttempts, last)));
  }
  // Synced whole before it takes the repository's name, on the blocking pool: the syncs and
  // the removal of the old tree can take seconds on a busy disk.
  const auto publish = [staging = a.staging, dest = dest_repo_dir, &place = a.settings.place,
                        built = a.built] {
    return place ? place(staging, built)
                 : cache::publish_tree_durably(staging, dest, *cache::FsOps::real(), built);
  };
  auto published = co_await cache::run_blocking_step(publish);
  // A refusal of the destination is no fault of the origin's.
  if (!published && published.error().kind() != cache::CacheCopyError::Kind::Message)
    co_return std::unexpected(cache::CacheCopyError::origin(published.error().to_string()));
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return std::expected<void, cache::CacheCopyError>{};
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
