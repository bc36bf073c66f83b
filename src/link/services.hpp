// What the link asks of other areas, gathered in one record that daemon start-up fills once
// per process and every session shares. Each member is a plain function so the link does not
// depend on the areas that provide them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tarn::link {

struct CommandContext;

// The facts of `cmd:host_status` that live in other areas. An unset member counts as the
// fact being unavailable (null in the reply).
struct HostStatusSources {
  // This build's id: 14 digits of build time, "-", the 40-hex commit.
  std::function<std::string()> build_id;
  // BuildInfo in its JSON form, or an error when it cannot be produced.
  std::function<std::expected<json::Value, std::string>()> build_info;
  // The first reason GPU writes are impossible for the context's GPU backend; nothing when
  // writes are possible.
  std::function<std::optional<std::string>(const CommandContext&)> nvml_write_blocker;
  // The manifest summary of the manifest at the path; an error when it cannot be read.
  std::function<std::expected<json::Value, std::string>(const std::filesystem::path&)>
      manifest_summary;
};

struct LinkServices {
  HostStatusSources host_status;
  // Where the identity and the gateway credential files live.
  std::filesystem::path identity_dir;
  // One status line for the service manager; its failure is ignored by the link.
  std::function<void(std::string_view)> notify_systemd_status;
  // Replaces the process-wide release base override (trailing "/" removed by the setter;
  // nothing clears it).
  std::function<void(std::optional<std::string>)> set_release_base_override;
  // A leader address "host:port" as the canonical controller WebSocket URL (a placeholder
  // that never connects when it cannot be parsed).
  std::function<std::string(std::string_view)> controller_ws_url;
  // This build's protocol revision (64 hex digits).
  std::string protocol_revision;
};

// The services the link's own areas offer: identity directory, systemd status line, release
// base override and controller addresses. The build facts (build_id, build_info,
// protocol_revision), the manifest summary and the GPU write blocker belong to the
// composition root (app), which fills them in.
LinkServices process_link_services();

}  // namespace tarn::link
