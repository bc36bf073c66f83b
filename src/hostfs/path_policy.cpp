/*
 * Decides by path text whether a directory may be listed or selected, and whether one path lies
 * under another. Both comparisons split their inputs into components first, so repeated slashes
 * and "." make no difference. The browse check tests the broad directories by equality before the
 * system trees by prefix, and whatever matches neither is selectable.
 */
#include "hostfs/path_policy.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace tarn::hostfs {

namespace {

// Components after splitting at "/", without empty and "." components; a leading "/" is
// kept as its own component so relative and absolute paths never match each other.
std::vector<std::string_view> components(std::string_view p) {
  // The views point into p, which must outlive them. "/usr//./lib/" gives "/", "usr", "lib"; ".."
  // stays an ordinary component, so callers pass resolved paths.
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool starts_with_components(std::string_view path, std::string_view prefix) {
  const auto a = components(path);
  const auto b = components(prefix);
  // A shorter path cannot lie under the prefix, and this check keeps a[i] in range.
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool equal_components(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

}  // namespace

std::string_view to_string(Verdict v) {
  switch (v) {
    case Verdict::Denied:
      return "denied";
    case Verdict::Traversable:
      return "traversable";
    case Verdict::Selectable:
      return "selectable";
  }
  return "denied";
}

json::Value to_json(const BrowseVerdict& v) {
  json::Object o;
  o.emplace("verdict", to_string(v.verdict));
  o.emplace("reason", v.reason);
  return o;
}

BrowseVerdict check_browse_policy(std::string_view path) {
  // "/var" ends here as traversable, "/var/lib/docker/x" goes on and is denied below, and
  // "/var/lib/data" matches neither list.
  for (std::string_view broad : kTooBroadPaths) {
    if (equal_components(path, broad)) return {Verdict::Traversable, std::string(kTooBroadReason)};
  }
  for (std::string_view tree : kSystemTrees) {
    if (starts_with_components(path, tree)) {
      return {Verdict::Denied,
              fmt::format("\"{}\" is at or under the system directory {}", path, tree)};
    }
  }
  return {Verdict::Selectable, std::string(kAllowedReason)};
}

bool is_canonically_within(const std::filesystem::path& root,
                           const std::filesystem::path& candidate) {
  std::error_code ec;
  // canonical resolves symbolic links and needs an existing path, so a link inside the root that
  // points elsewhere is judged by its target.
  auto canonical = std::filesystem::canonical(candidate, ec);
  if (ec) return false;
  return starts_with_components(canonical.native(), root.native());
}

bool check_path_prefix(std::filesystem::path path, const std::filesystem::path& prefix) {
  return starts_with_components(path.native(), prefix.native());
}

}  // namespace tarn::hostfs
