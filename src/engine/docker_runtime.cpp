/*
 * Starts an engine as a Docker container, and works out which ports existing engine containers
 * hold. A launch runs create, GPU claim, start, host lookup and readiness polling in that order; a
 * refused start removes the container, and a failure from the probe on collects its logs before
 * stopping and removing it. The port side reads listings of all containers and keeps the latest
 * answered one in a process-wide memory behind a mutex, which stands in when Docker gives no
 * answer. The port label written by engine_create_body ties the two together: later listings are
 * read by it.
 */
#include "engine/docker_runtime.hpp"

#include <fmt/format.h>

#include "core/compiler.hpp"
#include "core/gpu_claims.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "docker/containers.hpp"
#include "engine/bind_ip.hpp"
#include "engine/json_member.hpp"
#include "engine/probe.hpp"

namespace tarn::engine {
namespace {

using Clock = std::chrono::steady_clock;
using docker::Method;
using docker::Query;
using health::ErrorReportKind;

// Passed on through data(), which needs a terminated string; the literal provides it.
constexpr std::string_view kNetworkVariable = "BACKEND_DOCKER_NETWORK";
constexpr std::string_view kDockerRuntimeLog = "engine::docker";
constexpr std::string_view kLoopbackHost = "127.0.0.1";

// Folds missing, non-string and empty into one answer, because Docker reports an absent address as
// "" rather than leaving the field out.
std::optional<std::string> nonempty_string(const json::Value* v) {
  if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

json::Array string_array(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

std::string gpu_list(const std::vector<std::uint64_t>& ids, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The separator precedes all items but the first: {0, 2} with "," gives "0,2", and an empty
    // list gives "".
    if (i) out += separator;
    out += std::to_string(ids[i]);
  }
  return out;
}

using docker::container_path;

// The last 200 lines of output, frames in arrival order; a broken stream ends the text.
rt::Awaitable<std::string> engine_log_tail(const docker::DockerClient& client,
                                           const std::string& id) {
  // With follow off, Docker ends the stream after the output so far; otherwise the loop below
  // would wait for as long as the container runs.
  Query query{{"stdout", "true"},
              {"stderr", "true"},
              {"follow", "false"},
              {"timestamps", "false"},
              {"tail", "200"}};
  auto stream = co_await client.open_logs(container_path(id, "logs"), std::move(query));
  // Logs are an extra: when they cannot be opened, the failure itself is still reported, without
  // them.
  if (!stream) co_return std::string();
  std::string bytes;
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk || !*chunk) break;
    bytes += **chunk;
  }
  // Converted only after joining, since a multi-byte character may be split across two chunks.
  co_return core::utf8_lossy(bytes);
}

// Gathers the logs, stops and removes the container, and names the failure with the logs.
rt::Awaitable<EngineStartError> fail_with_logs(const docker::DockerClient& client,
                                               const std::string& id, std::string failure) {
  // Read first, because removing the container deletes its logs.
  const std::string logs = co_await engine_log_tail(client, id);
  // The result is ignored: the forced removal follows whether or not the stop worked.
  co_await client.send(Method::Post, container_path(id, "stop"));
  co_await docker::force_remove_container(client, id);
  const std::string_view trimmed = core::trim(logs);
  if (trimmed.empty()) co_return EngineStartError::message(std::move(failure));
  co_return EngineStartError::message(
      fmt::format("{}\n{}\n{}", failure, kEngineLogsSeparator, trimmed));
}

// Why the container is no longer worth waiting for, or nothing while it runs (or cannot be
// inspected: the probe decides then).
std::optional<std::string> stopped_reason(const docker::DockerResult<json::Value>& inspected) {
  if (!inspected) return std::nullopt;
  const auto* state = json_member(&*inspected, "State");
  if (!state || !state->is_object()) return "engine exited (code 0)";
  const auto* running = json_member(state, "Running");
  if (running && running->is_bool() && running->get_bool()) return std::nullopt;
  // Tested before the exit code, because a process killed for lack of memory has one too,
  // typically 137, which does not name the cause.
  const auto* oom = json_member(state, "OOMKilled");
  if (oom && oom->is_bool() && oom->get_bool()) return "engine ran out of memory (OOM)";
  std::int64_t code = 0;
  // An exit code that is missing or yields no integer is reported as 0.
  if (const auto* c = json_member(state, "ExitCode")) code = json::as_i64(*c).value_or(0);
  return fmt::format("engine exited (code {})", code);
}

// The parameters are taken by value: they live in the coroutine frame across each co_await,
// whatever happens to the caller's own objects meanwhile.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<EngineStartResult> start_engine_container(docker::DockerClient client,
                                                        DockerRuntimeTimings timings,
                                                        EngineLaunchSpec spec) {
  // 1-3. Body, then create under the spec's name.
  Query create_query{{"name", spec.name}};
  auto created = co_await client.send_json(Method::Post, "/containers/create",
                                           std::move(create_query), engine_create_body(spec));
  if (!created) {
    co_return std::unexpected(EngineStartError::failure("create_container: " + created.error().text,
                                                        ErrorReportKind::Docker));
  }
  const auto id_value = nonempty_string(json_member(&*created, "Id"));
  if (!id_value) {
    co_return std::unexpected(EngineStartError::failure(
        "create_container: the engine answered without a container id", ErrorReportKind::Docker));
  }
  const std::string id = *id_value;

  // 4. The claim stays until the Docker watchers see the container end. The flag is the
  // host-process one, false here: a container stands behind this claim, so the Docker claim
  // reconciliation must be free to release it when a die or stop event was missed. (It is
  // not a "this was a launch" flag; setting it would keep the GPUs claimed until restart.)
  std::vector<std::uint32_t> gpus;
  for (auto g : spec.gpu_ids) gpus.push_back(static_cast<std::uint32_t>(g));
  // Recorded before the start, so the claim already stands when the engine first touches a GPU.
  core::record_workload_gpus(id, /*host_process=*/false, std::move(gpus));

  // 5. Start; a refused start leaves no container behind.
  if (auto started = co_await client.send(Method::Post, container_path(id, "start")); !started) {
    co_await docker::force_remove_container(client, id);
    // A taken host port is told apart from other refusals, so that the caller can try another
    // port.
    if (docker::is_port_conflict(started.error().text))
      co_return std::unexpected(EngineStartError::port_conflict());
    co_return std::unexpected(EngineStartError::failure("start_container: " + started.error().text,
                                                        ErrorReportKind::EngineLaunch));
  }

  // 6. Where the engine answers.
  const auto inspected = co_await client.get_json(container_path(id, "json"));
  // A failed inspection does not end the launch: the null pointer leads to the loopback host, and
  // the probe decides.
  const std::string host = engine_host_from_inspect(inspected ? &*inspected : nullptr);

  // 7. The probe.
  const std::string address = probe_address(host, spec.port, spec.health_path);
  auto probe = make_probe_client(timings.probe_timeout);
  if (!probe) {
    co_return std::unexpected(co_await fail_with_logs(client, id, "http client: " + probe.error()));
  }

  // 8. Readiness: at once, then after every interval until the budget is spent.
  const auto deadline = Clock::now() + spec.ready_timeout;
  // The deadline is tested after a probe, not before, so a budget of zero still gets one try and
  // the wait can overrun the budget by about one round.
  for (;;) {
    // Asked before the probe in each round, so that a dead engine is reported with its exit reason
    // and not as a timeout after the whole budget.
    const auto state = co_await client.get_json(container_path(id, "json"));
    if (auto reason = stopped_reason(state))
      co_return std::unexpected(co_await fail_with_logs(client, id, std::move(*reason)));
    const auto status = co_await (*probe)->get_status(host, spec.port, spec.health_path);
    // Any 2xx status means ready. No answer, as from an engine still loading, or another status
    // leads to another round.
    if (status && *status >= 200 && *status <= 299) co_return StartedEngine{id, host};
    if (Clock::now() >= deadline) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(spec.ready_timeout).count();
      co_return std::unexpected(co_await fail_with_logs(
          client, id,
          fmt::format("engine health check on {} timed out after {}s", address, seconds)));
    }
    co_await rt::sleep(timings.probe_interval);
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

json::Value engine_create_body(const EngineLaunchSpec& spec) {
  // Container port and host port are the same number: port 8001 gives the key "8001/tcp", bound to
  // host port "8001" below.
  const std::string port_key = fmt::format("{}/tcp", spec.port);
  json::Object body;
  body["Image"] = spec.image;
  body["Env"] = string_array(spec.env);
  // Cmd and Entrypoint are sent only when they hold words; with neither, Docker runs what the
  // image defines.
  if (!spec.args.empty()) body["Cmd"] = string_array(spec.args);
  if (!spec.command.empty()) body["Entrypoint"] = string_array(spec.command);
  // NONE switches off a health check built into the image; readiness is judged by the probe in
  // start_engine_container.
  body["Healthcheck"] = json::Object{{"Test", json::Array{"NONE"}}};
  body["ExposedPorts"] = json::Object{{port_key, json::Object{}}};
  // Docker label values are strings, so numbers are written as text; engine_ports_from_listing
  // parses the port back.
  body["Labels"] = json::Object{{kEngineLabelEngine, spec.engine},
                                {kEngineLabelImage, spec.engine_image},
                                {kEngineLabelGpuIds, gpu_list(spec.gpu_ids, ",")},
                                {kEngineLabelPort, std::to_string(spec.port)}};
  json::Object host;
  host["Binds"] = json::Array{json::Value(spec.models_mount)};
  host["PortBindings"] =
      json::Object{{port_key, json::Array{json::Object{{"HostIp", engine_bind_ip()},
                                                       {"HostPort", std::to_string(spec.port)}}}}};
  if (!spec.gpu_ids.empty()) {
    json::Array ids;
    for (auto g : spec.gpu_ids) ids.emplace_back(std::to_string(g));
    json::Object request;
    request["Driver"] = "";
    // Docker takes either a count or device ids in one request, so the count stays zero beside the
    // ids.
    request["Count"] = 0;
    request["DeviceIDs"] = std::move(ids);
    // The outer array lists alternatives, an inner one the capabilities needed together; here that
    // is just "gpu".
    request["Capabilities"] = json::Array{json::Array{"gpu"}};
    request["Options"] = json::Object{};
    host["DeviceRequests"] = json::Array{std::move(request)};
  }
  // Limits a container's logs to three files of 10 MB, about 30 MB in all, so that a talkative
  // engine does not fill the disk.
  host["LogConfig"] = json::Object{
      {"Type", "json-file"}, {"Config", json::Object{{"max-size", "10m"}, {"max-file", "3"}}}};
  // Gives the engine the host's shared memory; Docker's private default of 64 MB is small for
  // processes that exchange tensors.
  host["IpcMode"] = "host";
  // engine_host_from_inspect looks for the address under this same network first, so both must
  // read the same variable.
  if (auto network = core::env_nonempty(kNetworkVariable.data())) host["NetworkMode"] = *network;
  body["HostConfig"] = std::move(host);
  return body;
}

std::set<std::uint16_t> engine_ports_from_listing(const json::Value& listing) {
  std::set<std::uint16_t> ports;
  // Holds views of the ids in `pairs`, which must stay unchanged while the set is searched.
  std::set<std::string_view> managed;
  const auto pairs = docker::managed_containers_from_listing(listing);
  for (const auto& [id, name] : pairs) managed.insert(id);
  if (!listing.is_array()) return ports;
  for (const auto& container : listing.get_array()) {
    const auto* id = json_member(&container, "Id");
    if (!id || !id->is_string() || !managed.contains(id->get_string())) continue;
    // Every state but these may still hold or soon bind its port: "created" is the
    // create-to-start window, "restarting" an engine about to run again.
    const auto* state = json_member(&container, "State");
    if (state && state->is_string() &&
        (state->get_string() == "exited" || state->get_string() == "dead"))
      continue;
    const auto* label = json_member(json_member(&container, "Labels"), kEngineLabelPort);
    if (!label || !label->is_string()) continue;
    const auto port = parse_decimal<std::uint16_t>(label->get_string());
    // Port 0 and labels that do not parse as a 16-bit number are left out.
    if (port && *port != 0) ports.insert(*port);
  }
  return ports;
}

void EngineListingMemory::record(std::set<std::uint16_t> ports, Clock::time_point at) {
  std::lock_guard lock(m_);
  // Listings can be answered out of order, so the time of asking decides: one asked at second 10
  // and answered at 14 does not replace one asked at 12 and answered at 13.
  if (last_ && last_->at > at) return;
  last_ = Listing{std::move(ports), at};
}

// Returns a copy, so the caller can use or move from it after the lock is released.
std::optional<EngineListingMemory::Listing> EngineListingMemory::last() const {
  std::lock_guard lock(m_);
  return last_;
}

void EngineListingMemory::forget() {
  std::lock_guard lock(m_);
  last_.reset();
}

// One instance for the whole process, created on first use; C++ guarantees a single initialization
// even when threads race for it.
EngineListingMemory& engine_listing_memory() {
  static EngineListingMemory memory;
  return memory;
}

std::set<std::uint16_t> remember_engine_listing(const json::Value& listing,
                                                Clock::time_point asked_at) {
  auto ports = engine_ports_from_listing(listing);
  engine_listing_memory().record(ports, asked_at);
  return ports;
}

namespace {

// What stands in for a listing that did not come: the last one that did. A port it names
// that has been freed since only costs the launch that port.
EngineContainerPorts without_answer(log::Level level, std::string_view unasked,
                                    const std::string& error) {
  auto last = engine_listing_memory().last();
  if (!last) {
    log::event(level, kDockerRuntimeLog, fmt::format("{}: searching without them", unasked),
               {{"error", error}});
    return {};
  }
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last->at);
  log::event(level, kDockerRuntimeLog,
             fmt::format("{}: counting those of the last listing it gave", unasked),
             {{"error", error}, {"listing_age_seconds", age.count()}});
  // False marks the ports as remembered; engine_container_ports passes true with a fresh listing.
  return {std::move(last->ports), false};
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<EngineContainerPorts> engine_container_ports() {
  auto client = docker::connect_docker(kEngineProbeTimeout);
  if (!client) {
    co_return without_answer(log::Level::Info,
                             "no Docker engine to ask which ports engine containers hold",
                             client.error());
  }
  // Taken before the request, because containers may change while the answer is on its way; the
  // listing then never counts as newer than it is.
  const auto asked_at = Clock::now();
  // True includes containers that do not run: one that was just created has its port label
  // already.
  auto listing = co_await client->list_containers(true);
  if (!listing) {
    co_return without_answer(log::Level::Warn,
                             "Docker did not say which ports engine containers hold",
                             listing.error().text);
  }
  co_return EngineContainerPorts{remember_engine_listing(*listing, asked_at), true};
}
TARN_ASIO_FRAME_WARNING_ON

std::string engine_host_from_inspect(const json::Value* inspect) {
  // Tries the configured network, then the first network with an address, then the address outside
  // the networks, and last loopback.
  const auto* settings = json_member(inspect, "NetworkSettings");
  if (!settings || !settings->is_object()) return std::string(kLoopbackHost);
  const auto* networks = json_member(settings, "Networks");
  if (networks && networks->is_object()) {
    if (auto name = core::env_nonempty(kNetworkVariable.data())) {
      if (auto address = nonempty_string(json_member(json_member(networks, *name), "IPAddress")))
        return *address;
    }
    for (const auto& [name, network] : networks->get_object()) {
      if (auto address = nonempty_string(json_member(&network, "IPAddress"))) return *address;
    }
  }
  if (auto address = nonempty_string(json_member(settings, "IPAddress"))) return *address;
  return std::string(kLoopbackHost);
}

// Copies the client and timings into the coroutine's frame, so the launch does not depend on this
// object once it has been created.
rt::Awaitable<EngineStartResult> DockerRuntime::start(EngineLaunchSpec spec, EngineContextPtr) {
  return start_engine_container(client_, timings_, std::move(spec));
}

}  // namespace tarn::engine
