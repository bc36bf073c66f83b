/*
 * Covers the disk side of staging: reading the harness signature, picking harness binaries out of
 * a directory listing and creating directories. Failures of reading or creating come back as text
 * that a caller can pass on as it is.
 */
#include "bench/artifacts.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/util.hpp"
#include "selfupdate/release.hpp"

namespace tarn::bench {

std::expected<std::string, std::string> read_bench_signature(const std::string& harness_path) {
  // A set variable is final: when its file cannot be read the call fails, and the path next to the
  // harness is not tried.
  if (auto sig = core::env_nonempty("TARN_BENCH_SIG")) {
    auto bytes = core::read_named_file(*sig, selfupdate::kSignatureCap);
    if (!bytes) {
      return std::unexpected(
          fmt::format("cannot read signature {}: {}", *sig, bytes.error().to_string()));
    }
    return std::move(*bytes);
  }
  const std::string path = fmt::format("{}{}", harness_path, kSignatureSuffix);
  auto bytes = core::read_named_file(path, selfupdate::kSignatureCap);
  if (!bytes) {
    return std::unexpected(fmt::format("bench signature {} missing (fail-closed): {}", path,
                                       bytes.error().to_string()));
  }
  return std::move(*bytes);
}

std::optional<std::string> create_stage_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An existing directory is no error to create_directories, so staging twice into one place
  // succeeds.
  if (!ec) return std::nullopt;
  return fmt::format("cannot create {}: {}", dir.string(),
                     core::IoError::from_error_code(ec).to_string());
}

std::vector<std::filesystem::path> bench_binary_candidates(
    std::filesystem::directory_iterator listing) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::move(listing); it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The prefix ends in a hyphen, so a plain "tarnwell-bench" is left out, as is
    // "tarnwell-bench-2.minisig".
    if (!core::is_valid_utf8(name) || !name.starts_with(kVersionedHarnessPrefix) ||
        name.ends_with(kSignatureSuffix)) {
      continue;
    }
    out.push_back(it->path());
  }
  return out;
}

}  // namespace tarn::bench
