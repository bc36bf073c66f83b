// Renewal of the controller-signed grants that LAN peers serve against. Every fetch that uses
// one grant shares one record, so one refresh serves them all and refusals that arrive
// together lead to one request to the controller. Sending the request and waiting for its
// reply is the link's job; it reaches this area as a function.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/json.hpp"
#include "core/rt.hpp"
#include "staging/fetch_error.hpp"

namespace tarn::staging {

inline constexpr std::string_view kGrantRefreshRequestEvent =
    "worker:transfer_grant_refresh_request";

// What a refresh asks a new grant for.
struct GrantSubject {
  std::string source_node_id;
  std::string kind;  // "models" or "registry"
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
};

// {requestId, sourceNodeId, kind, hfRepo?, revision?} in that order.
json::Value grant_refresh_request_json(std::string_view request_id, const GrantSubject& subject);

// Asks the controller for a new grant: the grant, or the failure's text (the controller's
// refusal, a time-out, an unavailable registry).
using GrantRefreshFn =
    std::function<rt::Awaitable<std::expected<std::string, std::string>>(GrantSubject)>;

class PeerGrantRecord {
 public:
  PeerGrantRecord(GrantSubject subject, std::string grant)
      : subject_(std::move(subject)), grant_(std::move(grant)) {}

  const GrantSubject& subject() const { return subject_; }

 private:
  friend rt::Awaitable<std::string> current_peer_grant(const PeerGrantRecord& record);
  friend rt::Awaitable<std::expected<std::string, ModelFetchError>> refresh_peer_grant(
      const GrantRefreshFn& request, PeerGrantRecord& record, std::string failed_grant);

  GrantSubject subject_;
  // Held only to copy or replace the text, never across a wait, so a plain reader-writer
  // lock serves the fetches' reads without blocking the runtime.
  mutable std::shared_mutex grant_mutex_;
  std::string grant_;
  rt::AsyncMutex refresh_lock_;
};

// The renewable grants of one staging, keyed by the grant text the plan's peer sources carry.
using PeerGrantTable = std::map<std::string, std::shared_ptr<PeerGrantRecord>, std::less<>>;

rt::Awaitable<std::string> current_peer_grant(const PeerGrantRecord& record);

// One refresh of the record at a time. When another fetch already replaced `failed_grant`,
// its grant is returned without asking again; otherwise the controller's new grant replaces
// the record's. Every failure is grant-rejected with the failure's own text.
rt::Awaitable<std::expected<std::string, ModelFetchError>> refresh_peer_grant(
    const GrantRefreshFn& request, PeerGrantRecord& record, std::string failed_grant);

}  // namespace tarn::staging
