/*
 * Puts a finished staging directory into the hub under its final name with a single rename, and
 * writes the ownership markers for imported content. The publish step first settles what is
 * already at the destination, then flushes the staged tree if asked, writes the marker, renames,
 * and flushes the parent directories, in that order. Syncs and the rename go through the FsOps
 * passed in, and their errno results come back as ModelImportError values. The marker for selected
 * files shares the same writer and differs only in its source tag and error text.
 */
#include "import/publish_repository.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "core/fs.hpp"
#include "import/fs_text.hpp"
#include "import/staging.hpp"

namespace tarn::import {

namespace fs = std::filesystem;

namespace {

ModelImportError io_errno(std::string_view what, int err) {
  return ModelImportError::io(fmt::format("{}: {}", what, os_text(err)),
                              core::IoError::from_errno(err));
}

// Every regular file and directory of S, each directory after what it holds; links are
// neither synced nor followed.
std::expected<void, ModelImportError> sync_staged_tree(const fs::path& staged, cache::FsOps& ops) {
  // The iterator yields a directory before its contents, so walking this list backwards flushes
  // children first: S, S/a, S/a/b is synced as S/a/b, S/a, S.
  std::vector<fs::path> dirs{staged};
  std::error_code ec;
  fs::recursive_directory_iterator it(staged, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::directory) {
      dirs.push_back(it->path());
    } else if (type == fs::file_type::regular) {
      if (const int err = ops.sync(it->path()); err != 0) {
        return std::unexpected(
            io_errno(fmt::format("flush staged file {}", shown(it->path())), err));
      }
    }
  }
  // A failure to open, to step or to query a type ends the loop with ec set, so this one check
  // covers all three.
  if (ec) {
    return std::unexpected(
        ModelImportError::io(fmt::format("list staged repository: {}", os_text(ec)),
                             core::IoError::from_error_code(ec)));
  }
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) {
    if (const int err = ops.sync(*d); err != 0) {
      return std::unexpected(io_errno(fmt::format("flush staged directory {}", shown(*d)), err));
    }
  }
  return {};
}

std::expected<void, ModelImportError> write_marker(const fs::path& dest, std::string_view hf_repo,
                                                   std::string_view revision,
                                                   std::string_view node_id,
                                                   std::string_view source,
                                                   std::string_view failure) {
  const std::string record =
      cache::lock_record_json(hf_repo, std::string(revision), node_id, source);
  // Replaced by rename: a reader never sees half a record, and a link planted at the
  // marker's name is replaced rather than written through.
  if (auto written = core::atomic_write(cache::repo_lock_path(dest), record); !written) {
    return std::unexpected(ModelImportError::io(
        fmt::format("{}: {}", failure, written.error().to_string()), written.error()));
  }
  return {};
}

}  // namespace

std::expected<void, ModelImportError> publish_imported_repository(
    const fs::path& staged, const fs::path& dest, std::string_view hf_repo,
    std::string_view revision, std::string_view node_id, const ImportOperation& op,
    bool honour_cancel, const PublishSync& sync, cache::FsOps& ops) {
  // The one cancellation check in this function; past it, publication runs on to success or to an
  // error.
  if (honour_cancel) {
    if (auto live = check_import_cancelled(op); !live) return live;
  }
  std::error_code ec;
  if (fs::exists(dest, ec)) {
    // A destination with a current snapshot is never overwritten. The same revision counts as
    // success, even if dropping the staged copy fails, and writes no marker; another revision is a
    // conflict.
    if (cache::has_current_snapshot(dest)) {
      auto current = cache::read_repo_revision(dest);
      if (current == revision) {
        (void)remove_stale_entry(staged);
        return {};
      }
      return std::unexpected(ModelImportError::message(fmt::format(
          "publish conflict: destination already holds revision {}", current.value_or("unknown"))));
    }
    // A POSIX rename cannot replace a non-empty directory, so the leftovers have to go first.
    if (auto removed = remove_stale_entry(dest); !removed) {
      return std::unexpected(ModelImportError::io(
          fmt::format("remove incomplete import destination: {}", removed.error().to_string()),
          removed.error().io_error().value_or(core::IoError())));
    }
  }
  if (sync.staged_contents) {
    if (auto synced = sync_staged_tree(staged, ops); !synced) return synced;
  }
  if (auto marked = write_marker(dest, hf_repo, revision, node_id, kImportMarkerSource,
                                 "write import ownership marker");
      !marked) {
    return marked;
  }
  if (const int err = ops.rename(staged, dest); err != 0) {
    // The marker was written for a directory that never arrived, so it is taken back.
    cache::remove_repo_lock(dest);
    return std::unexpected(io_errno("publish imported repository", err));
  }
  const fs::path hub = dest.parent_path();
  // The new name is durable only once its parent directory is flushed. An error from here on is
  // returned with D already in place.
  if (const int err = ops.sync(hub); err != 0) {
    return std::unexpected(io_errno(fmt::format("flush model hub {}", shown(hub)), err));
  }
  // The old parent lost an entry and needs its own flush, unless it is the hub just synced.
  if (sync.source_parent && *sync.source_parent != hub) {
    if (const int err = ops.sync(*sync.source_parent); err != 0) {
      return std::unexpected(
          io_errno(fmt::format("flush move source directory {}", shown(*sync.source_parent)), err));
    }
  }
  return {};
}

std::expected<void, ModelImportError> write_selected_import_marker(const fs::path& dest,
                                                                   std::string_view hf_repo,
                                                                   std::string_view revision,
                                                                   std::string_view node_id) {
  return write_marker(dest, hf_repo, revision, node_id, kSelectedImportMarkerSource,
                      "write selected import ownership marker");
}

}  // namespace tarn::import
