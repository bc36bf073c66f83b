#include "link/payload.hpp"

#include <fmt/format.h>

namespace tarn::link {
namespace {

namespace jd = manifest::jd;

template <class T>
jd::Done store(jd::Decoded<T> v, T& out) {
  if (!v) return jd::fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// Null (or an absent member) leaves the optional empty.
template <class T, class Read>
jd::Field optional_field(std::string_view name, std::optional<T>& out, Read read) {
  return {name, [&out, read](jd::Reader& r) -> jd::Done {
            auto null = r.read_null_if_present();
            if (!null) return jd::fail(std::move(null.error()));
            if (*null) {
              out.reset();
              return {};
            }
            T value{};
            if (auto d = read(r, value); !d) return d;
            out = std::move(value);
            return {};
          }};
}

template <class V, class ReadValue>
jd::Done read_map(jd::Reader& r, std::vector<std::pair<std::string, V>>& out, ReadValue read) {
  return r.read_object("a map", [&](const std::string& key) -> jd::Done {
    if (auto c = r.colon(); !c) return c;
    V value{};
    if (auto d = read(r, value); !d) return d;
    for (auto& [k, v] : out) {
      if (k == key) {
        v = std::move(value);
        return {};
      }
    }
    out.emplace_back(key, std::move(value));
    return {};
  });
}

}  // namespace

std::expected<void, ModuleError> read_payload_record(const RawPayload& payload,
                                                     std::string_view record,
                                                     const std::vector<jd::Field>& fields) {
  jd::Reader r(payload.text);
  auto done = jd::read_record(r, fmt::format("struct {}", record), fields);
  if (done) done = r.end();
  if (!done) return std::unexpected(ModuleError::bad_payload(done.error().text(false)));
  return {};
}

jd::Field payload_string(std::string_view name, std::string& out) {
  return {name, [&out](jd::Reader& r) { return store(r.read_string(), out); }, true};
}

jd::Field payload_opt_string(std::string_view name, std::optional<std::string>& out) {
  return optional_field(name, out,
                        [](jd::Reader& r, std::string& v) { return store(r.read_string(), v); });
}

jd::Field payload_opt_bool(std::string_view name, std::optional<bool>& out) {
  return optional_field(name, out, [](jd::Reader& r, bool& v) { return store(r.read_bool(), v); });
}

jd::Field payload_i64(std::string_view name, std::int64_t& out) {
  return {name, [&out](jd::Reader& r) { return store(r.read_i64(), out); }, true};
}

jd::Field payload_u16(std::string_view name, std::uint64_t& out) {
  return {name, [&out](jd::Reader& r) { return store(r.read_unsigned(UINT16_MAX, "u16"), out); },
          true};
}

jd::Field payload_u64(std::string_view name, std::uint64_t& out) {
  return {name, [&out](jd::Reader& r) { return store(r.read_unsigned(UINT64_MAX, "u64"), out); },
          true};
}

jd::Field payload_opt_u64_list(std::string_view name,
                               std::optional<std::vector<std::uint64_t>>& out) {
  return optional_field(name, out, [](jd::Reader& r, std::vector<std::uint64_t>& v) {
    return r.read_array("a sequence", [&]() -> jd::Done {
      std::uint64_t n = 0;
      if (auto d = store(r.read_unsigned(UINT64_MAX, "u64"), n); !d) return d;
      v.push_back(n);
      return {};
    });
  });
}

jd::Field payload_opt_u16_map(
    std::string_view name, std::optional<std::vector<std::pair<std::string, std::uint16_t>>>& out) {
  return optional_field(
      name, out, [](jd::Reader& r, std::vector<std::pair<std::string, std::uint16_t>>& v) {
        return read_map(r, v, [](jd::Reader& rr, std::uint16_t& port) -> jd::Done {
          std::uint64_t n = 0;
          if (auto d = store(rr.read_unsigned(UINT16_MAX, "u16"), n); !d) return d;
          port = static_cast<std::uint16_t>(n);
          return {};
        });
      });
}

jd::Field payload_opt_string_map(
    std::string_view name, std::optional<std::vector<std::pair<std::string, std::string>>>& out) {
  return optional_field(
      name, out, [](jd::Reader& r, std::vector<std::pair<std::string, std::string>>& v) {
        return read_map(r, v,
                        [](jd::Reader& rr, std::string& s) { return store(rr.read_string(), s); });
      });
}

}  // namespace tarn::link
