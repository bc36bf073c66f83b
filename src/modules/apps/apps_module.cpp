/*
 * Decodes the companion application commands and passes each on to the function that does the
 * work. Both entry points meet in handle_raw, which picks the branch by command name, reads the
 * payload into a typed record and stops with the decoder's error before any work starts if that
 * fails. The module adds one step of its own, a report of the local images after a successful
 * pull. The preflight sources are its one member and are not changed after construction.
 */
#include "modules/apps/apps_module.hpp"

#include <cstdint>

#include "core/compiler.hpp"
#include "link/payload.hpp"
#include "link/register.hpp"

namespace tarn::modules::apps {
namespace {

namespace jd = json::jd;
using link::HandlerResult;
using link::ModuleError;
using link::RawPayload;

// The field table binds each JSON key to a member of p, so the record is filled in place. If any
// field is refused, p is dropped and the caller sees only the error. The two kernel fields may be
// missing; the other five may not.
std::expected<tarn::apps::PreflightPayload, ModuleError> read_preflight(const RawPayload& raw) {
  tarn::apps::PreflightPayload p;
  auto ok = link::read_payload_record(
      raw, "PreflightPayload",
      {jd::required("dataSubdir", p.data_subdir, jd::string_value()),
       jd::required("hostPort", p.host_port, jd::u16_value()),
       jd::required("minFreeBytes", p.min_free_bytes, jd::u64_value()),
       jd::required("minMemoryBytes", p.min_memory_bytes, jd::u64_value()),
       jd::required("proxyBaseUrl", p.proxy_base_url, jd::string_value()),
       jd::optional("kernelIncompatibleFrom", p.kernel_incompatible_from, jd::string_value()),
       jd::optional("kernelIncompatibleReason", p.kernel_incompatible_reason, jd::string_value())});
  if (!ok) return std::unexpected(ok.error());
  return p;
}

// Works like read_preflight. env and extraHosts are required, so a launch that needs neither must
// still send an empty map and an empty list. The ports, network names and command are optional.
std::expected<tarn::apps::LaunchPayload, ModuleError> read_launch(const RawPayload& raw) {
  tarn::apps::LaunchPayload p;
  auto ok = link::read_payload_record(
      raw, "LaunchPayload",
      {jd::required("name", p.name, jd::string_value()),
       jd::required("image", p.image, jd::string_value()),
       jd::optional("hostPort", p.host_port, jd::u16_value()),
       jd::optional("containerPort", p.container_port, jd::u16_value()),
       jd::optional("network", p.network, jd::string_value()),
       jd::optional("networkAlias", p.network_alias, jd::string_value()),
       jd::required("dataSubdir", p.data_subdir, jd::string_value()),
       jd::required("containerDataPath", p.container_data_path, jd::string_value()),
       jd::required("env", p.env, jd::map_value(jd::string_value())),
       jd::required("extraHosts", p.extra_hosts, jd::seq_value(jd::string_value())),
       jd::required("restartPolicy", p.restart_policy, jd::string_value()),
       jd::optional("command", p.command, jd::seq_value(jd::string_value()))});
  if (!ok) return std::unexpected(ok.error());
  return p;
}

// The one-string records: PullPayload, NetworkPayload, PurgePayload.
std::expected<std::string, ModuleError> read_single(const RawPayload& raw, std::string_view record,
                                                    std::string_view key) {
  std::string value;
  auto ok = link::read_payload_record(raw, record, {jd::required(key, value, jd::string_value())});
  if (!ok) return std::unexpected(ok.error());
  return value;
}

}  // namespace

const std::vector<std::string_view>& AppsModule::commands() const {
  // Must list the same names that handle_raw compares against; one missing from its branches ends
  // in the "owns no command" error.
  static const std::vector<std::string_view> kCommands{kAppPreflight, kAppPull, kAppLaunch,
                                                       kAppNetworkRemove, kAppPurgeData};
  return kCommands;
}

// Touches neither the disk nor docker, which is what lets the header declare that status does not
// block.
link::ModuleStatus AppsModule::status(const link::CommandContext&) const {
  return {kName, true, std::string(kDetail)};
}

// Not a coroutine itself: it returns the awaitable of handle_raw. The command view and ctx are
// passed on by reference, so the caller must keep both alive until that awaitable finishes.
rt::Awaitable<HandlerResult> AppsModule::handle(std::string_view command, json::Value payload,
                                                const link::CommandContext& ctx) {
  return handle_raw(command, RawPayload(std::move(payload)), ctx);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> AppsModule::handle_raw(std::string_view command, RawPayload payload,
                                                    const link::CommandContext& ctx) {
  if (command == kAppPreflight) {
    // Decoding happens before the first await in each branch, and the record is then moved into
    // the call, which needs nothing more from the payload.
    auto p = read_preflight(payload);
    if (!p) co_return std::unexpected(p.error());
    co_return co_await tarn::apps::app_preflight(std::move(*p), ctx.manifest_path, sources_);
  }
  if (command == kAppPull) {
    auto image = read_single(payload, "PullPayload", "image");
    if (!image) co_return std::unexpected(image.error());
    auto pulled = co_await tarn::apps::app_pull(std::move(*image), ctx.runtime_dir);
    // A failed pull changes nothing worth reporting, so the report is skipped. The pull's own
    // result is what the controller gets back in either case.
    if (pulled) co_await link::report_local_images(ctx);
    co_return pulled;
  }
  if (command == kAppLaunch) {
    auto p = read_launch(payload);
    if (!p) co_return std::unexpected(p.error());
    co_return co_await tarn::apps::app_launch(std::move(*p), ctx.manifest_path);
  }
  if (command == kAppNetworkRemove) {
    auto network = read_single(payload, "NetworkPayload", "network");
    if (!network) co_return std::unexpected(network.error());
    co_return co_await tarn::apps::app_network_remove(std::move(*network));
  }
  if (command == kAppPurgeData) {
    auto subdir = read_single(payload, "PurgePayload", "dataSubdir");
    if (!subdir) co_return std::unexpected(subdir.error());
    // The only branch without an await: the purge runs to its end on the calling thread before the
    // reply is returned.
    co_return tarn::apps::app_purge_data(*subdir, ctx.manifest_path);
  }
  co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::modules::apps
