// cmd:app_preflight: whether a node can take a companion application. A failing check is an
// answer, not an error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "apps/companion.hpp"
#include "core/compiler.hpp"
#include "core/disk.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"
#include "manifest/store.hpp"

namespace tarn::apps {

namespace {

namespace fs = std::filesystem;
using HandlerResult = health::CommandResult;
using ModuleError = health::CommandError;

// Builds one entry of the reply. The four keys are set whatever the verdict, so a reader can rely
// on them; without a remedy `fix` is an empty string, not a missing key.
json::Value check(std::string_view id, std::string_view verdict, std::string detail,
                  std::string_view fix = {}) {
  json::Object o;
  o["id"] = id;
  o["verdict"] = verdict;
  o["detail"] = std::move(detail);
  o["fix"] = fix;
  return o;
}

json::Value pass(std::string_view id, std::string detail) {
  return check(id, "pass", std::move(detail));
}
// The verdict for something that could not be measured, kept apart from "fail" so that an
// unreadable source does not look like a shortage.
json::Value unknown(std::string_view id, std::string detail) {
  return check(id, "unknown", std::move(detail));
}

std::string preflight_os_error(int e) {
  return core::IoError::from_errno(e).to_string();
}

// Takes two steps because a socket that opens does not prove that a daemon is behind it: first the
// connection, then a ping. Each has its own remedy, installing Docker or starting it, and both end
// as a failed check instead of an error of the command.
rt::Awaitable<json::Value> docker_check() {
  auto client = docker::connect_docker();
  if (!client) {
    co_return make_failed_check("docker",
                                fmt::format("no Docker socket on this node: {}",
                                            ModuleError::unavailable(client.error()).to_string()),
                                "Install Docker on this node, or pick another one.");
  }
  auto ping = co_await client->ping();
  if (!ping) {
    co_return make_failed_check(
        "docker", fmt::format("the Docker daemon did not answer: {}", ping.error().text),
        "Start Docker on this node, then try again.");
  }
  co_return pass("docker", "the Docker daemon answers");
}

// The caller trims the root, so a manifest value of blanks arrives here as empty and is answered
// before the file system is asked. Having exactly the needed amount passes.
json::Value disk_check(const std::string& data_root, std::uint64_t needed) {
  if (data_root.empty()) {
    return unknown("disk",
                   "this node's manifest declares no data root, so free space cannot be measured");
  }
  const auto free = core::free_space_bytes(data_root);
  if (!free) return unknown("disk", fmt::format("free space on {} could not be read", data_root));
  if (*free >= needed) {
    return pass("disk", fmt::format("{} free on {}, {} needed", format_gib(*free), data_root,
                                    format_gib(needed)));
  }
  return make_failed_check("disk",
                           fmt::format("only {} free on {}, {} needed", format_gib(*free),
                                       data_root, format_gib(needed)),
                           "Free disk space on this node, or install on a node with more room.");
}

// Finds out by taking the port: a socket is bound and set to listen on every IPv4 address of the
// node. The descriptor's owner gives the port back on return, so a pass describes that moment and
// reserves nothing for the later install.
json::Value port_check(std::uint16_t port) {
  auto taken = [&](int e) {
    return make_failed_check(
        "port", fmt::format("port {} is already in use ({})", port, preflight_os_error(e)),
        "Stop whatever holds that port on this node, or uninstall the application that took it.");
  };
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return taken(errno);
  // Without SO_REUSEADDR, connections still in TIME_WAIT after a server stopped would make bind
  // fail and the port look taken. On Linux a socket that is listening on the port still makes bind
  // fail.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return taken(errno);
  // With SO_REUSEADDR, Linux lets two sockets bind one port as long as neither listens, so listen
  // is needed too: it fails when the other one has begun to listen since the bind.
  if (::listen(fd.get(), 1) != 0) return taken(errno);
  return pass("port", fmt::format("port {} is free", port));
}

// Scans for the first "MemAvailable:" line and turns its kB figure into bytes: "MemAvailable:
// 2048000 kB" is cut to "2048000" and gives 2048000 * 1024 = 2097152000. A file that cannot be
// read, lacks the line or holds a malformed figure gives nullopt, which memory_check reports as
// unknown.
std::optional<std::uint64_t> mem_available_bytes(const fs::path& meminfo) {
  auto text = core::read_file(meminfo);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline. npos + 1 wraps to 0, so without this case the same text
    // would be scanned again forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("MemAvailable:")) continue;
    std::string_view value = core::trim(line.substr(13));
    while (value.ends_with(" kB")) value.remove_suffix(3);
    value = core::trim(value);
    std::uint64_t kib = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
    // from_chars stops quietly at the first non-digit, so the end pointer must be compared as
    // well: "12x" parses as 12 but is refused here.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
      return std::nullopt;
    }
    // The largest figure that can be multiplied is 2^54 - 1 KiB. At 2^54 the product would be 2^64
    // and wrap to 0, turning huge memory into none, so the result stays at the maximum instead.
    if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return kib * 1024;
  }
  return std::nullopt;
}

json::Value memory_check(const fs::path& meminfo, std::uint64_t needed) {
  const auto available = mem_available_bytes(meminfo);
  if (!available) return unknown("memory", "available memory could not be read on this node");
  if (*available >= needed) {
    return pass("memory",
                fmt::format("{} available, {} needed", format_gib(*available), format_gib(needed)));
  }
  return make_failed_check(
      "memory",
      fmt::format("only {} available, {} needed", format_gib(*available), format_gib(needed)),
      "Free memory on this node, or install on a node with more.");
}

// `from` is the first version refused, and only major and minor count. With "6.8", a node on
// 6.7.12 gives (6,7) and passes, while "6.8.0-31-generic" gives (6,8) and fails. The pairs compare
// major first, so 5.15 is below 6.8.
json::Value kernel_check(const fs::path& osrelease, const std::string& from,
                         const std::string& reason) {
  auto release = core::read_file(osrelease);
  if (!release) {
    return unknown("kernel",
                   fmt::format("cannot read the kernel version: {}", release.error().to_string()));
  }
  const std::string text(core::trim(*release));
  const auto node = parse_kernel_version(text);
  const auto threshold = parse_kernel_version(from);
  // Either side may be unreadable, the node's release or the threshold from the request; comparing
  // a guess could refuse a good node, so the verdict is unknown.
  if (!node || !threshold) {
    return unknown("kernel", fmt::format("cannot compare kernel {} with {}", text, from));
  }
  if (*node < *threshold) {
    return pass("kernel", fmt::format("Linux {}.{} is below the {} this install refuses",
                                      node->first, node->second, from));
  }
  return make_failed_check(
      "kernel",
      fmt::format("this node runs Linux {}.{}, and {}", node->first, node->second, reason),
      "Install this application on a node with an older kernel, or wait for a compatible image "
      "upstream.");
}

// ---- proxy reachability

struct ProxyTarget {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<ProxyTarget> parse_proxy_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, sep);
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, std::min(authority.find('/'), authority.find("://")));
  ProxyTarget t;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    t.host = std::string(authority.substr(0, colon));
    const auto port = core::parse_u16(authority.substr(colon + 1));
    // A colon followed by something other than a port rejects the address; falling back to the
    // scheme's default would test a port nobody configured.
    if (!port) return std::nullopt;
    t.port = *port;
  } else {
    t.host = std::string(authority);
    t.port = scheme.starts_with("https") ? 443 : 80;
  }
  if (t.host.empty()) return std::nullopt;
  return t;
}

// The gateway of the engine's default bridge network.
rt::Awaitable<std::expected<std::string, std::string>> bridge_gateway() {
  auto client = docker::connect_docker();
  if (!client) {
    co_return std::unexpected(
        fmt::format("the host gateway could not be resolved without Docker: {}",
                    ModuleError::unavailable(client.error()).to_string()));
  }
  const std::string unknown_text =
      fmt::format("the address {} resolves to on this node is unknown", kHostGatewayName);
  auto network = co_await client->get_json("/networks/bridge");
  if (!network || !network->is_object()) co_return std::unexpected(unknown_text);
  const auto* ipam = network->as_object().if_contains("IPAM");
  const auto* config =
      ipam && ipam->is_object() ? ipam->as_object().if_contains("Config") : nullptr;
  if (!config || !config->is_array()) co_return std::unexpected(unknown_text);
  for (const auto& entry : config->as_array()) {
    const auto* gw = entry.is_object() ? entry.as_object().if_contains("Gateway") : nullptr;
    if (gw && gw->is_string() && !gw->as_string().empty()) co_return std::string(gw->as_string());
  }
  co_return std::unexpected(unknown_text);
}

// How one attempt to reach the proxy ended.
enum class Reach { Connected, InvalidInput, Failed };

// Resolves "{host}:{port}" (an address literal directly, a name through `lookup`) and tries
// each address until one connects or the deadline passes.
Reach reach(const std::string& host, std::uint16_t port,
            std::chrono::steady_clock::time_point deadline, const NameLookup& lookup) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // `lookup` is called the way getaddrinfo is. An error from it counts as Failed, a success
  // without addresses as InvalidInput, and proxy_check turns the first into "fail" and the second
  // into "unknown".
  if (lookup(host.c_str(), service.c_str(), &hints, &found) != 0) return Reach::Failed;
  // Frees the list on every return below, so a substitute `lookup` must hand out lists that
  // freeaddrinfo can release.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  if (!found) return Reach::InvalidInput;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait happens in poll,
    // where the deadline can limit it.
    core::UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return Reach::Connected;
    if (errno != EINPROGRESS) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end. Less than one millisecond left is
    // truncated to 0 and also stops here.
    if (left.count() <= 0) return Reach::Failed;
    pollfd p{fd.get(), POLLOUT, 0};
    // The wait takes all the time that is left, so when it runs out there is none for the
    // remaining addresses.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Reach::Failed;
    int err = 0;
    socklen_t len = sizeof err;
    // poll also reports the socket when the connection was refused; SO_ERROR tells the two apart.
    // On an error the loop goes on to the next address.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      return Reach::Connected;
    }
  }
  return Reach::Failed;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<json::Value> proxy_check(const std::string& url, std::chrono::milliseconds limit,
                                       NameLookup lookup) {
  auto target = parse_proxy_url(url);
  if (!target) {
    co_return unknown("proxy", fmt::format("{} is not an address this check can parse", url));
  }
  std::string host = target->host;
  std::string display = fmt::format("{}:{}", target->host, target->port);
  // This name is resolved through Docker's bridge network instead of `lookup`. The message then
  // shows both the name and the address that was tried.
  if (target->host == kHostGatewayName) {
    auto gateway = co_await bridge_gateway();
    if (!gateway) co_return unknown("proxy", std::move(gateway.error()));
    host = *gateway;
    display = fmt::format("{} ({}:{})", kHostGatewayName, *gateway, target->port);
  }
  // Set after the gateway was asked for, so a slow Docker answer does not use up the time for the
  // connection. `limit` applies twice: reach keeps to the deadline while connecting, and the
  // timeout below covers the name lookup, which knows no deadline.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::uint16_t port = target->port;
  // Named before the co_await: g++ 12 mishandles a lambda temporary inside the expression.
  // A name lookup may not answer for long: the timeout lets it go and it runs on alone, with
  // its own copies of what it reads.
  auto attempt = [host, port, deadline, lookup = std::move(lookup)] {
    return reach(host, port, deadline, lookup);
  };
  auto blocking = rt::spawn_blocking_detached(std::move(attempt));
  auto reached = co_await rt::timeout(limit, std::move(blocking));
  // No value means the timeout won, and that counts as not reachable, not as unknown.
  const Reach outcome = reached.value_or(Reach::Failed);
  if (outcome == Reach::Connected) {
    co_return pass("proxy", fmt::format("the proxy answers at {}", display));
  }
  if (outcome == Reach::InvalidInput) {
    co_return unknown("proxy", fmt::format("{} could not be resolved from this node", display));
  }
  co_return make_failed_check(
      "proxy", fmt::format("the application would not reach the proxy at {}", display),
      "Publish the proxy port on an address this node can reach, or the application will start "
      "and serve nothing.");
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

// Reads the leading number and the one after a single separator. "6.8.0-31-generic" gives (6, 8);
// "6" and "6-rc1" give (6, 0), as a missing minor counts as 0; "v6" has no leading digit and gives
// nullopt.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_kernel_version(std::string_view text) {
  text = core::trim(text);
  auto piece = [&](std::size_t& at) -> std::string_view {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::string_view p = text.substr(at, end - at);
    // Steps over the separator without looking at what it is. When the digits reach the end of the
    // text, this leaves `at` one past the size.
    at = end + 1;
    return p;
  };
  auto number = [](std::string_view p) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    return v;
  };
  std::size_t at = 0;
  const auto major = number(piece(at));
  if (!major) return std::nullopt;
  std::uint32_t minor = 0;
  // For "6" the first piece leaves `at` at 2 with a size of 1, and substr would throw there, so
  // the minor is read only while `at` is still within the text.
  if (at <= text.size()) minor = number(piece(at)).value_or(0);
  return std::pair{*major, minor};
}

json::Value make_failed_check(std::string_view id, std::string detail, std::string_view fix) {
  return check(id, "fail", std::move(detail), fix);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> app_preflight(PreflightPayload p, fs::path manifest_path,
                                           PreflightSources sources) {
  // Only a bad subdirectory or an unreadable manifest ends the command with an error; the checks
  // themselves add their verdicts to the list. They run one after another, and that is their order
  // in the reply.
  if (auto ok = check_app_data_subdir(p.data_subdir); !ok) co_return std::unexpected(ok.error());
  json::Array checks;
  checks.push_back(co_await docker_check());
  auto m = manifest::read_manifest(manifest_path);
  // The manifest supplies the data root for the disk check. When it cannot be read the whole
  // command fails and the Docker verdict already gathered is dropped.
  if (!m) co_return std::unexpected(ModuleError::message(std::move(m.error())));
  checks.push_back(disk_check(std::string(core::trim(m->data_root)), p.min_free_bytes));
  checks.push_back(port_check(p.host_port));
  checks.push_back(memory_check(sources.meminfo, p.min_memory_bytes));
  checks.push_back(co_await proxy_check(p.proxy_base_url, sources.proxy_limit, sources.lookup));
  // Without both the version and the reason there is no kernel entry at all, so the reply holds
  // five checks or six.
  if (p.kernel_incompatible_from && p.kernel_incompatible_reason) {
    checks.push_back(kernel_check(sources.osrelease, *p.kernel_incompatible_from,
                                  *p.kernel_incompatible_reason));
  }
  json::Object reply;
  reply["checks"] = std::move(checks);
  co_return json::Value(std::move(reply));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::apps
