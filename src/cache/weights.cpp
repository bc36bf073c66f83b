/*
 * Decides whether the files of a model snapshot are the ones a weights manifest lists, and records
 * a positive answer in a marker file so that the next check can do with stats alone. The main path
 * validates the manifest in memory, tries the marker, otherwise hashes file by file, and then
 * writes a new marker through a temporary name and a rename. File identity (inode, size, time)
 * runs through all of it: a result counts for the file that was read, so names are looked at again
 * after hashing and once more when the marker is written. Staged files can be hashed ahead of
 * placement, and their stamps then spare the second hash. The same marker also carries plan
 * entries, which are kept when the manifest part is replaced or dropped. The only shared state in
 * memory is the two test hooks.
 */
#include "cache/weights.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "cache/blocking_job.hpp"
#include "cache/copy_error.hpp"
#include "cache/publish.hpp"
#include "cache/repo_remove.hpp"
#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/test_hook.hpp"
#include "core/util.hpp"

namespace tarn::cache {

namespace {

// 9007199254740991, up to which every whole number has an exact double. JSON tools that hold
// numbers as doubles would round larger sizes, so a marker is never accepted for them.
constexpr std::uint64_t kMaxSafeInteger = (1ULL << 53) - 1;

// A function-local static is built at its first use, so the setter and the hashing code reach the
// same hook whatever the initialisation order.
core::TestHook<const fs::path&>& open_hook() {
  static core::TestHook<const fs::path&> hook;
  return hook;
}

// The int is an output: a value other than 0 takes the place of the system call's errno, and the
// caller then skips the real call.
core::TestHook<WeightsRead, const fs::path&, int&>& read_hook() {
  static core::TestHook<WeightsRead, const fs::path&, int&> hook;
  return hook;
}

// What one stat tells of a file. The inode is kept beside size and time because a file swapped in
// under the same name can agree in both.
struct Facts {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  InodeId id;
};

// Why a file has no facts: no regular file is there (`io` 0), or the look itself failed with
// the system error `io`.
struct NoFacts {
  int io = 0;
};

// Links followed; only regular files count. A name that leads to no file (nothing there, a
// path through a file, a link that loops) is an answer on the tree; a stat that fails
// otherwise (EIO, ESTALE: a failing disk, a soft mount that timed out) is none.
std::expected<Facts, NoFacts> regular_file_facts(const fs::path& p) {
  struct stat st {};
  int failed = 0;
  // The hook runs ahead of the real call, so an error it sets goes through the same classification
  // below as a real one.
  read_hook()(WeightsRead::Stat, p, failed);
  if (failed == 0 && ::stat(p.c_str(), &st) != 0) failed = errno;
  if (failed == ENOENT || failed == ENOTDIR || failed == ELOOP) return std::unexpected(NoFacts{});
  if (failed != 0) return std::unexpected(NoFacts{failed});
  // A directory or a FIFO under the name gives `io` 0 as well, so callers treat it like a missing
  // file and not like a failing disk.
  if (!S_ISREG(st.st_mode)) return std::unexpected(NoFacts{});
  const FileStamp stamp = file_stamp_of(st);
  return Facts{stamp.size, stamp.mtime_ns, stamp.id};
}

void log_marker_not_written(const WeightsError& e) {
  log::warn("weights",
            fmt::format("could not write the manifest verification marker: {}", e.to_string()));
}

// A Mismatch that carries the manifest path, so it is reported as a transfer problem and the
// caller can tell which file to blame.
WeightsError missing_file(std::string_view path) {
  return WeightsError::mismatch_of(std::string(path), fmt::format("missing file \"{}\"", path));
}

// A SHA-256 is 32 bytes, hence 64 digits. Upper-case digits are refused, so each digest has one
// spelling and can be compared as text.
bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The check has to come before the join: an absolute right-hand side replaces the left one in `dir
// / path`, so "/x/y" would drop `dir` altogether.
std::expected<fs::path, WeightsError> join_checked(const fs::path& dir, std::string_view rel) {
  if (auto bad = core::check_canonical_relative_path(rel, kManifestPathLabel)) {
    return std::unexpected(WeightsError::invalid(*bad));
  }
  return dir / fs::path(std::string(rel));
}

// Memory from aligned_alloc must go back through free; the default deleter of unique_ptr would use
// delete.
struct Freer {
  void operator()(void* p) const { std::free(p); }
};

// Checks shape only, and the first bad item fails the whole list. Path form, digest form and
// duplicates pass here and are looked at later, by validate_manifest_paths and
// VerificationMarker::matches.
std::expected<std::vector<ManifestFile>, std::string> files_from_json(const json::Value& v) {
  if (!v.is_array()) return std::unexpected("files must be an array");
  std::vector<ManifestFile> out;
  for (const auto& item : v.as_array()) {
    if (!item.is_object()) return std::unexpected("files must hold objects");
    const auto& o = item.as_object();
    auto path = json::req_string(o, "path");
    if (!path) return std::unexpected(path.error());
    auto sha = json::req_string(o, "sha256");
    if (!sha) return std::unexpected(sha.error());
    auto size = json::req_u64(o, "size");
    if (!size) return std::unexpected(size.error());
    out.push_back({std::move(*path), std::move(*sha), *size});
  }
  return out;
}

}  // namespace

// ---- manifest ----

json::Value to_json(const ManifestFile& f) {
  json::Object o;
  o["path"] = f.path;
  o["sha256"] = f.sha256;
  o["size"] = f.size;
  return o;
}

// Writes the same keys that weights_manifest_from_json requires. The marker embeds this object, so
// a key renamed on one side alone would make stored markers unreadable.
json::Value to_json(const WeightsManifest& m) {
  json::Object o;
  o["version"] = m.version;
  json::Array files;
  for (const auto& f : m.files) files.push_back(to_json(f));
  o["files"] = std::move(files);
  o["total_size"] = m.total_size;
  o["root_sha256"] = m.root_sha256;
  return o;
}

// Any version number is accepted here; it is matches() that insists on version 1 before it trusts
// a marker. The stored total and root hash are taken as they stand until is_consistent() compares
// them.
std::expected<WeightsManifest, std::string> weights_manifest_from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected("manifest must be an object");
  const auto& o = v.as_object();
  WeightsManifest m;
  auto version = json::req_u64(o, "version");
  if (!version) return std::unexpected(version.error());
  m.version = *version;
  const auto* files = o.if_contains("files");
  if (!files) return std::unexpected("files is required");
  auto list = files_from_json(*files);
  if (!list) return std::unexpected(list.error());
  m.files = std::move(*list);
  auto total = json::req_u64(o, "total_size");
  if (!total) return std::unexpected(total.error());
  m.total_size = *total;
  auto root = json::req_string(o, "root_sha256");
  if (!root) return std::unexpected(root.error());
  m.root_sha256 = std::move(*root);
  return m;
}

// Sorts pointers, so the caller's list keeps its order and the root does not depend on how
// distinct paths were listed. Files b (size 2) and a (size 1) feed "a\n<sha>\n1\nb\n<sha>\n2\n" to
// the digest.
std::string compute_root_sha256(const std::vector<ManifestFile>& files) {
  std::vector<const ManifestFile*> sorted;
  sorted.reserve(files.size());
  for (const auto& f : files) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ManifestFile* a, const ManifestFile* b) { return a->path < b->path; });
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (const ManifestFile* f : sorted) {
    const std::string line = fmt::format("{}\n{}\n{}\n", f->path, f->sha256, f->size);
    EVP_DigestUpdate(ctx.get(), line.data(), line.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return core::to_hex({digest, len});
}

bool WeightsManifest::is_consistent() const {
  std::uint64_t sum = 0;
  for (const auto& f : files) {
    // Tested before the addition, since unsigned sums wrap: sizes 2^64-1 and 2 would add up to 1
    // and could match a total_size of 1. Here the second file finds 0 left and the manifest is
    // refused.
    if (f.size > std::numeric_limits<std::uint64_t>::max() - sum) return false;
    sum += f.size;
  }
  // An empty list passes when the total is 0 and the root is the digest of no input; a caller that
  // needs files has to test for that itself. The cheap sum is compared before the root is
  // computed.
  return sum == total_size && compute_root_sha256(files) == root_sha256;
}

// ---- errors ----

std::string WeightsError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("{}: {}", message_, io_.to_string());
    case Kind::Serialize:
      return fmt::format("serialize manifest verification marker: {}", message_);
    case Kind::Canceled:
      // A cancellation carries no message of its own, so the fixed text is returned.
      return std::string(kTransferCanceledText);
    case Kind::Panicked:
      return fmt::format("verification task panicked: {}", message_);
    case Kind::Invalid:
    case Kind::Marker:
    case Kind::Mismatch:
    case Kind::Other:
      return message_;
  }
  return message_;
}

std::optional<health::ErrorReportKind> WeightsError::io_kind() const {
  switch (kind_) {
    case Kind::Mismatch:
      return health::ErrorReportKind::ModelTransfer;
    case Kind::Io:
    case Kind::Marker:
      return health::ErrorReportKind::StorageDisk;
    case Kind::Panicked:
      return health::ErrorReportKind::Unhandled;
    // Invalid, Serialize, Other and Canceled have no report kind: the caller gets the error but
    // nothing to file a report under.
    default:
      return std::nullopt;
  }
}

// Looks only at the text of the paths and never at the disk, so it can run before any name is
// joined to a folder.
std::expected<void, WeightsError> validate_manifest_paths(const std::vector<ManifestFile>& files) {
  for (const auto& f : files) {
    if (auto bad = core::check_canonical_relative_path(f.path, kManifestPathLabel)) {
      return std::unexpected(WeightsError::invalid(*bad));
    }
  }
  return {};
}

// ---- hashing ----

std::expected<std::string, WeightsError> sha256_file_with_progress(const fs::path& path,
                                                                   const HashProgress& progress) {
  auto hashed = hash_regular_file(path, progress);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  return std::move(hashed->sha256);
}

// Opens the name once and takes both the bytes and the identity from that one descriptor. A rename
// during the hash therefore cannot mix two files; check_one_file later compares the returned id
// with what the name leads to.
std::expected<HashedFile, WeightsError> hash_regular_file(const fs::path& path,
                                                          const HashProgress& progress) {
  // Asked before the open, so an operation that is already cancelled touches no file.
  if (auto r = progress(0); !r) return std::unexpected(r.error());
  open_hook()(path);
  // Links followed, as the file's facts were read: snapshot entries are links into blobs.
  auto file = core::open_regular(path, O_RDONLY);
  // The two failures stay apart because check_one_file answers a non-regular file as missing,
  // while any other failed open remains a storage error.
  if (!file) {
    auto context = fmt::format("open {}", path.string());
    return std::unexpected(
        file.error().not_regular
            ? WeightsError::not_regular_at_open(std::move(context), std::move(file.error().io))
            : WeightsError::io(std::move(context), std::move(file.error().io)));
  }
  const int fd = file->fd.get();
  // Taken from the descriptor and not from the path: the name may lead to another file by now, the
  // descriptor cannot.
  auto id = inode_id_of_fd(fd);
  if (!id) {
    return std::unexpected(WeightsError::io(fmt::format("stat {}", path.string()),
                                            core::IoError::from_errno(id.error())));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // One page-aligned block: the kernel copies straight into it and the digest reads it
  // from there.
  std::unique_ptr<unsigned char, Freer> buf(
      static_cast<unsigned char*>(std::aligned_alloc(4096, kHashBlockBytes)));
  // aligned_alloc wants a size that is a multiple of the alignment; 1 MiB is 256 blocks of 4096,
  // so keep that in mind when changing kHashBlockBytes. Lack of memory leaves as an exception,
  // which the asynchronous entry point turns into Panicked.
  if (!buf) throw std::bad_alloc();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot start a SHA-256 digest");
  }
  for (;;) {
    // Zero adds nothing to the progress but gives the callback a chance to cancel before a read
    // that may block for long.
    if (auto r = progress(0); !r) return std::unexpected(r.error());
    // A caller that went stops the hash at its next block: minutes for a large model otherwise.
    if (rt::blocking_stop_requested()) return std::unexpected(WeightsError::canceled());
    // When the hook sets an error the read is skipped and `n` stays -1, so both kinds of failure
    // take the one path below.
    int failed = 0;
    read_hook()(WeightsRead::Block, path, failed);
    ssize_t n = -1;
    if (failed == 0) {
      n = ::read(fd, buf.get(), kHashBlockBytes);
      if (n < 0) failed = errno;
    }
    if (n < 0) {
      // An interrupted read delivered no bytes, so the digest is unaffected. The retry goes
      // through the head of the loop and so sees a cancellation too.
      if (failed == EINTR) continue;
      return std::unexpected(WeightsError::io(fmt::format("read {}", path.string()),
                                              core::IoError::from_errno(failed)));
    }
    // Only 0 means the end; a short read is simply hashed at its length. A file of 2.5 MiB may
    // come as 1, 1 and 0.5 MiB and then 0, and an empty file ends here at once with the digest of
    // no input.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
    if (auto r = progress(static_cast<std::uint64_t>(n)); !r) return std::unexpected(r.error());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return HashedFile{core::to_hex({digest, len}), *id};
}

void set_weight_open_hook_for_testing(std::function<void(const fs::path&)> hook) {
  open_hook().set(std::move(hook));
}

void set_weight_read_hook_for_testing(
    std::function<void(WeightsRead, const fs::path&, int&)> hook) {
  read_hook().set(std::move(hook));
}

// ---- marker ----

json::Value to_json(const VerificationMarker& m) {
  // Plan entries are not part of VerificationMarker, so they are missing from this object and
  // write_verification_marker adds them afterwards.
  json::Object o;
  o["version"] = m.version;
  o["manifest"] = to_json(m.manifest);
  o["verified_at"] = m.verified_at;
  o["node_id"] = m.node_id;
  json::Array files;
  for (const auto& f : m.files) {
    json::Object e;
    e["path"] = f.path;
    e["size"] = f.size;
    e["mtime_ns"] = f.mtime_ns;
    files.push_back(std::move(e));
  }
  o["files"] = std::move(files);
  return o;
}

fs::path verification_marker_path(const fs::path& snapshot_dir) {
  return snapshot_dir / kVerificationMarkerName;
}

namespace {

// The marker as a JSON object; an empty one when it is missing or no object.
json::Object marker_object(const fs::path& snapshot_dir) {
  auto text = core::read_named_file(verification_marker_path(snapshot_dir), kMaxMarkerBytes);
  // A missing, oversized or unparsable marker all look the same to callers. A writer that starts
  // from this empty object thus replaces a damaged marker with a fresh one.
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return {};
  return v->as_object();
}

// A malformed entry is skipped and the rest are kept, because each speaks for one file alone.
// read_verification_marker is stricter: there one bad file entry voids the whole check.
std::vector<PlanMarkerFile> plan_entries_of(const json::Object& o) {
  std::vector<PlanMarkerFile> out;
  const auto* plan = o.if_contains(kMarkerPlanKey);
  if (!plan || !plan->is_array()) return out;
  for (const auto& item : plan->as_array()) {
    if (!item.is_object()) continue;
    const auto& e = item.as_object();
    auto path = json::req_string(e, "path");
    auto size = json::req_u64(e, "size");
    auto mtime = json::req_u64(e, "mtime_ns");
    auto algorithm = json::req_string(e, "algorithm");
    auto digest = json::req_string(e, "digest");
    if (!path || !size || !mtime || !algorithm || !digest) continue;
    out.push_back({std::move(*path), *size, *mtime, std::move(*algorithm), std::move(*digest)});
  }
  return out;
}

// Writes all five keys that plan_entries_of demands; an entry lacking one would be dropped without
// notice at the next read.
json::Array plan_json(const std::vector<PlanMarkerFile>& entries) {
  json::Array out;
  for (const auto& f : entries) {
    json::Object e;
    e["path"] = f.path;
    e["size"] = f.size;
    e["mtime_ns"] = f.mtime_ns;
    e["algorithm"] = f.algorithm;
    e["digest"] = f.digest;
    out.push_back(std::move(e));
  }
  return out;
}

// The marker's bytes put in place through a temporary name of this writer's own: other nodes
// write the same marker in the shared origin.
std::expected<void, WeightsError> put_marker(const fs::path& snapshot_dir,
                                             const std::string& bytes) {
  const fs::path target = verification_marker_path(snapshot_dir);
  // Eight random bytes give 16 hex digits, so the temporary name reads like
  // ".tarn.manifest.ok.0123456789abcdef.tmp".
  std::array<unsigned char, 8> salt{};
  if (!core::is_valid_utf8(target.native()) || !core::random_bytes(salt))
    return std::unexpected(WeightsError::marker("verification marker path is not valid UTF-8"));
  const fs::path tmp = fmt::format("{}.{}.tmp", target.native(), core::to_hex(salt));
  // O_EXCL refuses a name that already exists and O_NOFOLLOW one that is a link, so no other file
  // is written into. The temporary file sits in the marker's own folder because a rename works
  // only within one file system.
  auto file = core::open_regular(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!file) {
    return std::unexpected(
        WeightsError::io("write manifest verification marker", std::move(file.error().io)));
  }
  auto wrote = core::write_all(file->fd.get(), bytes);
  // Closed before the rename, so this writer holds no open descriptor on the file once it bears
  // the marker's name.
  file->fd.reset();
  if (wrote) {
    // The rename swaps the marker in one step: a reader finds the old content or the new, not a
    // half-written file. The call returns the error number itself, 0 for success.
    const int err = FsOps::real()->rename(tmp, target);
    if (err == 0) return {};
    // A failed rename is folded into the write result, so both failures share the removal of the
    // temporary file and the one error below.
    wrote = std::unexpected(core::IoError::from_errno(err));
  }
  ::unlink(tmp.c_str());
  return std::unexpected(WeightsError::io("publish manifest verification marker", wrote.error()));
}

}  // namespace

std::vector<PlanMarkerFile> read_marker_plan_entries(const fs::path& snapshot_dir) {
  return plan_entries_of(marker_object(snapshot_dir));
}

std::expected<void, WeightsError> write_marker_plan_entries(
    const fs::path& snapshot_dir, const std::vector<PlanMarkerFile>& entries) {
  // Starts from the whole stored object and not from the plan list alone, so a manifest check
  // recorded beside it survives the rewrite.
  json::Object o = marker_object(snapshot_dir);
  std::vector<PlanMarkerFile> kept = plan_entries_of(o);
  // Replacement goes by path alone, whatever the algorithm. With a and b stored and new entries
  // for b and c, the old b is erased and the result is a, new b, c.
  std::erase_if(kept, [&](const PlanMarkerFile& old) {
    return std::ranges::any_of(entries, [&](const auto& e) { return e.path == old.path; });
  });
  kept.insert(kept.end(), entries.begin(), entries.end());
  o[kMarkerPlanKey] = plan_json(kept);
  std::string bytes;
  try {
    bytes = json::write(o);
  } catch (const std::exception& e) {
    return std::unexpected(WeightsError::serialize(e.what()));
  }
  return put_marker(snapshot_dir, bytes);
}

void remove_verification_marker(const fs::path& snapshot_dir) {
  // Rooted at the repository folder, the snapshot's grandparent: a snapshot, or `snapshots`,
  // that is a link to a folder elsewhere is not reached through.
  fs::path repo_dir = snapshot_dir.parent_path().parent_path();
  // A relative snapshot such as "snapshots/abc" has an empty grandparent, which stands for the
  // current folder and has to be named for the calls below.
  if (repo_dir.empty()) repo_dir = ".";
  const fs::path marker = verification_marker_path(snapshot_dir);
  // A marker reduced to its plan key lacks "version" and "manifest", so read_verification_marker
  // returns nothing for it and the next check hashes. That voids the manifest's check as surely as
  // deleting the file.
  if (auto plan = read_marker_plan_entries(snapshot_dir); !plan.empty()) {
    WayLooks way(repo_dir);
    // If the way to the marker fails its check, or the rewrite fails, control falls through to the
    // removal. Losing the plan entries is accepted then, since the old check must not stay in
    // force.
    if (way.check(marker)) {
      json::Object only;
      only[kMarkerPlanKey] = plan_json(plan);
      if (put_marker(snapshot_dir, json::write(only))) return;
    }
  }
  (void)remove_in_repo(repo_dir, marker, RemoveScope::NoDirectory);
}

std::optional<VerificationMarker> read_verification_marker(const fs::path& snapshot_dir) {
  auto text = core::read_named_file(verification_marker_path(snapshot_dir), kMaxMarkerBytes);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  VerificationMarker m;
  auto version = json::req_u64(o, "version");
  auto verified_at = json::req_u64(o, "verified_at");
  auto node_id = json::req_string(o, "node_id");
  const auto* manifest = o.if_contains("manifest");
  const auto* files = o.if_contains("files");
  // A marker that holds only plan entries ends here: it is valid JSON but records no check of a
  // manifest.
  if (!version || !verified_at || !node_id || !manifest || !files || !files->is_array()) {
    return std::nullopt;
  }
  auto parsed = weights_manifest_from_json(*manifest);
  if (!parsed) return std::nullopt;
  m.version = *version;
  m.manifest = std::move(*parsed);
  m.verified_at = *verified_at;
  m.node_id = std::move(*node_id);
  for (const auto& item : files->as_array()) {
    // One unreadable entry voids the marker, because it vouches for the snapshot as a whole and a
    // gap would leave a file without a recorded size and time.
    if (!item.is_object()) return std::nullopt;
    const auto& e = item.as_object();
    auto path = json::req_string(e, "path");
    auto size = json::req_u64(e, "size");
    auto mtime = json::req_u64(e, "mtime_ns");
    if (!path || !size || !mtime) return std::nullopt;
    m.files.push_back({std::move(*path), *size, *mtime});
  }
  return m;
}

// Accepts without reading any weights: first the tests that need only memory, then one stat per
// file. A false answer is never an error, it only sends the caller to the full hash.
bool VerificationMarker::matches(const WeightsManifest& m, const fs::path& snapshot_dir) const {
  // Two version numbers are in play: 2 is the marker's own format, while the manifest inside must
  // be version 1, tested below.
  if (version != 2) return false;
  // The comparison includes the order of the files. The same files listed in another order have
  // the same root hash but still do not match.
  if (!(manifest == m)) return false;
  // An empty manifest is never accepted on the strength of a marker, so its check takes the full
  // path each time.
  if (m.version != 1 || m.files.empty() || m.files.size() > kMaxMarkerFiles ||
      m.total_size > kMaxSafeInteger) {
    return false;
  }
  if (!validate_manifest_paths(m.files) || !m.is_consistent()) return false;
  std::unordered_set<std::string_view> seen;
  seen.reserve(m.files.size());
  for (const auto& f : m.files) {
    // The second insert of a path fails, which exposes duplicates. The views point into the
    // strings of `m.files`, which outlive the set.
    if (f.size > kMaxSafeInteger || !is_lower_hex64(f.sha256) || !seen.insert(f.path).second) {
      return false;
    }
  }
  // Equal counts together with unique manifest paths make the lookup below one to one. A marker
  // listing a and a against a manifest of a and b passes this line, but then b is not found.
  if (files.size() != m.files.size()) return false;
  // The first marker entry of each path.
  std::unordered_map<std::string_view, const MarkerFile*> recorded;
  recorded.reserve(files.size());
  for (const auto& e : files) recorded.emplace(e.path, &e);
  for (const auto& f : m.files) {
    auto found = recorded.find(f.path);
    if (found == recorded.end()) return false;
    const MarkerFile* it = found->second;
    if (it->size != f.size) return false;
    // Joined without a further check because the paths were validated above. A stat that fails
    // with a disk error also gives false here; the full check then meets the error and reports it.
    auto facts = regular_file_facts(snapshot_dir / fs::path(f.path));
    if (!facts || facts->size != it->size || facts->mtime_ns != it->mtime_ns) return false;
  }
  return true;
}

bool verification_marker_matches(const fs::path& snapshot_dir, const WeightsManifest& m) {
  auto marker = read_verification_marker(snapshot_dir);
  return marker && marker->matches(m, snapshot_dir);
}

std::expected<void, WeightsError> write_verification_marker(const fs::path& snapshot_dir,
                                                            const WeightsManifest& m,
                                                            std::string_view node_id,
                                                            const std::vector<InodeId>& hashed) {
  // An empty list means the caller has no inodes to compare. Otherwise `hashed[i]` belongs to
  // `m.files[i]`, so the counts must agree before anything is indexed.
  if (!hashed.empty() && hashed.size() != m.files.size())
    return std::unexpected(WeightsError::invalid("one hashed file per manifest file expected"));
  VerificationMarker marker;
  marker.manifest = m;
  marker.node_id = std::string(node_id);
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const ManifestFile& f = m.files[i];
    auto p = join_checked(snapshot_dir, f.path);
    if (!p) return std::unexpected(p.error());
    auto facts = regular_file_facts(*p);
    if (!facts) {
      std::string text = fmt::format("cannot stat verified file \"{}\"", f.path);
      // Both results are a Mismatch, but a disk error sets the unreadable flag, which lets a
      // caller tell a failed look from a file that is gone.
      return std::unexpected(facts.error().io != 0
                                 ? WeightsError::unreadable_mismatch(std::move(text))
                                 : WeightsError::mismatch(std::move(text)));
    }
    // The marker speaks for the file the check hashed, never for one put under its name since.
    if (!hashed.empty() && facts->id != hashed[i]) {
      return std::unexpected(WeightsError::mismatch(
          fmt::format("verified file \"{}\" was replaced after its check", f.path)));
    }
    // Needed beside the inode comparison: a file truncated or extended in place keeps its inode.
    if (facts->size != f.size) {
      return std::unexpected(WeightsError::mismatch(fmt::format(
          "verified file \"{}\" has {} bytes, expected {}", f.path, facts->size, f.size)));
    }
    marker.files.push_back({f.path, facts->size, facts->mtime_ns});
  }
  // Whole seconds, not milliseconds. matches() reads neither this nor the node id, so a marker
  // does not expire with age and holds for other nodes too.
  marker.verified_at = core::now_epoch_ms() / 1000;
  std::string bytes;
  try {
    json::Value written = to_json(marker);
    // The plan entries of the marker it replaces stay: each vouches for its own file.
    if (auto plan = read_marker_plan_entries(snapshot_dir); !plan.empty())
      written.as_object()[kMarkerPlanKey] = plan_json(plan);
    bytes = json::write(written);
  } catch (const std::exception& e) {
    return std::unexpected(WeightsError::serialize(e.what()));
  }
  // Every node of a shared origin writes this name: each through a temporary of its own, so
  // that no writer removes or renames another's half-written marker.
  return put_marker(snapshot_dir, bytes);
}

void try_write_verification_marker(const fs::path& snapshot_dir, const WeightsManifest& m,
                                   std::string_view node_id) {
  if (auto r = write_verification_marker(snapshot_dir, m, node_id); !r)
    log_marker_not_written(r.error());
}

// ---- verification ----

std::expected<void, WeightsError> report_verification_progress(const StageOperationControl* op,
                                                               const ActivityReporter* reporter,
                                                               std::uint64_t bytes,
                                                               std::uint64_t total) {
  // Cancellation is tested first, so a cancelled operation reports no further progress. Both
  // pointers may be null, and `bytes` is the step since the last call, not a running sum.
  if (op && op->is_canceled()) return std::unexpected(WeightsError::canceled());
  if (reporter) reporter->advance(kVerifyingWeightsLabel, bytes, total);
  return {};
}

namespace {

// Returns a bare unexpected, which converts to an expected of any value type, so functions with
// different results can share it.
std::unexpected<WeightsError> stat_failed(const fs::path& p, int err) {
  return std::unexpected(
      WeightsError::io(fmt::format("stat {}", p.string()), core::IoError::from_errno(err)));
}

FileStamp stamp_of(const Facts& facts) {
  return {facts.id, facts.size, facts.mtime_ns};
}

// One manifest file checked: its size, then its bytes; the name must still lead to the very
// file hashed (links followed: snapshot names are links into blobs), as it was when hashed.
// With `unchanged`, a file whose size or time changed while it was hashed fails as replaced
// too: a staged hard link of a copy can be rewritten in place.
std::expected<FileStamp, WeightsError> check_one_file(const fs::path& p, const ManifestFile& f,
                                                      const HashProgress& progress,
                                                      bool unchanged) {
  auto facts = regular_file_facts(p);
  // A disk error must not pass for a missing file: it is an Io error reported as a storage fault,
  // while the line below gives a Mismatch reported as a transfer fault.
  if (!facts && facts.error().io != 0) return stat_failed(p, facts.error().io);
  if (!facts) return std::unexpected(missing_file(f.path));
  // Compared before hashing, so a file cut short fails after one stat and not after gigabytes of
  // reading.
  if (facts->size != f.size) {
    return std::unexpected(WeightsError::mismatch_of(
        f.path, fmt::format("file \"{}\" has {} bytes, the manifest declares {}", f.path,
                            facts->size, f.size)));
  }
  auto hashed = hash_regular_file(p, progress);
  // No regular file by its open (one swapped in since its facts were read) is as missing.
  if (!hashed && hashed.error().not_regular_at_open()) return std::unexpected(missing_file(f.path));
  if (!hashed) return std::unexpected(hashed.error());
  if (hashed->sha256 != f.sha256) {
    return std::unexpected(WeightsError::mismatch_of(
        f.path, fmt::format("file \"{}\" content does not match its sha256", f.path)));
  }
  // The check vouches only for a file it saw to the end.
  auto now = regular_file_facts(p);
  if (!now && now.error().io != 0) return stat_failed(p, now.error().io);
  if (!now) return std::unexpected(missing_file(f.path));
  // The look before the hash is compared with the one after it. A rewrite in place keeps the inode
  // and shows only in the size or the time.
  const bool changed =
      now->id != facts->id || now->size != facts->size || now->mtime_ns != facts->mtime_ns;
  // The inode test holds in both modes and catches a name that now leads to another file. A mere
  // touch during the hash passes when `unchanged` is false and fails when it is true.
  if (now->id != hashed->id || (unchanged && changed)) {
    return std::unexpected(WeightsError::mismatch_of(
        f.path, fmt::format("file \"{}\" was replaced while it was checked", f.path)));
  }
  // The stamp comes from the look after the hash, so later comparisons start from the newest state
  // that was seen.
  return stamp_of(*now);
}

// Every manifest file whose name leads to something leads inside `folder` (its real path,
// links followed); a name that leads nowhere is left for the check to find missing.
std::expected<void, WeightsError> files_inside(const fs::path& snapshot_dir,
                                               const WeightsManifest& m, const fs::path& folder) {
  std::error_code ec;
  // The folder is resolved too, since the files are compared by their real paths: if it were
  // itself reached through a link, no file would seem to lie below it.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return stat_failed(folder, ec.value());
  for (const auto& f : m.files) {
    auto p = join_checked(snapshot_dir, f.path);
    if (!p) return std::unexpected(p.error());
    const fs::path real = fs::canonical(*p, ec);
    if (ec) continue;
    // With the folder /r, a name that resolves to /r/blobs/1 passes, while one that resolves to
    // /other/1 is reported missing although it can be read here.
    if (!core::relative_below(real, root)) return std::unexpected(missing_file(f.path));
  }
  return {};
}

// Whether the name still leads to a file this staging hashed, unchanged.
bool still_checked(const fs::path& p, const ManifestFile& f,
                   const std::vector<CheckedFile>& checked) {
  for (const auto& c : checked) {
    if (c.path != f.path) continue;
    // The first entry for the path decides. A file that cannot be looked at counts as not checked,
    // so the caller goes on to check_one_file, which gives the proper error.
    auto facts = regular_file_facts(p);
    return facts && facts->size == f.size && stamp_of(*facts) == c.stamp;
  }
  return false;
}

}  // namespace

// Takes the same steps per file as the verification but asks for files that hold still, and stops
// at the first failure. The stamps it returns fit VerifyRequest::checked, where they spare the
// second hash if inode, size and time survive the placement.
std::expected<std::vector<CheckedFile>, WeightsError> check_staged_files(
    const fs::path& snapshot_dir, const WeightsManifest& m, const HashProgress& progress) {
  if (auto ok = validate_manifest_paths(m.files); !ok) return std::unexpected(ok.error());
  if (!m.is_consistent())
    return std::unexpected(WeightsError::invalid(std::string(kInconsistentManifestText)));
  std::vector<CheckedFile> out;
  out.reserve(m.files.size());
  for (const auto& f : m.files) {
    auto p = join_checked(snapshot_dir, f.path);
    if (!p) return std::unexpected(p.error());
    auto checked = check_one_file(*p, f, progress, true);
    if (!checked) return std::unexpected(std::move(checked.error()));
    out.push_back({f.path, *checked});
  }
  return out;
}

std::expected<void, WeightsError> verify_weights_manifest_blocking(const VerifyRequest& req) {
  const WeightsManifest& m = req.manifest;
  if (auto ok = validate_manifest_paths(m.files); !ok) return ok;
  if (!m.is_consistent())
    return std::unexpected(WeightsError::invalid(std::string(kInconsistentManifestText)));
  // Has to come before the marker is tried: matches() follows links, so an accepted marker would
  // otherwise return success for files that lie outside the folder.
  if (req.confine) {
    if (auto inside = files_inside(req.snapshot_dir, m, *req.confine); !inside) return inside;
  }
  // Each file as this check saw it, for the caller's look at its answer.
  const auto note_seen = [&](const std::vector<InodeId>* ids) {
    // `ids` runs parallel to the manifest files and is null when the marker was accepted. A file
    // that changed or vanished since is left out, so the list can be shorter than the manifest.
    if (!req.seen) return;
    req.seen->clear();
    for (std::size_t i = 0; i < m.files.size(); ++i) {
      auto p = join_checked(req.snapshot_dir, m.files[i].path);
      if (!p) continue;
      auto facts = regular_file_facts(*p);
      if (!facts || (ids && facts->id != (*ids)[i])) continue;
      req.seen->push_back({m.files[i].path, stamp_of(*facts)});
    }
  };
  // `force` only bypasses the marker. Files listed in `checked` are still accepted by their
  // stamps, and a new marker is written at the end.
  if (!req.force && verification_marker_matches(req.snapshot_dir, m)) {
    note_seen(nullptr);
    return {};
  }

  const auto started = std::chrono::steady_clock::now();
  const ActivityReporter* reporter = req.reporter ? &*req.reporter : nullptr;
  // Files accepted by their stamp report no bytes, so the steps may add up to less than the total:
  // with a total of 10 and a file of 3 already checked, only 7 are reported.
  const HashProgress progress = [&](std::uint64_t n) {
    return report_verification_progress(req.operation.get(), reporter, n, m.total_size);
  };
  std::vector<InodeId> seen;
  seen.reserve(m.files.size());
  for (const auto& f : m.files) {
    auto p = join_checked(req.snapshot_dir, f.path);
    if (!p) return std::unexpected(p.error());
    if (still_checked(*p, f, req.checked)) {
      // still_checked answers only yes or no, so the inode needs a look of its own. If the file
      // vanished in between, control falls through to the full check, which reports it missing.
      auto facts = regular_file_facts(*p);
      if (facts) {
        seen.push_back(facts->id);
        continue;
      }
    }
    auto checked = check_one_file(*p, f, progress, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // Each pass of the loop adds one inode in manifest order or returns, which is what lets
    // write_verification_marker compare by index.
    seen.push_back(checked->id);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log::info("weights", fmt::format("verified {} files ({} bytes) against manifest {} in {:.3f}s",
                                   m.files.size(), m.total_size, m.root_sha256, secs));
  // Where others write the repository, no marker is written through a link on its way: it would
  // land, and vouch, wherever the link leads. Without it the next check hashes.
  if (req.confine) {
    WayLooks way(*req.confine);
    if (auto clear = way.check(verification_marker_path(req.snapshot_dir)); !clear) {
      // The files themselves have passed, so this is logged and the answer is still success.
      log_marker_not_written(WeightsError::marker(std::move(clear.error())));
      note_seen(&seen);
      return {};
    }
  }
  // A marker that cannot be written because a file changed since its hash fails the check: the
  // file the name holds now was never seen. Any other failure to write it only costs the next
  // check a hash.
  auto marked = write_verification_marker(req.snapshot_dir, m, req.node_id, seen);
  // This covers another inode, another size and a failed stat of a file that was just checked. Io,
  // Serialize and Marker errors concern the marker alone and are only logged below.
  if (!marked && marked.error().kind() == WeightsError::Kind::Mismatch)
    return std::unexpected(std::move(marked.error()));
  if (!marked) log_marker_not_written(marked.error());
  note_seen(&seen);
  return {};
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, WeightsError>> verify_weights_manifest(VerifyRequest req) {
  // The request moves into the job, which runs on another thread, so the snapshot path, manifest
  // and shared pointers it reads belong to the job itself.
  auto job = [req = std::move(req)] { return verify_weights_manifest_blocking(req); };
  co_return co_await run_blocking_job(std::move(job), [](std::string why) {
    return std::expected<void, WeightsError>(std::unexpect, WeightsError::panicked(std::move(why)));
  });
}

TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::cache
