// Answers of the Docker engine as the worker reads them: the HTTP answer itself, the
// multiplexed log frames of container output (or a TTY's raw stream), the newline-delimited
// JSON of the events stream and pulls, and the image, container and inspect JSON that the
// reports and the port search are built from. The first input byte picks the request; the
// rest is the engine's whole answer on a Unix socket.
#include <filesystem>
#include <mutex>
#include <string>

#include "core/rt.hpp"
#include "docker/client.hpp"
#include "docker/containers.hpp"
#include "docker/images.hpp"
#include "engine/docker_runtime.hpp"
#include "fuzz/harness.hpp"
#include "fuzz/support/answer_peer.hpp"
#include "modules/docker/docker_module.hpp"

using namespace tarn;

namespace {

std::mutex engine_input_mutex;
std::string engine_answer_bytes;

// Reads the request head (the worker's requests here have no body), answers, closes.
void answer_as_engine(int fd) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = fuzz::recv_some(fd, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string bytes;
  {
    std::lock_guard lock(engine_input_mutex);
    bytes = engine_answer_bytes;
  }
  fuzz::AnswerPeer::write_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  fuzz::AnswerPeer::drain(fd);
}

void read_reports(const json::Value& v) {
  auto images = docker::local_images_from_listing(v);
  (void)docker::images_event_payload("node", images);
  for (const auto& pair : docker::managed_containers_from_listing(v)) (void)pair;
  for (std::uint16_t port : engine::engine_ports_from_listing(v)) TARN_FUZZ_CHECK(port != 0);
  (void)docker::created_container_id(v);
  (void)docker::device_request_gpu_indices(v);
  (void)modules::docker::inspect_state(v);
}

rt::Awaitable<void> request(const docker::DockerClient& client, unsigned pick) {
  // Paths as named strings: g++ 12 cannot keep a string literal argument in a coroutine frame.
  const std::string logs_path = "/containers/x/logs";
  const std::string events_path = "/events";
  const std::string images_path = "/images/json";
  docker::Query follow{{"follow", "true"}};
  switch (pick) {
    case 0: {
      auto logs = co_await client.open_logs(logs_path, follow);
      if (!logs) co_return;
      std::size_t total = 0;
      for (;;) {
        auto chunk = co_await logs->next();
        if (!chunk || !*chunk) break;
        TARN_FUZZ_CHECK(!(*chunk)->empty());
        total += (*chunk)->size();
        TARN_FUZZ_CHECK(total <= engine_answer_bytes.size());
      }
      co_return;
    }
    case 1: {
      auto events = co_await client.open_json_lines(docker::Method::Get, events_path);
      if (!events) co_return;
      for (;;) {
        auto item = co_await events->next();
        if (!item) {
          if (item.error().malformed_item) continue;
          break;
        }
        if (!*item) break;
        (void)docker::stream_item_error(**item);
      }
      co_return;
    }
    default: {
      auto v = co_await client.get_json(images_path);
      if (v) read_reports(*v);
      co_return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* runtime = new rt::Runtime(1, 1);
  static const std::filesystem::path socket = fuzz::make_temp_dir() / "docker.sock";
  static auto* peer = new fuzz::AnswerPeer(socket, answer_as_engine);
  (void)peer;
  if (size == 0) return 0;
  {
    std::lock_guard lock(engine_input_mutex);
    engine_answer_bytes.assign(fuzz::as_text(data + 1, size - 1));
  }
  docker::DockerClient client(socket, std::chrono::seconds(5));
  runtime->block_on(request(client, data[0] % 3));
  return 0;
}
