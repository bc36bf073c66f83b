/*
 * Keeps two process-wide tables of one-shot senders keyed by request id: the expect functions
 * store a sender and hand back its receiver, the forget functions drop it.
 */
#include "link/reply_registries.hpp"

namespace tarn::link {

core::Guarded<EvictionAdviceRegistry>& eviction_advice_registry() {
  static core::Guarded<EvictionAdviceRegistry> r;
  return r;
}

core::Guarded<GrantRefreshRegistry>& grant_refresh_registry() {
  static core::Guarded<GrantRefreshRegistry> r;
  return r;
}

namespace {

// Taking the guard by value keeps the table locked from the poison check until the sender is
// stored.
template <class Reply, class Guard>
std::optional<typename Reply::Receiver> expect(Guard g, const std::string& request_id) {
  if (g.poisoned()) return std::nullopt;
  auto [tx, rx] = Reply::make();
  // A repeated id replaces the earlier sender, so the earlier receiver can no longer get a reply.
  g->pending.insert_or_assign(request_id, std::move(tx));
  return std::move(rx);
}

}  // namespace

std::optional<EvictionAdviceReply::Receiver> expect_eviction_advice(const std::string& request_id) {
  return expect<EvictionAdviceReply>(lock_eviction_advice_registry(), request_id);
}

std::optional<GrantRefreshReply::Receiver> expect_grant_refresh(const std::string& request_id) {
  return expect<GrantRefreshReply>(lock_grant_refresh_registry(), request_id);
}

void forget_eviction_advice(const std::string& request_id) {
  auto g = lock_eviction_advice_registry();
  // Erasing an absent id does nothing.
  g->pending.erase(request_id);
}

void forget_grant_refresh(const std::string& request_id) {
  auto g = lock_grant_refresh_registry();
  g->pending.erase(request_id);
}

}  // namespace tarn::link
