// A real Docker engine for tests: dockerd with its data and exec roots under a temp dir,
// no networking of its own, and a small proxy in front of it that rewrites the worker's
// "/v1.45/" prefix to the "/v1.41/" this engine speaks.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarn::test {

// What the proxy does with requests whose request line contains a given text, for what a
// real engine cannot be made to show. Other requests pass through unchanged.
struct ProxyHooks {
  enum class Kind { Record, Stall, Answer };
  struct Hook {
    std::string match;  // a part of the request line, e.g. "POST /v1.45/containers/create"
    Kind kind = Kind::Record;
    unsigned status = 200;
    std::string body;  // Answer: sent with Content-Type application/json
  };
  std::mutex m;
  std::vector<Hook> hooks;
  // Requests whose line contains one of these wait unanswered, whatever the hooks say, and
  // go on as the hooks then say once none does: an engine that holds asks and answers later.
  std::vector<std::string> held;
  std::vector<std::pair<std::string, std::string>> recorded;  // (request line, body)
  std::vector<std::string> arrived;  // every request line, as it arrives (before any hold)
};

// The tiny test image: /bin/busybox with its applet links, plus
//   /loop           runs until SIGTERM, then exits 0
//   /gen N          writes N bytes "a" to stdout, no newline
inline constexpr const char* kBusyboxImage = "tarn-test/busybox:1";

// The same files with /entry as its command, acting by environment:
//   TARN_ROLE=proxy   writes /run/tarn-proxy/ready after TEST_READY_DELAY seconds (0; "never":
//                     not at all), prints "proxy generation up", exits 0 on SIGTERM unless
//                     TEST_IGNORE_TERM is set
//   otherwise         an application: busybox httpd on TEST_HTTP_PORT (8001) answering
//                     /health with 200 while the file "healthy" exists in TEST_DATA_DIR
//                     (/data), else 404, and /v1/... with the files under TEST_DATA_DIR/v1;
//                     first prints TEST_SAY to stderr, "|" separating lines; with
//                     TEST_BIND_FILE set, binds its port only once that file exists (an
//                     engine still loading)
inline constexpr const char* kAppImage = "tarn-test/app:1";

struct EngineOptions {
  // With a value ("10.213.7.1/24"), the engine runs its default bridge on that private
  // network (only inside a network namespace of the test's own); without, no bridge.
  std::string bridge_cidr;
  // Use the ctest run's shared engine (the "docker_peer" fixture), which has both test
  // images already, instead of starting one; a test binary run alone starts its own. Only
  // for tests that need no engine of their own: no bridge, no engine restart, nothing read
  // from the engine-wide container, image or event lists, and every container named
  // through DockerEngine::name.
  bool shared = false;
};

// The options of a test that can share the run's engine.
inline EngineOptions shared_engine() {
  return EngineOptions{.bridge_cidr = {}, .shared = true};
}

class DockerEngine {
 public:
  // Starts dockerd and the proxy; running() is false when dockerd is missing or did not
  // answer in time (tests then skip).
  explicit DockerEngine(EngineOptions options = {});
  ~DockerEngine();
  bool running() const { return running_; }
  // Whether this is the run's shared engine.
  bool shared() const { return shared_; }
  // The proxy's socket, for DOCKER_HOST=unix://…
  std::filesystem::path socket() const { return dir_.path() / "proxy.sock"; }
  // The engine's own socket, for clients that negotiate their API version themselves.
  std::filesystem::path engine_socket() const { return engine_socket_; }
  // A container name of this test's own: `base` and this process's mark ("recipe-a" gives
  // "recipe-a-0001234"). Tests on the shared engine name every container this way, so that
  // tests running side by side never meet; the engine removes what carries the mark when
  // the test ends.
  std::string name(std::string_view base) const;
  // Runs the docker command-line client against the engine; its exit status.
  int docker(const std::string& args) const;
  // The same, with its standard output (trimmed).
  std::string docker_output(const std::string& args) const;
  // Imports kBusyboxImage once; false when it could not be built.
  bool busybox_image();
  // Imports kAppImage (and kBusyboxImage) once.
  bool app_image();

  // Proxy hooks.
  void record(const std::string& match);
  void stall(const std::string& match);
  void answer(const std::string& match, unsigned status, const std::string& body);
  void clear_hooks();
  // Replaces the texts of the held requests (ProxyHooks::held); an empty list lets every
  // held request go on. Held requests look again every 100 ms.
  void hold_requests(std::vector<std::string> matches);
  // Bodies of recorded requests whose request line contains `match`, in arrival order.
  std::vector<std::string> recorded_bodies(const std::string& match) const;
  // How many requests whose line contains `match` have arrived, held ones included.
  std::size_t arrivals(const std::string& match) const;
  // Request lines (as the worker sent them) of recorded requests containing `match`.
  std::vector<std::string> recorded_lines(const std::string& match) const;

 private:
  void start_private(const EngineOptions& options);
  void proxy_loop();
  std::shared_ptr<ProxyHooks> hooks_ = std::make_shared<ProxyHooks>();
  bool busybox_ = false;
  bool app_ = false;
  bool shared_ = false;
  TempDir dir_;
  std::filesystem::path engine_socket_ = dir_.path() / "engine.sock";
  int pid_ = -1;
  int listen_fd_ = -1;
  // The shared engine's lock, held shared while this test uses the engine.
  int shared_lock_ = -1;
  bool running_ = false;
  std::atomic<bool> stop_{false};
  std::thread proxy_;
};

// The ctest fixture's side of the shared engine: start_shared_engine starts dockerd with
// both test images and records it in a state file under the build tree (false when dockerd
// cannot run here: the tests then start their own or skip); stop_shared_engine ends what
// the state file names. A lock beside the state file keeps both from overlapping a test
// that uses the engine: each waits until no test does.
bool start_shared_engine();
void stop_shared_engine();

}  // namespace tarn::test
