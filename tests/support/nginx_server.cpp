/*
 * Runs a private nginx over a given directory and reads back from its logs what clients asked for.
 * The constructor tries several ports; each try writes a config below a temp prefix, spawns nginx
 * and polls until it accepts a connection or exits. Two access logs record the same requests in
 * different formats, one with the Range header and one with the connection number, and the query
 * methods filter them by path. The destructor ends the process and reaps it.
 */
#include "support/nginx_server.hpp"

#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawn below needs it to hand the environment
// on.
extern char** environ;

namespace tarn::test {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool NginxServer::available() {
  return ::access(kNginx, X_OK) == 0;
}

NginxServer::NginxServer(std::filesystem::path root) : root_(std::move(root)) {
  // A port found free may be taken before nginx binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start_on(free_port())) return;
  }
  throw std::runtime_error("nginx did not start; see " + (prefix_.path() / "error.log").string());
}

// pid_ and port_ are set only on success. Every failure path leaves no child running, which
// matters because the destructor does not run when the constructor throws.
bool NginxServer::start_on(std::uint16_t port) {
  const auto p = prefix_.path();
  {
    // The inner block closes the file, and so flushes it, before nginx reads it.
    std::ofstream conf(p / "nginx.conf");
    // Without daemon and master process, nginx is the very pid that was spawned, so waitpid and
    // kill address the server itself. The high keepalive_requests keeps nginx from ending a busy
    // connection early, which would show up as extra numbers in connections.log. The temp paths
    // stay below the prefix, so default system directories need not be writable.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << (p / "error.log").string() << " warn;\n"
         << "pid " << (p / "nginx.pid").string() << ";\n"
         << "events { worker_connections 512; }\n"
         << "http {\n  log_format ranges '$uri $http_range';\n"
         << "  log_format connections '$uri $connection';\n"
         << "  access_log " << (p / "access.log").string() << " ranges;\n"
         << "  access_log " << (p / "connections.log").string() << " connections;\n"
         << "  sendfile on;\n  keepalive_requests 100000;\n"
         << "  client_body_temp_path " << (p / "body").string() << ";\n"
         << "  proxy_temp_path " << (p / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (p / "fastcgi").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    root " << root_.string() << ";\n    location / { }\n  }\n}\n";
  }
  const std::string conf = (p / "nginx.conf").string();
  const std::string prefix = p.string() + "/";
  const std::string log = (p / "stderr.log").string();
  std::vector<char*> argv{const_cast<char*>(kNginx),         const_cast<char*>("-p"),
                          const_cast<char*>(prefix.c_str()), const_cast<char*>("-c"),
                          const_cast<char*>(conf.c_str()),   nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in order: stdout is opened on the log first, then stderr is made a copy of it.
  // O_APPEND keeps the output of earlier attempts.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kNginx, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // The exit check precedes the probe, because a successful connect does not tell whose server
    // answered: another process may hold the port on which nginx failed.
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // exited: port taken?
    if (accepts(port)) {
      pid_ = pid;
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

NginxServer::~NginxServer() {
  // A pid of 0 or -1 must not reach kill(), which would signal a whole process group or every
  // process it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Gives one entry per request, in log order: the line "/a.bin bytes=0-99" yields "bytes=0-99", and
// "/a.bin -", a request without a Range header, yields an empty string. The path is compared with
// nginx's $uri, which is decoded and has no query string.
std::vector<std::string> NginxServer::ranges_seen(const std::string& path) const {
  std::vector<std::string> out;
  std::ifstream log(prefix_.path() / "access.log");
  for (std::string line; std::getline(log, line);) {
    const auto sp = line.find(' ');
    if (line.substr(0, sp) != path) continue;
    const std::string range = sp == std::string::npos ? "" : line.substr(sp + 1);
    out.push_back(range == "-" ? "" : range);
  }
  return out;
}

// Requests that share a connection repeat its number, so entries 7, 7, 9 mean three requests over
// two connections.
std::vector<std::string> NginxServer::connections_seen(const std::string& path) const {
  std::vector<std::string> out;
  std::ifstream log(prefix_.path() / "connections.log");
  for (std::string line; std::getline(log, line);) {
    const auto sp = line.find(' ');
    if (sp == std::string::npos || line.substr(0, sp) != path) continue;
    out.push_back(line.substr(sp + 1));
  }
  return out;
}

// The path is appended as it stands and must begin with a slash.
std::string NginxServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tarn::test
