// Companion applications: service containers the controller installs beside the engines,
// each on its own network with its data in a directory under the node's data root. The
// `apps` module reads the payloads and calls these; every command opens its own Docker
// client and keeps no state.
#pragma once

#include <netdb.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/docker_cli.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "docker/client.hpp"
#include "health/command_error.hpp"

namespace tarn::apps {

inline constexpr std::string_view kCompanionNamePrefix = "tarn-app-";
inline constexpr std::string_view kAppsDataPrefix = "apps/";
// Docker's documented name under which containers reach their host.
inline constexpr std::string_view kHostGatewayName = "host.docker.internal";

// Leading "/" removed, the name must be "tarn-app-" and a non-empty slug (bad payload).
std::expected<void, health::CommandError> check_companion_name(std::string_view name);
// A canonical relative path, at least 6 characters, under "apps/" (bad payload).
std::expected<void, health::CommandError> check_app_data_subdir(std::string_view subdir);
// The path equals the canonical root or lies below it, component-wise; false when the root
// cannot be resolved.
bool is_within_root(const std::filesystem::path& path, const std::filesystem::path& root);
// Bytes as GiB with one decimal: "1.5 GiB".
std::string format_gib(std::uint64_t bytes);
// GET /networks/{name} answered with a network.
rt::Awaitable<bool> app_network_exists(const docker::DockerClient& client, std::string name);
// The refusal of a bind-mount source as a command error: the check's text alone.
health::CommandError bind_source_failure(const BindSource& source);

// ---- cmd:app_preflight

struct PreflightPayload {
  std::string data_subdir;
  std::uint16_t host_port = 0;
  std::uint64_t min_free_bytes = 0;
  std::uint64_t min_memory_bytes = 0;
  std::string proxy_base_url;
  std::optional<std::string> kernel_incompatible_from;
  std::optional<std::string> kernel_incompatible_reason;
};

// The proxy check's name lookup, with getaddrinfo's contract (the list it gives is freed
// with freeaddrinfo).
using NameLookup = std::function<int(const char* host, const char* service, const addrinfo* hints,
                                     addrinfo** found)>;

// Where the preflight reads the machine; tests point them elsewhere.
struct PreflightSources {
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path osrelease = "/proc/sys/kernel/osrelease";
  std::chrono::milliseconds proxy_limit{3000};
  NameLookup lookup = ::getaddrinfo;
};

// (major, minor) of a kernel release text; nothing when the first number does not read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_kernel_version(std::string_view text);

// {id, verdict "fail", detail, fix}.
json::Value make_failed_check(std::string_view id, std::string detail, std::string_view fix);

// {checks: [...]}: docker, disk, port, memory, proxy, then kernel when asked for.
rt::Awaitable<health::CommandResult> app_preflight(PreflightPayload payload,
                                                   std::filesystem::path manifest_path,
                                                   PreflightSources sources = {});

// ---- cmd:app_launch

struct LaunchPayload {
  std::string name;
  std::string image;
  std::optional<std::uint16_t> host_port;
  std::optional<std::uint16_t> container_port;
  std::optional<std::string> network;
  std::optional<std::string> network_alias;
  std::string data_subdir;
  std::string container_data_path;
  std::vector<std::pair<std::string, std::string>> env;  // as the payload lists them
  std::vector<std::string> extra_hosts;
  std::string restart_policy;
  std::optional<std::vector<std::string>> command;
};

inline constexpr std::string_view kRestartPolicies[] = {"unless-stopped", "always", "on-failure",
                                                        "no"};

// The container create body (the application directory already resolved).
json::Value app_create_body(const LaunchPayload& p, const std::filesystem::path& data_dir);
// Uses the network when it exists, else creates it (accepting one a concurrent launch made).
rt::Awaitable<std::expected<void, health::CommandError>> ensure_app_network(
    const docker::DockerClient& client, std::string network);
// {containerId}.
rt::Awaitable<health::CommandResult> app_launch(LaunchPayload payload,
                                                std::filesystem::path manifest_path);

// ---- cmd:app_pull, cmd:app_network_remove, cmd:app_purge_data

// {ok: true} after the engine pulled the image; marks it used under the runtime directory.
// The caller reports the node's images to the controller afterwards.
rt::Awaitable<health::CommandResult> app_pull(std::string image, std::filesystem::path runtime_dir);
// {removed}.
rt::Awaitable<health::CommandResult> app_network_remove(std::string network);
// {ok: true, removed}.
health::CommandResult app_purge_data(const std::string& data_subdir,
                                     const std::filesystem::path& manifest_path);

}  // namespace tarn::apps
