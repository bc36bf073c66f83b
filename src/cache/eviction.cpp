/*
 * Builds the JSON for both ends of an eviction: the candidates put to the controller with the
 * space needed, and a removed entry with the space it freed.
 */
#include "cache/eviction.hpp"

#include <fmt/format.h>

namespace tarn::cache {

json::Value eviction_advice_request_json(const std::string& request_id, const std::string& disk_id,
                                         double needed_gb,
                                         const std::vector<EvictionCandidate>& candidates) {
  json::Array list;
  for (const EvictionCandidate& c : candidates) {
    json::Object o;
    o["hfRepo"] = c.hf_repo;
    // Without a revision the key is left out, not written as null, so a reader has to test for it.
    if (c.revision) o["revision"] = *c.revision;
    o["sizeGb"] = c.size_gb;
    o["lastUsedAt"] = c.last_used_at;
    o["owned"] = c.owned;
    list.push_back(std::move(o));
  }
  json::Object p;
  p["requestId"] = request_id;
  p["diskId"] = disk_id;
  p["neededGb"] = needed_gb;
  p["candidates"] = std::move(list);
  return p;
}

json::Value evicted_entry_to_json(const EvictedEntry& entry) {
  json::Object o;
  o["path"] = entry.path;
  o["freedGb"] = entry.freed_gb;
  return o;
}

}  // namespace tarn::cache
