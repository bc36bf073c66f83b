// The Docker Engine API client: HTTP/1.1 over the engine's local Unix socket, API version
// 1.45. Beast stays inside client.cpp; callers get JSON values and error texts.
//
//   auto docker = docker::connect_docker();                 // no I/O yet
//   if (docker && co_await docker->ping()) ...
//   auto images = co_await docker->get_json("/images/json?all=false");
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/rt.hpp"

namespace tarn::docker {

inline constexpr std::string_view kDefaultDockerSocket = "/var/run/docker.sock";
inline constexpr std::string_view kApiVersion = "1.45";
inline constexpr std::chrono::seconds kRequestLimit{120};

// The client's error text; for an error answer of the engine it carries the HTTP status
// and the engine's message.
template <class T>
using DockerResult = std::expected<T, std::string>;

class DockerClient {
 public:
  explicit DockerClient(std::filesystem::path socket,
                        std::chrono::steady_clock::duration request_limit = kRequestLimit);

  const std::filesystem::path& socket_path() const { return socket_; }

  // GET /_ping: success or the failure text.
  rt::Awaitable<DockerResult<void>> ping() const;
  // GET of an API path (with its query), the answer parsed as JSON.
  rt::Awaitable<DockerResult<json::Value>> get_json(std::string path_and_query) const;

  // GET /containers/json, every container (all=true) or only the running ones.
  rt::Awaitable<DockerResult<json::Value>> list_containers(bool all) const;
  // GET /images/json with all=false: tagged top-level images.
  rt::Awaitable<DockerResult<json::Value>> list_images() const;

 private:
  std::filesystem::path socket_;
  std::chrono::steady_clock::duration limit_;
};

// The socket `connect_docker` uses: DOCKER_HOST when it is a "unix://" address, else
// /var/run/docker.sock (a TCP DOCKER_HOST is ignored).
std::filesystem::path docker_socket_path();

// A client of the local engine, or "docker socket unavailable: {}" when the socket file
// does not exist. Opens no connection: an engine that does not answer shows up at the
// first request.
DockerResult<DockerClient> connect_docker();

inline constexpr std::string_view kSocketUnavailablePrefix = "docker socket unavailable: ";

}  // namespace tarn::docker
