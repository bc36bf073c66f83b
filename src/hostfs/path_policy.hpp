// The node path policy: which directories an operator may pick through the controller and
// which belong to the operating system or the container runtime. check_browse_policy and
// check_path_prefix are pure path logic over canonical absolute paths; only
// is_canonically_within looks at the file system. Paths are compared component by
// component, so "/usr" covers "/usr/local" but not "/usrlocal".
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tarn::hostfs {

enum class Verdict { Denied, Traversable, Selectable };

struct BrowseVerdict {
  Verdict verdict;
  std::string reason;
};

std::string_view to_string(Verdict v);
// {"verdict", "reason"} in that order.
json::Value to_json(const BrowseVerdict& v);

// Too broad to select, but may be browsed into (matched by equality).
inline constexpr std::array<std::string_view, 4> kTooBroadPaths = {"/", "/root", "/home", "/var"};
// At or under these nothing may be listed or chosen; the first match names the tree.
inline constexpr std::array<std::string_view, 17> kSystemTrees = {"/bin",
                                                                  "/boot",
                                                                  "/dev",
                                                                  "/etc",
                                                                  "/lib",
                                                                  "/lib32",
                                                                  "/lib64",
                                                                  "/libx32",
                                                                  "/proc",
                                                                  "/run",
                                                                  "/sbin",
                                                                  "/sys",
                                                                  "/usr",
                                                                  "/var/lib/containerd",
                                                                  "/var/lib/docker",
                                                                  "/var/lib/kubelet",
                                                                  "/var/run"};

inline constexpr std::string_view kTooBroadReason =
    "Browse to a specific subdirectory before selecting a cache folder.";
inline constexpr std::string_view kAllowedReason = "Allowed by the fixed node policy.";

BrowseVerdict check_browse_policy(std::string_view path);

// Whether the candidate, canonicalised against the file system, is the root or below it.
// A candidate that cannot be canonicalised is not within. The root is taken as given.
bool is_canonically_within(const std::filesystem::path& root,
                           const std::filesystem::path& candidate);

// Whether the path begins with the prefix, component-wise (equal paths count).
bool check_path_prefix(std::filesystem::path path, const std::filesystem::path& prefix);

}  // namespace tarn::hostfs
