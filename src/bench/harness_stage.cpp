// The bench harness: found locally or downloaded, verified against the embedded release key
// with this worker's build as the oldest admissible one, and copied for one run into a
// directory nobody else can write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <variant>

#include "bench/artifacts.hpp"
#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/signature.hpp"

namespace tarn::bench {

namespace {

namespace fs = std::filesystem;

// The harness to verify: read from a local file (digested as it was read) or downloaded.
struct HarnessBytes {
  std::variant<selfupdate::ReleaseArtifact, std::string> artifact;
  std::string signature;
};

std::optional<fs::path> local_harness_path() {
  if (auto bin = core::env_nonempty("TARN_BENCH_BIN")) return fs::path(*bin);
  const fs::path dir = core::env_nonempty("TARN_BENCH_DIR").value_or(kDefaultBenchDir);
  std::error_code ec;
  const fs::path plain = dir / kHarnessName;
  if (fs::is_regular_file(plain, ec)) return plain;
  fs::directory_iterator listing(dir, ec);
  if (ec) return std::nullopt;
  auto candidates = bench_binary_candidates(std::move(listing));
  if (candidates.empty()) return std::nullopt;
  // The greatest name in byte order, not a version comparison.
  return *std::max_element(
      candidates.begin(), candidates.end(),
      [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
}

std::expected<HarnessBytes, std::string> read_local_harness(const fs::path& path) {
  auto artifact = selfupdate::read_release_artifact(path, selfupdate::kExecutableCap);
  if (!artifact) {
    return std::unexpected(
        fmt::format("cannot read {}: {}", path.string(), artifact.error().to_string()));
  }
  auto signature = read_bench_signature(path.string());
  if (!signature) return std::unexpected(std::move(signature.error()));
  return HarnessBytes{std::move(*artifact), std::move(*signature)};
}

std::string utf8_error_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = core::decode_utf8_at(s, i).second;
    if (len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      return fmt::format("invalid utf-8 sequence from index {}", i);
    }
    i += len;
  }
  return "invalid utf-8";
}

std::expected<selfupdate::SignedRelease, std::string> verify(std::string_view key,
                                                             const HarnessBytes& h,
                                                             std::string_view reference) {
  return std::visit(
      [&](const auto& artifact) {
        return selfupdate::verify_release_signature(key, artifact, h.signature, kHarnessName,
                                                    reference);
      },
      h.artifact);
}

std::string_view artifact_bytes(const HarnessBytes& h) {
  if (const auto* a = std::get_if<selfupdate::ReleaseArtifact>(&h.artifact)) return a->bytes;
  return std::get<std::string>(h.artifact);
}

std::expected<void, std::string> check_signature(std::string_view key, const HarnessBytes& h,
                                                 const std::string& build_id) {
  auto checked = verify(key, h, build_id);
  if (checked) return {};
  // A valid signature of an older build is a downgrade, which says more than a failed check.
  if (auto older = verify(key, h, ""); older) {
    return std::unexpected(fmt::format(
        "downgrade refused: the controller serves tarnwell-bench build {}, older than this "
        "worker (build {}) — the controller runs an older release than its workers (rolled "
        "back?). A worker never runs an older bench: reinstall this worker from the "
        "controller's release, or move the controller back up to the worker's release",
        older->build, build_id));
  }
  return std::unexpected(fmt::format("bench signature verification failed: {}", checked.error()));
}

// Why a directory may not hold a copy that runs as root: a writer other than root or this
// user could replace the copy between its check and its execution.
std::optional<std::string> unsafe_directory(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return fmt::format("directory is owned by uid {}, not root or this user", st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "directory is writable by group or others";
  }
  return std::nullopt;
}

// The copy in `dir`: created exclusively, not through a link, 0700 from the start.
constexpr int kNameAttempts = 64;

std::expected<VerifiedHarness, std::string> write_copy(const fs::path& dir, std::uint64_t stamp,
                                                       std::string_view bytes) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(fmt::format("cannot stage bench binary in {}: {}", dir.string(), cause));
  };
  core::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail(core::last_io_error().to_string());
  struct stat st {};
  if (::fstat(dir_fd.get(), &st) != 0) return fail(core::last_io_error().to_string());
  if (auto why = unsafe_directory(st)) return fail(*why);
  // Two runs staging in the same millisecond take the next free number rather than one
  // writing over the other's copy.
  std::string name = fmt::format("tarnwell-bench.verified.{}", stamp);
  core::UniqueFd fd;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    name = fmt::format("tarnwell-bench.verified.{}", stamp + static_cast<std::uint64_t>(attempt));
    fd.reset(::openat(dir_fd.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (fd || errno != EEXIST) break;
  }
  if (!fd) return fail(core::last_io_error().to_string());
  // A failure after the creation removes the copy again.
  auto discard = [&](std::string text) {
    ::unlinkat(dir_fd.get(), name.c_str(), 0);
    return std::unexpected(std::move(text));
  };
  auto discard_with = [&](const std::string& cause) {
    return discard(fmt::format("cannot stage bench binary in {}: {}", dir.string(), cause));
  };
  if (auto w = core::write_all(fd.get(), bytes); !w) return discard_with(w.error().to_string());
  if (::fchmod(fd.get(), 0700) != 0) {
    return discard(fmt::format("cannot chmod bench binary: {}", core::last_io_error().to_string()));
  }
  struct stat written {};
  if (::fstat(fd.get(), &written) != 0) return discard_with(core::last_io_error().to_string());
  // A file still open for writing cannot be executed (ETXTBSY): the run gets a read-only
  // descriptor, taken after the writer is closed, of the same file.
  fd.reset();
  core::UniqueFd exec_fd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!exec_fd || ::fstat(exec_fd.get(), &opened) != 0) {
    return discard_with(core::last_io_error().to_string());
  }
  if (opened.st_dev != written.st_dev || opened.st_ino != written.st_ino) {
    return discard_with("the copy was replaced");
  }
  return VerifiedHarness{dir / name, std::move(exec_fd)};
}

std::expected<VerifiedHarness, std::string> stage_copy(const std::vector<fs::path>& dirs,
                                                       std::string_view bytes) {
  const std::uint64_t stamp = core::now_epoch_ms();
  std::string last = "no stage dir candidate";
  for (const fs::path& dir : dirs) {
    if (auto failed = create_stage_dir(dir)) {
      last = std::move(*failed);
      continue;
    }
    auto copy = write_copy(dir, stamp, bytes);
    if (copy) return copy;
    // A failed chmod ends the staging; only a directory that refused the copy passes on.
    if (copy.error().starts_with("cannot chmod")) return copy;
    last = std::move(copy.error());
  }
  return std::unexpected(last);
}

std::vector<fs::path> exec_dirs(const fs::path& runtime_dir) {
  if (auto dir = core::env_nonempty("TARN_BENCH_EXEC_DIR")) return {fs::path(*dir)};
  return {fs::path(kDefaultStateDir), runtime_dir};
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<VerifiedHarness, std::string>> stage_bench_harness(
    std::optional<std::string> signing_key, const BenchContext& ctx) {
  if (!signing_key) {
    co_return std::unexpected(
        std::string("bench execution refused: no signing key embedded (fail-closed)"));
  }
  const std::string build_id = ctx.build_id;
  const std::vector<fs::path> dirs = exec_dirs(ctx.runtime_dir);

  std::shared_ptr<HarnessBytes> harness;
  auto find_local = [] { return local_harness_path(); };
  const std::optional<fs::path> local = co_await rt::spawn_blocking(std::move(find_local));
  if (local) {
    auto read = [path = *local] { return read_local_harness(path); };
    auto got = co_await rt::spawn_blocking(std::move(read));
    if (!got) co_return std::unexpected(std::move(got.error()));
    harness = std::make_shared<HarnessBytes>(std::move(*got));
  } else {
    const auto base = selfupdate::release_base_url(ctx.controller_urls);
    if (!base) {
      co_return std::unexpected(
          std::string("no controller release endpoint to fetch tarnwell-bench from"));
    }
    const std::string url = fmt::format("{}/{}", *base, kHarnessName);
    auto bytes = co_await selfupdate::download_capped(url, selfupdate::kExecutableCap);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto signature = co_await selfupdate::download_capped(url + std::string(kSignatureSuffix),
                                                          selfupdate::kSignatureCap);
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    if (!core::is_valid_utf8(*signature)) {
      co_return std::unexpected(
          fmt::format("signature not UTF-8: {}", utf8_error_text(*signature)));
    }
    harness =
        std::make_shared<HarnessBytes>(HarnessBytes{std::move(*bytes), std::move(*signature)});
  }

  // Every run verifies again: a signature check is never cached.
  auto verify_and_copy = [harness, key = std::move(*signing_key), build_id,
                          dirs]() -> std::expected<VerifiedHarness, std::string> {
    if (auto ok = check_signature(key, *harness, build_id); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return stage_copy(dirs, artifact_bytes(*harness));
  };
  co_return co_await rt::spawn_blocking(std::move(verify_and_copy));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::bench
