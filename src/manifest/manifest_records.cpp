/*
 * Turns manifest JSON into Manifest records and back. On the way in, small factories make lambdas
 * that each read one member into a field, the record readers pass tables of them to
 * jd::read_struct, and read_manifest_record nests these for the whole manifest. The gpus and
 * sharedOrigin members have a shape that depends on their content, so they go through buffered
 * Content values first. Both decode functions stop at the first error and convert it to a
 * ManifestDecodeError. On the way out, plain functions build boost::json objects under the same
 * member names, so a rename on one side needs the same rename on the other.
 */
#include <boost/json/object.hpp>

#include "core/json_decode.hpp"
#include "core/util.hpp"
#include "manifest/json_text.hpp"
#include "manifest/manifest.hpp"

namespace tarn::manifest {

namespace jd = json::jd;

namespace bj = boost::json;
using jd::Content;
using jd::Decoded;
using jd::Done;
using jd::Field;
using jd::Reader;

std::string ManifestDecodeError::to_string() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->first) + " column " +
         std::to_string(position->second);
}

namespace {

// ---- field readers --------------------------------------------------------------------

auto string_into(std::string& dst) {
  return [&dst](Reader& r) -> Done {
    auto s = r.read_string();
    if (!s) return jd::fail(s.error());
    dst = std::move(*s);
    return {};
  };
}

// An explicit null clears dst, so a value it held before does not survive. The null test has to
// come before read_string, because it is what lets a null through as "no value" instead of being
// read as a string.
auto opt_string_into(std::optional<std::string>& dst) {
  return [&dst](Reader& r) -> Done {
    auto null = r.read_null_if_present();
    if (!null) return jd::fail(null.error());
    if (*null) {
      dst.reset();
      return {};
    }
    auto s = r.read_string();
    if (!s) return jd::fail(s.error());
    dst = std::move(*s);
    return {};
  };
}

// The upper bound comes from T, and the cast relies on read_unsigned keeping to it. The name is
// passed separately, so a field whose type changes needs a new name at its table entry too, for
// example "u16" to "u32".
template <class T>
auto unsigned_into(T& dst, std::string_view name) {
  return [&dst, name](Reader& r) -> Done {
    auto n = r.read_unsigned(std::numeric_limits<T>::max(), name);
    if (!n) return jd::fail(n.error());
    dst = static_cast<T>(*n);
    return {};
  };
}

// Same bound as unsigned_into, with null accepted as "no value". Zero is a value here and stays
// distinct from an empty optional.
template <class T>
auto opt_unsigned_into(std::optional<T>& dst, std::string_view name) {
  return [&dst, name](Reader& r) -> Done {
    auto null = r.read_null_if_present();
    if (!null) return jd::fail(null.error());
    if (*null) {
      dst.reset();
      return {};
    }
    auto n = r.read_unsigned(std::numeric_limits<T>::max(), name);
    if (!n) return jd::fail(n.error());
    dst = static_cast<T>(*n);
    return {};
  };
}

auto bool_into(bool& dst) {
  return [&dst](Reader& r) -> Done {
    auto b = r.read_bool();
    if (!b) return jd::fail(b.error());
    dst = *b;
    return {};
  };
}

auto opt_f64_into(std::optional<double>& dst) {
  return [&dst](Reader& r) -> Done {
    auto null = r.read_null_if_present();
    if (!null) return jd::fail(null.error());
    if (*null) {
      dst.reset();
      return {};
    }
    auto d = r.read_f64();
    if (!d) return jd::fail(d.error());
    dst = *d;
    return {};
  };
}

// Clearing first makes the member replace the map as a whole, so entries dst held before do not
// mix with those read. A failure part way leaves the entries read so far, which is harmless to the
// decode functions because they return only the error.
template <class V, class ReadValue>
Done read_map(Reader& r, std::map<std::string, V>& dst, ReadValue read_value) {
  dst.clear();
  return r.read_object("a map", [&](const std::string& key) -> Done {
    // The object reader hands over just the key, so the callback has to consume the colon before
    // it reads the value.
    if (auto c = r.colon(); !c) return c;
    auto v = read_value(r);
    if (!v) return jd::fail(v.error());
    dst.insert_or_assign(key, std::move(*v));  // a repeated key: the later value wins
    return {};
  });
}

auto string_map_into(std::map<std::string, std::string>& dst) {
  return [&dst](Reader& r) -> Done {
    return read_map(r, dst, [](Reader& rr) { return rr.read_string(); });
  };
}

// ---- records --------------------------------------------------------------------------

Done read_cache_disk(Reader& r, CacheDisk& d) {
  return jd::read_struct(r, "struct CacheDisk",
                         {
                             {"hostPath", string_into(d.host_path), true},
                             {"label", opt_string_into(d.label)},
                             {"containerPath", opt_string_into(d.container_path)},
                             {"budgetGb", opt_f64_into(d.budget_gb)},
                             {"readOnly", bool_into(d.read_only)},
                         },
                         false);
}

Done read_peer_serve(Reader& r, PeerServe& p) {
  return jd::read_struct(
      r, "struct PeerServe",
      {
          {"enabled", bool_into(p.enabled)},
          {"aggregateMiBps", unsigned_into(p.aggregate_mibps, "u32"), false, "aggregateMibps"},
          {"maxSessions", unsigned_into(p.max_sessions, "u32")},
      },
      false);
}

Done read_eviction(Reader& r, EvictionPolicy& e) {
  return jd::read_struct(r, "struct EvictionPolicy",
                         {
                             {"allowUnmanaged", bool_into(e.allow_unmanaged)},
                             {"freeSpaceFloorGb", opt_f64_into(e.free_space_floor_gb)},
                         },
                         false);
}

Done read_proxy(Reader& r, ProxyContainer& p) {
  return jd::read_struct(r, "struct ProxyContainer",
                         {
                             {"containerName", string_into(p.container_name)},
                             {"listenPort", unsigned_into(p.listen_port, "u16"), true},
                             {"drainTimeoutSecs", unsigned_into(p.drain_timeout_secs, "u64")},
                             {"env", string_map_into(p.env)},
                         },
                         true);
}

// The selection is known only once the whole value is read: a text, else a list of
// indices.
Done read_gpus(Reader& r, Gpus& g) {
  // Buffering the value consumes it in one go, so its kind can be tested afterwards without having
  // to rewind the reader.
  auto c = r.read_content();
  if (!c) return jd::fail(c.error());
  if (c->kind == Content::Kind::String) {
    g.value = std::move(c->s);
    return {};
  }
  if (c->kind == Content::Kind::Seq) {
    std::vector<std::uint32_t> list;
    bool ok = true;
    for (const Content& e : c->seq) {
      // Each element must be an unsigned integer that fits 32 bits: 4294967295 is kept, while
      // 4294967296, a negative number or a float ends the loop and leads to the error below. The
      // range test is what makes the narrowing cast exact.
      if (e.kind != Content::Kind::U64 || e.u > UINT32_MAX) {
        ok = false;
        break;
      }
      list.push_back(static_cast<std::uint32_t>(e.u));
    }
    if (ok) {
      // The list is stored only once every element has passed, so g never holds part of a
      // selection. An empty array passes and gives an empty list, which differs from any string
      // value.
      g.value = std::move(list);
      return {};
    }
  }
  // Reached by null, by other kinds such as an object or a plain number, and by a list with an
  // unfit element. The message does not say which element was at fault.
  return jd::fail(jd::custom("data did not match any variant of untagged enum Gpus"));
}

// Buffered counterpart of opt_string_into. A null pointer and a JSON null both give an empty
// optional inside a successful result, so callers must test for the error first and for presence
// second.
Decoded<std::optional<std::string>> content_opt_string(const Content* c) {
  Decoded<std::optional<std::string>> out{std::nullopt};
  if (!c || c->kind == Content::Kind::Null) return out;
  auto s = jd::content_string(*c);
  if (!s) return jd::fail(s.error());
  out->emplace(std::move(*s));
  return out;
}

// Buffered counterpart of opt_unsigned_into, with the same bound taken from T. The outer result
// tells of an error and the inner optional of presence.
template <class T>
Decoded<std::optional<T>> content_opt_unsigned(const Content* c, std::string_view name) {
  if (!c || c->kind == Content::Kind::Null) return std::optional<T>{};
  auto n = jd::content_unsigned(*c, std::numeric_limits<T>::max(), name);
  if (!n) return jd::fail(n.error());
  return std::optional<T>(static_cast<T>(*n));
}

// Members are visited in the order they come, so the first fault in document order wins:
// a fault in a member, a repeat, then the missing required members.
Decoded<SharedOrigin> origin_from_entries(bool nfs,
                                          const std::vector<std::pair<std::string, Content>>& e) {
  if (!nfs) {
    SharedOrigin::Path p;
    bool seen = false;
    for (const auto& [k, v] : e) {
      // Only hostPath counts for a path origin. Other members, including those that belong to the
      // nfs variant, are skipped without being checked, even when they repeat.
      if (k != "hostPath") continue;
      if (seen) return jd::fail(jd::duplicate_field(k));
      seen = true;
      auto s = jd::content_string(v);
      if (!s) return jd::fail(s.error());
      p.host_path = std::move(*s);
    }
    if (!seen) return jd::fail(jd::missing_field("hostPath"));
    return SharedOrigin{p};
  }
  SharedOrigin::Nfs n;
  // The views point into the keys of e, which outlives this vector, so no key is copied.
  std::vector<std::string_view> seen;
  for (const auto& [k, v] : e) {
    static constexpr std::string_view kDeclared[] = {"host",      "export", "subpath", "nfsPort",
                                                     "mountPort", "uid",    "gid"};
    // Undeclared names are skipped before the repeat test, so an unknown member may occur twice
    // without an error. This also makes the last else branch below mean "uid or gid" and nothing
    // else; a name added to kDeclared needs its own branch or it would be read as gid.
    if (std::find(std::begin(kDeclared), std::end(kDeclared), k) == std::end(kDeclared)) continue;
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) {
      return jd::fail(jd::duplicate_field(k));
    }
    // The name is noted before its value is read, so a member given as null still counts as
    // present, and a second one is a duplicate.
    seen.push_back(k);
    if (k == "host" || k == "export") {
      auto s = jd::content_string(v);
      if (!s) return jd::fail(s.error());
      (k == "host" ? n.host : n.export_path) = std::move(*s);
    } else if (k == "subpath") {
      auto s = content_opt_string(&v);
      if (!s) return jd::fail(s.error());
      n.subpath = std::move(*s);
    } else if (k == "nfsPort" || k == "mountPort") {
      // Both ports are bounded by 16 bits, so 65536 is refused. A null leaves the port empty, and
      // shared_origin_to_value writes it back as null.
      auto p = content_opt_unsigned<std::uint16_t>(&v, "u16");
      if (!p) return jd::fail(p.error());
      (k == "nfsPort" ? n.nfs_port : n.mount_port) = *p;
    } else {
      auto id = content_opt_unsigned<std::uint32_t>(&v, "u32");
      if (!id) return jd::fail(id.error());
      (k == "uid" ? n.uid : n.gid) = *id;
    }
  }
  // Checked in a fixed order after the loop: when both host and export are absent, the error names
  // host.
  if (std::find(seen.begin(), seen.end(), "host") == seen.end()) {
    return jd::fail(jd::missing_field("host"));
  }
  if (std::find(seen.begin(), seen.end(), "export") == seen.end()) {
    return jd::fail(jd::missing_field("export"));
  }
  return SharedOrigin{n};
}

// An object whose "kind" member names the variant; the other members are buffered and
// read as the variant's record once the whole object is read.
Done read_shared_origin(Reader& r, std::optional<SharedOrigin>& dst) {
  auto null = r.read_null_if_present();
  if (!null) return jd::fail(null.error());
  if (*null) {
    dst.reset();
    return {};
  }
  // Empty until "kind" has been read, then true for "nfs" and false for "path". The third state is
  // what reveals a repeated or absent kind.
  std::optional<bool> nfs;
  std::vector<std::pair<std::string, Content>> entries;
  auto read = r.read_object(
      "internally tagged enum SharedOrigin",
      [&](const std::string& key) -> Done {
        if (key == "kind") {
          // The repeat is refused before its value is read, so a second kind fails whatever it
          // holds.
          if (nfs) return jd::fail(jd::duplicate_field("kind"));
          if (auto c = r.colon(); !c) return c;
          auto tag = r.read_string("variant identifier");
          if (!tag) return jd::fail(tag.error());
          if (*tag != "path" && *tag != "nfs") {
            return jd::fail(r.fix(jd::unknown_variant(*tag, {"path", "nfs"})));
          }
          nfs = *tag == "nfs";
          return {};
        }
        if (auto c = r.colon(); !c) return c;
        auto v = r.read_content();
        if (!v) return jd::fail(v.error());
        // The kind may come after the other members, so they are kept in document order, repeats
        // included; origin_from_entries needs that order and those repeats to report the first
        // fault.
        entries.emplace_back(key, std::move(*v));
        return {};
      },
      [&]() -> Done {
        // Without this check an object lacking "kind" would get as far as *nfs below with an empty
        // optional.
        if (!nfs) return jd::fail(jd::missing_field("kind"));
        return {};
      });
  if (!read) return read;
  auto origin = origin_from_entries(*nfs, entries);
  if (!origin) return jd::fail(origin.error());
  // dst changes only here or on null, so a failed read leaves the earlier origin in place.
  dst = std::move(*origin);
  return {};
}

Done read_manifest_record(Reader& r, Manifest& m) {
  return jd::read_struct(
      r, "struct Manifest",
      {
          {"schemaVersion", unsigned_into(m.schema_version, "u32")},
          {"image", string_into(m.image), true},
          {"containerName", string_into(m.container_name)},
          {"mode", string_into(m.mode)},
          {"cluster", string_into(m.cluster)},
          {"networkMode", string_into(m.network_mode)},
          {"gpus", [&m](Reader& rr) { return read_gpus(rr, m.gpus); }},
          {"restartPolicy", string_into(m.restart_policy)},
          {"dataRoot", string_into(m.data_root), true},
          {"cacheDisks",
           [&m](Reader& rr) -> Done {
             // The array replaces the whole list. Each disk is then read into a fresh CacheDisk,
             // so nothing carries over from one element to the next.
             m.cache_disks.clear();
             return rr.read_array("a sequence", [&]() -> Done {
               CacheDisk d;
               if (auto x = read_cache_disk(rr, d); !x) return x;
               m.cache_disks.push_back(std::move(d));
               return {};
             });
           }},
          {"sharedOrigin", [&m](Reader& rr) { return read_shared_origin(rr, m.shared_origin); }},
          {"sharedOriginInventory", bool_into(m.shared_origin_inventory)},
          {"ports",
           [&m](Reader& rr) -> Done {
             // The keys remain free text, such as "8200/tcp"; only the values are held to the
             // 16-bit range.
             return read_map(rr, m.ports, [](Reader& r3) -> Decoded<std::uint16_t> {
               auto n = r3.read_unsigned(UINT16_MAX, "u16");
               if (!n) return jd::fail(n.error());
               return static_cast<std::uint16_t>(*n);
             });
           }},
          {"env", string_map_into(m.env)},
          {"secretsRef", string_map_into(m.secrets_ref)},
          {"ledBinary", opt_string_into(m.led_binary)},
          {"peerServe", [&m](Reader& rr) { return read_peer_serve(rr, m.peer_serve); }},
          {"eviction", [&m](Reader& rr) { return read_eviction(rr, m.eviction); }},
          {"externalRental", bool_into(m.external_rental)},
          {"proxy",
           [&m](Reader& rr) -> Done {
             // A null means no proxy container. Otherwise the record is read into a local first,
             // so m.proxy is set only when the whole of it has been read.
             auto null = rr.read_null_if_present();
             if (!null) return jd::fail(null.error());
             if (*null) {
               m.proxy.reset();
               return {};
             }
             ProxyContainer p;
             if (auto x = read_proxy(rr, p); !x) return x;
             m.proxy = std::move(p);
             return {};
           }},
      },
      true);
}

// The position survives only when the caller wants it and the error carries one; otherwise the
// result has just the message.
ManifestDecodeError to_decode_error(const jd::DecodeError& e, bool with_position) {
  ManifestDecodeError out{e.message, std::nullopt};
  if (with_position && e.positioned) out.position = std::make_pair(e.line, e.column);
  return out;
}

// An empty optional becomes an explicit null, not a missing member, and opt_string_into turns that
// null back into an empty optional.
bj::value opt_text(const std::optional<std::string>& s) {
  return s ? bj::value(*s) : bj::value(nullptr);
}

template <class T>
bj::value opt_number(const std::optional<T>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

// std::map iterates in key order and boost::json objects keep insertion order, so equal maps give
// objects with the same member order.
bj::object string_map(const std::map<std::string, std::string>& m) {
  bj::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

// The manifest must be the whole text: after the record is read, r.end() also has to succeed, so
// content left behind the closing brace is an error. Errors keep their line and column, since they
// refer to the caller's own text.
std::expected<Manifest, ManifestDecodeError> decode_manifest_text(std::string_view text) {
  Reader r(text);
  Manifest m;
  if (auto d = read_manifest_record(r, m); !d)
    return std::unexpected(to_decode_error(d.error(), true));
  if (auto d = r.end(); !d) return std::unexpected(to_decode_error(d.error(), true));
  return m;
}

std::expected<Manifest, ManifestDecodeError> decode_manifest_value(const bj::value& v) {
  // The value is read through its text; numbers keep their kind (500.0 stays a float), so
  // the reader sees exactly what the value holds.
  const std::string text = write_json_compact(v);
  Reader r(text);
  Manifest m;
  if (auto d = read_manifest_record(r, m); !d) {
    // The position is dropped because it would point into the text generated above, which the
    // caller has never seen.
    return std::unexpected(to_decode_error(d.error(), false));
  }
  return m;
}

// The output has the two shapes read_gpus accepts: a string as it stands, or an array of unsigned
// integers. The second std::get relies on the value being one of these two alternatives.
bj::value gpus_to_value(const Gpus& g) {
  if (const auto* text = std::get_if<std::string>(&g.value)) return bj::value(*text);
  bj::array a;
  for (auto i : std::get<std::vector<std::uint32_t>>(g.value)) a.emplace_back(std::uint64_t{i});
  return a;
}

bj::value cache_disk_to_value(const CacheDisk& d) {
  bj::object o;
  o["hostPath"] = d.host_path;
  o["label"] = opt_text(d.label);
  o["containerPath"] = opt_text(d.container_path);
  o["budgetGb"] = opt_number(d.budget_gb);
  o["readOnly"] = d.read_only;
  return o;
}

namespace {
// Works on a view, so the result is valid only as long as the text behind s. Inner slashes stay:
// "/srv/models/" gives "srv/models", and a text of slashes alone gives an empty view.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
}  // namespace

std::string nfs_origin_url(const SharedOrigin::Nfs& o) {
  std::string url = "nfs://" + o.host + "/" + std::string(trim_slashes(o.export_path));
  if (o.subpath) url += "/" + std::string(trim_slashes(*o.subpath));
  return url;
}

// A path origin shows its bare host path, with no scheme in front.
std::string SharedOrigin::display_url() const {
  if (const auto* p = std::get_if<Path>(&value)) return p->host_path;
  return nfs_origin_url(std::get<Nfs>(value));
}

// The "kind" values must match those read_shared_origin accepts, as the tag alone decides how the
// other members are read back.
bj::value shared_origin_to_value(const SharedOrigin& origin) {
  bj::object o;
  if (const auto* p = std::get_if<SharedOrigin::Path>(&origin.value)) {
    o["kind"] = "path";
    o["hostPath"] = p->host_path;
    return o;
  }
  const auto& n = std::get<SharedOrigin::Nfs>(origin.value);
  o["kind"] = "nfs";
  o["host"] = n.host;
  o["export"] = n.export_path;
  o["subpath"] = opt_text(n.subpath);
  // The number is widened to 64 bits before it is stored, so it is held as an unsigned JSON
  // integer like the others here, and an empty optional is written as null.
  o["nfsPort"] = n.nfs_port ? bj::value(std::uint64_t{*n.nfs_port}) : bj::value(nullptr);
  o["mountPort"] = n.mount_port ? bj::value(std::uint64_t{*n.mount_port}) : bj::value(nullptr);
  o["uid"] = n.uid ? bj::value(std::uint64_t{*n.uid}) : bj::value(nullptr);
  o["gid"] = n.gid ? bj::value(std::uint64_t{*n.gid}) : bj::value(nullptr);
  return o;
}

bj::value peer_serve_to_value(const PeerServe& p) {
  bj::object o;
  o["enabled"] = p.enabled;
  o["aggregateMiBps"] = std::uint64_t{p.aggregate_mibps};
  o["maxSessions"] = std::uint64_t{p.max_sessions};
  return o;
}

bj::value proxy_to_value(const ProxyContainer& p) {
  bj::object o;
  o["containerName"] = p.container_name;
  o["listenPort"] = std::uint64_t{p.listen_port};
  o["drainTimeoutSecs"] = p.drain_timeout_secs;
  o["env"] = string_map(p.env);
  return o;
}

// Every field is written, including empty and default ones, so the text shows the full state.
// Members are inserted in the order of these statements, and boost::json keeps that order.
bj::value manifest_to_value(const Manifest& m) {
  bj::object o;
  o["schemaVersion"] = std::uint64_t{m.schema_version};
  o["image"] = m.image;
  o["containerName"] = m.container_name;
  o["mode"] = m.mode;
  o["cluster"] = m.cluster;
  o["networkMode"] = m.network_mode;
  o["gpus"] = gpus_to_value(m.gpus);
  o["restartPolicy"] = m.restart_policy;
  o["dataRoot"] = m.data_root;
  bj::array disks;
  for (const auto& d : m.cache_disks) disks.push_back(cache_disk_to_value(d));
  o["cacheDisks"] = std::move(disks);
  o["sharedOrigin"] = m.shared_origin ? shared_origin_to_value(*m.shared_origin) : nullptr;
  o["sharedOriginInventory"] = m.shared_origin_inventory;
  bj::object ports;
  for (const auto& [k, v] : m.ports) ports[k] = std::uint64_t{v};
  o["ports"] = std::move(ports);
  o["env"] = string_map(m.env);
  o["secretsRef"] = string_map(m.secrets_ref);
  o["ledBinary"] = opt_text(m.led_binary);
  o["peerServe"] = peer_serve_to_value(m.peer_serve);
  bj::object eviction;
  eviction["allowUnmanaged"] = m.eviction.allow_unmanaged;
  eviction["freeSpaceFloorGb"] = opt_number(m.eviction.free_space_floor_gb);
  o["eviction"] = std::move(eviction);
  o["externalRental"] = m.external_rental;
  o["proxy"] = m.proxy ? proxy_to_value(*m.proxy) : nullptr;
  return o;
}

std::string manifest_to_text(const Manifest& m) {
  return write_json_pretty(manifest_to_value(m));
}

// Needs both a non-blank image and a mode other than the exact text "worker". An empty or
// differently spelled mode, such as "Worker", therefore counts as a controller. Both
// migrate_manifest and validate_manifest depend on this test, so changing it alters which
// manifests gain, and must have, a proxy.
bool is_controller_manifest(const Manifest& m) {
  return !core::trim(m.image).empty() && m.mode != "worker";
}

}  // namespace tarn::manifest
