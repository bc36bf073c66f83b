// The managed containers: the name rule, and the process-wide container state table whose
// digest the heartbeat carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/rt.hpp"
#include "docker/client.hpp"

namespace tarn::docker {

// Tested in this order.
inline constexpr std::string_view kManagedNamePrefixes[] = {"recipe-", "bench-infer-",
                                                            "engine-test-", "infer-"};

// The name after one leading "/" begins with a managed prefix (exact, case-sensitive).
bool is_managed_container_name(std::string_view name);
// The same prefix rule on the name after its last "/".
bool has_managed_name_prefix(std::string_view name);

// The `Id` of a POST /containers/create answer; empty when it has none.
std::string created_container_id(const json::Value& answer);

// Removes a container whose start failed, forced, keeping its volumes; the outcome is not
// looked at (what is left over, the watchers see).
rt::Awaitable<void> force_remove_container(const DockerClient& client, const std::string& id);

// Whether an engine error text says the host port is taken ("address already in use",
// "port is already allocated"; case-sensitive).
bool is_port_conflict(std::string_view engine_error);

// (container id, container name without its leading "/").
using ContainerPair = std::pair<std::string, std::string>;

// The managed containers of a GET /containers/json answer, in the answer's order: a
// container needs a non-empty Names list whose first name (every leading "/" removed)
// passes `is_managed_container_name`, and an Id.
std::vector<ContainerPair> managed_containers_from_listing(const json::Value& listing);
// Lists every container (all=true); an empty list when the listing fails.
rt::Awaitable<std::vector<ContainerPair>> list_managed_containers(const DockerClient& client);

struct ContainerSnapshot {
  std::vector<ContainerPair> containers;  // sorted by id
  std::string digest;                     // empty before the first store
};

// Sorts by id (stable), digests the "{id}/{name}" lines joined by "\n" with FNV-1a and
// replaces the table; a poisoned table is left unchanged.
void store_container_snapshot(std::vector<ContainerPair> pairs);
// A copy of the table; empty list and digest when poisoned. Never waits for Docker.
ContainerSnapshot container_snapshot();

// The GPU indices an inspect answer asks for: every `DeviceIDs` text of every
// `HostConfig.DeviceRequests` element that is an unsigned 32-bit decimal (one leading "+"
// allowed), in order; UUIDs and other texts are skipped.
std::vector<std::uint32_t> device_request_gpu_indices(const json::Value& inspect);

// How long a container's claim outlives its container not running: the create-to-start
// window, bounded by the start request's own limit.
inline constexpr std::chrono::seconds kClaimStartGrace = kRequestLimit;

// Brings the workload GPU claims in line with the running managed containers: a claim of
// neither a host process nor a running container is released (its 60 s hold starts) once it
// is older than kClaimStartGrace, and a running managed container without a claim, or whose
// claim was released, gets one from its device requests. A failed listing changes nothing; a
// container that cannot be inspected, or no longer runs, is skipped.
rt::Awaitable<void> reconcile_container_gpu_claims(const DockerClient& client);

}  // namespace tarn::docker
