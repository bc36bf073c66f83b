// A swap-back left undone: the tree another node answered on, spared in a writer's staging
// path, and its note, which every removal of that path asks first.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/copy.hpp"
#include "cache/roots.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace tarn::cache {

namespace {

// The note's lines are only ever compared, never parsed.
constexpr std::size_t kMaxSwapNoteBytes = 64 * 1024;

std::expected<std::string, int> identity_line(const fs::path& p) {
  auto id = inode_id_at(p);
  if (!id) return std::unexpected(id.error());
  return fmt::format("{} {}\n", id->dev, id->ino);
}

// The tree under the destination's name as the swap left it: which folder, and the modification
// times of the folders a writer changes when it adds a revision, a file, a blob, a marker or a
// ref ("-" where one is missing). A tree written since is one somebody works with now.
std::expected<std::string, int> tree_state_line(const fs::path& dest) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0) return std::unexpected(errno);
  std::string line = fmt::format("{} {}", st.st_dev, st.st_ino);
  const auto stamp = [&](const fs::path& p, std::string_view name) {
    struct stat at {};
    if (::lstat(p.c_str(), &at) != 0) return fmt::format(" {}:-", name);
    return fmt::format(" {}:{}.{}", name, at.st_mtim.tv_sec, at.st_mtim.tv_nsec);
  };
  line += stamp(dest, ".");
  for (const std::string_view sub : {"refs", "blobs", "snapshots"}) line += stamp(dest / sub, sub);
  std::vector<std::string> revisions;
  std::error_code ec;
  for (fs::directory_iterator it(dest / "snapshots", ec), end; !ec && it != end; it.increment(ec))
    revisions.push_back(it->path().filename().string());
  if (ec && !is_absent_errno(ec.value())) return std::unexpected(ec.value());
  std::sort(revisions.begin(), revisions.end());
  for (const std::string& r : revisions) line += stamp(dest / "snapshots" / r, r);
  return line + "\n";
}

std::string swap_io_text(int err) {
  return core::IoError::from_errno(err).to_string();
}

}  // namespace

fs::path undone_swap_note(const fs::path& staging) {
  return fs::path(staging.native() + ".swapped-out");
}

std::expected<void, std::string> note_undone_swap(const fs::path& staging, const fs::path& dest) {
  const auto kept = tree_state_line(dest);
  if (!kept)
    return std::unexpected(
        fmt::format("look at {}: {}", dest.string(), swap_io_text(kept.error())));
  const auto spared = identity_line(staging);
  if (!spared)
    return std::unexpected(
        fmt::format("look at {}: {}", staging.string(), swap_io_text(spared.error())));
  auto written = core::write_shared_file(undone_swap_note(staging), *kept + *spared);
  if (!written) return std::unexpected(written.error().to_string());
  return {};
}

std::expected<void, std::string> settle_undone_swap(const fs::path& staging, const fs::path& dest,
                                                    FsOps& ops) {
  const fs::path note = undone_swap_note(staging);
  auto text = core::read_named_file(note, kMaxSwapNoteBytes);
  if (!text) {
    // A note that cannot be read may still name a spared tree: nothing goes on that.
    if (is_absent_errno(text.error().os_error())) return {};
    return std::unexpected(fmt::format("read {}: {}", note.string(), text.error().to_string()));
  }
  const auto drop_note = [&]() -> std::expected<void, std::string> {
    if (::unlink(note.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(fmt::format("remove {}: {}", note.string(), swap_io_text(errno)));
    return {};
  };
  const std::size_t split = text->find('\n');
  const std::string kept_noted = split == std::string::npos ? *text : text->substr(0, split + 1);
  const std::string spared_noted = split == std::string::npos ? "" : text->substr(split + 1);
  const auto spared = identity_line(staging);
  if (!spared || *spared != spared_noted) {
    // The spared tree is gone from the path (or was never put there): nothing to spare.
    if (!spared && !is_absent_errno(spared.error()))
      return std::unexpected(
          fmt::format("look at {}: {}", staging.string(), swap_io_text(spared.error())));
    return drop_note();
  }
  const fs::path hub = staging.parent_path();
  const auto kept = tree_state_line(dest);
  if (kept && *kept == kept_noted) {
    // Both trees as the failed swap-back left them, nobody having written the one under the
    // name since: the one that node answered on goes back under the name, and this writer's
    // own, which comes out in its place, goes.
    if (const int err = ops.exchange(staging, dest); err != 0) {
      return std::unexpected(fmt::format(fmt::runtime(kSwapStillUndoneText), dest.string(),
                                         staging.string(), swap_io_text(err)));
    }
    (void)ops.sync(hub);
    log::info("cache",
              "a swap back left undone is done: the tree another node answered on is "
              "back under its name",
              {{"path", dest.string()}});
    if (auto dropped = drop_note(); !dropped) return dropped;
    return core::remove_tree_nofollow(hub, staging);
  }
  if (!kept && !is_absent_errno(kept.error()))
    return std::unexpected(fmt::format(fmt::runtime(kSwapStillUndoneText), dest.string(),
                                       staging.string(), swap_io_text(kept.error())));
  // The name is gone, holds another tree, or its tree was written since (a revision added, a
  // check's marker): nobody reaches the spared tree by the name any more, and a swap would take
  // away what was written.
  log::info("cache", "a tree spared by a swap back left undone is out of sight and goes",
            {{"path", staging.string()}});
  if (auto removed = core::remove_tree_nofollow(hub, staging); !removed) return removed;
  return drop_note();
}

}  // namespace tarn::cache
