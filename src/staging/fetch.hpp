// One file of a controller's per-file source plan made present in a staging directory: its
// assigned sources tried in turn (the shared origin, a LAN peer holding a transfer grant, the
// upstream hub), whatever an earlier attempt left resumed, the planned size and digest
// checked, and one line of cause per source when every source has failed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/activity.hpp"
#include "core/rt.hpp"
#include "engine/recipe.hpp"
#include "manifest/manifest.hpp"
#include "staging/download.hpp"
#include "staging/fetch_error.hpp"
#include "staging/grants.hpp"
#include "staging/observer.hpp"
#include "staging/operation.hpp"
#include "staging/transfer_client.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

inline constexpr std::string_view kAllSourcesFailedWarning =
    "all controller-assigned sources failed for model file";
inline constexpr std::string_view kPeerUrlInvalid = "peer model source URL is invalid";
inline constexpr std::string_view kPeerNeedsPlainHttp = "peer model source must use plain HTTP";

enum class FetchedFrom { Origin, Peer, Upstream };

// What model staging hands over for one repository revision; shared by the plan's fetches.
struct ModelFetchContext {
  std::shared_ptr<TransferClient> client;
  std::string hf_repo;
  std::string revision;
  std::optional<manifest::SharedOrigin> origin;
  std::optional<std::string> hf_token;
  std::shared_ptr<const cache::TransferProgress> progress;
  // Renewable grants by grant text, and the way renewal requests reach the controller.
  std::shared_ptr<const PeerGrantTable> grants;
  GrantRefreshFn refresh;
  std::shared_ptr<StageOperation> operation;
  // The operation's tracked work piece of this transfer, when it runs under one: shared by
  // whatever a fetch leaves running once it is dropped (a write on the blocking pool, a
  // transfer being ended), so that the operation is idle only after all of it has ended.
  std::shared_ptr<const StageWorkGuard> work;
};

struct FetchedFile {
  std::uint64_t size = 0;
  FetchedFrom from = FetchedFrom::Upstream;
  // The staged file whose size and digest were checked: only it may be published.
  cache::InodeId checked;
};

// Whether two hex digests are the same, whatever the case of their letters.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// Fetches `file` to staging_dir / relPath (relPath already checked canonical by the plan).
rt::Awaitable<std::expected<FetchedFile, ModelFetchError>> fetch_model_file(
    const ModelFetchContext& ctx, fs::path staging_dir, engine::ModelSourcePlanFile file);

// Hashes the file (SHA-256, or git's blob SHA-1 over "blob {size}\0" and the content) and
// compares with the plan's digest ignoring case; the file hashed, from the descriptor that
// read it. Blocking: run it on the blocking pool.
std::expected<cache::InodeId, ModelFetchError> verify_file_digest(
    const fs::path& path, std::uint64_t planned_size, const engine::ModelFileIntegrity& integrity,
    const TransferObserver& observer);

// Called before each block that verify_file_digest reads (tests).
void set_plan_hash_read_hook_for_testing(std::function<void()> hook);

// download_chunked for one HTTP source; a failure becomes the canceled variant when the
// operation was cancelled, else the download variant with its text.
rt::Awaitable<std::expected<std::optional<HashedDownload>, ModelFetchError>> download_from_source(
    DownloadRequest request);

// The peer's baseUrl without trailing "/", then "/", then every relPath segment with each
// byte other than an ASCII letter or digit percent-encoded.
std::string peer_file_url(std::string_view base_url, std::string_view rel_path);

}  // namespace tarn::staging
