// The manifest's two writers: install-manifest (merge into the installed manifest, or
// --reset: archive it and write the rendered one) and the controller's patch; and which
// manifests `apply` accepts.
//
// Bad input never costs the installed manifest: everything is read and checked before
// the single atomic write, and a failed reset write restores the previous file.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "manifest/manifest.hpp"

namespace tarn::manifest {

namespace fs = std::filesystem;

// The top-level keys a reset takes from the rendered manifest as authoritative.
inline constexpr std::string_view kRenderedKeys[] = {
    "schemaVersion", "image",    "containerName", "mode", "cluster",    "networkMode", "gpus",
    "restartPolicy", "dataRoot", "ports",         "env",  "secretsRef", "cacheDisks",  "proxy"};
inline constexpr std::string_view kLostNotJson =
    "(the previous file is not valid JSON — read the archive by hand)";

struct InstallOutcome {
  // {ok, merged, manifest} or {ok, reset, archive, lost, manifest}.
  boost::json::object result;
  // The operator's lines for standard error, in order, without the "[worker] " prefix
  // (only a reset has them).
  std::vector<std::string> operator_lines;
};

// Installs the rendered manifest at manifest_path().
std::expected<InstallOutcome, std::string> install_manifest(
    const fs::path& rendered, bool reset, const std::vector<std::string>& own_env);
// The same at an explicit manifest path.
std::expected<InstallOutcome, std::string> install_manifest_at(
    const fs::path& manifest, const fs::path& rendered, bool reset,
    const std::vector<std::string>& own_env);

// The merge of a reinstallation: the rendered manifest R into the installed one E.
Manifest merge_manifests(Manifest installed, const Manifest& rendered,
                         const std::vector<std::string>& own_env);

// What a reset loses, from the previous file's text and the new manifest.
std::vector<std::string> reset_lost_list(std::string_view previous_text, const Manifest& next);

// "{name}.before-reset.{unix secs}" beside the manifest.
fs::path reset_archive_path(const fs::path& manifest, long long unix_secs);

// The local models folder a manifest gives, from the manifest and the folder the worker state
// records (the model cache resolves it; the manifest area does not know the cache).
using LocalModelsFolder =
    std::function<std::string(const Manifest&, const std::optional<std::string>& recorded)>;

// The controller's patch of one or more top-level members; the reply {ok, manifest}. The
// worker state then records the patched manifest's local models folder.
std::expected<boost::json::object, std::string> run_manifest_patch(
    const fs::path& manifest, const boost::json::value& patch,
    const LocalModelsFolder& local_models_folder);
// Applies the patch to `m`; `m` is unchanged on failure.
std::expected<void, std::string> patch_manifest(Manifest& m, const boost::json::value& patch);

// `apply` runs only where the manifest declares a hosted application container: a
// non-blank image, whatever the mode.
inline constexpr std::string_view kNoAppContainer =
    "manifest declares no app container — this is a worker node, nothing to apply";
bool declares_app_container(const Manifest& m);

}  // namespace tarn::manifest
