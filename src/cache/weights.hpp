// Weights verification: every file the controller's weights manifest lists must exist in
// the snapshot with the declared size and SHA-256. A successful run leaves the marker
// `.tarn.manifest.ok` recording the manifest and each file's size and modification time, so
// a later run over unchanged files accepts the marker instead of hashing again.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/activity.hpp"
#include "cache/publish.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "health/error_reports.hpp"

namespace tarn::cache {

namespace fs = std::filesystem;

inline constexpr std::string_view kVerificationMarkerName = ".tarn.manifest.ok";
inline constexpr std::string_view kManifestPathLabel = "weights manifest file path";
inline constexpr std::string_view kInconsistentManifestText =
    "the weights manifest is inconsistent (root hash mismatch) — re-import the model through "
    "Models -> Import";
inline constexpr std::uint64_t kMaxMarkerFiles = 100'000;
// A marker lists every file with its hash, size and time: room for kMaxMarkerFiles of them.
inline constexpr std::size_t kMaxMarkerBytes = 64 << 20;
inline constexpr std::size_t kHashBlockBytes = 1 << 20;

struct ManifestFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const ManifestFile&) const = default;
};

struct WeightsManifest {
  std::uint64_t version = 1;
  std::vector<ManifestFile> files;
  std::uint64_t total_size = 0;
  std::string root_sha256;
  bool operator==(const WeightsManifest&) const = default;

  // Sizes add up without overflow to total_size and the root hash equals root_sha256.
  bool is_consistent() const;
};

json::Value to_json(const ManifestFile& f);
json::Value to_json(const WeightsManifest& m);
// Every listed key is required; other keys are ignored.
std::expected<WeightsManifest, std::string> weights_manifest_from_json(const json::Value& v);

// SHA-256 of "path\nsha256\nsize\n" per file, sorted by path bytes (stable), lower-case hex.
std::string compute_root_sha256(const std::vector<ManifestFile>& files);

class WeightsError {
 public:
  enum class Kind { Invalid, Marker, Mismatch, Io, Serialize, Other, Canceled, Panicked };
  static WeightsError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  static WeightsError marker(std::string m) { return {Kind::Marker, std::move(m)}; }
  static WeightsError mismatch(std::string m) { return {Kind::Mismatch, std::move(m)}; }
  // A Mismatch found on one manifest file (`file`, its path in the manifest).
  static WeightsError mismatch_of(std::string file, std::string m) {
    WeightsError w{Kind::Mismatch, std::move(m)};
    w.file_ = std::move(file);
    return w;
  }
  // A Mismatch in its text and report kind that says nothing of the bytes: the look at a
  // checked file for the verification marker failed other than with nothing there (EIO,
  // ESTALE: a failing disk, a soft mount).
  static WeightsError unreadable_mismatch(std::string m) {
    WeightsError w{Kind::Mismatch, std::move(m)};
    w.unreadable_ = true;
    return w;
  }
  static WeightsError io(std::string context, core::IoError e) {
    WeightsError w{Kind::Io, std::move(context)};
    w.io_ = std::move(e);
    return w;
  }
  // The open of a file to hash found something other than a regular file there (a FIFO
  // swapped in after the file was looked at): an Io error that callers answer in their own
  // words.
  static WeightsError not_regular_at_open(std::string context, core::IoError e) {
    WeightsError w = io(std::move(context), std::move(e));
    w.not_regular_ = true;
    return w;
  }
  static WeightsError serialize(std::string m) { return {Kind::Serialize, std::move(m)}; }
  static WeightsError other(std::string m) { return {Kind::Other, std::move(m)}; }
  static WeightsError canceled() { return {Kind::Canceled, {}}; }
  static WeightsError panicked(std::string m) { return {Kind::Panicked, std::move(m)}; }

  Kind kind() const { return kind_; }
  bool not_regular_at_open() const { return not_regular_; }
  // A read that failed, never differing bytes (unreadable_mismatch).
  bool unreadable() const { return unreadable_; }
  // The manifest file a Mismatch was found on, when it was one file's.
  const std::optional<std::string>& file() const { return file_; }
  std::string to_string() const;
  // Mismatch → "model.transfer"; Io and Marker → "storage.disk"; Panicked → "unhandled".
  std::optional<health::ErrorReportKind> io_kind() const;

 private:
  WeightsError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  core::IoError io_;
  bool not_regular_ = false;
  bool unreadable_ = false;
  std::optional<std::string> file_;
};

// The first path that is not a canonical relative path, as Invalid.
std::expected<void, WeightsError> validate_manifest_paths(const std::vector<ManifestFile>& files);

// Receives 0 before the open and before every read, and each block's length after it; its
// failure ends the hash. The file is opened without blocking and hashed only when it is a
// regular file (not_regular_at_open otherwise).
using HashProgress = std::function<std::expected<void, WeightsError>(std::uint64_t)>;
std::expected<std::string, WeightsError> sha256_file_with_progress(const fs::path& path,
                                                                   const HashProgress& progress);
// The digest of the file and which file it was (its open descriptor's device and inode).
struct HashedFile {
  std::string sha256;
  InodeId id;
};
std::expected<HashedFile, WeightsError> hash_regular_file(const fs::path& path,
                                                          const HashProgress& progress);

struct MarkerFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  bool operator==(const MarkerFile&) const = default;
};

struct VerificationMarker {
  std::uint64_t version = 2;
  WeightsManifest manifest;
  std::uint64_t verified_at = 0;
  std::string node_id;
  std::vector<MarkerFile> files;

  bool matches(const WeightsManifest& m, const fs::path& snapshot_dir) const;
};

json::Value to_json(const VerificationMarker& m);
// A file that a plan's digest vouched for, as the marker's optional "plan" key lists it: the
// file (links followed) had this size and modification time when a plan hashed it against
// `digest` by `algorithm` ("sha256" or "git-blob-sha1"). Another plan with the same digest
// for the path trusts it while the file keeps both; a check by the manifest ignores the key.
struct PlanMarkerFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::string algorithm;
  std::string digest;
  bool operator==(const PlanMarkerFile&) const = default;
};
inline constexpr std::string_view kMarkerPlanKey = "plan";
// Blocking. The plan entries of the snapshot's marker, whether or not it holds a manifest's
// check; none when it is missing, unreadable or has no such key.
std::vector<PlanMarkerFile> read_marker_plan_entries(const fs::path& snapshot_dir);
// Blocking. The marker's plan entries for these paths set to `entries`, the others and every
// other key kept; without a marker, one with only the plan key. Written through a temporary
// name of this writer's own and a rename, the last component opened without following a link.
std::expected<void, WeightsError> write_marker_plan_entries(
    const fs::path& snapshot_dir, const std::vector<PlanMarkerFile>& entries);

fs::path verification_marker_path(const fs::path& snapshot_dir);
// Deletes the marker of a model directory before it is modified, never through a link below
// the repository folder (the snapshot's grandparent); every failure is ignored. Its plan
// entries stay, as a marker with only them: each vouches for one file by its own size and
// time, which a failed check of the manifest's files says nothing about.
void remove_verification_marker(const fs::path& snapshot_dir);
// Absent when missing, unreadable, no regular file, larger than kMaxMarkerBytes, unparsable or
// incomplete.
std::optional<VerificationMarker> read_verification_marker(const fs::path& snapshot_dir);
bool verification_marker_matches(const fs::path& snapshot_dir, const WeightsManifest& m);
// With `hashed` (one per manifest file, in its order) each name must still lead to the file
// the check hashed: a Mismatch otherwise, and no marker is written.
std::expected<void, WeightsError> write_verification_marker(
    const fs::path& snapshot_dir, const WeightsManifest& m, std::string_view node_id,
    const std::vector<InodeId>& hashed = {});
// A failure is a warning only.
void try_write_verification_marker(const fs::path& snapshot_dir, const WeightsManifest& m,
                                   std::string_view node_id);

// What verification needs of the running stage operation.
class StageOperationControl {
 public:
  virtual ~StageOperationControl() = default;
  virtual bool is_canceled() const = 0;
};

// The hashing loop's progress: Canceled once the operation is cancelled, else the
// reporter advances under "verifying weights".
std::expected<void, WeightsError> report_verification_progress(const StageOperationControl* op,
                                                               const ActivityReporter* reporter,
                                                               std::uint64_t bytes,
                                                               std::uint64_t total);

struct VerifyRequest {
  fs::path snapshot_dir;
  WeightsManifest manifest;
  std::string node_id;
  bool force = false;
  // Files this staging hashed before it placed them: a name that still leads to the very file
  // (its inode, size and time) counts as checked without a second hash.
  std::vector<CheckedFile> checked;
  std::optional<ActivityReporter> reporter;
  std::shared_ptr<const StageOperationControl> operation;
  // A tree that other nodes read (the shared origin): a file whose name leads out of this
  // folder (through a link to a folder elsewhere) is missing, since on another node the same
  // path leads elsewhere or nowhere; neither a hash nor a marker vouches for it.
  std::optional<fs::path> confine;
  // Filled on success: each manifest file as the check saw it (hashed, or vouched for by the
  // marker), for a look at the answer.
  std::shared_ptr<std::vector<CheckedFile>> seen;
};

// The verification itself (blocking: it hashes in manifest order on the calling thread).
std::expected<void, WeightsError> verify_weights_manifest_blocking(const VerifyRequest& req);
// Blocking. Each file the manifest names hashed in a staged snapshot before it is placed, with
// the same failures as the verification (a missing file, another size, other bytes), in
// manifest order; each as the file hashed. A file that changed while it was hashed is a
// Mismatch. No marker is written.
std::expected<std::vector<CheckedFile>, WeightsError> check_staged_files(
    const fs::path& snapshot_dir, const WeightsManifest& m, const HashProgress& progress);

// On the blocking pool, one task per model; a task that throws ends as Panicked.
rt::Awaitable<std::expected<void, WeightsError>> verify_weights_manifest(VerifyRequest req);

// Called with each weight file's path just before it is opened for hashing (tests).
void set_weight_open_hook_for_testing(std::function<void(const fs::path&)> hook);

// Where a check reads a weight file: its stat, or one block of its hash.
enum class WeightsRead { Stat, Block };
// Called with the file's path before each stat of a manifest file and each block read of a
// hash; a system error it sets fails that call with it, as a failing disk or a soft mount
// would (tests).
void set_weight_read_hook_for_testing(std::function<void(WeightsRead, const fs::path&, int&)> hook);

}  // namespace tarn::cache
