/*
 * Turns environment variables into the run configuration. The parsers work only on the text or
 * values they are given; read_run_config_without_node_id applies them to the variables that are
 * set and leaves other optional settings at the record's defaults. read_run_config then adds the
 * node id, the one step that may write a file.
 */
#include "app/run_config.hpp"

#include "app/node_id.hpp"
#include "core/json.hpp"
#include "core/util.hpp"

namespace tarn::app {

std::vector<std::string> parse_controller_urls(std::string_view text) {
  std::vector<std::string> urls;
  std::size_t start = 0;
  // The bound includes text.size(), so the piece after the last comma is visited too. For "a," the
  // second round starts at 2, finds an empty piece and drops it; start becomes 3 and the loop
  // ends.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = core::trim(text.substr(start, comma - start));
    if (!piece.empty()) urls.emplace_back(piece);
    start = comma + 1;
  }
  return urls;
}

std::map<std::string, std::string> parse_node_labels(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  std::map<std::string, std::string> labels;
  for (const auto& member : parsed->get_object()) {
    // One value that is not a string discards the labels already collected: {"a":"x","b":1} gives
    // none.
    if (!member.value().is_string()) return {};
    labels.insert_or_assign(std::string(member.key()), std::string(member.value().get_string()));
  }
  return labels;
}

bool discovery_enabled(const std::optional<std::string>& value, bool have_controller_urls) {
  // The comparison is exact, so "False" or "0" leaves discovery on.
  if (value) return *value != "false";
  return !have_controller_urls;
}

RunConfig read_run_config_without_node_id() {
  RunConfig c;
  if (auto v = core::env_nonempty("TARN_CONTROLLER_URLS"))
    c.controller_urls = parse_controller_urls(*v);
  if (auto v = core::env_nonempty("NODE_LABELS")) c.node_labels = parse_node_labels(*v);
  // Needs the URL list parsed above: a value of "," yields no URLs, so discovery stays on by
  // default.
  c.discovery_enabled =
      discovery_enabled(core::env_nonempty("DISCOVERY_ENABLED"), !c.controller_urls.empty());
  if (auto v = core::env_nonempty("TARN_CLUSTER")) c.cluster = std::move(*v);
  c.discovery_port = core::env_u16("TARN_DISCOVERY_PORT", link::kDefaultDiscoveryPort);
  if (auto v = core::env_nonempty("NODE_DISPLAY_NAME")) c.display_name = std::move(*v);
  c.health_port = core::env_u16("TARN_WORKER_HEALTH_PORT", link::kDefaultHealthPort);
  if (auto v = core::env_nonempty("TARN_HEALTH_BIND")) c.health_bind = std::move(*v);
  if (auto v = core::env_nonempty("TARN_SELF_ENROLL_FILE")) c.self_enroll_file = std::move(*v);
  return c;
}

RunConfig read_run_config() {
  RunConfig c = read_run_config_without_node_id();
  c.node_id = settle_node_id();
  return c;
}

}  // namespace tarn::app
