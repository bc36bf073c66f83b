// The host manifest: one JSON document per node describing the hosted application
// container of a controller node and the node settings every worker uses (cache disks,
// shared origin, LED program, peer serving, eviction, rental).
//
// Records keep their members in file order; maps keep their keys in ascending byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace tarn::manifest {

inline constexpr std::uint32_t kManifestSchemaVersion = 2;

// GPUs given to the application container: a text as written ("all"), or indices.
struct Gpus {
  std::variant<std::string, std::vector<std::uint32_t>> value = std::string("all");
  bool operator==(const Gpus&) const = default;
};

struct CacheDisk {
  std::string host_path;
  std::optional<std::string> label;
  std::optional<std::string> container_path;
  std::optional<double> budget_gb;
  bool read_only = false;
  bool operator==(const CacheDisk&) const = default;
};

struct SharedOrigin {
  // A directory on the host.
  struct Path {
    std::string host_path;
    bool operator==(const Path&) const = default;
  };
  // An NFSv3 export reached by the worker's own client.
  struct Nfs {
    std::string host;
    std::string export_path;
    std::optional<std::string> subpath;
    std::optional<std::uint16_t> nfs_port;
    std::optional<std::uint16_t> mount_port;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    bool operator==(const Nfs&) const = default;
  };
  std::variant<Path, Nfs> value;
  bool operator==(const SharedOrigin&) const = default;

  // The origin's text in messages and logs: the host path of a path origin,
  // "nfs://{host}/{export}" or, with a subpath (even an empty one),
  // "nfs://{host}/{export}/{subpath}", export and subpath without leading or trailing "/".
  std::string display_url() const;
  // The origin's cache key: the same text.
  std::string label() const { return display_url(); }
};

struct PeerServe {
  bool enabled = true;
  std::uint32_t aggregate_mibps = 0;
  std::uint32_t max_sessions = 4;
  bool operator==(const PeerServe&) const = default;
};

struct EvictionPolicy {
  bool allow_unmanaged = false;
  std::optional<double> free_space_floor_gb;
  bool operator==(const EvictionPolicy&) const = default;
};

struct ProxyContainer {
  std::string container_name = "tarnwell-proxy";
  std::uint16_t listen_port = 0;
  std::uint64_t drain_timeout_secs = 900;
  std::map<std::string, std::string> env;
  bool operator==(const ProxyContainer&) const = default;
};

struct Manifest {
  std::uint32_t schema_version = kManifestSchemaVersion;
  std::string image;
  std::string container_name = "tarnwell";
  std::string mode = "worker";
  std::string cluster = "default";
  std::string network_mode = "host";
  Gpus gpus;
  std::string restart_policy = "unless-stopped";
  std::string data_root;
  std::vector<CacheDisk> cache_disks;
  std::optional<SharedOrigin> shared_origin;
  bool shared_origin_inventory = true;
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> secrets_ref;
  std::optional<std::string> led_binary;
  PeerServe peer_serve;
  EvictionPolicy eviction;
  bool external_rental = false;
  std::optional<ProxyContainer> proxy;
  bool operator==(const Manifest&) const = default;
};

// A decoding failure: the reader's message, and where in the text it was met.
struct ManifestDecodeError {
  std::string message;
  std::optional<std::pair<std::size_t, std::size_t>> position;  // line, column (1-based line)
  // "{message} at line {} column {}" when positioned, else the message.
  std::string to_string() const;
};

// One JSON text holding one manifest object; only white space may follow it.
std::expected<Manifest, ManifestDecodeError> decode_manifest_text(std::string_view text);
// An already parsed object (the patch); errors carry no position.
std::expected<Manifest, ManifestDecodeError> decode_manifest_value(const boost::json::value& v);

// All 20 members in file order; absent optional values as null.
boost::json::value manifest_to_value(const Manifest& m);
// The file form: pretty, two spaces, no final newline.
std::string manifest_to_text(const Manifest& m);

// A non-blank image and a mode other than exactly "worker".
bool is_controller_manifest(const Manifest& m);

// The record parts on their own, for their other readers (the summary, the cache roots).
boost::json::value cache_disk_to_value(const CacheDisk& d);
boost::json::value shared_origin_to_value(const SharedOrigin& o);
// display_url of an NFS origin record.
std::string nfs_origin_url(const SharedOrigin::Nfs& o);
boost::json::value gpus_to_value(const Gpus& g);
boost::json::value peer_serve_to_value(const PeerServe& p);
boost::json::value proxy_to_value(const ProxyContainer& p);

}  // namespace tarn::manifest
