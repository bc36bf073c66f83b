/*
 * Turns a folder of weights into a private model repository in two stages. hash_private_model
 * walks and hashes the folder into a digest; materialise_private_model uses that digest to fill a
 * staging directory by copy, move or link, marks it verified and publishes it. The digest keeps
 * its files, their hashed states and the manifest entries in one shared order, and later steps
 * pair them by index. A failure while building or publishing goes through one undo step, which
 * tries to return a moved folder. Two more entry points deal with a move cut short: one completes
 * it when the content root is known, the other only puts the folder back.
 */
#include "import/private_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "cache/weights.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/test_hook.hpp"
#include "core/unique_fd.hpp"
#include "import/file_copy.hpp"
#include "import/fs_text.hpp"
#include "import/private_config.hpp"
#include "import/publish_repository.hpp"
#include "import/source_file.hpp"
#include "import/staging.hpp"

namespace tarn::import {

namespace fs = std::filesystem;

namespace {

using Done = std::expected<void, ModelImportError>;

// 2^53 - 1, or 9007199254740991: up to here a reader that keeps JSON numbers as doubles still
// holds each integer exactly. It caps the total size in hash_private_model.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
constexpr std::string_view kMaterialisingLabel = "materialising private model files";
constexpr std::string_view kCopyingPrivateLabel = "copying private model files";
constexpr std::string_view kLinkingPrivateLabel = "linking private model files";
constexpr std::string_view kMovingPrivateLabel = "moving private model folder";

// The function-local static is built on first use, and the testing setter and hash_one reach the
// same object through it.
core::TestHook<const fs::path&, std::uint64_t>& chunk_hook() {
  static core::TestHook<const fs::path&, std::uint64_t> hook;
  return hook;
}

// `what` is a runtime format string that takes the path first and the system's error text second,
// so its placeholders are not checked at compile time. `err` comes in by value, so formatting
// cannot disturb the errno being reported.
ModelImportError io_at(std::string_view what, const fs::path& p, int err) {
  return ModelImportError::io(fmt::format(fmt::runtime(what), shown(p), os_text(err)),
                              core::IoError::from_errno(err));
}

ModelImportError io_text(std::string_view what, const core::IoError& e) {
  return ModelImportError::io(fmt::format("{}: {}", what, e.to_string()), e);
}

ModelImportError changed_while_hashing(const fs::path& p) {
  return ModelImportError::mismatch(
      fmt::format("{} changed while it was being hashed; probe the folder again", shown(p)));
}

ModelImportError changed_after_hashing(const fs::path& p) {
  return ModelImportError::mismatch(
      fmt::format("{} changed after it was hashed; probe the folder again", shown(p)));
}

// The change time is compared as well as the modification time, because a writer can set the
// latter back but doing so still moves the former. This suits two looks at a file nobody should
// touch in between; check_placed needs a looser test.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// One file read once in 1 MiB chunks; it must be the file the walk listed, unchanged from
// before the read to after it. What it was is kept in `state`.
std::expected<std::string, ModelImportError> hash_one(const SourceRoot& root,
                                                      const PrivateModelFile& f,
                                                      const ImportOperation& op,
                                                      const cache::ActivityReporter& reporter,
                                                      std::uint64_t total, std::string& buf,
                                                      HashedFileState& state) {
  const fs::path& p = f.read_path;
  auto fd = root.open_file(p, f.identity, O_RDONLY);
  if (!fd) return std::unexpected(source_open_error("open {} for hashing: {}", p, fd.error()));
  struct stat before {};
  if (::fstat(fd->get(), &before) != 0)
    return std::unexpected(io_at("inspect {} before hashing: {}", p, errno));
  // Checked before any reading: the progress total was summed from the listed sizes, and a file of
  // another size can no longer match its listing.
  if (static_cast<std::uint64_t>(before.st_size) != f.size) {
    return std::unexpected(ModelImportError::mismatch(
        fmt::format("{} changed size before hashing; probe the folder again", shown(p))));
  }
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Copied once per file, so a hook set while a file is being read takes effect from the next
  // file.
  const std::function<void(const fs::path&, std::uint64_t)> hook = chunk_hook().get();
  core::Sha256 digest;
  std::uint64_t hashed = 0;
  for (;;) {
    // Asked before each read, including the retry after EINTR, so a cancelled import stops within
    // about one chunk even in a very large file.
    if (auto live = check_import_cancelled(op); !live) return std::unexpected(live.error());
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_at("read {} for hashing: {}", p, errno));
    }
    // Reading goes on to the end of the file rather than stopping at f.size, so bytes appended
    // meanwhile make `hashed` differ from the listed size. An empty file ends here on the first
    // read and gets the digest of no bytes.
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    hashed += static_cast<std::uint64_t>(n);
    if (auto live = report_copy_progress(op, reporter, kHashingPrivateLabel,
                                         static_cast<std::uint64_t>(n), total);
        !live) {
      return std::unexpected(live.error());
    }
    // The chunk is already in the digest here, so a change the hook makes to those bytes can only
    // show up in the comparison of file states after the loop.
    if (hook) hook(p, hashed);
  }
  struct stat after {};
  if (::fstat(fd->get(), &after) != 0)
    return std::unexpected(io_at("inspect {} after hashing: {}", p, errno));
  // Both tests are needed: the states show a change between the two fstat calls, while the byte
  // count ties what was digested to the size in the listing. A file listed with 10 bytes that
  // yields 9 is refused even if its state looks the same.
  if (!same_file_state(before, after) || hashed != f.size) {
    return std::unexpected(changed_while_hashing(p));
  }
  // Filled in only on success. The change time is not kept, since placing the file may alter it.
  state = HashedFileState{identity_of(after), f.size, after.st_mtim};
  return digest.hex_digest();
}

// A file placed in the snapshot (open at `fd`) must still be the one hashed: the same inode,
// size and modification time. A file rewritten in place between the hash and the link or
// the move would otherwise be published as verified.
Done check_placed(int fd, const HashedFileState& hashed, const fs::path& shown_path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(io_at("inspect placed {}: {}", shown_path, errno));
  // The change time is left out on purpose: adding a hard link updates it on the inode, and a
  // rename may do so too, so comparing it would reject files this import has just placed.
  if (identity_of(st) == hashed.identity && static_cast<std::uint64_t>(st.st_size) == hashed.size &&
      st.st_mtim.tv_sec == hashed.mtime.tv_sec && st.st_mtim.tv_nsec == hashed.mtime.tv_nsec) {
    return {};
  }
  return std::unexpected(changed_after_hashing(shown_path));
}

// After a move, every hashed file must be found in the snapshot where the move put it, no
// link followed, and unchanged.
Done check_moved_files(const PrivateModelDigest& digest, const fs::path& snapshot) {
  // Opened at the snapshot, because after the rename the files are no longer under digest.source.
  auto root = SourceRoot::open(snapshot);
  if (!root) return std::unexpected(root.error());
  for (std::size_t i = 0; i < digest.files.size() && i < digest.hashed.size(); ++i) {
    const PrivateModelFile& f = digest.files[i];
    // The old path is used only as text, since nothing need exist there now. With source /m and
    // read path /m/a/w, the file is looked for at a/w inside the snapshot.
    const fs::path placed = snapshot / f.read_path.lexically_relative(digest.source);
    // O_PATH gives a handle that is enough for fstat and needs no read permission on the file.
    auto fd = root->open_file(placed, digest.hashed[i].identity, O_PATH);
    if (!fd) {
      // Gone, replaced, or reached through a link now: not the file hashed.
      const int err = fd.error().os_error;
      if (err == 0 || err == ENOENT || err == ENOTDIR || err == ELOOP || err == EINVAL) {
        return std::unexpected(changed_after_hashing(f.read_path));
      }
      // Other errors, such as EACCES, say nothing about whether the file changed, so they are
      // reported as failures to open it.
      return std::unexpected(source_open_error("open moved {}: {}", placed, fd.error()));
    }
    if (auto same = check_placed(fd->get(), digest.hashed[i], f.read_path); !same) return same;
  }
  return {};
}

// A new file in a directory of ours in the cache; a link planted at the name is not followed,
// nor a FIFO waited on.
std::expected<void, core::IoError> write_new_file(const fs::path& p, std::string_view bytes) {
  // O_TRUNC rather than O_EXCL lets a file left by an interrupted import be overwritten when the
  // same staging directory is used again.
  auto file = core::open_regular(p, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!file) return std::unexpected(std::move(file.error().io));
  return core::write_all(file->fd.get(), bytes);
}

// Call only when `r` holds an error; its text serves both as the message and as the I/O cause.
Done reserve_failure(const std::expected<core::DiskReservation, core::DiskReserveError>& r) {
  const std::string text = r.error().to_string();
  return std::unexpected(ModelImportError::io(text, core::IoError(text)));
}

// Fills `staging` but publishes nothing. Copy keeps what an earlier run left there, while Move and
// Link reset the directory first. On an error the staging is left as it stands, for
// undo_private_staging to deal with.
Done materialise_by_mode(const PrivateModelDigest& digest, ImportMode mode,
                         const ImportOperation& op, const cache::ActivityReporter& reporter,
                         const fs::path& staging, const fs::path& snapshot, cache::FsOps& ops) {
  const std::uint64_t total = digest.total_size;
  switch (mode) {
    case ImportMode::Copy: {
      reporter.restart_phase(kCopyingPrivateLabel);
      // An interrupted copy of the same content left its staging directory to resume from.
      if (auto made = create_import_staging(staging, digest.root()); !made) return made;
      if (auto written = write_private_metadata(staging, digest); !written) return written;
      std::uint64_t already = 0;
      for (const PrivateModelFile& f : digest.files) {
        // A staged file longer than its source counts only up to f.size, so it cannot hide bytes
        // still missing from other files.
        const std::uint64_t present =
            std::min(f.size, staged_bytes_present(snapshot, f.relative_path).value_or(0));
        // Unsigned addition wraps round, so a sum smaller than `already` means overflow.
        if (already + present < already) {
          return std::unexpected(ModelImportError::message("private copy progress overflow"));
        }
        already += present;
      }
      // Only the missing bytes are reserved. With files of 10 and 6 bytes, of which 10 and 2 are
      // already staged, `already` is 12 and `remaining` is 4. The test keeps the subtraction from
      // wrapping below zero.
      const std::uint64_t remaining = total > already ? total - already : 0;
      auto reservation = core::reserve_disk_space(staging, remaining);
      if (!reservation) return reserve_failure(reservation);
      // `remaining` is also the progress total, so progress covers the work of this run and not
      // the bytes an earlier run left.
      if (auto placed = materialise_private_files(digest, snapshot, mode, op, reporter, remaining,
                                                  &*reservation);
          !placed) {
        return placed;
      }
      auto identity = import_staging_identity_path(staging);
      if (!identity) return std::unexpected(identity.error());
      std::error_code ec;
      // Reached only when all files are in place. An earlier return leaves the identity file
      // there, so an unfinished copy can still be recognised and resumed. A file that is already
      // gone is not an error for fs::remove.
      fs::remove(*identity, ec);
      if (ec) {
        return std::unexpected(
            ModelImportError::io(fmt::format("remove import staging identity: {}", os_text(ec)),
                                 core::IoError::from_error_code(ec)));
      }
      return {};
    }
    case ImportMode::Move: {
      reporter.restart_phase(kMovingPrivateLabel);
      // A rename carries symlinks along unchanged, so an absolute one pointing into the folder
      // would lead to the old place. The refusal comes before the staging directory or the source
      // is touched.
      if (digest.absolute_symlink) {
        return std::unexpected(ModelImportError::message(
            "raw model contains an absolute symlink and cannot be moved safely; choose Link or "
            "Copy"));
      }
      if (auto reset = reset_import_staging(staging); !reset) return reset;
      // Zero bytes, because a rename within a filesystem writes no file data; a failed reservation
      // still ends the import.
      auto reservation = core::reserve_disk_space(staging, 0);
      if (!reservation) return reserve_failure(reservation);
      // Must come before the rename: it creates the "snapshots" directory that the moved folder is
      // renamed into.
      if (auto written = write_private_metadata(staging, digest); !written) return written;
      // Reports no bytes, but is the last chance to cancel while the folder is still at the user's
      // path.
      if (auto live = report_copy_progress(op, reporter, kMovingPrivateLabel, 0, total); !live) {
        return live;
      }
      // From the rename on, S holds the user's only copy until it is published or put back.
      if (auto recorded = record_moved_source(staging, digest.source); !recorded) return recorded;
      // The record is written before this call, so a crash right after the rename still leaves a
      // note of where the folder belongs. If the rename fails, the folder never left and the
      // record is dropped again. The call returns the error number itself, 0 for success.
      if (const int err = ops.rename(digest.source, snapshot); err != 0) {
        forget_moved_source(staging);
        return std::unexpected(
            ModelImportError::io(fmt::format("move private model folder: {}", os_text(err)),
                                 core::IoError::from_errno(err)));
      }
      // A failure here comes after the folder has moved; materialise_private_model reacts by
      // trying to put it back.
      if (auto same = check_moved_files(digest, snapshot); !same) return same;
      // The rename moves all files in one step, so progress goes straight to the full total.
      reporter.advance(kMovingPrivateLabel, total, total);
      return {};
    }
    case ImportMode::Link: {
      reporter.restart_phase(kLinkingPrivateLabel);
      if (auto reset = reset_import_staging(staging); !reset) return reset;
      auto reservation = core::reserve_disk_space(staging, 0);
      if (!reservation) return reserve_failure(reservation);
      if (auto written = write_private_metadata(staging, digest); !written) return written;
      // No reservation is passed, as only the copy branch of materialise_private_files asks for
      // one.
      return materialise_private_files(digest, snapshot, mode, op, reporter, total, nullptr);
    }
  }
  return {};
}

}  // namespace

// Takes effect from the next file to be hashed; an empty function turns the hook off.
void set_private_hash_chunk_hook_for_testing(
    std::function<void(const fs::path&, std::uint64_t)> hook) {
  chunk_hook().set(std::move(hook));
}

// Also used with a staging directory as `repo_dir`, because staging has the same layout as the
// repository it becomes.
fs::path private_snapshot_dir(const fs::path& repo_dir, std::string_view revision) {
  return repo_dir / "snapshots" / revision;
}

std::expected<PrivateModelDigest, ModelImportError> hash_private_model(
    const fs::path& source, const ImportOperation& op, cache::ActivityReporter reporter) {
  reporter.begin_phase(kHashingPrivateLabel);
  PrivateModelDigest digest;
  digest.source = source;
  if (auto walked =
          walk_private_model_folder(source, source, 0, op, digest.absolute_symlink, digest.files);
      !walked) {
    return std::unexpected(walked.error());
  }
  // Sorting makes the manifest independent of the order in which the directory was listed. It has
  // to happen before hashing, which fills `hashed` and the manifest in this same order.
  std::sort(digest.files.begin(), digest.files.end(),
            [](const PrivateModelFile& a, const PrivateModelFile& b) {
              return a.relative_path < b.relative_path;
            });
  // Summed before any file is read, so a folder that is too large is refused early and progress
  // has its total from the start. The first test catches wrap-round: 5 plus 2^64 - 3 gives 2,
  // which is less than 5 and would slip past the limit alone.
  for (const PrivateModelFile& f : digest.files) {
    if (digest.total_size + f.size < digest.total_size ||
        digest.total_size + f.size > kMaxSafeInteger) {
      return std::unexpected(
          ModelImportError::message("private model size exceeds the protocol limit"));
    }
    digest.total_size += f.size;
  }
  if (digest.files.empty()) {
    return std::unexpected(
        ModelImportError::message("raw model folder contains no files to import"));
  }
  cache::WeightsManifest& m = digest.record.manifest.manifest;
  auto root = SourceRoot::open(source);
  if (!root) return std::unexpected(root.error());
  // One buffer serves all files, and its size is the chunk size, since hash_one reads buf.size()
  // bytes at a time.
  std::string buf(kImportCopyChunkBytes, '\0');
  for (const PrivateModelFile& f : digest.files) {
    if (auto live = report_copy_progress(op, reporter, kHashingPrivateLabel, 0, digest.total_size);
        !live) {
      return std::unexpected(live.error());
    }
    // The new entry in `hashed` is filled by the call, so entry i belongs to files[i]. If the call
    // fails, the whole digest is dropped and the blank entry with it.
    auto sha =
        hash_one(*root, f, op, reporter, digest.total_size, buf, digest.hashed.emplace_back());
    if (!sha) return std::unexpected(sha.error());
    m.files.push_back({f.relative_path, std::move(*sha), f.size});
  }
  m.version = 1;
  m.total_size = digest.total_size;
  // Needs the complete file list. The result is what digest.root() returns: the revision written
  // to refs/main.
  m.root_sha256 = cache::compute_root_sha256(m.files);
  // A missing or unusable configuration does not stop the import; it only leaves architecture
  // facts unknown.
  digest.record.architecture = read_private_architecture(source);
  const auto& slug = op.plan().slug;
  // The plan must carry a slug, because the handle is built from it: slug "foo" gives "tarn/foo".
  if (!slug) return std::unexpected(ModelImportError::message("private import lost its slug"));
  digest.record.version = 1;
  digest.record.handle = fmt::format("tarn/{}", *slug);
  return digest;
}

std::expected<void, ModelImportError> write_private_metadata(const fs::path& repo_dir,
                                                             const PrivateModelDigest& digest) {
  // The parent comes first in the list, as the other two are created inside it.
  for (const fs::path& dir : {repo_dir, repo_dir / "refs", repo_dir / "snapshots"}) {
    if (auto made = ensure_import_directory(dir); !made) return made;
  }
  std::error_code ec;
  fs::create_directories(repo_dir, ec);
  if (ec) {
    return std::unexpected(
        ModelImportError::io(fmt::format("create private repository staging: {}", os_text(ec)),
                             core::IoError::from_error_code(ec)));
  }
  const std::string text = json::write_pretty(cache::private_model_to_json(digest.record));
  const fs::path target = repo_dir / cache::kPrivateModelFile;
  fs::path temporary = target;
  // Appends to the file name itself, so the temporary file sits beside its target and the rename
  // stays within one directory.
  temporary += ".tmp";
  if (auto written = write_new_file(temporary, text); !written) {
    return std::unexpected(io_text("write private model metadata", written.error()));
  }
  // rename replaces an older metadata file in one step, so a reader finds either the old text or
  // the new, never half of one.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return std::unexpected(
        io_text("publish private model metadata", core::IoError::from_errno(errno)));
  }
  // The file holds just the content root, with no newline after it. That root must also be the
  // name of the directory under "snapshots".
  if (auto written = write_new_file(repo_dir / "refs" / "main", digest.root()); !written) {
    return std::unexpected(io_text("write private model revision", written.error()));
  }
  return {};
}

// Handles Copy and otherwise links; Move does not come through here. Copy needs a reservation,
// Link needs a hashed state for each file. Files placed before an error or a cancellation stay in
// the snapshot.
std::expected<void, ModelImportError> materialise_private_files(
    const PrivateModelDigest& digest, const fs::path& snapshot, ImportMode mode,
    const ImportOperation& op, const cache::ActivityReporter& reporter, std::uint64_t total,
    core::DiskReservation* reservation) {
  if (auto made = ensure_import_directory(snapshot); !made) return made;
  auto root = SourceRoot::open(digest.source);
  if (!root) return std::unexpected(root.error());
  const auto& listed = digest.record.manifest.manifest.files;
  std::optional<StagedWriteback> writeback;
  // Only a copy writes file data, so linking leaves this empty.
  if (mode == ImportMode::Copy) writeback.emplace();
  for (std::size_t i = 0; i < digest.files.size(); ++i) {
    const PrivateModelFile& f = digest.files[i];
    if (auto live = report_copy_progress(op, reporter, kMaterialisingLabel, 0, total); !live) {
      return live;
    }
    if (auto made = ensure_import_parents(snapshot, f.relative_path); !made) return made;
    // relative_path is the file's name in the snapshot, while read_path is where its bytes are
    // opened.
    const fs::path target = snapshot / f.relative_path;
    if (mode == ImportMode::Copy) {
      if (reservation == nullptr) {
        return std::unexpected(ModelImportError::message("copy has no disk reservation"));
      }
      // Found by index, which works because the manifest was filled in the order of digest.files.
      // Past the end of the manifest, the copy gets no expected digest.
      const std::optional<std::string_view> sha =
          i < listed.size() ? std::optional<std::string_view>(listed[i].sha256) : std::nullopt;
      if (auto copied = copy_file_resumable(SourceFile{*root, f.read_path, f.identity}, target,
                                            f.size, op, reporter, kCopyingPrivateLabel, total,
                                            *reservation, sha, &*writeback);
          !copied) {
        return copied;
      }
      writeback->start(target);
      continue;
    }
    // A hard link cannot be made over an existing name. The copy branch does not clear the target,
    // since a partial file there is what it resumes from.
    if (auto removed = remove_stale_entry(target); !removed) return removed;
    if (i >= digest.hashed.size()) {
      return std::unexpected(ModelImportError::message("private link has no hashed file state"));
    }
    auto linked = link_source_file(SourceFile{*root, f.read_path, f.identity}, target);
    if (!linked) return std::unexpected(std::move(linked.error()));
    // Looks at the descriptor returned by the linking step rather than opening the path again.
    if (auto same = check_placed(linked->get(), digest.hashed[i], f.read_path); !same) return same;
    // Linking moves no data, so the whole file size is reported at once.
    if (auto live = report_copy_progress(op, reporter, kLinkingPrivateLabel, f.size, total);
        !live) {
      return live;
    }
  }
  return {};
}

namespace {

// The verification marker, then the publication of S as D.
Done publish_private_staging(const PrivateModelDigest& digest, ImportMode mode,
                             const ImportOperation& op, const fs::path& dest,
                             std::string_view hf_repo, std::string_view root,
                             std::string_view node_id, const fs::path& staging,
                             const fs::path& source, cache::FsOps& ops) {
  const fs::path snapshot = private_snapshot_dir(staging, root);
  // Written while the snapshot is still in staging, so the repository already has its marker when
  // it appears under its final name.
  if (auto marked =
          cache::write_verification_marker(snapshot, digest.record.manifest.manifest, node_id);
      !marked) {
    return std::unexpected(ModelImportError::weights(marked.error()));
  }
  // Everything in S was written (or, for a move, placed) by this import: all of it is synced
  // before the rename that makes it the repository.
  PublishSync sync{.staged_contents = true, .source_parent = std::nullopt};
  // The move took an entry out of the source's parent directory, so that directory has to be
  // synced too.
  if (mode == ImportMode::Move) sync.source_parent = source.parent_path();
  auto published = publish_imported_repository(staging, dest, hf_repo, root, node_id, op,
                                               mode != ImportMode::Move, sync, ops);
  // Dropped only after success: until then the record is what tells a later run where the stranded
  // folder came from.
  if (published && mode == ImportMode::Move) forget_moved_source(staging);
  return published;
}

// After a failure: the marker goes, a moved folder goes back to `source`, and S goes unless
// it still holds that folder.
Done undo_private_staging(Done failed, ImportMode mode, std::string_view root,
                          const fs::path& staging, const fs::path& source, cache::FsOps& ops) {
  const fs::path snapshot = private_snapshot_dir(staging, root);
  // Done first, so that a folder going back to the user does not carry a marker file it never had.
  cache::remove_verification_marker(snapshot);
  // For a copy or a link nothing of the user's was moved, so staging is left as it is; a copy can
  // then be resumed from it.
  if (mode != ImportMode::Move) return failed;
  std::error_code ec;
  // Links are not followed, and a status that cannot be read is not `not_found`, so it counts as
  // placed. That errs towards keeping the folder rather than removing staging.
  const bool placed = fs::symlink_status(snapshot, ec).type() != fs::file_type::not_found;
  if (placed) {
    // There are three outcomes: an error, false when the folder was not put back, and true when it
    // was. Only true goes on to the clean-up below.
    auto restored = restore_after_failed_publication(
        failed.error(), "restore private source after failed publication", staging, snapshot,
        source, ops);
    if (!restored) return std::unexpected(restored.error());
    if (!*restored) {
      // The moved folder is the user's only copy: it stays in S, never removed with it.
      if (fs::symlink_status(source, ec).type() != fs::file_type::not_found) {
        return std::unexpected(ModelImportError::io(
            fmt::format("{}; restore private source after failed publication: the moved folder "
                        "stays in {} because {} exists again",
                        failed.error().to_string(), shown(staging), shown(source)),
            core::IoError::from_errno(EEXIST)));
      }
      // The record of the move stays too, so restore_stranded_private_move can still find the
      // folder later.
      return failed;
    }
  }
  // Reached only when the folder is back at `source` or never arrived in staging, so neither the
  // record nor the staging directory is needed any more.
  forget_moved_source(staging);
  if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found) {
    if (auto removed = remove_stale_entry(staging); !removed) {
      return std::unexpected(
          ModelImportError::io(fmt::format("{}; remove failed private import staging: {}",
                                           failed.error().to_string(), removed.error().to_string()),
                               removed.error().io_error().value_or(core::IoError())));
    }
  }
  return failed;
}

}  // namespace

// `root` must equal digest.root(): the snapshot directory is named from `root`, while refs/main is
// written from the digest.
std::expected<void, ModelImportError> materialise_private_model(
    const PrivateModelDigest& digest, ImportMode mode, const ImportOperation& op,
    cache::ActivityReporter reporter, const fs::path& dest, std::string_view hf_repo,
    std::string_view root, std::string_view node_id, const fs::path& staging, cache::FsOps& ops) {
  const fs::path snapshot = private_snapshot_dir(staging, root);
  // Run at once as a lambda, so that an error from building or from publishing ends in the same
  // undo call.
  auto built = [&]() -> Done {
    if (auto placed = materialise_by_mode(digest, mode, op, reporter, staging, snapshot, ops);
        !placed) {
      return placed;
    }
    return publish_private_staging(digest, mode, op, dest, hf_repo, root, node_id, staging,
                                   digest.source, ops);
  }();
  if (built) return {};
  return undo_private_staging(std::move(built), mode, root, staging, digest.source, ops);
}

std::expected<std::optional<std::uint64_t>, ModelImportError> finish_interrupted_private_move(
    const ImportOperation& op, cache::ActivityReporter reporter, const fs::path& dest,
    std::string_view hf_repo, std::string_view root, std::string_view node_id,
    const fs::path& staging, const fs::path& source, cache::FsOps& ops) {
  const fs::path snapshot = private_snapshot_dir(staging, root);
  std::error_code ec;
  // A link at the snapshot path does not count as a moved folder. Nor does a staging directory
  // with a resumable copy, whose files are the import's own.
  if (fs::symlink_status(snapshot, ec).type() != fs::file_type::directory ||
      holds_resumable_copy(staging)) {
    return std::nullopt;
  }
  // Only a folder recorded as moved from `source` is ever put there.
  const bool moved_here = read_moved_source(staging) == source;
  // The marker an interrupted publication may have written is ours, not the folder's.
  cache::remove_verification_marker(snapshot);
  // The folder is hashed where it lies, so digest->source is the snapshot path; the user's
  // original path has to be passed on separately as `source`. The marker had to go first, or it
  // would be hashed as one more model file and change the root.
  auto digest = hash_private_model(snapshot, op, std::move(reporter));
  Done finished = [&]() -> Done {
    if (!digest) return std::unexpected(digest.error());
    // The expected root is the only proof that this is the complete folder hashed before; a
    // changed or missing file gives another root and stops publication.
    if (digest->root() != root) {
      return std::unexpected(ModelImportError::mismatch(fmt::format(
          "private model content root is {}, expected persisted proof {}", digest->root(), root)));
    }
    // Staging is not reset here as in a fresh move, because it holds the folder itself.
    if (auto written = write_private_metadata(staging, *digest); !written) return written;
    return publish_private_staging(*digest, ImportMode::Move, op, dest, hf_repo, root, node_id,
                                   staging, source, ops);
  }();
  if (finished) return digest->total_size;
  // With no record that the folder came from `source`, it must not be put there. After a
  // cancellation it also stays in staging, where a later call can take up the move again. Only the
  // marker is removed.
  if (!moved_here || finished.error().kind() == ModelImportError::Kind::Cancelled) {
    cache::remove_verification_marker(snapshot);
    return std::unexpected(finished.error());
  }
  auto undone =
      undo_private_staging(std::move(finished), ImportMode::Move, root, staging, source, ops);
  // undo_private_staging returns an error on each of its paths, either the one passed in or one
  // that adds why the clean-up failed, so error() is valid here.
  return std::unexpected(undone.error());
}

std::expected<bool, ModelImportError> restore_stranded_private_move(const fs::path& dest,
                                                                    const fs::path& source,
                                                                    cache::FsOps& ops) {
  // Staging directories lie beside `dest`, hidden by a leading dot, and their names go on with the
  // revision after this prefix.
  const std::string prefix = fmt::format(".{}{}", dest.filename().native(), kImportTempInfix);
  std::vector<std::pair<fs::path, fs::path>> found;  // staging, the folder inside it
  std::error_code ec;
  // Each increment sets `ec` afresh, so a failed status check on one entry does not end the loop,
  // but a failed listing does. A parent directory that does not exist is reported as an error
  // after the loop.
  for (fs::directory_iterator it(dest.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix)) continue;
    const std::string suffix = name.substr(prefix.size());
    if (suffix.empty() || suffix.find('.') != std::string::npos) continue;  // .identity, ...
    if (it->symlink_status(ec).type() != fs::file_type::directory) continue;
    // A move says where it came from; a staging without that record holds the import's own
    // copy or links, never a folder to put at the user's path.
    if (holds_resumable_copy(it->path())) continue;
    if (read_moved_source(it->path()) != source) continue;
    // The rest of the name serves as the revision: a staging name ending in "ab12" should hold its
    // folder at snapshots/ab12.
    const fs::path snapshot = private_snapshot_dir(it->path(), suffix);
    if (fs::symlink_status(snapshot, ec).type() != fs::file_type::directory) continue;
    // Only collected here, since whether to act depends on how many there are in the end.
    found.emplace_back(it->path(), snapshot);
  }
  if (ec) {
    return std::unexpected(ModelImportError::io(fmt::format("list model hub: {}", os_text(ec)),
                                                core::IoError::from_error_code(ec)));
  }
  // Which of several is the folder is not known without its proof: none is touched.
  if (found.size() != 1) return false;
  const auto& [staging, snapshot] = found.front();
  // Removed before the folder goes back, so the marker does not end up among the user's files.
  cache::remove_verification_marker(snapshot);
  return restore_moved_source(staging, snapshot, source, ops);
}

}  // namespace tarn::import
