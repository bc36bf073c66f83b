// The process-wide tables of worker requests that wait for a correlated controller reply:
// eviction advice (model cache) and transfer-grant refresh (staging). The requester inserts
// its one-shot under a fresh requestId before it queues the request; the controller link
// removes the entry when the reply arrives and sends the reply through it.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/rt.hpp"
#include "link/envelope.hpp"

namespace tarn::link {

using EvictionAdviceReply = rt::OneShot<std::vector<EvictionAllowedModel>>;
struct EvictionAdviceRegistry {
  std::map<std::string, EvictionAdviceReply::Sender> pending;
};

// A fresh grant (value) or the controller's refusal (error text).
using GrantRefresh = std::expected<std::string, std::string>;
using GrantRefreshReply = rt::OneShot<GrantRefresh>;
struct GrantRefreshRegistry {
  std::map<std::string, GrantRefreshReply::Sender> pending;
};

// Created empty on first use; safe from any thread.
core::Guarded<EvictionAdviceRegistry>& eviction_advice_registry();
core::Guarded<GrantRefreshRegistry>& grant_refresh_registry();

// The lock guards; guard.poisoned() says an earlier holder failed while holding it.
inline core::Guarded<EvictionAdviceRegistry>::Guard lock_eviction_advice_registry() {
  return eviction_advice_registry().lock();
}
inline core::Guarded<GrantRefreshRegistry>::Guard lock_grant_refresh_registry() {
  return grant_refresh_registry().lock();
}

// Requester side: registers a reply slot under the id and returns its receiving end, or
// nothing when the registry's lock is poisoned. A receiver dropped before the reply makes
// the link's delivery fail (it then only warns); remove the entry when giving up.
std::optional<EvictionAdviceReply::Receiver> expect_eviction_advice(const std::string& request_id);
std::optional<GrantRefreshReply::Receiver> expect_grant_refresh(const std::string& request_id);
void forget_eviction_advice(const std::string& request_id);
void forget_grant_refresh(const std::string& request_id);

}  // namespace tarn::link
