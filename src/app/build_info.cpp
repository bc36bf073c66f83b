/*
 * Assembles the description of the running build from compile-time constants and a SHA-256 of the
 * executable, and renders it as JSON. build_info() asks a process-wide DigestCell for the digest,
 * which on an empty cell resolves /proc/self/exe and streams that file through sha256_file. The
 * remaining members come from the TARN_* macros, so reading the digest is the step that reports an
 * I/O error. write_build_info and build_info_value share one object layout, so the standalone and
 * embedded forms carry the same keys.
 */
#include "app/build_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/util.hpp"
#include "tarn_build_stamp.hpp"

namespace tarn::app {
namespace {

constexpr std::size_t kHashChunk = 64 * 1024;

// Uses gmtime_r, which fills the caller's own struct, so concurrent callers share no static
// buffer. tm_year counts from 1900 and tm_mon from 0, hence the + 1900 and + 1 in the formatters.
std::tm utc(std::int64_t epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

// Any profile text other than exactly "debug" counts as Release.
BuildProfile this_profile() {
  return std::string_view(TARN_BUILD_PROFILE) == "debug" ? BuildProfile::Debug
                                                         : BuildProfile::Release;
}

// A function-local static is constructed on first use, thread-safely, and gives all callers the
// same cache.
DigestCell& artifact_cell() {
  static DigestCell cell;
  return cell;
}

std::expected<std::string, core::IoError> running_executable_digest() {
  std::error_code ec;
  // The file the link names, so the digest describes what runs, not the link.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(core::IoError::from_error_code(ec));
  return sha256_file(path);
}

}  // namespace

std::string_view profile_json_text(BuildProfile p) {
  return p == BuildProfile::Debug ? "debug" : "release";
}

std::string_view profile_debug_text(BuildProfile p) {
  return p == BuildProfile::Debug ? "Debug" : "Release";
}

// Zero-padded fields keep the text at 14 digits for four-digit years, so such texts sort in time
// order: 86399 gives "19700101235959".
std::string compact_utc(std::int64_t epoch_seconds) {
  std::tm tm = utc(epoch_seconds);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string rfc3339_utc(std::int64_t epoch_seconds) {
  std::tm tm = utc(epoch_seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view build_commit() {
  return TARN_BUILD_COMMIT;
}

std::string_view protocol_revision() {
  return TARN_PROTOCOL_REVISION;
}

std::string build_id() {
  return fmt::format("{}-{}", compact_utc(TARN_BUILD_EPOCH), build_commit());
}

std::expected<std::string, core::IoError> sha256_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::last_io_error());
  // Closes the descriptor on every return below, including the error paths.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(core::IoError("cannot start SHA-256"));
  }
  std::vector<unsigned char> buf(kHashChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing was lost, so read again.
      if (errno == EINTR) continue;
      return std::unexpected(core::last_io_error());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to the digest's actual length, 32 for SHA-256, so only that part of the larger buffer
  // becomes hex.
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return core::to_hex({md, len});
}

std::expected<std::string, core::IoError> DigestCell::get(const Compute& compute) {
  {
    std::lock_guard l(m_);
    if (value_) return *value_;
  }
  // Computed outside the lock: hashing ten megabytes must not stall other callers' reads.
  auto digest = compute();
  if (!digest) return digest;
  std::lock_guard l(m_);
  // Another thread may have stored a value while this one computed; keeping the first means every
  // successful caller returns the same text.
  if (!value_) value_ = std::move(*digest);
  return *value_;
}

core::Result<BuildInfo> build_info() {
  auto digest = artifact_cell().get(running_executable_digest);
  if (!digest) return core::fail(core::WorkerError::io(std::move(digest.error())));
  BuildInfo info;
  info.build_id = build_id();
  info.build_profile = this_profile();
  info.built_at = rfc3339_utc(TARN_BUILD_EPOCH);
  info.commit = std::string(build_commit());
  info.dirty = TARN_BUILD_DIRTY;
  info.artifact_sha256 = std::move(*digest);
  info.protocol_revision = std::string(protocol_revision());
  return info;
}

json::Value build_info_value(const BuildInfo& info) {
  json::Object o;
  o.emplace("buildId", info.build_id);
  o.emplace("buildProfile", profile_json_text(info.build_profile));
  o.emplace("builtAt", info.built_at);
  o.emplace("commit", info.commit);
  o.emplace("dirty", info.dirty);
  o.emplace("artifactSha256", info.artifact_sha256);
  o.emplace("protocolRevision", info.protocol_revision);
  return o;
}

std::expected<void, core::JsonError> write_build_info(const BuildInfo& info, std::string& sink) {
  try {
    // The JSON text is complete before it is appended, so a throw while building it leaves sink as
    // it was.
    sink += json::write(build_info_value(info));
  } catch (const std::exception& e) {
    return std::unexpected(core::JsonError{e.what()});
  }
  return {};
}

}  // namespace tarn::app
