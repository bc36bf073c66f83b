/*
 * Adapts the gateway's process-wide functions to the interface the handover calls, and bundles
 * that adapter with the build id, lock path and state directory a self-update needs. The adapter
 * holds no state: each query asks the gateway again, and closing or reopening the intake acts on
 * the whole process, so separate instances are interchangeable.
 */
#include "app/handover_gateway.hpp"

#include <optional>

#include "app/build_info.hpp"
#include "app/node_lock.hpp"
#include "gateway/facts.hpp"
#include "gateway/streams.hpp"
#include "selfupdate/handover_env.hpp"
#include "selfupdate/update_marker.hpp"

namespace tarn::app {
namespace {

class ProcessGateway final : public selfupdate::HandoverGateway {
 public:
  bool data_gateway_enabled() const override { return gateway::data_gateway_enabled(); }
  std::uint16_t data_port_from_env() const override { return gateway::data_port_from_env(); }
  std::uint16_t data_gateway_port() const override {
    std::optional<std::uint16_t> handover_port;
    // Without a handover environment the optional stays empty, and data_gateway_port has to settle
    // the port without a handed-over one.
    if (auto env = selfupdate::read_handover_env()) handover_port = env->gateway_port;
    return gateway::data_gateway_port(handover_port);
  }
  std::uint16_t bound_gateway_port() const override {
    return gateway::gateway_bound_port().load(std::memory_order_acquire);
  }
  void close_gateway_intake() override { gateway::begin_gateway_drain(); }
  void reopen_gateway_intake() override { gateway::end_gateway_drain(); }
  std::int64_t active_gateway_streams() const override { return gateway::active_gateway_streams(); }
};

}  // namespace

std::shared_ptr<selfupdate::HandoverGateway> make_handover_gateway() {
  return std::make_shared<ProcessGateway>();
}

selfupdate::UpdateServices update_services() {
  selfupdate::UpdateServices s;
  s.build_id = build_id();
  s.node_lock = node_lock_path();
  s.state_dir = selfupdate::update_state_dir();
  s.gateway = make_handover_gateway();
  return s;
}

}  // namespace tarn::app
