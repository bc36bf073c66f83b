// What a handover needs of this process's data gateway. The gateway lives in an area
// self-update does not reach, so the composition root hands in the one production
// implementation (app/handover_gateway) and tests a double with a stream counter of their
// own.
#pragma once

#include <cstdint>

namespace tarn::selfupdate {

class HandoverGateway {
 public:
  virtual ~HandoverGateway() = default;
  // False only when TARN_DATA_GATEWAY is "off": an update then restarts instead of
  // handing over.
  virtual bool data_gateway_enabled() const = 0;
  // TARN_DATA_PORT, 8300 when unset, invalid or 0.
  virtual std::uint16_t data_port_from_env() const = 0;
  // The port this process's gateway is configured for: a replacement's comes from its
  // handover environment, any other process's is data_port_from_env.
  virtual std::uint16_t data_gateway_port() const = 0;
  // The port the gateway listens on; 0 before it has bound.
  virtual std::uint16_t bound_gateway_port() const = 0;
  // New relayed engine streams are refused as draining from now on; with none active the
  // drain waiters wake at once.
  virtual void close_gateway_intake() = 0;
  virtual void reopen_gateway_intake() = 0;
  // Relayed engine streams in progress; -1 when the count cannot be read.
  virtual std::int64_t active_gateway_streams() const = 0;
};

}  // namespace tarn::selfupdate
