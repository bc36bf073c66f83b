#include "docker/containers.hpp"

#include <algorithm>

#include "core/guarded.hpp"
#include "core/util.hpp"

namespace tarn::docker {
namespace {

bool starts_with_managed_prefix(std::string_view rest) {
  for (std::string_view p : kManagedNamePrefixes) {
    if (rest.starts_with(p)) return true;
  }
  return false;
}

core::Guarded<ContainerSnapshot>& table() {
  static core::Guarded<ContainerSnapshot> t;
  return t;
}

}  // namespace

bool is_managed_container_name(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  return starts_with_managed_prefix(name);
}

bool has_managed_name_prefix(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return starts_with_managed_prefix(name);
}

std::vector<ContainerPair> managed_containers_from_listing(const json::Value& listing) {
  std::vector<ContainerPair> out;
  if (!listing.is_array()) return out;
  for (const auto& item : listing.get_array()) {
    if (!item.is_object()) continue;
    const auto& c = item.get_object();
    const auto* names = c.if_contains("Names");
    const auto* id = c.if_contains("Id");
    if (!names || !names->is_array() || names->get_array().empty()) continue;
    if (!id || !id->is_string()) continue;
    const auto& first = names->get_array().front();
    if (!first.is_string()) continue;
    std::string_view name = first.get_string();
    while (name.starts_with('/')) name.remove_prefix(1);
    if (!is_managed_container_name(name)) continue;
    out.emplace_back(std::string(id->get_string()), std::string(name));
  }
  return out;
}

rt::Awaitable<std::vector<ContainerPair>> list_managed_containers(const DockerClient& client) {
  auto listing = co_await client.list_containers(true);
  if (!listing) co_return std::vector<ContainerPair>{};
  co_return managed_containers_from_listing(*listing);
}

void store_container_snapshot(std::vector<ContainerPair> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const ContainerPair& a, const ContainerPair& b) {
    return a.first < b.first;
  });
  std::string text;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) text += '\n';
    text += pairs[i].first;
    text += '/';
    text += pairs[i].second;
  }
  std::string digest = core::fnv1a_hex(text);
  auto g = table().lock();
  if (g.poisoned()) return;
  g->containers = std::move(pairs);
  g->digest = std::move(digest);
}

ContainerSnapshot container_snapshot() {
  auto g = table().lock();
  if (g.poisoned()) return {};
  return *g;
}

std::string created_container_id(const json::Value& answer) {
  if (!answer.is_object()) return {};
  const auto* id = answer.get_object().if_contains("Id");
  return id && id->is_string() ? std::string(id->get_string()) : std::string();
}

}  // namespace tarn::docker
