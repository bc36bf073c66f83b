// The local model file of a launch: engines that load one GGUF file get the pinned
// quantisation of the staged snapshot, or its only one.
#include <algorithm>

#include <fmt/format.h>

#include "cache/inventory.hpp"
#include "cache/roots.hpp"
#include "staging/launch.hpp"

namespace tarn::staging {

namespace {

// One quantisation of the snapshot: files with the same shard base name collapse into one entry,
// so a launch is ambiguous by the number of groups, not of files.
struct GgufGroup {
  std::string name;
  std::string file;  // the first file, in sorted order, of the group
};

// The result is a view into the argument, so the string passed in must outlive it. A path without
// a slash comes back whole.
std::string_view last_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<GgufGroup> gguf_groups(const fs::path& snapshot) {
  std::vector<std::string> files;
  cache::list_gguf_files(snapshot, "", files);
  // Sorting makes the first file met for a name the lowest one: of two shards numbered 00001 and
  // 00002, the group keeps 00001.
  std::sort(files.begin(), files.end());
  std::vector<GgufGroup> groups;
  for (std::string& f : files) {
    std::string name = cache::gguf_shard_base_name(f);
    const bool known = std::any_of(groups.begin(), groups.end(),
                                   [&](const GgufGroup& g) { return g.name == name; });
    if (!known) groups.push_back({std::move(name), std::move(f)});
  }
  return groups;
}

std::string group_names(const std::vector<GgufGroup>& groups) {
  std::string out;
  for (const GgufGroup& g : groups) {
    if (!out.empty()) out += ", ";
    out += g.name;
  }
  return out;
}

// The returned pointer refers into `groups`, which must outlive it unchanged; null means that no
// rule matched. Within one rule the first group in sorted order wins.
const GgufGroup* pinned_group(const std::vector<GgufGroup>& groups, const std::string& pinned) {
  const std::string pinned_base = cache::gguf_shard_base_name(pinned);
  const auto find = [&](auto&& pred) -> const GgufGroup* {
    auto it = std::find_if(groups.begin(), groups.end(), pred);
    return it == groups.end() ? nullptr : &*it;
  };
  // Each rule is tried over every group before the next, looser one.
  if (auto* g = find([&](const GgufGroup& g) { return g.name == pinned_base; })) return g;
  if (auto* g = find([&](const GgufGroup& g) { return g.file == pinned; })) return g;
  // A pin given without its folder matches here: "x.gguf" finds a group whose file is "a/x.gguf".
  if (auto* g = find([&](const GgufGroup& g) { return last_part(g.file) == pinned; })) return g;
  return find([&](const GgufGroup& g) {
    return cache::gguf_shard_base_name(last_part(g.file)) == pinned_base;
  });
}

}  // namespace

// The checks read the cache below `host_dir`, but the returned path is built on `mount_dir`, so
// both must lead to the same cache tree.
std::expected<std::string, std::string> resolve_local_model_file(const engine::ModelRef& model,
                                                                 const fs::path& host_dir,
                                                                 std::string_view mount_dir) {
  const std::string repo_name = cache::repo_dir_name(model.hf_repo);
  const fs::path repo_dir = cache::hub_dir(host_dir) / repo_name;
  std::optional<std::string> revision;
  // The controller's revision names a directory only when it is one plain path component.
  if (model.revision && !model.revision->empty() && cache::is_plain_name(*model.revision)) {
    std::error_code ec;
    // A failed look counts as no directory, so the launch falls back to the revision recorded in
    // the cache instead of throwing.
    if (fs::is_directory(repo_dir / "snapshots" / *model.revision, ec)) revision = model.revision;
  }
  if (!revision) revision = cache::read_repo_revision(repo_dir);
  if (!revision)
    return std::unexpected(fmt::format("model {} is not staged (no revision ref)", model.hf_repo));
  const fs::path snapshot = repo_dir / "snapshots" / *revision;
  std::error_code ec;
  // The recorded revision has not been checked against the disk yet, so its snapshot folder may be
  // absent.
  if (!fs::is_directory(snapshot, ec))
    return std::unexpected(
        fmt::format("model {} snapshot {} is missing from the cache", model.hf_repo, *revision));

  const std::vector<GgufGroup> groups = gguf_groups(snapshot);
  const GgufGroup* chosen = nullptr;
  // An empty pin counts as no pin. A real one is looked up even when no group exists, which
  // reports "staged: none".
  if (model.gguf_file && !model.gguf_file->empty()) {
    chosen = pinned_group(groups, *model.gguf_file);
    if (!chosen)
      return std::unexpected(fmt::format(
          "model {} does not stage the pinned GGUF file \"{}\"; staged: {}", model.hf_repo,
          *model.gguf_file, groups.empty() ? std::string("none") : group_names(groups)));
  } else if (groups.empty()) {
    return std::unexpected(fmt::format(
        "model {} has no .gguf file in its staged snapshot — this engine loads a local GGUF file",
        model.hf_repo));
  } else if (groups.size() > 1) {
    return std::unexpected(
        fmt::format("model {} stages {} GGUF quantisations side by side ({}); pin the file to "
                    "launch on the recipe (gguf_file) or keep a single quantisation",
                    model.hf_repo, groups.size(), group_names(groups)));
  } else {
    // Exactly one group is left here, and `groups` outlives the pointer.
    chosen = &groups.front();
  }
  // Trailing slashes go before joining: "/models//" yields "/models/hub/...", and "/" becomes
  // empty, yielding "/hub/...".
  std::string_view mount = mount_dir;
  while (mount.ends_with('/')) mount.remove_suffix(1);
  return fmt::format("{}/hub/{}/snapshots/{}/{}", mount, repo_name, *revision, chosen->file);
}

}  // namespace tarn::staging
