/*
 * Gathers what the worker tells the controller about itself and queues it as a registration event
 * followed by a GPU inventory event. queue_registration runs build_register_payload and then the
 * inventory listing on the GPU driver lane, and offers the results to the session's queue. The
 * payload joins host facts from the caller's proc directory with environment settings, the data
 * gateway's certificate request and the handover record. A missing installation id or missing
 * build information stops the registration, while an unknown GPU count or a failed certificate
 * request does not. Local Docker images are reported separately.
 */
#include "link/register.hpp"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "core/cpu_info.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "engine/runtime_kind.hpp"
#include "gpu/async.hpp"
#include "gpu/backend.hpp"
#include "health/meminfo.hpp"
#include "identity/controller_address.hpp"
#include "identity/identity.hpp"
#include "identity/pem.hpp"
#include "selfupdate/handover/replacement.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/handover_env.hpp"

namespace tarn::link {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kRegisterLog = "link::register";
constexpr std::size_t kHostnameLimit = 253;
constexpr std::size_t kServerInfoLimit = 512;
constexpr std::size_t kLabelValueLimit = 253;
constexpr std::size_t kLabelKeyLimit = 64;  // keys of this many units or more are skipped
constexpr std::size_t kMaxLabels = 32;

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// report a size of zero. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Decodes one UTF-8 character at i; returns its length and whether it lies above U+FFFF.
// Invalid bytes count as one unit each.
std::pair<std::size_t, bool> next_char(std::string_view s, std::size_t i) {
  // The length rests on the lead byte alone: 0xC3 >> 5 is 0x6, so two bytes; 0xF0 >> 3 is 0x1E, so
  // four. A stray continuation byte such as 0x80 matches no pattern and counts as one.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 1;
  // A sequence cut off by the end of the text advances by one byte, so the callers' index never
  // passes size().
  if (i + len > s.size()) len = 1;
  return {len, len == 4};
}

// Counts two units for a character above U+FFFF, which UTF-16 writes as a surrogate pair: "a"
// followed by a four-byte character is 5 bytes but 3 units.
std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [len, astral] = next_char(s, i);
    units += astral ? 2 : 1;
    i += len;
  }
  return units;
}

// Fixed at compile time, so it names the target the binary was built for and does not ask the
// running kernel.
constexpr std::string_view build_arch() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

// Copies the value, because a later change to the environment may invalidate the pointer from
// getenv. A variable that is set but empty gives an empty string, unlike an unset one.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The view points into s, so s must outlive it; callers pass named locals, not temporaries.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// The data gateway's key (generated once and kept) and a fresh certificate request for it.
std::optional<std::string> data_gateway_csr(const fs::path& dir) {
  std::optional<std::string> key = gateway::read_data_gateway_key(dir);
  // A new key must be stored before a request for it is returned. If the key were lost, a
  // certificate issued for it could not be used after a restart, so a failed write ends here
  // without a request.
  if (!key) {
    auto made = identity::generate_worker_key_and_csr();
    if (!made) {
      log::error(kRegisterLog, "data-gateway keygen failed",
                 {{"error", core::WorkerError::certificate_generation("data-gateway keypair: " +
                                                                      made.error().text())
                                .to_string()}});
      return std::nullopt;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The key is written only if the directory could be made; an existing directory is no error.
    core::Status stored =
        ec ? core::fail(core::WorkerError::io(core::IoError::from_error_code(ec)))
           : identity::write_secret_file(dir / gateway::kDataGatewayKeyFile, made->key_pem);
    if (!stored) {
      log::error(kRegisterLog, "data-gateway key persist failed",
                 {{"error", stored.error().to_string()}});
      return std::nullopt;
    }
    key = std::move(made->key_pem);
  }
  // Stored and newly made keys both pass through here, so their requests are built the same way.
  auto csr = identity::csr_for_existing_key(*key);
  if (!csr) {
    log::error(kRegisterLog, "data-gateway CSR build failed", {{"error", csr.error().to_string()}});
    return std::nullopt;
  }
  return std::move(*csr);
}

// The record when it can be read; anything else counts as no record.
std::optional<selfupdate::HandoverRecord> handover_record(const fs::path& runtime_dir) {
  auto r = selfupdate::read_handover_record(runtime_dir / selfupdate::kHandoverRecordFile);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// Cuts only between characters, so the result may be shorter than the limit: with limit 3, "ab"
// plus a four-byte character stops at "ab", because 2 + 2 units exceed 3.
std::string truncate_utf16(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [len, astral] = next_char(text, i);
    const std::size_t u = astral ? 2 : 1;
    if (units + u > limit) break;
    units += u;
    i += len;
  }
  return std::string(text.substr(0, i));
}

// Unset, blank and invalid UTF-8 all count as not set. Trimming serves only the test: the value is
// returned with its surrounding blanks, unlike the result of nonblank_trimmed.
std::optional<std::string> env_nonblank(const char* name) {
  auto v = env_raw(name);
  if (!v || !core::is_valid_utf8(*v) || core::trim(*v).empty()) return std::nullopt;
  return v;
}

std::optional<std::string> nonblank_trimmed(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = core::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

ServerInfo collect_server_info(std::optional<std::string> gpu_vendor,
                               std::optional<std::string> gpu_driver, const HostSources& sources) {
  ServerInfo info;
  auto host_env = env_raw("HOST_HOSTNAME");
  auto kernel_host = read_text(sources.proc / "sys/kernel/hostname");
  auto hostname_env = env_raw("HOSTNAME");
  // The first source that is not blank wins: HOST_HOSTNAME, the kernel's name, HOSTNAME, then
  // "unknown". A variable set to spaces therefore does not hide the next source.
  if (auto h = nonblank_trimmed(opt_view(host_env))) {
    info.hostname = *h;
  } else if (auto k = nonblank_trimmed(opt_view(kernel_host))) {
    info.hostname = *k;
  } else if (auto e = nonblank_trimmed(opt_view(hostname_env))) {
    info.hostname = *e;
  } else {
    info.hostname = "unknown";
  }
  const auto release = read_text(sources.proc / "sys/kernel/osrelease");
  // The inner trim drops the newline after the release; the outer one drops the space left when
  // there is no release, giving "Linux". The trimmed view points into a temporary, so it is copied
  // within the same expression.
  info.os = std::string(
      core::trim("Linux " + std::string(release ? core::trim(*release) : std::string_view())));
  info.arch = std::string(build_arch());
  info.cpu_cores_logical = core::logical_cpu_count();
  // The registration names the first "model name" line's text, even a blank one.
  const core::CpuInfo cpu = core::read_cpu_info(info.cpu_cores_logical, sources.proc / "cpuinfo",
                                                core::CpuModelLine::First);
  info.cpu_model = cpu.model;
  info.cpu_cores_physical = cpu.physical_cores;
  const health::MemInfo memory = health::read_meminfo(sources.proc / "meminfo");
  info.ram_total_gb = memory.total;
  info.ram_used_gb = memory.used;
  info.ram_free_gb = memory.free;
  info.gpu_vendor = std::move(gpu_vendor);
  info.gpu_driver = std::move(gpu_driver);
  return info;
}

// Cuts apply here and not in collect_server_info, so ServerInfo keeps the full texts. An unknown
// GPU vendor or driver is left out, not sent as null.
json::Value server_info_json(const ServerInfo& info) {
  json::Object o;
  o.emplace("hostname", truncate_utf16(info.hostname, kServerInfoLimit));
  o.emplace("os", truncate_utf16(info.os, kServerInfoLimit));
  o.emplace("arch", truncate_utf16(info.arch, kServerInfoLimit));
  o.emplace("cpu_model", truncate_utf16(info.cpu_model, kServerInfoLimit));
  o.emplace("cpu_cores_physical", info.cpu_cores_physical);
  o.emplace("cpu_cores_logical", info.cpu_cores_logical);
  o.emplace("ram_total_gb", info.ram_total_gb);
  o.emplace("ram_used_gb", info.ram_used_gb);
  o.emplace("ram_free_gb", info.ram_free_gb);
  if (info.gpu_vendor) o.emplace("gpu_vendor", truncate_utf16(*info.gpu_vendor, kServerInfoLimit));
  if (info.gpu_driver) o.emplace("gpu_driver", truncate_utf16(*info.gpu_driver, kServerInfoLimit));
  return o;
}

json::Object register_labels(const std::map<std::string, std::string>& labels) {
  json::Object o;
  for (const auto& [key, value] : labels) {
    // Counts accepted labels, so a skipped key uses up no place. The map is sorted, so with too
    // many labels those last in key order are dropped.
    if (o.size() == kMaxLabels) break;
    // A key of 63 units is kept and one of 64 skipped. Keys are not cut as values are, since
    // cutting could make two different keys equal.
    if (key.empty() || utf16_length(key) >= kLabelKeyLimit) continue;
    o.emplace(key, truncate_utf16(value, kLabelValueLimit));
  }
  return o;
}

// Absent values take two forms: bus id, UUID, clock and power limit are left out, while
// parent_gpu_uuid and compute_capability stay as null. With no GPUs, "gpus" is still present as an
// empty array.
json::Value gpu_inventory_payload(std::string_view node_id,
                                  const std::vector<gpu::GpuInventoryEntry>& gpus) {
  json::Array list;
  for (const auto& e : gpus) {
    json::Object o;
    o.emplace("index", e.index);
    o.emplace("name", e.name);
    if (e.pci_bus_id) o.emplace("pci_bus_id", *e.pci_bus_id);
    if (e.gpu_uuid) o.emplace("gpu_uuid", *e.gpu_uuid);
    o.emplace("gpu_uuid_kind", e.gpu_uuid_kind);
    o.emplace("parent_gpu_uuid", json::or_null(e.parent_gpu_uuid));
    o.emplace("vram_gb", e.vram_gb);
    json::Array peers;
    for (auto p : e.nvlink_peers) peers.push_back(p);
    o.emplace("nvlink_peers", std::move(peers));
    o.emplace("vendor", e.vendor);
    o.emplace("compute_capability", json::or_null(e.compute_capability));
    if (e.clock_max_mhz) o.emplace("clock_max_mhz", *e.clock_max_mhz);
    if (e.power_max_limit_w) o.emplace("power_max_limit_w", *e.power_max_limit_w);
    list.push_back(std::move(o));
  }
  json::Object o;
  o.emplace("nodeId", node_id);
  o.emplace("gpus", std::move(list));
  return o;
}

// Calls the GPU backend and reads and writes files, so it may block; queue_registration runs it
// off the coroutine's own thread. in.gpu and in.services must be set, as both are dereferenced
// directly.
core::Result<json::Value> build_register_payload(const RegistrationInputs& in) {
  // 1. GPU facts and the host summary.
  const gpu::GpuBackend& gpu = *in.gpu;
  auto count = gpu.device_count();
  // A failed count is treated as zero, which also leaves the vendor out; the registration still
  // goes ahead.
  const std::uint32_t gpu_count = count ? *count : 0;
  std::optional<std::string> driver = gpu.driver_version();
  std::optional<std::string> vendor;
  if (gpu_count >= 1) vendor = std::string(gpu.vendor_name());
  ServerInfo info = collect_server_info(vendor, driver, in.host);

  // 2. How the controller was reached.
  auto authority = identity::parse_controller_authority(in.controller_url);

  // 3. Data gateway key and certificate request.
  const bool gateway_enabled = gateway::resolve_data_gateway_switch(env_raw("TARN_DATA_GATEWAY"));
  // Stays empty both when the gateway is switched off and when its key or request failed. Either
  // way, step 7 then does not announce a gateway.
  std::optional<std::string> csr;
  if (gateway_enabled) csr = data_gateway_csr(in.identity_dir);

  // 4. Handover, old side: this process resumed after its replacement aborted.
  std::optional<std::string> abort_generation;
  std::optional<std::uint16_t> replacement_gateway_port;
  // Set by step 4 or by step 8 but never by both: the first runs only without a handover
  // environment, the second only with one.
  std::optional<std::uint64_t> started_at_ms;
  const auto env = selfupdate::read_handover_env();
  if (!env) {
    // The pid alone is not enough, because the system reuses pids: a record left by an earlier
    // process could carry this one's number. The recorded start ticks tell the two apart, and the
    // state must show that the old side resumed.
    if (auto r = handover_record(in.runtime_dir);
        r && r->old_pid == static_cast<std::uint32_t>(::getpid()) &&
        r->state == selfupdate::HandoverState::OldResumed &&
        selfupdate::is_same_process(r->old_pid, r->old_start_ticks)) {
      abort_generation = r->generation;
      replacement_gateway_port = r->gateway_port;
      started_at_ms = r->created_at_ms;
    }
  }

  // 5. Installation id.
  auto installation = identity::installation_id();
  if (!installation) return core::fail(std::move(installation.error()));

  // 6. Names and build.
  std::string display = in.display_name.empty() ? info.hostname : in.display_name;
  const LinkServices& svc = *in.services;
  // The two callbacks differ in weight: without build_id the version is empty, but without
  // build_info the registration fails.
  std::string version = svc.host_status.build_id ? svc.host_status.build_id() : std::string();
  if (!svc.host_status.build_info) {
    return core::fail(core::WorkerError::io(core::IoError("build information unavailable")));
  }
  auto build = svc.host_status.build_info();
  if (!build) return core::fail(core::WorkerError::io(core::IoError(build.error())));

  // 7. Capabilities.
  std::optional<std::string> engine_runtime;
  // In process mode Docker is no fallback: if the engine command is blank, engineRuntime is left
  // out even when in.docker is true.
  if (engine::engine_runtime_kind() == engine::kRuntimeProcess) {
    if (env_nonblank("TARN_PROCESS_ENGINE_COMMAND")) engine_runtime = "process";
  } else if (in.docker) {
    engine_runtime = "docker";
  }
  json::Object caps;
  caps.emplace("docker", in.docker);
  if (engine_runtime) caps.emplace("engineRuntime", *engine_runtime);
  if (auto d = env_nonblank("TARN_FAT_IMAGE_DIGEST")) caps.emplace("fatImageDigest", *d);
  if (auto d = env_nonblank("TARN_ENGINE_IMAGE_DIGEST")) caps.emplace("engineImageDigest", *d);
  caps.emplace("gpuCount", gpu_count);
  if (csr) {
    caps.emplace("dataGateway", true);
    // A non-zero port is the one already bound and wins. Zero means none is recorded yet, so the
    // port is worked out, with the handover environment's gateway port as input when there is one.
    const std::uint16_t bound = gateway::gateway_bound_port().load(std::memory_order_acquire);
    caps.emplace("dataGatewayPort",
                 bound != 0
                     ? bound
                     : gateway::data_gateway_port(
                           env ? std::optional<std::uint16_t>(env->gateway_port) : std::nullopt));
  }
  caps.emplace("modelTransferPort", gateway::model_transfer_port());
  if (in.containerd_image_store) caps.emplace("containerdImageStore", true);
  std::optional<std::string> data_host = env_nonblank("TARN_DATA_HOST");

  // 8. Handover, replacement side.
  std::optional<std::string> generation = selfupdate::pending_handover_generation();
  std::optional<std::uint16_t> previous_gateway_port;
  if (env) {
    // Generation and token must both match the environment, so a record left by another handover
    // supplies neither the port nor the start time.
    if (auto r = handover_record(in.runtime_dir);
        r && r->generation == env->generation && r->token == env->token) {
      previous_gateway_port = r->old_gateway_port;
      started_at_ms = r->created_at_ms;
    }
  }

  // 9-10. The payload, with its cuts.
  json::Object o;
  o.emplace("nodeId", in.worker_id);
  o.emplace("installationId", *installation);
  // The top-level name has a tighter limit than the one in serverInfo: a 300-unit hostname is cut
  // to 253 here and sent whole there.
  o.emplace("hostname", truncate_utf16(info.hostname, kHostnameLimit));
  o.emplace("displayName", truncate_utf16(display, kHostnameLimit));
  o.emplace("version", version);
  o.emplace("buildInfo", std::move(*build));
  o.emplace("capabilities", std::move(caps));
  o.emplace("serverInfo", server_info_json(info));
  o.emplace("labels", register_labels(in.labels));
  // Host and port come from the same parse, so they are present or absent together.
  if (authority) {
    o.emplace("controllerHost", authority->host);
    o.emplace("controllerPort", authority->port);
  }
  if (data_host) o.emplace("dataHost", *data_host);
  if (csr) o.emplace("dataGatewayCsr", *csr);
  if (generation) o.emplace("handoverGeneration", *generation);
  if (previous_gateway_port) o.emplace("handoverPreviousGatewayPort", *previous_gateway_port);
  if (started_at_ms) o.emplace("handoverStartedAtMs", *started_at_ms);
  if (abort_generation) o.emplace("handoverAbortGeneration", *abort_generation);
  if (replacement_gateway_port) {
    o.emplace("handoverReplacementGatewayPort", *replacement_gateway_port);
  }
  return json::Value(std::move(o));
}

// Queues the registration before the inventory; if the payload cannot be built, neither event is
// offered. Success means the payload was built, not that the queue took the events, since the
// outcome of the offers is not returned.
rt::Awaitable<core::Status> queue_registration(RegistrationInputs in, EventSender events) {
  // Both jobs hold the inputs through this pointer, so a job still running after the coroutine is
  // destroyed keeps them alive.
  auto shared = std::make_shared<const RegistrationInputs>(std::move(in));
  // Closures are named before co_await: g++ 12 destroys a capturing temporary of a
  // co_await expression twice.
  auto build = [shared] { return build_register_payload(*shared); };
  auto payload = co_await rt::spawn_blocking_detached(gpu::driver_lane(), std::move(build));
  if (!payload) co_return core::fail(std::move(payload.error()));
  events.offer_event(kRegisterType, std::move(*payload));
  auto list = [shared] { return shared->gpu->inventory(); };
  auto inventory = co_await rt::spawn_blocking_detached(gpu::driver_lane(), std::move(list));
  static const std::vector<gpu::GpuInventoryEntry> kNone;
  // A failed listing is reported as an empty inventory, so the event is offered either way.
  events.offer_event(kGpuInventoryType,
                     gpu_inventory_payload(shared->worker_id, inventory ? *inventory : kNone));
  co_return core::Status{};
}

// Returns false, with nothing offered, when the Docker client cannot be made or the images cannot
// be listed. True means the event was offered; a full queue may still have dropped it.
rt::Awaitable<bool> report_local_images(const CommandContext& ctx) {
  auto client = docker::connect_docker();
  if (!client) co_return false;
  auto report = co_await docker::collect_local_images(*client);
  if (!report) co_return false;
  ctx.events.offer_event(docker::kImagesEventType,
                         docker::images_event_payload(ctx.worker_id, *report));
  co_return true;
}

}  // namespace tarn::link
