/*
 * Names, creates, resets and recovers the staging directories of imports. Its state lives on disk
 * only, so a later process can go on from what an earlier one left: an identity file that
 * create_import_staging compares before keeping a directory, and a source record that must be
 * written before a move's rename. reset_import_staging consults that record before it deletes, and
 * restore_moved_source undoes the rename and drops the record last. Entries are examined with
 * symlink_status before they are replaced, so a link is judged as a link and not by its target.
 */
#include "import/staging.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"
#include "import/fs_text.hpp"

namespace tarn::import {

namespace fs = std::filesystem;

namespace {

// The cause is passed on beside the text, so that callers which wrap the error again, such as
// reset_import_staging, can take it back out with io_error().
ModelImportError io_failure(std::string_view what, const core::IoError& cause) {
  return ModelImportError::io(fmt::format("{}: {}", what, cause.to_string()), cause);
}

ModelImportError io_failure(std::string_view what, const std::error_code& ec) {
  return io_failure(what, core::IoError::from_error_code(ec));
}

// The entry itself (a directory with its whole tree), reached from its canonical parent with
// no link followed below it.
std::expected<void, core::IoError> remove_entry_itself(const fs::path& path, bool directory) {
  std::error_code ec;
  // Only the parent is made canonical. Resolving the whole path would follow a link in the last
  // place and lead the removal to its target.
  fs::path parent = fs::canonical(fs::absolute(path, ec).parent_path(), ec);
  if (ec) return std::unexpected(core::IoError::from_error_code(ec));
  fs::path target = parent / path.filename();
  if (!directory) return core::remove_entry_nofollow(parent, target, false);
  if (auto removed = core::remove_tree_nofollow(parent, target); !removed) {
    return std::unexpected(core::IoError(removed.error()));
  }
  return {};
}

// The whole content of a regular file opened without following a link, when it is at most
// `limit` bytes long; none otherwise.
std::optional<std::string> read_small_regular_file(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below then
  // refuses it.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Tested before the string is allocated, so an oversized file costs no memory. A file of exactly
  // `limit` bytes is still read.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 here means the file shrank after fstat; returning none avoids handing out a
    // string padded with zero bytes. An empty file never enters the loop and gives an empty
    // string, not none.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::expected<void, ModelImportError> create_import_directory(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(io_failure("create safe import directory", ec));
  return {};
}

}  // namespace

std::expected<fs::path, ModelImportError> import_temp_name(const fs::path& dest,
                                                           std::string_view suffix) {
  const std::string name = dest.filename().native();
  // A destination ending in a slash, such as /m/, has an empty filename, and "." and ".." are no
  // names of their own, so none of them can give a temp name tied to one destination.
  if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name)) {
    return std::unexpected(ModelImportError::message("model target name is not valid UTF-8"));
  }
  return dest.parent_path() / fmt::format(".{}{}{}", name, kImportTempInfix, suffix);
}

std::expected<fs::path, ModelImportError> import_staging_identity_path(const fs::path& staging) {
  const std::string name = staging.filename().native();
  if (name.empty() || !core::is_valid_utf8(name)) {
    return std::unexpected(ModelImportError::message("import staging name is not valid UTF-8"));
  }
  // Plain appending keeps the dots already in the name: .m.tarn-import-ab becomes
  // .m.tarn-import-ab.identity.
  return staging.parent_path() / (name + ".identity");
}

std::expected<fs::path, ModelImportError> import_staging_source_record_path(
    const fs::path& staging) {
  const std::string name = staging.filename().native();
  if (name.empty() || !core::is_valid_utf8(name)) {
    return std::unexpected(ModelImportError::message("import staging name is not valid UTF-8"));
  }
  return staging.parent_path() / (name + ".moved-from");
}

std::expected<void, ModelImportError> record_moved_source(const fs::path& staging,
                                                          const fs::path& source) {
  auto record = import_staging_source_record_path(staging);
  if (!record) return std::unexpected(record.error());
  // Synced with its directory by the atomic write: the record outlives a crash right after
  // the rename it announces.
  if (auto written = core::atomic_write(*record, source.native()); !written) {
    return std::unexpected(io_failure("record moved import source", written.error()));
  }
  return {};
}

std::optional<fs::path> read_moved_source(const fs::path& staging) {
  auto record = import_staging_source_record_path(staging);
  if (!record) return std::nullopt;
  // PATH_MAX bounds the read, since Linux takes no longer path in a single call.
  auto text = read_small_regular_file(*record, PATH_MAX);
  if (!text) return std::nullopt;
  return fs::path(*text);
}

void forget_moved_source(const fs::path& staging) {
  auto record = import_staging_source_record_path(staging);
  if (!record) return;
  // The directory is synced only when an entry was really removed, so calling this with no record
  // there costs one failed unlink.
  if (::unlink(record->c_str()) == 0) (void)core::fsync_dir(record->parent_path());
}

bool holds_resumable_copy(const fs::path& staging) {
  auto identity = import_staging_identity_path(staging);
  std::error_code ec;
  // Presence alone counts, whatever the type or content. An entry that cannot be inspected gets a
  // type other than not_found and so counts as present.
  return identity && fs::symlink_status(*identity, ec).type() != fs::file_type::not_found;
}

std::expected<bool, ModelImportError> restore_moved_source(const fs::path& staging,
                                                           const fs::path& moved,
                                                           const fs::path& source,
                                                           cache::FsOps& ops) {
  std::error_code ec;
  if (fs::symlink_status(moved, ec).type() != fs::file_type::directory) return false;
  // The source must be known to be absent, because rename(2) can replace an empty directory. A
  // source that cannot be inspected is treated as taken, and nothing is changed.
  if (fs::symlink_status(source, ec).type() != fs::file_type::not_found) return false;
  if (const int err = ops.rename(moved, source); err != 0) {
    return std::unexpected(ModelImportError::io(
        fmt::format("put the moved folder back at {}: {}", shown(source), os_text(err)),
        core::IoError::from_errno(err)));
  }
  (void)ops.sync(source.parent_path());
  // Last on purpose: until the rename has succeeded, the record is what makes reset_import_staging
  // refuse. A crash just before this line leaves a record that moved_folder_present finds stale,
  // as the source is back and the snapshot folder is gone.
  forget_moved_source(staging);
  return true;
}

std::expected<bool, ModelImportError> restore_after_failed_publication(
    const ModelImportError& failure, std::string_view what, const fs::path& staging,
    const fs::path& moved, const fs::path& source, cache::FsOps& ops) {
  auto restored = restore_moved_source(staging, moved, source, ops);
  if (restored) return restored;
  // Reads as "{failure}; {what}: {restore error}". The attached IoError is that of the restore,
  // not of `failure`. When the restore works, `failure` is not passed on, so reporting it stays
  // with the caller.
  return std::unexpected(ModelImportError::io(
      fmt::format("{}; {}: {}", failure.to_string(), what, restored.error().to_string()),
      restored.error().io_error().value_or(core::IoError())));
}

std::expected<void, ModelImportError> remove_stale_entry(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  // Tested before `ec`, which can be set for a missing path too; an absent entry is success here,
  // not an error.
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return std::unexpected(io_failure("inspect stale import entry", ec));
  if (st.type() == fs::file_type::directory) {
    if (auto removed = remove_entry_itself(path, true); !removed) {
      return std::unexpected(io_failure("remove stale directory", removed.error()));
    }
    return {};
  }
  if (auto removed = remove_entry_itself(path, false); !removed) {
    return std::unexpected(io_failure("remove stale file", removed.error()));
  }
  return {};
}

std::expected<void, ModelImportError> ensure_import_directory(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  // A link to a directory is reported as a link, so it does not pass here and is replaced further
  // down.
  if (st.type() == fs::file_type::directory) return {};
  if (st.type() == fs::file_type::not_found) return create_import_directory(path);
  if (ec) return std::unexpected(io_failure("inspect import directory", ec));
  if (auto removed = remove_stale_entry(path); !removed) return removed;
  return create_import_directory(path);
}

std::expected<void, ModelImportError> ensure_import_parents(const fs::path& root,
                                                            const fs::path& relative) {
  if (auto made = ensure_import_directory(root); !made) return made;
  fs::path current = root;
  // The last component of `relative` is left to the caller: for a/b/f this makes root, root/a and
  // root/a/b. Going from the top down means each parent is already a real directory when its child
  // is made, so none is created behind a link.
  for (const fs::path& part : relative.parent_path()) {
    const std::string& name = part.native();
    // The search for '/' catches an absolute `relative`: its first part is "/", and appending that
    // would replace `current` and discard the root.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return std::unexpected(
          ModelImportError::message("private import path is no longer canonical"));
    }
    current /= part;
    if (auto made = ensure_import_directory(current); !made) return made;
  }
  return {};
}

std::optional<std::string> import_staging_suffix(const fs::path& staging) {
  const std::string name = staging.filename().native();
  // The last infix counts, because the destination's own name may contain one:
  // .x.tarn-import-y.tarn-import-ab gives ab.
  const std::size_t at = name.rfind(kImportTempInfix);
  // A name that ends right after the infix has no suffix and gives none, not an empty string,
  // which would make moved_folder_present look at the snapshots folder itself.
  if (at == std::string::npos || at + kImportTempInfix.size() >= name.size()) return std::nullopt;
  return name.substr(at + kImportTempInfix.size());
}

bool moved_folder_present(const fs::path& staging, const fs::path& source) {
  std::error_code ec;
  // This must come first: with S absent nothing can be held in it, yet the last test would answer
  // true whenever the source is gone as well.
  if (fs::symlink_status(staging, ec).type() == fs::file_type::not_found) return false;
  // A raw folder is moved to snapshots/<root> inside S, a repository becomes S at its
  // revision: either way the snapshot folder of the suffix is there.
  if (auto suffix = import_staging_suffix(staging)) {
    const fs::path snapshot = staging / "snapshots" / *suffix;
    if (fs::symlink_status(snapshot, ec).type() == fs::file_type::directory) return true;
  }
  // A folder that left its place may be in S in a shape not foreseen: S keeps it.
  return fs::symlink_status(source, ec).type() == fs::file_type::not_found;
}

void forget_finished_move(const fs::path& staging) {
  std::error_code ec;
  // While something stands at S the record stays, as it may be what keeps a moved folder there
  // from being reset.
  if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found) return;
  forget_moved_source(staging);
}

std::expected<void, ModelImportError> reset_import_staging(const fs::path& staging) {
  if (auto moved = read_moved_source(staging)) {
    if (moved_folder_present(staging, *moved)) {
      return std::unexpected(ModelImportError::message(fmt::format(
          "{} holds the folder an interrupted move took from {}; import it again with Move to "
          "finish or restore it",
          shown(staging), shown(*moved))));
    }
    // A stale record must not survive the reset. If the source were deleted later for other
    // reasons, a new S of the same name would look as if it held the moved folder.
    forget_moved_source(staging);
  }
  if (auto removed = remove_stale_entry(staging); !removed) {
    return std::unexpected(
        ModelImportError::io(fmt::format("reset import staging: {}", removed.error().to_string()),
                             removed.error().io_error().value_or(core::IoError())));
  }
  // If a crash leaves only S or only its identity file, neither is reused: create_import_staging
  // asks for a matching identity and a real directory together.
  auto identity = import_staging_identity_path(staging);
  if (!identity) return std::unexpected(identity.error());
  if (auto removed = remove_stale_entry(*identity); !removed) {
    return std::unexpected(ModelImportError::io(
        fmt::format("reset import staging identity: {}", removed.error().to_string()),
        removed.error().io_error().value_or(core::IoError())));
  }
  return {};
}

std::expected<void, ModelImportError> create_import_staging(const fs::path& staging,
                                                            std::string_view identity) {
  auto identity_path = import_staging_identity_path(staging);
  if (!identity_path) return std::unexpected(identity_path.error());
  std::error_code ec;
  // The expected length is the limit, so a longer identity file reads as none and a shorter one
  // fails the comparison.
  auto held = read_small_regular_file(*identity_path, identity.size());
  bool reusable = held && *held == identity &&
                  fs::symlink_status(staging, ec).type() == fs::file_type::directory;
  if (!reusable) {
    if (auto reset = reset_import_staging(staging); !reset) return reset;
  }
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(io_failure("create import staging", ec));
  // Written after the reset and the new directory, so a new identity never stands beside old
  // content. A crash before this line leaves a directory without identity, which the next attempt
  // resets.
  if (auto written = core::atomic_write(*identity_path, identity); !written) {
    return std::unexpected(io_failure("write import staging identity", written.error()));
  }
  return {};
}

std::expected<void, ModelImportError> remove_source_after_move(const fs::path& source,
                                                               const ImportOperation& op) {
  // Asked once, before anything is deleted; the removal below does not look at cancellation again.
  if (auto live = check_import_cancelled(op); !live) return live;
  std::error_code ec;
  if (!fs::exists(source, ec)) return {};
  // A link standing for the source goes as itself; its target is not ours to delete.
  bool directory = fs::symlink_status(source, ec).type() == fs::file_type::directory;
  if (auto removed = remove_entry_itself(source, directory); !removed) {
    return std::unexpected(io_failure("remove source after idempotent move", removed.error()));
  }
  return {};
}

}  // namespace tarn::import
