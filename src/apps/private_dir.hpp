// Directories under the node's data root that containers also write to (companion app data,
// the proxy's state). A container can plant a symbolic link in its own directory, so nothing
// here follows a link out of its root: each component is opened from its verified parent's
// descriptor, created there when missing, checked by where its descriptor really is, and the
// final one is restricted through its descriptor. Deletion works the same way
// (core::remove_tree_nofollow).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::apps {

// One level of the walk: the components that must stay inside the directory reached just
// before them.
struct ContainedSteps {
  std::vector<std::string> components;
};

// What the callers' messages say. Each text takes (path, cause) or (resolved, root).
struct PrivateDirTexts {
  std::string_view create;    // "cannot create {}: {}" with the whole target and the cause
  std::string_view restrict;  // "cannot secure {}: {}"
  std::string_view outside;   // "refusing to bind {}: it resolves outside {}"
};

struct PrivateDirError {
  enum class Kind { Create, Restrict, Outside };
  Kind kind;
  std::string text;
};

// Creates `base` (an operator's path, trusted) with its parents, then walks `levels` from
// its canonical form: the components of each level must resolve inside the directory the
// previous level ended in (the first: inside `base`). Missing components are created with
// default permissions; the last directory gets mode 0700. `display` is the target as the
// messages name it, `display_root` the root named in an outside refusal. Answers the real
// path of the final directory.
std::expected<std::filesystem::path, PrivateDirError> make_private_dir(
    const std::filesystem::path& base, const std::vector<ContainedSteps>& levels,
    const std::filesystem::path& display, const std::filesystem::path& display_root,
    const PrivateDirTexts& texts);

}  // namespace tarn::apps
