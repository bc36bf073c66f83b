// The companion rules and the launch, pull, network removal and purge commands.
#include "apps/companion.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "apps/private_dir.hpp"
#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/util.hpp"
#include "docker/client.hpp"
#include "docker/containers.hpp"
#include "docker/image_ref.hpp"
#include "docker/images.hpp"
#include "hostfs/path_policy.hpp"
#include "manifest/store.hpp"

namespace tarn::apps {

namespace {

namespace fs = std::filesystem;
using docker::DockerClient;
using docker::Method;
using HandlerResult = health::CommandResult;
using ModuleError = health::CommandError;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower on a negative char is undefined, and bytes
  // above 127 may be negative where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The manifest's dataRoot, trimmed; empty when the manifest declares none.
std::expected<std::string, ModuleError> manifest_data_root(const fs::path& manifest_path) {
  // A manifest that cannot be read is an error here, while one without a root gives an empty
  // string. Callers therefore test both, and word the empty case for their own command.
  auto m = manifest::read_manifest(manifest_path);
  if (!m) return std::unexpected(ModuleError::message(std::move(m.error())));
  return std::string(core::trim(m->data_root));
}

// A failed connection becomes the unavailable kind of error instead of a plain message, so a
// caller can tell an engine out of reach from a command that failed.
std::expected<DockerClient, ModuleError> docker_client() {
  auto client = docker::connect_docker();
  if (!client) return std::unexpected(ModuleError::unavailable(std::move(client.error())));
  return std::move(*client);
}

// Splits at each slash and drops empty pieces, so "apps//wiki/" gives "apps" and "wiki", and an
// empty text gives an empty list.
std::vector<std::string> path_components(std::string_view relative) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The bound includes the size itself: after a trailing slash the scan starts at the very end,
  // adds nothing and leaves through the break.
  while (at <= relative.size()) {
    const auto slash = relative.find('/', at);
    const auto end = slash == std::string_view::npos ? relative.size() : slash;
    if (end > at) out.emplace_back(relative.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

json::Object ok_reply() {
  json::Object o;
  o["ok"] = true;
  return o;
}

}  // namespace

// Guards network names as well as container names. "/tarn-app-wiki" passes, while "tarn-app-"
// alone and "postgres" are refused, which keeps these commands to names under the companion
// prefix.
std::expected<void, ModuleError> check_companion_name(std::string_view name) {
  // The engine itself writes container names with a leading slash. Only this view loses it: the
  // refusal quotes the name as it was given.
  std::string_view rest = name;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.starts_with(kCompanionNamePrefix) && rest.size() > kCompanionNamePrefix.size()) {
    return {};
  }
  return std::unexpected(ModuleError::bad_payload(
      fmt::format("refusing to launch {}: a companion app container must be named {}<slug>", name,
                  kCompanionNamePrefix)));
}

std::expected<void, ModuleError> check_app_data_subdir(std::string_view subdir) {
  if (auto refused = core::check_canonical_relative_path(subdir, "dataSubdir")) {
    return std::unexpected(ModuleError::bad_payload(std::move(*refused)));
  }
  // "apps/" is five characters long, so a minimum of six asks for at least one character after the
  // prefix. Without it the bare apps directory could be named as one application's data.
  if (subdir.size() < 6 || !subdir.starts_with(kAppsDataPrefix)) {
    return std::unexpected(ModuleError::bad_payload(
        fmt::format("invalid dataSubdir {}: expected a path under {}", subdir, kAppsDataPrefix)));
  }
  return {};
}

// Only the root is resolved here. The path goes to the comparison as it is, so callers pass one
// whose links are already followed; otherwise a link below the root could pass while leading
// elsewhere.
bool is_within_root(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return false;
  return hostfs::check_path_prefix(path, canonical_root);
}

std::string format_gib(std::uint64_t bytes) {
  // The divisor is 2 to the power of 30. For example 1610612736 bytes divide to 1.5 and print as
  // "1.5 GiB".
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / 1073741824.0);
}

// Any failed request reads as false, not just a missing network, so false means "not seen" and
// ensure_app_network still has to handle a create that is refused. The name is taken by value
// because the coroutine may outlive the caller's temporary.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<bool> app_network_exists(const DockerClient& client, std::string name) {
  auto got = co_await client.get_json("/networks/" + name);
  co_return got && got->is_object();
}
TARN_ASIO_FRAME_WARNING_ON

ModuleError bind_source_failure(const BindSource& source) {
  return ModuleError::message(bind_source_error(source));
}

// ---- launch

json::Value app_create_body(const LaunchPayload& p, const fs::path& data_dir) {
  // Builds the request without touching the engine or the disk. Optional payload fields that are
  // absent leave their keys out, so that the image's or the engine's own defaults apply.
  json::Object body;
  body["Image"] = p.image;
  auto env = p.env;
  // Sorting by key makes the body independent of the order in which the payload lists distinct
  // variables. The sort is stable, so entries that share a key keep their order from the payload.
  std::stable_sort(env.begin(), env.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Array env_items;
  for (const auto& [k, v] : env) env_items.emplace_back(fmt::format("{}={}", k, v));
  body["Env"] = std::move(env_items);
  // Without a command the key is absent and the image's own Cmd runs. A command that is present
  // but empty still sends an empty array.
  if (p.command) {
    json::Array cmd;
    for (const auto& c : *p.command) cmd.emplace_back(c);
    body["Cmd"] = std::move(cmd);
  }
  // Docker keys ports by number and protocol, so 8080 becomes "8080/tcp". ExposedPorts and
  // PortBindings must use the same key for the binding to apply to the exposed port.
  const std::string port_key =
      p.container_port ? fmt::format("{}/tcp", *p.container_port) : std::string();
  if (p.container_port) body["ExposedPorts"] = json::Object{{port_key, json::Object{}}};

  json::Object host;
  host["Binds"] =
      json::Array{json::Value(fmt::format("{}:{}", data_dir.string(), p.container_data_path))};
  // Publishing needs both ports. With a container port alone the port is exposed but not bound on
  // the host, and a host port alone has no effect.
  if (p.container_port && p.host_port) {
    json::Object binding;
    // Binds on all IPv4 interfaces of the host, so the application can be reached from other
    // machines. The engine's API takes the port as a string.
    binding["HostIp"] = "0.0.0.0";
    binding["HostPort"] = std::to_string(*p.host_port);
    host["PortBindings"] = json::Object{{port_key, json::Array{json::Value(std::move(binding))}}};
  }
  host["RestartPolicy"] = json::Object{{"Name", p.restart_policy}};
  // Rotation limits the logs of one container to three files of 10 MB, about 30 MB, so a talkative
  // application does not fill the disk.
  host["LogConfig"] = json::Object{
      {"Type", "json-file"}, {"Config", json::Object{{"max-size", "10m"}, {"max-file", "3"}}}};
  if (!p.extra_hosts.empty()) {
    json::Array hosts;
    for (const auto& h : p.extra_hosts) hosts.emplace_back(h);
    host["ExtraHosts"] = std::move(hosts);
  }
  if (p.network) host["NetworkMode"] = *p.network;
  body["HostConfig"] = std::move(host);
  // The endpoint is keyed by the same network that NetworkMode names. The alias is a further DNS
  // name for the container on that network, and without one the endpoint is an empty object.
  if (p.network) {
    json::Object endpoint;
    if (p.network_alias) endpoint["Aliases"] = json::Array{json::Value(*p.network_alias)};
    body["NetworkingConfig"] =
        json::Object{{"EndpointsConfig", json::Object{{*p.network, std::move(endpoint)}}}};
  }
  return body;
}

namespace {

json::Value network_create_body(const std::string& name) {
  json::Object o;
  o["Name"] = name;
  o["CheckDuplicate"] = false;
  o["Driver"] = "";
  o["Internal"] = false;
  o["Attachable"] = false;
  o["Ingress"] = false;
  o["IPAM"] = json::Object{};
  o["EnableIPv6"] = false;
  o["Options"] = json::Object{};
  o["Labels"] = json::Object{};
  return o;
}

// The application directory, created and restricted without following a link out of the
// application data root (a container can plant one in its own directory).
std::expected<fs::path, ModuleError> prepare_app_dir(const std::string& data_root,
                                                     const std::string& data_subdir) {
  const fs::path display = fs::path(data_root) / data_subdir;
  const fs::path apps_root = fs::path(data_root) / "apps";
  // The split relies on check_app_data_subdir having passed: it guarantees a first component
  // "apps" and something after it, which front() and begin() + 1 below need.
  auto components = path_components(data_subdir);
  // "apps" must stay inside the data root, the rest inside where "apps" leads.
  std::vector<ContainedSteps> levels(2);
  // For "apps/wiki/data" the first level holds "apps" and the second "wiki" and "data", so each
  // part is contained by its own root.
  levels[0].components.push_back(components.front());
  levels[1].components.assign(components.begin() + 1, components.end());
  auto made = make_private_dir(data_root, levels, display, apps_root,
                               {"cannot create {}: {}", "cannot secure {}: {}",
                                "refusing to bind {}: it resolves outside {}"});
  if (!made) return std::unexpected(ModuleError::message(std::move(made.error().text)));
  // The path returned is the unresolved one. app_launch resolves it and checks it again before it
  // reaches the engine.
  return display;
}

}  // namespace

// Looks, creates, then looks again. Since a second launch can create the network between the first
// look and the create, a failed create is an error only when the network still cannot be seen.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, ModuleError>> ensure_app_network(const DockerClient& client,
                                                                   std::string network) {
  if (co_await app_network_exists(client, network)) co_return std::expected<void, ModuleError>{};
  auto created =
      co_await client.send_json(Method::Post, "/networks/create", {}, network_create_body(network));
  if (created) co_return std::expected<void, ModuleError>{};
  // A launch beside this one may have made it meanwhile.
  if (co_await app_network_exists(client, network)) co_return std::expected<void, ModuleError>{};
  // The text is that of the failed create, kept through the second look because it tells more than
  // a lookup that found nothing.
  co_return std::unexpected(ModuleError::message(
      fmt::format("cannot create the network {}: {}", network, created.error().text)));
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> app_launch(LaunchPayload p, fs::path manifest_path) {
  // The cheap payload checks come first, so a payload refused here has created no directory and
  // sent nothing to the engine. Later steps build on what they guarantee, above all the shape of
  // the data path.
  if (auto ok = check_companion_name(p.name); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_app_data_subdir(p.data_subdir); !ok) co_return std::unexpected(ok.error());
  if (core::trim(p.container_data_path).empty()) {
    co_return std::unexpected(ModuleError::bad_payload("containerDataPath is required"));
  }
  if (std::find(std::begin(kRestartPolicies), std::end(kRestartPolicies), p.restart_policy) ==
      std::end(kRestartPolicies)) {
    co_return std::unexpected(
        ModuleError::bad_payload(fmt::format("unsupported restartPolicy {}", p.restart_policy)));
  }
  auto data_root = manifest_data_root(manifest_path);
  if (!data_root) co_return std::unexpected(data_root.error());
  if (data_root->empty()) {
    co_return std::unexpected(ModuleError::message(
        "the node manifest declares no dataRoot — cannot place the app's data"));
  }
  // The directory is made before the container because the engine creates a missing bind source by
  // itself, and that one would not have the restricted permissions set here.
  auto dir = prepare_app_dir(*data_root, p.data_subdir);
  if (!dir) co_return std::unexpected(dir.error());
  const BindSource source = resolve_bind_source(dir->string());
  const auto* allowed = std::get_if<BindSource::Allowed>(&source.value);
  if (!allowed) co_return std::unexpected(bind_source_failure(source));
  const fs::path apps_root = fs::path(*data_root) / "apps";
  // The containment test is repeated on the resolved path, since that is the one the engine is
  // told to mount. A link met during resolution would otherwise move the bind outside the apps
  // directory.
  if (!is_within_root(allowed->path, apps_root)) {
    co_return std::unexpected(
        ModuleError::message(fmt::format("refusing to bind {}: it resolves outside {}",
                                         allowed->path.string(), apps_root.string())));
  }
  // The body carries the application's environment: it is never logged or quoted.
  json::Value body = app_create_body(p, allowed->path);
  auto client = docker_client();
  if (!client) co_return std::unexpected(client.error());
  if (p.network) {
    // The prefix rule also keeps special modes out: "host" or "bridge" as the network would fail
    // here. The body already carries the name as NetworkMode, but it is not sent until this check
    // has passed.
    if (auto ok = check_companion_name(*p.network); !ok) co_return std::unexpected(ok.error());
    auto ensured = co_await ensure_app_network(*client, *p.network);
    if (!ensured) co_return std::unexpected(ensured.error());
  }
  // The engine takes the container's name as a query parameter of the create call, not as part of
  // the body.
  docker::Query create_query{{"name", p.name}};
  auto created = co_await client->send_json(Method::Post, "/containers/create",
                                            std::move(create_query), std::move(body));
  if (!created) {
    co_return std::unexpected(
        ModuleError::message(fmt::format("create_container: {}", created.error().text)));
  }
  const std::string id = docker::created_container_id(*created);
  auto started = co_await client->send(Method::Post, docker::container_path(id, "start"));
  if (!started) {
    // The container exists although it did not start. It is removed so that its name is free
    // again, and a retry does not fail at the create step.
    co_await docker::force_remove_container(*client, id);
    // Any capitalisation of the engine's words counts here.
    if (docker::is_port_conflict(lower(started.error().text))) {
      co_return std::unexpected(ModuleError::message(
          fmt::format("host port {} is already in use", p.host_port.value_or(0))));
    }
    co_return std::unexpected(
        ModuleError::message(fmt::format("start_container: {}", started.error().text)));
  }
  json::Object reply;
  reply["containerId"] = id;
  co_return json::Value(std::move(reply));
}
TARN_ASIO_FRAME_WARNING_ON

// ---- pull, network removal, purge

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> app_pull(std::string image, std::filesystem::path runtime_dir) {
  // The trimmed reference is used for the pull, the error text and the usage mark alike, so
  // surrounding spaces cannot make the mark differ from what was pulled.
  const std::string ref(core::trim(image));
  if (ref.empty()) co_return std::unexpected(ModuleError::bad_payload("image is required"));
  auto client = docker_client();
  if (!client) co_return std::unexpected(client.error());
  auto pulled = co_await docker::pull_image(*client, ref);
  if (!pulled) {
    co_return std::unexpected(
        ModuleError::message(fmt::format("pull {}: {}", ref, pulled.error())));
  }
  // Marked only after a successful pull, so a failed one leaves no trace of use for an image that
  // may not be there.
  docker::mark_image_used(runtime_dir, ref);
  co_return json::Value(ok_reply());
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> app_network_remove(std::string network) {
  if (auto ok = check_companion_name(network); !ok) co_return std::unexpected(ok.error());
  auto client = docker_client();
  if (!client) co_return std::unexpected(client.error());
  // A refusal by the engine, for instance because the network is gone or still has containers
  // attached, is reported as removed: false and not as an error. Only a bad name or an unreachable
  // engine fails the command.
  auto removed = co_await client->send(Method::Delete, "/networks/" + network);
  json::Object reply;
  reply["removed"] = removed.has_value();
  co_return json::Value(std::move(reply));
}
TARN_ASIO_FRAME_WARNING_ON

HandlerResult app_purge_data(const std::string& data_subdir, const fs::path& manifest_path) {
  if (auto ok = check_app_data_subdir(data_subdir); !ok) return std::unexpected(ok.error());
  auto data_root = manifest_data_root(manifest_path);
  if (!data_root) return std::unexpected(data_root.error());
  if (data_root->empty()) {
    return std::unexpected(
        ModuleError::message("the node manifest declares no dataRoot — nothing to purge"));
  }
  const fs::path apps_root = fs::path(*data_root) / "apps";
  const fs::path target = fs::path(*data_root) / data_subdir;
  std::error_code ec;
  const fs::path canonical = fs::canonical(target, ec);
  json::Object reply = ok_reply();
  // A directory that cannot be resolved, such as one purged before, counts as nothing to remove.
  // The reply is still ok, so the command can be repeated.
  if (ec) {
    reply["removed"] = false;
    return json::Value(std::move(reply));
  }
  // The test uses the resolved path: if "apps/wiki" is a link to a directory elsewhere, the target
  // is compared with the apps root and refused.
  if (!is_within_root(canonical, apps_root)) {
    return std::unexpected(ModuleError::message(fmt::format(
        "refusing to purge {}: it resolves outside {}", canonical.string(), apps_root.string())));
  }
  const fs::path apps_canonical = fs::canonical(apps_root, ec);
  // is_within_root accepts the root itself, so equality needs its own refusal. A link "apps/wiki"
  // that points back to "apps" would otherwise delete the data of every application.
  if (canonical == apps_canonical) {
    return std::unexpected(ModuleError::message("refusing to purge the whole apps data root"));
  }
  // Through directory descriptors from the apps root down: a link the running container
  // swaps in mid-purge, on the way to the directory or inside it, is never followed.
  if (auto removed = core::remove_tree_nofollow(apps_canonical, canonical); !removed) {
    return std::unexpected(ModuleError::message(
        fmt::format("cannot purge {}: {}", canonical.string(), removed.error())));
  }
  reply["removed"] = true;
  return json::Value(std::move(reply));
}

}  // namespace tarn::apps
