// The container commands on a node whose engines run as host processes: the container id is
// the workload id, and no request reaches Docker.
#include <fmt/format.h>

#include "core/compiler.hpp"
#include "engine/process/equivalents.hpp"
#include "engine/process/workloads.hpp"
#include "link/engine_context.hpp"
#include "modules/docker/docker_module.hpp"

namespace tarn::modules::docker {
namespace {

using link::ModuleError;
using namespace std::chrono_literals;

constexpr std::string_view kContainerIdRequired = "containerId is required";
constexpr std::string_view kImageRequired = "image is required";
// Ten minutes. It applies when timeoutMs is absent or unusable, such as -5 or "5000"; a timeoutMs
// of 0 is a usable value and gives a limit of zero.
constexpr std::chrono::milliseconds kDefaultWaitTimeout = 600000ms;
// 2^40 ms is about 34.8 years. As nanoseconds that is about 1.1e18, still below the signed 64-bit
// maximum of about 9.2e18.
constexpr std::uint64_t kWaitTimeoutCap = std::uint64_t{1} << 40;

// The payload as a plain object: a member that is missing or of another type counts as
// absent.
const json::Value* member(const RawPayload& p, std::string_view key) {
  // A payload that is not an object has no members, so each lookup yields null and the callers
  // treat the field as absent.
  if (!p.value.is_object()) return nullptr;
  return p.value.get_object().if_contains(key);
}

// An empty string is still a string and counts as present; only a missing member or another type
// gives nullopt.
std::optional<std::string> string_member(const RawPayload& p, std::string_view key) {
  const auto* v = member(p, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::uint64_t> unsigned_member(const RawPayload& p, std::string_view key) {
  const auto* v = member(p, key);
  if (!v) return std::nullopt;
  // The JSON value can hold an integer as signed or unsigned, so both forms are tried. A negative
  // number or a floating-point one such as 5000.0 falls through to nullopt.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

ModuleError to_module_error(engine::ProcessCommandError e) {
  using Kind = engine::ProcessCommandError::Kind;
  switch (e.kind) {
    case Kind::Unavailable:
      return ModuleError::unavailable(std::move(e.text));
    case Kind::BadPayload:
      return ModuleError::bad_payload(std::move(e.text));
    // Leaves the switch for the return below it, which also covers a kind outside the listed ones,
    // so every path returns an error.
    case Kind::Message:
      break;
  }
  return ModuleError::message(std::move(e.text));
}

// Only image is mandatory. The other fields are taken when usable and otherwise keep what the
// request starts with, without an error.
std::expected<engine::ProcessLaunchRequest, ModuleError> read_process_launch(const RawPayload& p) {
  engine::ProcessLaunchRequest r;
  auto image = string_member(p, "image");
  if (!image) return std::unexpected(ModuleError::bad_payload(std::string(kImageRequired)));
  r.image = std::move(*image);
  r.command = string_member(p, "command");
  if (const auto* env = member(p, "env"); env && env->is_object()) {
    for (const auto& [name, value] : env->get_object()) {
      // Entries with a non-string value are dropped one by one: {"A":"1","B":2} passes on only A.
      if (value.is_string()) r.env.emplace_back(std::string(name), std::string(value.get_string()));
    }
  }
  // Joins the integer ids with commas and skips other elements: [0,"x",2] becomes "0,2". The
  // separator depends on the text so far, not on the index, so a skipped first element leaves no
  // leading comma.
  if (const auto* gpus = member(p, "gpuIds"); gpus && gpus->is_array()) {
    for (const auto& g : gpus->get_array()) {
      std::string text;
      if (g.is_int64()) {
        text = std::to_string(g.get_int64());
      } else if (g.is_uint64()) {
        text = std::to_string(g.get_uint64());
      } else {
        continue;
      }
      if (!r.gpu_list.empty()) r.gpu_list += ",";
      r.gpu_list += text;
    }
  }
  if (auto name = string_member(p, "name")) r.name = std::move(*name);
  // A value beyond the port range counts as absent, like any other unusable value.
  if (auto port = unsigned_member(p, "port"); port && *port <= UINT16_MAX)
    r.port = static_cast<std::uint16_t>(*port);
  return r;
}

// The id is a reference used again after the first suspension, so the caller must keep the string
// alive until this finishes. A failed respawn is reported, but nothing here undoes the stop.
rt::Awaitable<HandlerResult> restart_process_workload(const std::string& id) {
  co_await engine::stop_process_workload(id, true);
  auto started = co_await engine::respawn_process_workload(id);
  if (!started) co_return std::unexpected(ModuleError::message(started.error().text()));
  co_return json::Value(nullptr);
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> process_equivalent(std::string command, const RawPayload& p,
                                                const link::CommandContext& ctx) {
  // Launch comes before the containerId check because its payload needs no such member; checking
  // first would reject launches.
  if (command == kDockerLaunch) {
    auto request = read_process_launch(p);
    if (!request) co_return std::unexpected(request.error());
    auto launched =
        co_await engine::launch_process_command(std::move(*request), link::engine_context(ctx));
    if (!launched) co_return std::unexpected(to_module_error(std::move(launched.error())));
    co_return json::Value(std::move(*launched));
  }
  auto id = string_member(p, "containerId");
  if (!id) co_return std::unexpected(ModuleError::bad_payload(std::string(kContainerIdRequired)));
  if (command == kDockerStop || command == kDockerRemove) {
    // Stop and remove share this call and differ only in the flag: true for stop, as in a restart,
    // and false for remove.
    co_await engine::stop_process_workload(*id, command == kDockerStop);
    co_return json::Value(nullptr);
  }
  if (command == kDockerStart) {
    auto started = co_await engine::respawn_process_workload(*id);
    if (!started) co_return std::unexpected(ModuleError::message(started.error().text()));
    co_return json::Value(nullptr);
  }
  if (command == kDockerRestart) co_return co_await restart_process_workload(*id);
  if (command == kDockerInspect) {
    const bool running = co_await engine::process_workload_running(*id);
    co_return json::Value(json::Object{{"id", *id}, {"state", json::Object{{"running", running}}}});
  }
  if (command == kDockerLogs) co_return json::Value(co_await engine::process_workload_logs(*id));
  if (command == kDockerWaitExit) {
    const auto timeout = unsigned_member(p, "timeoutMs");
    // Capped far beyond the command's own deadline, so the clock arithmetic cannot overflow.
    const auto limit = timeout ? std::chrono::milliseconds(static_cast<std::int64_t>(
                                     std::min<std::uint64_t>(*timeout, kWaitTimeoutCap)))
                               : kDefaultWaitTimeout;
    auto waited = co_await engine::wait_process_workload_exit(*id, limit);
    if (!waited) co_return std::unexpected(ModuleError::message(std::move(waited.error())));
    // The test is on the optional, not on the code in it: exit code 0 is sent as 0, and null means
    // the wait gave no code.
    json::Value code = *waited ? json::Value(**waited) : json::Value(nullptr);
    co_return json::Value(json::Object{{"statusCode", std::move(code)}});
  }
  // Reached only with a containerId present; an unknown command without one has already been
  // answered as a bad payload.
  co_return std::unexpected(
      ModuleError::unavailable(fmt::format("process runtime has no equivalent for {}", command)));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::modules::docker
