// fake_engine --port N [--exit-after MS] [--exit-code C] [--never-ready] [--ignore-sigterm]
//             [--print-bytes N] [--print TEXT] [--dump-env FILE] [--pid-file FILE] [--sleeper]
//             [--models-status CODE] [--bind-after MS]
//
// Serves GET /health (200, or 503 with --never-ready) and GET /v1/models (200, or CODE) on
// 127.0.0.1:N.
// --print-bytes writes N bytes to standard output, byte i being 'a' + i % 26; --sleeper
// forks a child that stays in the process group. --bind-after waits MS (loading, like a real
// engine) before it binds; a port already taken ends it with status 98.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace {

// Loops because write may take fewer bytes than asked. An error or a zero return gives up on the
// rest without telling the caller.
void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Reads the request once, sends one response and closes the descriptor, so the caller must not use
// client afterwards.
void answer(int client, bool ready, int models_status) {
  char buf[4096];
  const ssize_t n = ::read(client, buf, sizeof buf);
  // A failed or empty read leaves req empty, which matches no path and gets the 404.
  std::string req(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string status = "404 Not Found", body = "not found";
  // The space after the path is part of the match, so /healthz does not count as /health.
  if (req.starts_with("GET /health ")) {
    status = ready ? "200 OK" : "503 Service Unavailable";
    body = ready ? "ok" : "loading";
  } else if (req.starts_with("GET /v1/models ") && models_status != 200) {
    status = std::to_string(models_status) + " Scripted";
    body = R"({"error":"scripted"})";
  } else if (req.starts_with("GET /v1/models ")) {
    status = "200 OK";
    body = R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})";
  }
  write_all(client, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  long exit_after_ms = -1;
  int exit_code = 0;
  bool ready = true;
  int models_status = 200;
  long bind_after_ms = 0;
  // Options act in the order given: printing, dumping and forking happen at once, while the port
  // and the delays are only stored for use after the loop. Output and the pid file therefore
  // appear before the port is bound.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--port") {
      port = std::atoi(next), ++i;
    } else if (a == "--exit-after") {
      exit_after_ms = std::atol(next), ++i;
    } else if (a == "--exit-code") {
      exit_code = std::atoi(next), ++i;
    } else if (a == "--models-status") {
      models_status = std::atoi(next), ++i;
    } else if (a == "--bind-after") {
      bind_after_ms = std::atol(next), ++i;
    } else if (a == "--never-ready") {
      ready = false;
    } else if (a == "--ignore-sigterm") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (a == "--print-bytes") {
      const long count = std::atol(next);
      ++i;
      std::string out(static_cast<std::size_t>(count), 'a');
      for (long k = 0; k < count; ++k)
        out[static_cast<std::size_t>(k)] = static_cast<char>('a' + k % 26);
      write_all(1, out);
    } else if (a == "--print") {
      write_all(1, next), ++i;
    } else if (a == "--dump-env") {
      std::ofstream f(next);
      for (char** e = environ; *e; ++e) f << *e << '\n';
      ++i;
    } else if (a == "--pid-file") {
      // The stream is a temporary, so the file is flushed and closed by the end of this statement.
      std::ofstream(next) << ::getpid();
      ++i;
    } else if (a == "--sleeper") {
      // The child stays in this loop and does not reach the server code. It inherits an ignored
      // SIGTERM only when --ignore-sigterm comes before --sleeper.
      if (::fork() == 0) {
        for (;;) ::pause();
      }
    }
  }
  if (bind_after_ms > 0) ::usleep(static_cast<useconds_t>(bind_after_ms) * 1000);
  int listener = -1;
  if (port > 0) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets a new process bind the port while connections of an earlier one linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0) {
      std::perror("fake engine: bind");
      return 98;
    }
  }
  // The clock for --exit-after starts once the port is bound, so the --bind-after delay does not
  // count.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int wait_ms = 1000;
    if (exit_after_ms >= 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      if (spent >= exit_after_ms) return exit_code;
      // Waits for the time left only: with --exit-after 1500 and 200 ms spent, poll gets 1300.
      wait_ms = static_cast<int>(exit_after_ms - spent);
    }
    pollfd p{listener, POLLIN, 0};
    // Without a port the descriptor count is 0 and poll is a plain sleep, so the process stays
    // alive without listening.
    if (::poll(&p, listener >= 0 ? 1 : 0, wait_ms) > 0 && (p.revents & POLLIN)) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client >= 0) answer(client, ready, models_status);
    }
  }
}
