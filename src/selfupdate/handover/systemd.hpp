// The service manager's notification socket: status lines, the acknowledged main-PID
// transfer of a handover, and the check that the unit lets a handover pass the main PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/rt.hpp"
#include "selfupdate/handover/error.hpp"
#include "selfupdate/unique_fd.hpp"

namespace tarn::selfupdate {

inline constexpr const char* kNotifySocketVar = "NOTIFY_SOCKET";
inline constexpr const char* kInvocationIdVar = "INVOCATION_ID";
// How long the service manager has to acknowledge a main-PID transfer.
inline constexpr std::chrono::milliseconds kSystemdBarrierTimeout{5000};

// A datagram socket connected to the notification socket: "@name" is an abstract socket,
// anything else a file-system path.
HandoverResult<UniqueFd> connect_notify_socket(std::string_view path);

// Sends "STATUS={text}". Without NOTIFY_SOCKET nothing is sent and it succeeds; the text
// must be one line.
HandoverResult<> notify_systemd_status(std::string_view text);

// Tells the service manager that `pid` is now the service's main process and waits (at
// most `barrier_timeout`) for it to acknowledge through the barrier. Outside systemd (no
// NOTIFY_SOCKET, no INVOCATION_ID) it is a successful no-op.
HandoverResult<> notify_systemd_mainpid(
    pid_t pid, std::chrono::milliseconds barrier_timeout = kSystemdBarrierTimeout);

struct SystemdHandoverReadiness {
  bool required = false;
  bool ready = false;
  std::string detail;
};

// Where the readiness check learns the worker's unit and asks for its NotifyAccess; tests
// name their own cgroup file and systemctl stand-in.
struct SystemdProbe {
  std::filesystem::path cgroup_file = "/proc/self/cgroup";
  std::string systemctl = "systemctl";
};

// Whether a handover could pass the main PID: not required outside systemd; under systemd
// the unit must have NotifyAccess=all and its notification socket must accept a connection.
// systemctl's exit is awaited without a thread.
rt::Awaitable<SystemdHandoverReadiness> systemd_handover_readiness_async(SystemdProbe probe = {});
// Systemd(detail) when not ready.
rt::Awaitable<HandoverResult<>> require_systemd_handover_readiness_async();

// The unit of "/proc/self/cgroup" text: the first line whose last "/" component ends in
// ".service".
std::optional<std::string> unit_from_cgroup(std::string_view cgroup_text);

}  // namespace tarn::selfupdate
