// The run configuration: read once from the environment by daemon start-up and handed to
// the controller connection loop, which builds each session's command context from it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/run_config.hpp"

namespace tarn::app {

// The record belongs to the link, which sits below app; app only reads it.
using link::RunConfig;

// TARN_CONTROLLER_URLS: split at every ",", pieces trimmed, empty pieces dropped.
std::vector<std::string> parse_controller_urls(std::string_view text);
// NODE_LABELS: a JSON object of strings (the last of a repeated key wins); anything else,
// including trailing text, gives no labels at all.
std::map<std::string, std::string> parse_node_labels(std::string_view text);
// DISCOVERY_ENABLED: set → off exactly for "false"; unset → on exactly without URLs.
bool discovery_enabled(const std::optional<std::string>& value, bool have_controller_urls);

// Every field from the environment, in the order of the table, the node id last (NODE_ID,
// else the node-id file, see app/node_id.hpp). Never fails: bad values take defaults.
RunConfig read_run_config();
// The same without settling the node id (node_id stays empty); touches no file.
RunConfig read_run_config_without_node_id();

}  // namespace tarn::app
