/*
 * Flattens a Manifest into a JSON object with a fixed set of keys, handing the GPU, cache disk,
 * peer-serve and proxy parts to their own converters.
 */
#include "manifest/summary.hpp"

namespace tarn::manifest {

namespace bj = boost::json;

bj::object manifest_summary(const Manifest& m) {
  bj::object o;
  // Braces instead of a cast: should the field ever become a signed type, this line stops
  // compiling rather than wrapping a negative number.
  o["schemaVersion"] = std::uint64_t{m.schema_version};
  o["image"] = m.image;
  o["containerName"] = m.container_name;
  o["mode"] = m.mode;
  o["cluster"] = m.cluster;
  o["networkMode"] = m.network_mode;
  o["gpus"] = gpus_to_value(m.gpus);
  o["dataRoot"] = m.data_root;
  bj::array disks;
  for (const auto& d : m.cache_disks) disks.push_back(cache_disk_to_value(d));
  o["cacheDisks"] = std::move(disks);
  bj::object ports;
  for (const auto& [k, v] : m.ports) ports[k] = std::uint64_t{v};
  o["ports"] = std::move(ports);
  bj::array secret_keys;
  for (const auto& [k, v] : m.secrets_ref) secret_keys.emplace_back(k);
  o["secretKeys"] = std::move(secret_keys);
  // An absent optional is written as null, so the key is there either way; proxy below follows the
  // same rule.
  o["ledBinary"] = m.led_binary ? bj::value(*m.led_binary) : bj::value(nullptr);
  o["peerServe"] = peer_serve_to_value(m.peer_serve);
  o["externalRental"] = m.external_rental;
  o["proxy"] = m.proxy ? proxy_to_value(*m.proxy) : bj::value(nullptr);
  return o;
}

}  // namespace tarn::manifest
