/*
 * Speaks systemd's notification protocol over a Unix datagram socket and finds out beforehand
 * whether a change of main PID could go through. Status lines and the PID transfer both read
 * NOTIFY_SOCKET afresh, connect and send one datagram per message; the transfer then passes along
 * a pipe end as a barrier and blocks until the other side lets go of it. The readiness check goes
 * from the environment through the cgroup file and systemctl to a trial connection, and the first
 * step that fails supplies the detail text. No state is kept between calls.
 */
#include "selfupdate/handover/systemd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/child_process.hpp"
#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/util.hpp"

extern char** environ;

namespace tarn::selfupdate {
namespace {

// Shared by the transfer and the readiness check, so both report a missing socket in the same
// words.
constexpr std::string_view kNoNotifySocket =
    "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all";

// NOTIFY_SOCKET as text: nothing when unset, an error when not UTF-8.
HandoverResult<std::optional<std::string>> notify_socket_value() {
  const char* raw = std::getenv(kNotifySocketVar);
  // Unset is a successful result holding an empty optional, which callers must keep apart from the
  // error. A variable that is set but empty comes back as an empty string.
  if (raw == nullptr) return std::optional<std::string>{};
  std::string value(raw);
  if (!core::is_valid_utf8(value)) {
    return handover_fail(HandoverError::systemd("NOTIFY_SOCKET is not valid UTF-8"));
  }
  return std::optional<std::string>(std::move(value));
}

// One datagram on the connected notification socket, with a descriptor attached when
// pass_fd is not -1.
std::expected<void, core::IoError> send_datagram(int fd, std::string_view message, int pass_fd) {
  iovec iov{const_cast<char*>(message.data()), message.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The buffer needs the alignment of cmsghdr because CMSG_FIRSTHDR returns a pointer into it.
  // CMSG_SPACE includes the trailing padding, while cmsg_len takes CMSG_LEN, which leaves it out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (pass_fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // The kernel gives the receiver its own duplicate of the descriptor, so the caller may close
    // pass_fd once sendmsg has returned.
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  for (;;) {
    // MSG_NOSIGNAL turns a broken connection into an error return instead of SIGPIPE. A datagram
    // goes out whole or not at all, so there is no partial send to continue; only an interrupted
    // call is repeated.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno != EINTR) return std::unexpected(core::last_io_error());
  }
}

std::string lossy_trimmed(const std::string& bytes) {
  return std::string(core::trim(core::lossy_utf8(bytes)));
}

}  // namespace

HandoverResult<UniqueFd> connect_notify_socket(std::string_view path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return handover_fail(
        HandoverError::systemd_io("open systemd notify socket", core::last_io_error()));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  if (path.starts_with('@')) {
    // An abstract name: a leading NUL and the rest of the text, not NUL-terminated.
    const std::string_view name = path.substr(1);
    // The leading NUL takes one byte of sun_path, so with Linux's 108 bytes an abstract name may
    // have at most 107.
    if (name.size() + 1 > sizeof addr.sun_path) {
      return handover_fail(HandoverError::systemd_io("parse abstract NOTIFY_SOCKET",
                                                     core::IoError::from_errno(ENAMETOOLONG)));
    }
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length must end at the last byte of the name, since trailing NULs would count as part of
    // an abstract address. For "@abc" it is the offset of sun_path plus 1 plus 3.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    // A path needs room for its terminating NUL, and an embedded NUL would cut it short and name
    // another socket. Both cases are reported as ENAMETOOLONG.
    if (path.size() + 1 > sizeof addr.sun_path || path.find('\0') != std::string_view::npos) {
      return handover_fail(HandoverError::systemd_io("connect systemd notify socket",
                                                     core::IoError::from_errno(ENAMETOOLONG)));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return handover_fail(
        HandoverError::systemd_io("connect systemd notify socket", core::last_io_error()));
  }
  return fd;
}

HandoverResult<> notify_systemd_status(std::string_view text) {
  auto socket = notify_socket_value();
  if (!socket) return handover_fail(std::move(socket.error()));
  if (!*socket) return {};
  // The protocol separates assignments by newlines, so a line break in the text would start a
  // second assignment after STATUS.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return handover_fail(HandoverError::systemd("systemd status must be one line"));
  }
  // A status line has one failure text for reaching the socket and sending to it.
  auto fd = connect_notify_socket(**socket);
  if (!fd) {
    return handover_fail(
        HandoverError::systemd_io("send systemd status notification", fd.error().io_error()));
  }
  const std::string message = fmt::format("STATUS={}", text);
  if (auto sent = send_datagram(fd->get(), message, -1); !sent) {
    return handover_fail(
        HandoverError::systemd_io("send systemd status notification", std::move(sent.error())));
  }
  return {};
}

HandoverResult<> notify_systemd_mainpid(pid_t pid, std::chrono::milliseconds barrier_timeout) {
  auto socket = notify_socket_value();
  if (!socket) return handover_fail(std::move(socket.error()));
  if (!*socket) {
    // Under systemd a missing socket means the unit cannot take the new main PID: the
    // service would be stopped when the old process exits.
    if (std::getenv(kInvocationIdVar) != nullptr) {
      return handover_fail(HandoverError::systemd(std::string(kNoNotifySocket)));
    }
    return {};
  }

  // The sends go through the same connection the readiness check makes, so the two can
  // never disagree about which socket NOTIFY_SOCKET names.
  auto fd = connect_notify_socket(**socket);
  if (!fd) return handover_fail(std::move(fd.error()));
  const std::string message =
      fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", pid);
  if (auto sent = send_datagram(fd->get(), message, -1); !sent) {
    return handover_fail(
        HandoverError::systemd_io("send systemd MainPID notification", std::move(sent.error())));
  }

  // The barrier: the service manager closes its copy of the pipe's write end once it has
  // processed every message sent before it, so end-of-file on the read end is the
  // acknowledgement.
  int p[2];
  // Close-on-exec matters for the write end: a child started meanwhile by another thread would
  // otherwise keep it open across exec and hold back the end-of-file.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return handover_fail(
        HandoverError::systemd_io("create systemd barrier pipe", core::last_io_error()));
  }
  UniqueFd read_end(p[0]);
  UniqueFd write_end(p[1]);
  // The barrier has to follow the MAINPID datagram on the same socket, so that its acknowledgement
  // covers that message as well.
  if (auto sent = send_datagram(fd->get(), "BARRIER=1", write_end.get()); !sent) {
    return handover_fail(
        HandoverError::systemd_io("send systemd notification barrier", std::move(sent.error())));
  }
  // Our own write end must be closed before the wait; while it is open the pipe cannot reach
  // end-of-file and the wait would run into the timeout.
  write_end.reset();

  using Clock = std::chrono::steady_clock;
  // One fixed deadline bounds the whole wait. After an interrupted poll only the rest is waited
  // for: with 5000 ms allowed and 2000 gone, the next poll gets 3000.
  const auto deadline = Clock::now() + barrier_timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{read_end.get(), POLLIN, 0};
    // poll takes a negative timeout as "wait forever", so a deadline already passed is clamped to
    // 0, which still looks at the pipe once.
    const int n = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return handover_fail(HandoverError::systemd_io("wait for systemd notification barrier",
                                                     core::last_io_error()));
    }
    if (n == 0) {
      return handover_fail(
          HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s"));
    }
    // A closed write end arrives as POLLHUP, which poll reports without being asked for it; the
    // read below tells that apart from data.
    break;
  }
  char byte = 0;
  ssize_t got = 0;
  while ((got = ::read(read_end.get(), &byte, 1)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    return handover_fail(
        HandoverError::systemd_io("read systemd notification barrier", core::last_io_error()));
  }
  if (got > 0) {
    return handover_fail(HandoverError::systemd("systemd barrier pipe returned unexpected data"));
  }
  return {};
}

// Only the last path component counts: "0::/system.slice/demo.service" gives "demo.service", while
// "0::/system.slice/demo.service/sub" ends in "sub" and is passed over. A last line without a
// newline is still examined, and a line without a slash is taken whole.
std::optional<std::string> unit_from_cgroup(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const auto slash = line.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? line : line.substr(slash + 1);
    if (last.ends_with(".service")) return std::string(last);
  }
  return std::nullopt;
}

// The checks run from cheap to costly, so systemctl is started only once the environment and the
// unit name are known. Each failure is an ordinary result with required true and ready false;
// outside systemd ready is true, which lets the require function below pass.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<SystemdHandoverReadiness> systemd_handover_readiness_async(SystemdProbe probe) {
  if (std::getenv(kInvocationIdVar) == nullptr) {
    co_return SystemdHandoverReadiness{
        false, true, "worker is not supervised by systemd; MainPID transfer is not required"};
  }
  const char* raw = std::getenv(kNotifySocketVar);
  if (raw == nullptr) co_return SystemdHandoverReadiness{true, false, std::string(kNoNotifySocket)};
  const std::string socket(raw);
  if (socket.empty())
    co_return SystemdHandoverReadiness{true, false, "systemd exposed an empty NOTIFY_SOCKET"};
  if (!core::is_valid_utf8(socket))
    co_return SystemdHandoverReadiness{true, false, "NOTIFY_SOCKET is not valid UTF-8"};

  auto cgroup = core::read_file(probe.cgroup_file);
  // An unreadable cgroup file and one that names no service end in the same answer.
  const std::optional<std::string> unit = cgroup ? unit_from_cgroup(*cgroup) : std::nullopt;
  if (!unit) {
    co_return SystemdHandoverReadiness{
        true, false, "cannot determine the worker systemd unit from /proc/self/cgroup"};
  }
  // systemctl's exit is awaited on its pidfd: no thread waits for it.
  auto running = core::run_captured_async(probe.systemctl,
                                          {"show", "--property=NotifyAccess", "--value", *unit});
  const auto shown = co_await std::move(running);
  if (!shown) {
    co_return SystemdHandoverReadiness{
        true, false,
        fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit,
                    shown.error().to_string())};
  }
  // systemctl did run but refused, so its error output goes into the detail; the branch above
  // covers a run that gave no result at all.
  if (shown->exit_code != 0) {
    co_return SystemdHandoverReadiness{
        true, false,
        fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit,
                    lossy_trimmed(shown->err))};
  }
  // Trimming removes the newline systemctl prints after the value, without which the exact
  // comparison with "all" would fail.
  const std::string access = lossy_trimmed(shown->out);
  if (access != "all") {
    co_return SystemdHandoverReadiness{
        true, false,
        fmt::format("systemd unit {} has NotifyAccess={}; reinstall it with NotifyAccess=all",
                    *unit, access)};
  }
  // The connection is only a trial and nothing is sent over it, so the check leaves the service's
  // state as it is.
  if (auto connected = connect_notify_socket(socket); !connected) {
    co_return SystemdHandoverReadiness{true, false, connected.error().to_string()};
  }
  co_return SystemdHandoverReadiness{
      true, true, "systemd notification socket is available for acknowledged MainPID transfer"};
}

rt::Awaitable<HandoverResult<>> require_systemd_handover_readiness_async() {
  auto checking = systemd_handover_readiness_async();
  auto r = co_await std::move(checking);
  if (!r.ready) co_return handover_fail(HandoverError::systemd(std::move(r.detail)));
  co_return HandoverResult<>{};
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::selfupdate
