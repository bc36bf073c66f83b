// cmd:docker_launch: create and start one container from an image already on the node.
#include <fmt/format.h>

#include "core/gpu_claims.hpp"
#include "core/util.hpp"
#include "docker/containers.hpp"
#include "engine/bind_ip.hpp"
#include "engine/process/process_runtime.hpp"
#include "link/payload.hpp"

namespace jd = tarn::json::jd;
#include "modules/docker/docker_module.hpp"

namespace tarn::modules::docker {
namespace {

using link::ModuleError;
using tarn::docker::Method;

json::Array strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

// Delegates to the engine's splitter, so there is one set of splitting rules to maintain.
std::vector<std::string> split_command_words(std::string_view command) {
  return engine::split_command_words(command);
}

// Only image and name are required. The other fields stay nullopt when absent, which differs from
// empty: an absent env sends no Env at all, an empty one sends an empty list.
std::expected<DockerLaunchPayload, ModuleError> read_launch_payload(const RawPayload& p) {
  DockerLaunchPayload out;
  auto ok = link::read_payload_record(
      p, "DockerLaunchPayload",
      {jd::required("image", out.image, jd::string_value()),
       jd::required("name", out.name, jd::string_value()),
       jd::optional("gpuIds", out.gpu_ids, jd::seq_value(jd::u64_value())),
       jd::optional("ports", out.ports, jd::map_value(jd::u16_value())),
       jd::optional("env", out.env, jd::map_value(jd::string_value())),
       jd::optional("command", out.command, jd::string_value()),
       jd::optional("networkMode", out.network_mode, jd::string_value())});
  if (!ok) return std::unexpected(ok.error());
  return out;
}

json::Value launch_create_body(const DockerLaunchPayload& p) {
  // An absent mode compares unequal to "host", so it takes the same branch as any value other than
  // that exact word.
  const bool host_mode = p.network_mode == "host";
  json::Object body;
  body["Image"] = p.image;
  // Leaving Cmd out keeps the default command of the image.
  if (p.command && !p.command->empty()) body["Cmd"] = strings(split_command_words(*p.command));
  if (p.env) {
    json::Array env;
    for (const auto& [name, value] : *p.env) env.emplace_back(fmt::format("{}={}", name, value));
    body["Env"] = std::move(env);
  }
  json::Object host_config;
  if (host_mode) {
    // With host networking the container shares the node's network stack, so there are no ports to
    // map and the port fields are left out.
    host_config["NetworkMode"] = "host";
  } else {
    if (p.ports) {
      json::Object exposed;
      // The engine's API wants a map with empty objects as values. A port entry "8080/tcp" → 31000
      // gives {"8080/tcp": {}} here and a binding with HostPort "31000" below.
      for (const auto& entry : *p.ports) exposed[entry.first] = json::Object{};
      body["ExposedPorts"] = std::move(exposed);
    }
    if (p.ports && !p.ports->empty()) {
      const std::string bind_ip = engine::engine_bind_ip();
      json::Object bindings;
      for (const auto& [key, port] : *p.ports) {
        json::Object binding;
        binding["HostIp"] = bind_ip;
        // The API takes the host port as a string, not a number.
        binding["HostPort"] = std::to_string(port);
        bindings[key] = json::Array{json::Value(std::move(binding))};
      }
      host_config["PortBindings"] = std::move(bindings);
    }
    if (p.gpu_ids && !p.gpu_ids->empty()) {
      json::Array ids;
      // Device ids are strings in the API too: gpu_ids [0, 2] become ["0", "2"].
      for (auto id : *p.gpu_ids) ids.emplace_back(std::to_string(id));
      json::Object request;
      request["Driver"] = "";
      // The ids choose the devices, and Docker accepts either a count or ids, so the count stays
      // 0.
      request["Count"] = 0;
      request["DeviceIDs"] = std::move(ids);
      request["Capabilities"] = json::Array{json::Array{json::Value("gpu")}};
      request["Options"] = json::Object{};
      host_config["DeviceRequests"] = json::Array{json::Value(std::move(request))};
    }
    // Unset or empty leaves NetworkMode out, and the engine then uses its default network. Host
    // mode never reads this variable.
    if (auto network = core::env_nonempty("BACKEND_DOCKER_NETWORK")) {
      host_config["NetworkMode"] = *network;
    }
  }
  body["HostConfig"] = std::move(host_config);
  return body;
}

// Creates the container, records its GPUs, then starts it, and answers with the container id as a
// plain string. Payload and connection errors return before anything exists on the engine.
rt::Awaitable<HandlerResult> docker_launch(const RawPayload& p, RequireDocker docker) {
  auto payload = read_launch_payload(p);
  if (!payload) co_return std::unexpected(payload.error());
  auto client = docker();
  if (!client) co_return std::unexpected(client.error());
  const DockerClient& c = **client;
  // The body carries the controller's environment values: it is never logged or quoted.
  // Built before the co_await: g++ 12 cannot take a braced list as a coroutine temporary.
  tarn::docker::Query create_query{{"name", payload->name}};
  auto created = co_await c.send_json(Method::Post, "/containers/create", std::move(create_query),
                                      launch_create_body(*payload));
  if (!created) {
    co_return std::unexpected(
        ModuleError::message(fmt::format("create_container: {}", created.error().text)));
  }
  // An empty id must stop here, since the id is both the key of the GPU claim and part of the
  // start path.
  std::string id = tarn::docker::created_container_id(*created);
  if (id.empty()) {
    co_return std::unexpected(
        ModuleError::message("create_container: the engine answered without a container id"));
  }
  // The claim stands even when the start fails: the Docker watchers release it.
  if (payload->gpu_ids && !payload->gpu_ids->empty()) {
    // Recorded before the start, so the container does not run while its GPUs still look free.
    std::vector<std::uint32_t> gpus;
    for (auto g : *payload->gpu_ids) gpus.push_back(static_cast<std::uint32_t>(g));
    core::record_workload_gpus(id, false, std::move(gpus));
  }
  auto started = co_await c.send(Method::Post, tarn::docker::container_path(id, "start"));
  if (!started) {
    // Container names are unique on an engine, so one left behind would make the next launch under
    // this name fail at create. The outcome of the removal is not looked at; the caller gets the
    // start error.
    co_await tarn::docker::force_remove_container(c, id);
    co_return std::unexpected(
        ModuleError::message(fmt::format("start_container: {}", started.error().text)));
  }
  co_return json::Value(std::move(id));
}

}  // namespace tarn::modules::docker
