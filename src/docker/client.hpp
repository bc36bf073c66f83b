// The Docker Engine API client: HTTP/1.1 over the engine's local Unix socket, API version
// 1.45. Beast stays inside client.cpp; callers get JSON values, byte streams and error
// values.
//
//   auto docker = docker::connect_docker();                 // no I/O yet
//   if (docker && co_await docker->ping()) ...
//   auto images = co_await docker->get_json("/images/json", {{"all", "false"}});
//   auto logs = co_await docker->open_logs("/containers/x/logs", query);
//   while (auto chunk = co_await logs->next()) ...          // demultiplexed bytes
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/rt.hpp"

namespace tarn::docker {

inline constexpr std::string_view kDefaultDockerSocket = "/var/run/docker.sock";
inline constexpr std::string_view kApiVersion = "1.45";
inline constexpr std::chrono::seconds kRequestLimit{120};

// A failed request: the HTTP status when the engine answered with an error, and the text
// ("Docker responded with status code {}: {}" for an engine's error answer).
struct DockerError {
  std::optional<unsigned> status;
  std::string text;
  // An item of a JSON stream that is not JSON: the stream itself can still be read on.
  bool malformed_item = false;
  const std::string& to_string() const { return text; }
};

template <class T>
using DockerResult = std::expected<T, DockerError>;

// Query parameters in order; values are percent-encoded when the target is formed.
using Query = std::vector<std::pair<std::string, std::string>>;
// Extra request header fields, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Method { Get, Post, Delete };

// The body of a streamed answer, read as it arrives (HTTP chunking already removed).
class DockerStream {
 public:
  struct Impl;
  explicit DockerStream(std::unique_ptr<Impl> impl);
  DockerStream(DockerStream&&) noexcept;
  DockerStream& operator=(DockerStream&&) noexcept;
  ~DockerStream();

  // The answer's Content-Type (empty when it sent none).
  const std::string& content_type() const;
  // The next bytes of the body; nothing once the body has ended.
  rt::Awaitable<DockerResult<std::optional<std::string>>> next_bytes();

 private:
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::string_view kRawStreamType = "application/vnd.docker.raw-stream";

// Container output: the 8-byte frame headers of a multiplexed stream are removed and the
// payloads of stdout and stderr returned in arrival order; a TTY container's raw stream
// (Content-Type application/vnd.docker.raw-stream) is passed through. An engine that sends
// no Content-Type at all sends multiplexed frames.
class LogStream {
 public:
  explicit LogStream(DockerStream stream);
  // The next output bytes; nothing once the log has ended.
  rt::Awaitable<DockerResult<std::optional<std::string>>> next();

 private:
  DockerStream stream_;
  bool raw_ = false;
  std::string pending_;
};

// Newline-delimited JSON items (`/events`, `/images/create`).
class JsonLineStream {
 public:
  explicit JsonLineStream(DockerStream stream);
  // The next item; nothing once the stream has ended.
  rt::Awaitable<DockerResult<std::optional<json::Value>>> next();

 private:
  DockerStream stream_;
  std::string pending_;
  bool ended_ = false;
};

// The message of an error item of a JSON stream (an object with `error`), else nothing.
std::optional<std::string> stream_item_error(const json::Value& item);

class DockerClient {
 public:
  explicit DockerClient(std::filesystem::path socket,
                        std::chrono::steady_clock::duration request_limit = kRequestLimit);

  const std::filesystem::path& socket_path() const { return socket_; }

  // GET /_ping: success or the failure.
  rt::Awaitable<DockerResult<void>> ping() const;
  // An ordinary request, bounded as a whole by the request limit. Success is a 2xx answer
  // or 304 (a start of a running container, a stop of a stopped one); the answer's body.
  rt::Awaitable<DockerResult<std::string>> send(Method method, std::string path, Query query = {},
                                                std::optional<json::Value> body = {}) const;
  // `send` with the answer parsed as JSON (an empty body reads as null).
  rt::Awaitable<DockerResult<json::Value>> send_json(Method method, std::string path,
                                                     Query query = {},
                                                     std::optional<json::Value> body = {}) const;
  rt::Awaitable<DockerResult<json::Value>> get_json(std::string path, Query query = {}) const;

  // A streamed answer: only the connection and the answer's head are bounded by the request
  // limit, so followed logs, event watchers and long pulls are never cut. An error answer
  // is read whole and returned as the error.
  rt::Awaitable<DockerResult<DockerStream>> open_stream(Method method, std::string path,
                                                        Query query = {},
                                                        Headers headers = {}) const;
  rt::Awaitable<DockerResult<LogStream>> open_logs(std::string path, Query query) const;
  rt::Awaitable<DockerResult<JsonLineStream>> open_json_lines(Method method, std::string path,
                                                              Query query = {},
                                                              Headers headers = {}) const;

  // GET /containers/json, every container (all=true) or only the running ones.
  rt::Awaitable<DockerResult<json::Value>> list_containers(bool all) const;
  // GET /images/json with all=false: tagged top-level images.
  rt::Awaitable<DockerResult<json::Value>> list_images() const;

 private:
  std::filesystem::path socket_;
  std::chrono::steady_clock::duration limit_;
};

// "/v1.45{path}?{query}" with the values percent-encoded.
std::string request_target(std::string_view path, const Query& query);
// "/containers/{reference}", with "/{action}" when one is given. The reference is
// percent-encoded, so whatever a controller sends as a container id stays one path segment
// of the container API ("../images" or "x?force=1" cannot reach another endpoint).
std::string container_path(std::string_view reference, std::string_view action = {});
// "/images/{reference}", with "/{action}" when one is given; encoded the same way.
std::string image_path(std::string_view reference, std::string_view action = {});

// The socket `connect_docker` uses: DOCKER_HOST when it is a "unix://" address, else
// /var/run/docker.sock (a TCP DOCKER_HOST is ignored).
std::filesystem::path docker_socket_path();

// A client of the local engine, or "docker socket unavailable: {}" when the socket file
// does not exist. Opens no connection: an engine that does not answer shows up at the
// first request.
std::expected<DockerClient, std::string> connect_docker(
    std::chrono::steady_clock::duration request_limit = kRequestLimit);

inline constexpr std::string_view kSocketUnavailablePrefix = "docker socket unavailable: ";

}  // namespace tarn::docker
