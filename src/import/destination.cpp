/*
 * Decides whether an import may use a destination directory, with the identity checks placed
 * before the size check. check_import_destination looks at the directory, the repository lock, the
 * current snapshot and the revision in turn, and the first that fails settles the answer. The size
 * then comes from private_destination_size or from the recursive verify_import_destination, and
 * must equal the probe's figure. An unsuitable destination is a state that carries a reason, while
 * a tree that cannot be read or counted is an error.
 */
#include "import/destination.hpp"

#include <fmt/format.h>

#include "cache/ownership.hpp"
#include "cache/private_model.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "import/fs_text.hpp"

namespace tarn::import {

namespace fs = std::filesystem;

namespace {

ModelImportError destination_io(std::string_view what, const std::error_code& ec) {
  return ModelImportError::io(fmt::format("{}: {}", what, os_text(ec)),
                              core::IoError::from_error_code(ec));
}

// The private model's size from its manifest, when that manifest is sound and proven.
std::expected<std::uint64_t, std::string> private_destination_size(
    const fs::path& dest, const ProbeRepository& expected) {
  auto record = cache::read_private_model(dest, expected.hf_repo, expected.revision);
  if (!record) {
    return std::unexpected(
        fmt::format("{} has absent or incoherent private metadata", expected.hf_repo));
  }
  const cache::WeightsManifest& m = record->manifest.manifest;
  // The size is taken from the manifest without walking the files, so sound paths, a consistent
  // manifest and a marker that matches this revision's snapshot must all be there first.
  if (!cache::validate_manifest_paths(m.files) || !m.is_consistent() ||
      !cache::verification_marker_matches(dest / "snapshots" / expected.revision, m)) {
    return std::unexpected(
        fmt::format("{} has no current manifest verification proof", expected.hf_repo));
  }
  return m.total_size;
}

}  // namespace

std::expected<std::uint64_t, ModelImportError> verify_import_destination(const fs::path& dir,
                                                                         unsigned depth) {
  // The starting directory has depth 0, so depth 16 is still read and depth 17 gives an error
  // rather than a partial sum.
  if (depth >= kMaxDestinationDepth) {
    return std::unexpected(ModelImportError::message("destination tree is too deep to verify"));
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(destination_io("read import destination", ec));
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(destination_io("read import destination", ec));
    auto st = it->symlink_status(ec);
    if (ec) return std::unexpected(destination_io("inspect import destination", ec));
    std::uint64_t add = 0;
    if (st.type() == fs::file_type::regular) {
      add = it->file_size(ec);
      if (ec) return std::unexpected(destination_io("inspect import destination", ec));
    } else if (st.type() == fs::file_type::directory) {
      auto below = verify_import_destination(it->path(), depth + 1);
      if (!below) return below;
      add = *below;
    }
    // Unsigned addition wraps around: with total at 2^64 - 1 and add at 2 the sum is 1, which is
    // below total.
    if (total + add < total) {
      return std::unexpected(ModelImportError::message("destination size overflow"));
    }
    total += add;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it had
  // finished and the error has to be picked up here.
  if (ec) return std::unexpected(destination_io("read import destination", ec));
  return total;
}

std::expected<DestinationState, ModelImportError> check_import_destination(
    const fs::path& dest, const ProbeRepository& expected, bool private_model) {
  std::error_code ec;
  if (!fs::exists(dest, ec)) return DestinationAbsent{};
  const std::string& repo = expected.hf_repo;
  if (!cache::has_repo_lock(dest)) {
    return DestinationBlocked{fmt::format("{} is not owned by Tarnwell", repo)};
  }
  if (!cache::has_current_snapshot(dest)) {
    return DestinationBlocked{fmt::format("{} is present but incomplete", repo)};
  }
  auto revision = cache::read_repo_revision(dest);
  // A revision that could not be read compares unequal to the expected one and is shown as
  // unknown.
  if (revision != expected.revision) {
    return DestinationBlocked{fmt::format(
        "{} holds revision {}, expected {}{}", repo, revision.value_or("unknown"),
        expected.revision,
        private_model ? ". Choose a new slug, or delete the existing model and import it again"
                      : "")};
  }
  std::uint64_t size = 0;
  if (private_model) {
    auto proven = private_destination_size(dest, expected);
    if (!proven) return DestinationBlocked{proven.error()};
    size = *proven;
  } else {
    auto counted = verify_import_destination(dest, 0);
    if (!counted) return std::unexpected(counted.error());
    size = *counted;
  }
  if (size != expected.size_bytes) {
    return DestinationBlocked{fmt::format("{} has an unexpected volume: {} bytes, expected {}",
                                          repo, size, expected.size_bytes)};
  }
  return DestinationPresent{size};
}

}  // namespace tarn::import
