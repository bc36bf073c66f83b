/*
 * Builds searchable text lines for running engines from two separate sources. Host-process engines
 * come from the in-memory workload table, read under its lock; containers come from a Docker
 * listing followed by an inspection of the managed ones. On the container side a failed inspection
 * turns the whole answer into an error, unless the container is gone, so that a caller does not
 * mistake an unread engine for an absent one.
 */
#include "engine/census.hpp"

#include <fmt/format.h>

#include "core/compiler.hpp"
#include "docker/client.hpp"
#include "docker/containers.hpp"
#include "engine/json_member.hpp"
#include "engine/process/workloads.hpp"

namespace tarn::engine {
namespace {

void append_word(std::string& line, std::string_view word) {
  if (!line.empty()) line += ' ';
  line += word;
}

std::string process_line(const ProcessSpawnRequest& request) {
  std::string line = request.program;
  for (const auto& arg : request.args) append_word(line, arg);
  for (const auto& [name, value] : request.env) append_word(line, name + "=" + value);
  return line;
}

// The configured command words, then, when the configuration holds an environment list,
// a blank and its entries.
std::string container_line(const json::Value& config) {
  std::string line;
  if (const auto* cmd = json_member(&config, "Cmd"); cmd && cmd->is_array()) {
    bool first = true;
    for (const auto& word : cmd->get_array()) {
      // Words that are not strings are skipped before the blank is added, so they leave no gap.
      if (!word.is_string()) continue;
      if (!first) line += ' ';
      first = false;
      line += word.get_string();
    }
  }
  if (const auto* env = json_member(&config, "Env"); env && env->is_array()) {
    bool first = true;
    line += ' ';
    for (const auto& entry : env->get_array()) {
      if (!entry.is_string()) continue;
      if (!first) line += ' ';
      first = false;
      line += entry.get_string();
    }
  }
  return line;
}

// The first name with every leading "/" removed; nothing for a container without names.
std::optional<std::string> first_name(const json::Value& container) {
  const auto* names = json_member(&container, "Names");
  if (!names || !names->is_array() || names->get_array().empty()) return std::nullopt;
  const auto& name = names->get_array().front();
  if (!name.is_string()) return std::nullopt;
  std::string_view text = name.get_string();
  while (text.starts_with('/')) text.remove_prefix(1);
  return std::string(text);
}

}  // namespace

rt::Awaitable<std::vector<std::string>> census_process_workloads() {
  std::vector<std::string> lines;
  // Held until the function returns, so the entries stay as they are while their lines are built.
  auto table = co_await process_workload_table().lock();
  for (auto& [id, workload] : *table) {
    if (!workload.child || !still_running(*workload.child)) continue;
    lines.push_back(process_line(workload.spawn_request));
  }
  co_return lines;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<std::vector<std::string>, std::string>> census_engine_containers(
    const docker::DockerClient& client) {
  // False asks for running containers alone.
  auto listing = co_await client.list_containers(false);
  if (!listing)
    co_return std::unexpected("cannot list running containers: " + listing.error().text);
  std::vector<std::string> lines;
  if (!listing->is_array()) co_return lines;
  for (const auto& container : listing->get_array()) {
    const auto name = first_name(container);
    // Checked before anything else is read, so a foreign container cannot end the census with an
    // error.
    if (!name || !docker::has_managed_name_prefix(*name)) continue;
    const auto* id = json_member(&container, "Id");
    // Without an id there is nothing to inspect, and skipping the container would hide a running
    // engine.
    if (!id || !id->is_string())
      co_return std::unexpected(std::string("a running managed container has no id"));
    const std::string cid(id->get_string());
    auto inspected = co_await client.get_json(docker::container_path(cid, "json"));
    if (!inspected) {
      // It ended between listing and inspection, so it no longer uses a model.
      if (inspected.error().status == 404u) continue;
      co_return std::unexpected(
          fmt::format("cannot inspect running container {}: {}", cid, inspected.error().text));
    }
    const auto* config = json_member(&*inspected, "Config");
    // An empty line would look like an engine that names no model, hence an error.
    if (!config || !config->is_object())
      co_return std::unexpected(fmt::format("running container {} has no config", cid));
    lines.push_back(container_line(*config));
  }
  co_return lines;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::engine
