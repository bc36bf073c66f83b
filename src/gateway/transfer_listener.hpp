// The model-transfer listener: plain HTTP on the LAN for peer workers' model downloads. It
// waits for the model-transfer token, binds, serves every request with serve_peer_files,
// and publishes its state for the model_transfer module.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cache/pacing.hpp"
#include "core/guarded.hpp"
#include "core/rt.hpp"
#include "gateway/credentials.hpp"
#include "gateway/listener.hpp"

namespace tarn::gateway {

inline constexpr std::string_view kModelTransferListener = "model_transfer";

inline constexpr std::string_view kStateWaitingForCredentials = "waiting_for_credentials";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateBindFailed = "bind_failed";

// ModelTransferStatus: what the listener last published.
struct ModelTransferStatus {
  std::string state;
  std::uint16_t configured_port = 0;
  std::optional<std::uint16_t> bound_port;
  std::optional<std::string> detail;
  std::uint64_t max_connections = 0;
};
// The process-wide status, created on first use ("waiting_for_credentials",
// model_transfer_port, the connection limit).
core::Guarded<ModelTransferStatus>& model_transfer_status();
// Back to the value of first use, not poisoned: tests that start listeners one after another
// in one process begin from it.
void reset_model_transfer_status_for_testing();
// Replaces state, ports and detail and refreshes the limit; dropped when poisoned.
void set_model_transfer_status(std::string_view state, std::uint16_t configured_port,
                               std::optional<std::uint16_t> bound_port,
                               std::optional<std::string> detail);

// The process-wide limits (TARN_MODEL_TRANSFER_MAX_CONNS, default 64, ceiling 1024), read
// once; the stats in them are the listener's, reported live by the status command.
std::shared_ptr<ListenerLimits> model_transfer_limits();

struct ModelTransferConfig {
  std::filesystem::path identity_dir;
  std::filesystem::path manifest_path;
  std::uint16_t port = 0;
  // The process-wide limits unless given.
  std::shared_ptr<ListenerLimits> limits;
  std::shared_ptr<cache::PacingClock> clock = cache::PacingClock::system();
  std::chrono::milliseconds token_poll{250};
  std::chrono::milliseconds identity_retry{3000};
  std::chrono::milliseconds bind_retry{5000};
  std::chrono::milliseconds watch_interval{30000};
};
// This process's configuration: model_transfer_port and the given paths.
ModelTransferConfig model_transfer_config(std::filesystem::path identity_dir,
                                          std::filesystem::path manifest_path);

// Never ends; every failure is published, logged and retried from the token wait.
rt::Awaitable<void> run_model_transfer_listener(ModelTransferConfig config);

// This process's listener task, kept so that it can be moved aside and started again; a
// new start keeps the process-wide status, limits and stats.
class ModelTransferListenerTask {
 public:
  explicit ModelTransferListenerTask(ModelTransferConfig config) : config_(std::move(config)) {}
  // Starts the listener unless it runs.
  void spawn();
  // Aborts the listener and waits until it has let go of its port.
  rt::Awaitable<void> abort_and_join();

 private:
  std::mutex m_;
  ModelTransferConfig config_;
  rt::Task<void> task_;  // under m_
};

// Aborts the listener, awaits `between` (the wait for the port to be free for it), and
// spawns it again.
rt::Awaitable<void> restart_model_transfer_listener(
    std::shared_ptr<ModelTransferListenerTask> listener,
    std::function<rt::Awaitable<void>()> between);

// Keeps the token and node id cells in step with the identity directory: every interval
// or on MODEL_TRANSFER_TOKEN_CHANGED.
rt::Awaitable<void> watch_model_transfer_token(std::filesystem::path identity_dir,
                                               std::shared_ptr<Reloadable<std::string>> token,
                                               std::shared_ptr<Reloadable<std::string>> node_id,
                                               std::chrono::milliseconds interval);

}  // namespace tarn::gateway
