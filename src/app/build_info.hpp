// Which build of the worker is running: build time, commit, profile, dirty flag, the
// SHA-256 of the running executable and the controller protocol revision.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tarn::app {

enum class BuildProfile { Release, Debug };

// "release" / "debug": the JSON form.
std::string_view profile_json_text(BuildProfile p);
// "Release" / "Debug": the form log fields show.
std::string_view profile_debug_text(BuildProfile p);

struct BuildInfo {
  std::string build_id;  // "<yyyymmddHHMMSS>-<40 hex commit>"
  BuildProfile build_profile = BuildProfile::Release;
  std::string built_at;  // RFC 3339 UTC, "Z", no fraction
  std::string commit;
  bool dirty = false;
  std::string artifact_sha256;
  std::string protocol_revision;
};

// The constants of this build with the digest of the running executable, which is
// computed on the first call that finds the cache empty (an I/O failure caches nothing).
core::Result<BuildInfo> build_info();

// The build id alone (no digest needed): what --version prints.
std::string build_id();
std::string_view build_commit();
std::string_view protocol_revision();

// One compact JSON object, keys buildId, buildProfile, builtAt, commit, dirty,
// artifactSha256, protocolRevision, appended to `sink`.
std::expected<void, core::JsonError> write_build_info(const BuildInfo& info, std::string& sink);
// The same seven members as a JSON value, for embedding in larger messages.
json::Value build_info_value(const BuildInfo& info);

// "yyyymmddHHMMSS" and RFC 3339 ("yyyy-mm-ddTHH:MM:SSZ") forms of a Unix time.
std::string compact_utc(std::int64_t epoch_seconds);
std::string rfc3339_utc(std::int64_t epoch_seconds);

// SHA-256 of a file's contents, read in 64 KiB chunks, as 64 lower-case hex digits.
std::expected<std::string, core::IoError> sha256_file(const std::filesystem::path& path);

// A value computed at most once successfully; a failed computation leaves it empty so a
// later call tries again. When two threads race, the first to store wins.
class DigestCell {
 public:
  using Compute = std::function<std::expected<std::string, core::IoError>()>;
  std::expected<std::string, core::IoError> get(const Compute& compute);

 private:
  std::mutex m_;
  std::optional<std::string> value_;
};

}  // namespace tarn::app
