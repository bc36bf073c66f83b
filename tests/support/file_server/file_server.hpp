// A loopback HTTP (or, with a certificate, HTTPS) server for tests: GET /{path} answers
// the file {root}/{path}, honouring a single "Range: bytes=a-b" or "bytes=a-" with 206 (416
// when it starts past the end). A script per path makes it misbehave: another status, a
// redirect, a Retry-After, a Content-Length that lies or is missing, a chunked body, headers
// then a pause before the body, a slow body, a Range ignored, bytes past the end; a queue of
// scripts makes successive requests of a path misbehave one after another. It runs on threads of
// its own; every connection is closed after one answer.
//
//   test::FileServer server(dir.path());
//   server.script("/big", {.framing = test::Framing::Chunked, .chunk_size = 1000});
//   download(server.url("/big"), cap);
//   EXPECT_EQ(server.body_bytes_sent("/big"), 0u);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn::test {

enum class Framing {
  Length,   // Content-Length (the file's size unless `announced_length` lies)
  Close,    // no length: the body ends when the connection closes
  Chunked,  // Transfer-Encoding: chunked
};

struct ServedScript {
  unsigned status = 200;
  Framing framing = Framing::Length;
  std::optional<std::uint64_t> announced_length;  // a Content-Length other than the truth
  std::optional<std::string> location;            // a Location header (redirects)
  std::size_t chunk_size = 64 * 1024;             // bytes per write / per chunk
  // After the headers, wait this long (or until the client hangs up) before the body.
  std::chrono::milliseconds pause_before_body{0};
  // After every body write, wait this long (or until the client hangs up): a slow source.
  std::chrono::milliseconds pause_between_chunks{0};
  // Send only this many body bytes, then hold the connection open for `pause_before_body`
  // and close it (a transfer cut short).
  std::optional<std::uint64_t> truncate_after;
  // Answer a ranged request with the whole file (200) instead of its range.
  bool honour_ranges = true;
  // Bytes sent after the file's (or the range's) own, counted in the Content-Length.
  std::uint64_t extra_bytes = 0;
  std::optional<std::string> retry_after;  // a Retry-After header
};

struct ServerTls {
  std::string cert_pem;
  std::string key_pem;
};

class FileServer {
 public:
  explicit FileServer(std::filesystem::path root, std::optional<ServerTls> tls = std::nullopt);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}" ("https://" with TLS).
  std::string url(const std::string& path) const;
  void script(const std::string& path, ServedScript script);
  // Scripts for the next requests of the path, one each, before its standing script.
  void script_next(const std::string& path, ServedScript script);
  // The Range header of every request of the path, in order ("" when it had none).
  std::vector<std::string> ranges_seen(const std::string& path) const;
  // The Authorization header of every request of the path, in order ("" without one).
  std::vector<std::string> authorizations_seen(const std::string& path) const;
  // Body bytes written for the path so far (all requests), and the requests it answered.
  std::uint64_t body_bytes_sent(const std::string& path) const;
  std::size_t requests(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::test
