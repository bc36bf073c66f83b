// cmd:health_check and cmd:http_forward: payloads read here, the HTTP work in docker/forward.
#include "docker/forward.hpp"
#include "link/payload.hpp"
#include "modules/docker/docker_module.hpp"

namespace tarn::modules::docker {

using link::ModuleError;

rt::Awaitable<HandlerResult> health_check_command(const RawPayload& p,
                                                  tarn::docker::HealthCheckTiming timing) {
  std::uint64_t port = 0;
  std::string path;
  std::uint64_t timeout_ms = 0;
  auto ok = link::read_payload_record(
      p, "HealthCheckPayload",
      {link::payload_u16("port", port), link::payload_string("path", path),
       link::payload_u64("timeoutMs", timeout_ms)});
  if (!ok) co_return std::unexpected(ok.error());
  auto r = co_await tarn::docker::health_check(static_cast<std::uint16_t>(port), std::move(path),
                                               timeout_ms, timing);
  if (!r) co_return std::unexpected(ModuleError::message(std::move(r.error())));
  co_return json::Value(nullptr);
}

rt::Awaitable<HandlerResult> http_forward_command(
    const RawPayload& p, std::vector<tarn::docker::ForwardAllowEntry> allow,
    std::chrono::milliseconds request_limit) {
  tarn::docker::ForwardRequest request;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  auto ok = link::read_payload_record(
      p, "HttpForwardPayload",
      {link::payload_string("url", request.url), link::payload_string("method", request.method),
       link::payload_opt_string_map("headers", headers),
       link::payload_opt_string("body", request.body)});
  if (!ok) co_return std::unexpected(ok.error());
  if (headers) request.headers = std::move(*headers);
  auto r = co_await tarn::docker::http_forward(std::move(request), std::move(allow), request_limit);
  if (!r) {
    co_return std::unexpected(r.error().bad_payload ? ModuleError::bad_payload(r.error().text)
                                                    : ModuleError::message(r.error().text));
  }
  co_return std::move(*r);
}

}  // namespace tarn::modules::docker
