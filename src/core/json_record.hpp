// Record readers on top of the strict reader, for the controller's payload records: a record
// is an object (unknown members skipped) or an array of its fields in order, an optional
// member given as null counts as absent, and enumerations and tagged unions name what they
// accept when they refuse a value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_decode.hpp"

namespace tarn::json::jd {

template <class T>
using ReadFn = std::function<Done(Reader&, T&)>;

// An object read with read_struct (unknown members skipped, or refused with `deny_unknown`), or
// an array whose i-th element is the i-th field; an array that stops before a required field
// fails with "invalid length {}, expected {} with {} elements" ("1 element"), missing trailing
// optional fields are absent.
Done read_fields(Reader& r, std::string_view expected, const std::vector<Field>& fields,
                 bool deny_unknown = false);

// A nested record as a value reader: `fields` names the members of the record being filled.
template <class T>
ReadFn<T> record_value(std::string_view expected, std::function<std::vector<Field>(T&)> fields) {
  return [expected, fields](Reader& r, T& out) { return read_fields(r, expected, fields(out)); };
}

// A whole record from a JSON text with nothing after it; the error text carries no position.
std::expected<void, std::string> read_text_record(std::string_view text, std::string_view expected,
                                                  const std::vector<Field>& fields,
                                                  bool deny_unknown = false);

// An object whose tag member (`tag`) picks the variant among `variants`; the rest of the
// same object is read with the fields `variant_fields(index)` gives. A missing tag fails
// "missing field `{tag}`", an unknown one "unknown variant `{}`, expected one of …".
Done read_tagged(Reader& r, std::string_view expected, std::string_view tag,
                 const std::vector<std::string_view>& variants,
                 const std::function<std::vector<Field>(std::size_t)>& variant_fields);

// Readers of single values.
ReadFn<std::string> string_value();
ReadFn<bool> bool_value();
ReadFn<double> f64_value();
ReadFn<std::uint64_t> unsigned_value(std::uint64_t max, std::string_view name);
ReadFn<std::uint16_t> u16_value();
ReadFn<std::uint32_t> u32_value();
ReadFn<std::uint64_t> u64_value();
ReadFn<std::int64_t> i64_value();
// A repository id: a string without control characters (core::check_repo_id_characters;
// `key` names the member in the error).
ReadFn<std::string> repo_id_value(std::string_view key);
// The value's JSON text exactly as written.
ReadFn<std::string> raw_value();
// Any JSON value, parsed.
ReadFn<json::Value> json_value();
// One of `variants` as a string; stores its index.
ReadFn<std::size_t> variant_value(std::vector<std::string_view> variants);
// One of `variants` as a string; stores the text.
ReadFn<std::string> variant_text_value(std::vector<std::string_view> variants);

template <class T>
ReadFn<std::vector<T>> seq_value(ReadFn<T> element) {
  return [element](Reader& r, std::vector<T>& out) -> Done {
    out.clear();
    return r.read_array("a sequence", [&]() -> Done {
      T v{};
      if (auto d = element(r, v); !d) return d;
      out.push_back(std::move(v));
      return {};
    });
  };
}

// An object of name → value; a repeated name keeps its first place and takes the later value.
template <class T>
ReadFn<std::vector<std::pair<std::string, T>>> map_value(ReadFn<T> element) {
  return [element](Reader& r, std::vector<std::pair<std::string, T>>& out) -> Done {
    out.clear();
    return r.read_object("a map", [&](const std::string& key) -> Done {
      if (auto c = r.colon(); !c) return c;
      T v{};
      if (auto d = element(r, v); !d) return d;
      for (auto& [k, existing] : out) {
        if (k == key) {
          existing = std::move(v);
          return {};
        }
      }
      out.emplace_back(key, std::move(v));
      return {};
    });
  };
}

template <class T>
Field required(std::string_view name, T& out, ReadFn<T> read) {
  return {name, [&out, read](Reader& r) { return read(r, out); }, true};
}

// Absent or null: left empty.
template <class T>
Field optional(std::string_view name, std::optional<T>& out, ReadFn<T> read) {
  return {name, [&out, read](Reader& r) -> Done {
            auto null = r.read_null_if_present();
            if (!null) return fail(std::move(null.error()));
            if (*null) {
              out.reset();
              return {};
            }
            T v{};
            if (auto d = read(r, v); !d) return d;
            out = std::move(v);
            return {};
          }};
}

// Absent or null: keeps the default already in `out`.
template <class T>
Field defaulted(std::string_view name, T& out, ReadFn<T> read) {
  return {name, [&out, read](Reader& r) -> Done {
            auto null = r.read_null_if_present();
            if (!null) return fail(std::move(null.error()));
            if (*null) return {};
            return read(r, out);
          }};
}

}  // namespace tarn::json::jd
