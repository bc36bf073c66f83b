/*
 * Publishes the node's complete copy of a model from its primary cache disk into the shared
 * origin, over NFS or on a mounted path. read_seed_request turns the payload text into a checked
 * request, and seed_model_to_origin carries it out: look at the origin, check the local copy, copy
 * it, look again, then refresh the inventory. The work before the copy only decides whether to
 * refuse or to answer that nothing was needed. The pending record name helpers serve both sides,
 * building the name a seed writes under and recognising such names again, so the two must change
 * together.
 */
#include "cache/seed.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "cache/activity.hpp"
#include "cache/blocking_job.hpp"
#include "cache/origin/check.hpp"
#include "cache/origin/inventory.hpp"
#include "cache/ownership.hpp"
#include "cache/pacing.hpp"
#include "cache/publish.hpp"
#include "cache/seed_publish.hpp"
#include "cache/status.hpp"
#include "core/compiler.hpp"
#include "core/disk.hpp"
#include "core/json_record.hpp"
#include "core/test_hook.hpp"
#include "core/util.hpp"
#include "manifest/store.hpp"

namespace tarn::cache {

namespace {

namespace fs = std::filesystem;
namespace jd = json::jd;
using ModuleError = health::CommandError;

constexpr std::uint64_t kMiBps = 1048576;
constexpr std::string_view kAlreadyPresent = "already present in the shared origin";

// The payload's members as read, before any check; read_seed_request moves them into a SeedRequest
// once they pass.
struct SeedPayload {
  std::string hf_repo;
  std::optional<std::string> revision;
  std::optional<json::Value> manifest;
};

// Clears the node's activity once, at whichever end the command reaches.
class ActivityClear {
 public:
  explicit ActivityClear(core::EventTarget target) : target_(std::move(target)) {}
  ActivityClear(const ActivityClear&) = delete;
  ActivityClear& operator=(const ActivityClear&) = delete;
  ~ActivityClear() { clear(); }
  void clear() {
    // The exchange makes a second call do nothing, so the explicit clear on success and the
    // destructor's clear on every other end never add up to two.
    if (std::exchange(pending_, false)) clear_node_activity(target_);
  }

 private:
  core::EventTarget target_;
  bool pending_ = true;
};

// A seed writes its record under a pending name of its own beside the repository before its
// tree takes the repository's name, and renames it into place after: a crash between the two
// leaves the pending record, which a later seed finding that tree puts into place. A tree with
// neither may be an operator's and is left alone.
constexpr std::string_view kPendingRecordSuffix = ".pending";
constexpr std::size_t kMaxNodePart = 64;
// Eight bytes print as 16 hex digits, which is why is_random_part asks for twice this number.
constexpr std::size_t kRandomPartBytes = 8;

core::TestHook<>& seed_publish_hook() {
  static core::TestHook<> hook;
  return hook;
}

// The dot is not in the allowed set, and must stay out: is_seed_pending_record splits node from
// random part at the first dot.
bool is_node_part(std::string_view s) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  return !s.empty() && s.size() <= kMaxNodePart && std::all_of(s.begin(), s.end(), allowed);
}

bool is_random_part(std::string_view s) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return s.size() == 2 * kRandomPartBytes && std::all_of(s.begin(), s.end(), hex);
}

// The one place that spells the start of a pending name. It is also, with nothing after it, the
// whole of the older single name, so changing it would orphan records already in an origin.
std::string pending_prefix(std::string_view dir) {
  return fmt::format("{}{}{}", dir, kRepoLockSuffix, kPendingRecordSuffix);
}

// The origin's tree of `revision` found in place by a later seed: a pending record of its
// revision, when the seed that put the tree there died before putting its record into place.
// Failures are only logged: the tree is there.
rt::Awaitable<void> adopt_pending_origin_record(const manifest::SharedOrigin& origin,
                                                const std::string& repo_id,
                                                const std::string& revision) {
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin.value)) {
    const fs::path dest = hub_dir(path->host_path) / repo_dir_name(repo_id);
    // Captures by reference are sound here because the step is awaited at once, so dest and the
    // parameters stay alive in this coroutine's frame until it ends.
    const auto adopt = [&] {
      adopt_path_pending(dest, repo_id, revision, *FsOps::real());
      return 0;
    };
    (void)co_await run_blocking_step(adopt);
    co_return;
  }
  // Whatever is not a Path is taken for Nfs; a third kind of origin would make std::get throw
  // here, so it needs a branch of its own first.
  co_await adopt_nfs_pending_record(std::get<manifest::SharedOrigin::Nfs>(origin.value), repo_id,
                                    revision);
}

// Keeps the origin error's kind when it has one, so that the command's failure carries it as well
// as the text.
ModuleError origin_failure(const OriginError& e) {
  return e.kind ? ModuleError::message(e.text, *e.kind) : ModuleError::message(e.text);
}

}  // namespace

void seed_tree_published() {
  seed_publish_hook()();
}

void set_seed_publish_hook_for_testing(std::function<void()> hook) {
  seed_publish_hook().set(std::move(hook));
}

std::string seed_pending_record_name(std::string_view dir, std::string_view node_id,
                                     std::string_view random_hex) {
  // The node id names a file here: one that could not be a plain file name goes hashed.
  const std::string node =
      is_node_part(node_id) ? std::string(node_id) : "n" + core::fnv1a_hex(node_id);
  // For example, dir "models--a--b", node "n1" and random "00112233aabbccdd" give
  // "models--a--b.tarn.lock.pending.n1.00112233aabbccdd".
  return fmt::format("{}.{}.{}", pending_prefix(dir), node, random_hex);
}

std::string new_seed_pending_record_name(std::string_view dir, std::string_view node_id) {
  std::array<unsigned char, kRandomPartBytes> bytes{};
  if (!core::random_bytes(bytes)) {
    // Without the system's source the clock, the process and a count still tell seeds apart.
    static std::atomic<std::uint64_t> count{0};
    // The count separates two seeds of one process that read the same clock value, and the process
    // id separates processes of one machine.
    const std::uint64_t mixed = core::fnv1a64(
        fmt::format("{}-{}-{}", std::chrono::steady_clock::now().time_since_epoch().count(),
                    ::getpid(), count.fetch_add(1, std::memory_order_relaxed)));
    // Spreads the 64-bit hash over the eight bytes, lowest first: 0x0102030405060708 gives 08 as
    // the first byte and 01 as the last. The largest shift is 56, so a longer random part would
    // need a wider source.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<unsigned char>(mixed >> (8 * i));
    }
  }
  return seed_pending_record_name(dir, node_id, core::to_hex(bytes));
}

bool is_seed_pending_record(std::string_view name, std::string_view dir) {
  const std::string prefix = pending_prefix(dir);
  // The prefix holds the full directory name followed by the lock suffix, so a record of
  // "models--a--bc" does not match the directory "models--a--b".
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  // Nothing after the prefix is the older single name, still accepted.
  if (rest.empty()) return true;
  if (rest.front() != '.') return false;
  rest.remove_prefix(1);
  const std::size_t dot = rest.find('.');
  // With ".n1.00112233aabbccdd" left after the prefix, the first dot is dropped and the next one
  // splits "n1" from the digits. A name with only one part, such as ".n1", is refused here, and a
  // further dot fails the random part's check.
  if (dot == std::string_view::npos) return false;
  return is_node_part(rest.substr(0, dot)) && is_random_part(rest.substr(dot + 1));
}

bool record_names_revision(std::string_view text, std::string_view repo_id,
                           std::string_view revision) {
  // Text that is not JSON, is not an object, or lacks either member as a string counts as naming
  // something else, never as an error. Other members are ignored.
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto named = [&](std::string_view key, std::string_view value) {
    const auto* v = parsed->as_object().if_contains(key);
    return v && v->is_string() && v->as_string() == value;
  };
  return named("repo", repo_id) && named("revision", revision);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, std::string>> remove_origin_pending_records(
    manifest::SharedOrigin origin, std::string repo_id) {
  // Lives in the coroutine's frame, so the lambda below can hold it by reference while the
  // blocking step runs. The parameters are taken by value for the same reason: the caller's
  // arguments may be gone by then.
  const std::string dir = repo_dir_name(repo_id);
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin.value)) {
    const auto remove = [hub = hub_dir(path->host_path), &dir] {
      return remove_path_pending_records(hub, dir);
    };
    co_return co_await run_blocking_step(remove);
  }
  co_return co_await remove_nfs_pending_records(std::get<manifest::SharedOrigin::Nfs>(origin.value),
                                                dir);
}
TARN_ASIO_FRAME_WARNING_ON

std::uint64_t seed_upload_rate(const fs::path& manifest_path) {
  auto m = manifest::read_manifest(manifest_path);
  if (!m) return kMiBps;
  // A configured 0 is raised to 1, so the rate is never zero: 0 gives 1048576 bytes per second, 50
  // gives 52428800.
  return std::max<std::uint64_t>(m->peer_serve.aggregate_mibps, 1) * kMiBps;
}

std::expected<SeedRequest, health::CommandError> read_seed_request(std::string_view text) {
  SeedPayload p;
  auto read = json::jd::read_text_record(text, "struct SeedModelPayload",
                                         {jd::required("hfRepo", p.hf_repo, jd::string_value()),
                                          jd::optional("revision", p.revision, jd::string_value()),
                                          jd::optional("manifest", p.manifest, jd::json_value())});
  if (!read) return std::unexpected(ModuleError::bad_payload(std::move(read.error())));
  SeedRequest request;
  // Converted before the id is looked at, so a payload with both a bad manifest and an empty
  // hfRepo is answered with the manifest's error.
  if (p.manifest) {
    auto m = weights_manifest_from_json(*p.manifest);
    if (!m) return std::unexpected(ModuleError::bad_payload(m.error()));
    request.manifest = std::move(*m);
  }
  // White space around the id is trimmed first; a control character inside is refused.
  request.repo_id = std::string(core::trim_unicode(p.hf_repo));
  // Checked after trimming, so an id of nothing but white space is refused as well.
  if (request.repo_id.empty())
    return std::unexpected(ModuleError::bad_payload("hfRepo is required"));
  if (auto refused = core::check_repo_id_characters(request.repo_id, "hfRepo"))
    return std::unexpected(ModuleError::bad_payload(std::move(*refused)));
  request.revision = std::move(p.revision);
  return request;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<health::CommandResult> seed_model_to_origin(core::EventTarget target,
                                                          std::filesystem::path manifest_path,
                                                          SeedRequest request, SeedHooks hooks) {
  // 1. The request, read by the caller.
  const std::string repo_id = std::move(request.repo_id);
  const std::optional<WeightsManifest> weights = std::move(request.manifest);
  const std::optional<std::string> wanted_revision = std::move(request.revision);
  // Copied now because target is moved into the activity guard further down, while the record
  // built after that still needs the id.
  const std::string node_id = target.node_id;

  // 2-4. The change guard, the roots, the origin.
  RepoChangeGuard change = begin_repo_change(repo_id);
  const CacheRoots roots = current_cache_roots(manifest_path);
  if (!roots.shared) {
    co_return std::unexpected(ModuleError::message(fmt::format(
        "This node has no shared cache origin distinct from its own cache, so \"{}\" has nowhere "
        "to be published. Configure a shared model cache (Settings \u2192 Cache folders) first.",
        repo_id)));
  }
  const manifest::SharedOrigin origin = *roots.shared;
  const std::string label = origin.display_url();
  // Points into the local origin above, not into roots, and is null for a path origin; the later
  // steps branch on it.
  const auto* nfs = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value);

  // 5. Writability.
  bool writable = false;
  if (nfs) {
    writable = co_await nfs_origin_writable(*nfs);
  } else {
    writable = probe_dir_writable(std::get<manifest::SharedOrigin::Path>(origin.value).host_path);
  }
  if (!writable) {
    co_return std::unexpected(ModuleError::message(
        fmt::format("The shared cache origin \"{}\" is not writable by this node.", label)));
  }

  // 6. Already there?
  // What cannot be read there is never taken for absent: the publish would replace it.
  auto present = co_await list_origin_snapshot(origin, repo_id, {}, OriginLook::ReadErrorsFail);
  // Three outcomes: an error ends the seed, an empty optional means nothing complete is there and
  // the seed goes on, and a snapshot means there is nothing to publish.
  if (!present) co_return std::unexpected(origin_failure(present.error()));
  if (*present) {
    // The origin's own revision is passed, not the requested or the local one, since a record may
    // only be put beside the tree it describes.
    auto adopting = adopt_pending_origin_record(origin, repo_id, (*present)->revision);
    co_await std::move(adopting);
    json::Object reply;
    reply["seeded"] = false;
    reply["reason"] = kAlreadyPresent;
    reply["hfRepo"] = repo_id;
    co_return json::Value(std::move(reply));
  }

  // 7-8. The local copy, its revision and content.
  const fs::path local = hub_dir(roots.primary.host_path) / repo_dir_name(repo_id);
  if (!has_current_snapshot(local)) {
    co_return std::unexpected(ModuleError::message(
        fmt::format("This node does not hold a complete copy of \"{}\".", repo_id)));
  }
  const std::optional<std::string> revision = read_repo_revision(local);
  // With a manifest, the hook decides and is handed the wanted revision; the plain comparison
  // below applies only without one. With neither, the local copy is published at whatever revision
  // it holds.
  if (weights) {
    auto verified = co_await hooks.verify_weights(repo_id, *weights, wanted_revision, local);
    if (!verified) {
      co_return std::unexpected(ModuleError::message(fmt::format(
          "Refusing to publish \"{}\": the local copy failed manifest verification ({}).", repo_id,
          verified.error())));
    }
  } else if (wanted_revision && (!revision || *revision != *wanted_revision)) {
    co_return std::unexpected(ModuleError::message(
        fmt::format("Refusing to publish \"{}\": this node holds revision {} but {} was requested.",
                    repo_id, revision.value_or("none"), *wanted_revision)));
  }

  // 9. From here every end clears the activity once.
  hooks.send_phase_activity(repo_id);
  // Built right after the activity goes out: the returns above have nothing to clear, while each
  // one below clears through the destructor. The target is moved in here and must not be used
  // afterwards.
  ActivityClear activity(std::move(target));

  // 10-13. Pace, size, space, record.
  auto limiter = std::make_shared<TransferRateLimiter>(seed_upload_rate(manifest_path));
  const std::uint64_t needed = core::recursive_dir_size(local);
  if (nfs) {
    auto free = co_await nfs_origin_free_bytes(*nfs);
    // When the free space cannot be learned the seed goes on and leaves a full origin to the
    // publish itself. Exactly enough space passes: 500 bytes free for 500 needed is accepted.
    if (free && *free < needed) {
      co_return std::unexpected(ModuleError::message(
          fmt::format("The shared origin \"{}\" has {} bytes free but \"{}\" needs {}.", label,
                      *free, repo_id, needed)));
    }
  }
  // Filled by position, so the order must follow SeedRecord: text, pending name, written, writer.
  // The text is made before the copy starts, so it states the revision read above.
  SeedRecord record{lock_record_json(repo_id, revision, node_id, "seed"),
                    new_seed_pending_record_name(repo_dir_name(repo_id), node_id),
                    std::move(hooks.pending_written), node_id};

  // 14. Publish.
  std::expected<void, CacheCopyError> published;
  if (nfs) {
    published = co_await publish_to_nfs(*nfs, local, repo_id, record, limiter);
  } else {
    // The limiter goes in as a bare pointer; the shared pointer in this frame keeps it alive until
    // the publish has been awaited.
    published = co_await publish_to_path(
        std::get<manifest::SharedOrigin::Path>(origin.value).host_path, local, repo_id, revision,
        record, limiter.get(), hooks.path_ops ? hooks.path_ops : FsOps::real());
  }
  if (!published) co_return std::unexpected(published.error().into_io_error());

  // 15. The published tree must be complete.
  auto check = co_await list_origin_snapshot(origin, repo_id, {}, OriginLook::ReadErrorsFail);
  if (!check) co_return std::unexpected(origin_failure(check.error()));
  if (!*check) {
    co_return std::unexpected(ModuleError::message(
        fmt::format("Publishing \"{}\" left an incomplete copy in the shared origin.", repo_id)));
  }

  // 16-17.
  activity.clear();
  invalidate_origin_caches();
  co_await hooks.refresh_inventory(roots);
  json::Object reply;
  reply["seeded"] = true;
  reply["hfRepo"] = repo_id;
  // Null when the local copy named no revision, which gets this far only if a manifest verified it
  // or no revision was requested.
  reply["revision"] = json::or_null(revision);
  reply["originPath"] = label;
  co_return json::Value(std::move(reply));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::cache
