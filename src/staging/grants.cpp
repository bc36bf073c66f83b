/*
 * Builds the refresh request and swaps a refused grant for a new one, with an async lock held
 * across the wait for the controller and a brief reader-writer lock around the text itself.
 */
#include "staging/grants.hpp"

#include <mutex>

#include "core/compiler.hpp"

namespace tarn::staging {

json::Value grant_refresh_request_json(std::string_view request_id, const GrantSubject& subject) {
  json::Object o;
  o["requestId"] = request_id;
  o["sourceNodeId"] = subject.source_node_id;
  o["kind"] = subject.kind;
  if (subject.hf_repo) o["hfRepo"] = *subject.hf_repo;
  if (subject.revision) o["revision"] = *subject.revision;
  return o;
}

rt::Awaitable<std::string> current_peer_grant(const PeerGrantRecord& record) {
  std::shared_lock lock(record.grant_mutex_);
  co_return record.grant_;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<std::string, ModelFetchError>> refresh_peer_grant(
    const GrantRefreshFn& request, PeerGrantRecord& record, std::string failed_grant) {
  auto refreshing = co_await record.refresh_lock_.lock();
  std::string current = co_await current_peer_grant(record);
  // Compared only once the refresh lock is held: a fetch that waited behind another's successful
  // refresh finds the text changed and returns it without a second request.
  if (current != failed_grant) co_return current;
  auto reply = co_await request(record.subject_);
  if (!reply) co_return std::unexpected(ModelFetchError::grant_rejected(std::move(reply.error())));
  {
    std::unique_lock lock(record.grant_mutex_);
    record.grant_ = *reply;
  }
  co_return std::move(*reply);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
