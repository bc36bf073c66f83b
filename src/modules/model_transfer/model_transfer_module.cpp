/*
 * Answers two commands: one copies the process-wide listener status and counters into JSON, the
 * other parses a probe request and runs the probe with the module's resolver. A malformed probe
 * payload is an error reply, whereas a probe that fails to reach its peer is still a successful
 * reply whose code names the outcome.
 */
#include "modules/model_transfer/model_transfer_module.hpp"

#include <fmt/format.h>

#include "core/compiler.hpp"
#include "core/json_record.hpp"
#include "gateway/facts.hpp"
#include "gateway/transfer_listener.hpp"

namespace tarn::modules::model_transfer {
namespace {

namespace jd = json::jd;
using link::HandlerResult;
using link::ModuleError;

// Unknown and repeated members are refused.
std::expected<ProbeRequest, ModuleError> read_probe_request(const link::RawPayload& raw) {
  ProbeRequest p;
  // The readers fill p member by member, so p may be half filled when the record is refused. It is
  // returned only after the whole record was accepted.
  auto ok = jd::read_text_record(raw.text, "struct ProbeRequest",
                                 {jd::required("host", p.host, jd::string_value()),
                                  jd::required("port", p.port, jd::u16_value()),
                                  jd::required("timeoutMs", p.timeout_ms, jd::u64_value())},
                                 true);
  if (!ok) return std::unexpected(ModuleError::bad_payload(std::move(ok.error())));
  return p;
}

}  // namespace

json::Value model_transfer_status_reply() {
  gateway::ModelTransferStatus copy;
  {
    // The lock is held just for this block, long enough to take a copy. The JSON is built after
    // its release, so it does not hold up the listener.
    auto status = gateway::model_transfer_status().lock();
    // A poisoned status is not read. The reply is put together from the configured port and the
    // limits instead, with a detail that says why.
    if (status.poisoned()) {
      copy.state = std::string(gateway::kStateStarting);
      copy.configured_port = gateway::model_transfer_port();
      copy.detail = std::string(kStatusLockUnavailable);
      copy.max_connections = gateway::model_transfer_limits()->max_connections;
    } else {
      copy = *status;
    }
  }
  // The counters lie outside the locked status and are loaded one by one, so the reply is not a
  // single snapshot: a connection may open or close between two loads.
  const auto& stats = *gateway::model_transfer_limits()->stats;
  json::Object o;
  o["state"] = copy.state;
  o["configuredPort"] = copy.configured_port;
  // A missing port or detail is sent as null, so the key is present either way.
  o["boundPort"] = json::or_null(copy.bound_port);
  o["detail"] = json::or_null(copy.detail);
  o["activeConnections"] = stats.active_connections.load();
  o["rejectedConnections"] = stats.rejected_connections.load();
  o["maxConnections"] = copy.max_connections;
  return o;
}

const std::vector<std::string_view>& ModelTransferModule::commands() const {
  static const std::vector<std::string_view> kCommands{kModelTransferStatus, kProbeModelTransfer};
  return kCommands;
}

// Reports the module as available whatever state the listener is in; that state is what the status
// command returns.
link::ModuleStatus ModelTransferModule::status(const link::CommandContext&) const {
  return {kName, true, std::string(kDetail)};
}

rt::Awaitable<HandlerResult> ModelTransferModule::handle(std::string_view command,
                                                         json::Value payload,
                                                         const link::CommandContext& ctx) {
  return handle_raw(command, link::RawPayload(std::move(payload)), ctx);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> ModelTransferModule::handle_raw(std::string_view command,
                                                             link::RawPayload payload,
                                                             const link::CommandContext&) {
  // The payload is not looked at here, so its content cannot make the status command fail.
  if (command == kModelTransferStatus) co_return model_transfer_status_reply();
  if (command == kProbeModelTransfer) {
    auto request = read_probe_request(payload);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // The resolver is passed as a copy, which leaves the module's own one usable for the next
    // probe.
    const ProbeOutcome outcome = co_await probe_model_transfer(std::move(*request), resolver_);
    co_return outcome.to_json();
  }
  co_return std::unexpected(
      ModuleError::bad_payload(fmt::format("unsupported command: {}", command)));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::modules::model_transfer
