/*
 * Fills caller-owned variables from JSON text by driving one Reader cursor through a list of
 * fields. A ReadFn from one of the factories reads a single value, a Field ties such a reader to a
 * member name and a destination, and read_fields walks the list over an object or an array. A
 * failure is handed up where it occurs, so destinations filled before it keep their new values.
 * Tagged unions do not fit a single pass: their object is captured as text and read twice.
 */
#include "core/json_record.hpp"

#include <fmt/format.h>

#include "core/util.hpp"

namespace tarn::json::jd {

namespace {

// Assigns only on success, so a failed read leaves `out` as it was.
template <class T>
Done store(Decoded<T> v, T& out) {
  if (!v) return fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// Copies the stretch of text that skip_value moves over, from the cursor index before and after
// it. The result owns its characters, so a second Reader can run over it without moving `r`.
Decoded<std::string> read_raw(Reader& r) {
  r.peek_value_start();
  const std::size_t start = r.index();
  if (auto d = r.skip_value(); !d) return fail(std::move(d.error()));
  return std::string(r.text().substr(start, r.index() - start));
}

}  // namespace

Done read_fields(Reader& r, std::string_view expected, const std::vector<Field>& fields,
                 bool deny_unknown) {
  // A failed peek compares unequal to '[' as well, so that case also goes to read_struct.
  if (r.peek_value_start() != '[') return read_struct(r, expected, fields, deny_unknown);
  std::size_t i = 0;
  auto read = r.read_array(expected, [&]() -> Done {
    // With two fields, a third element arrives with i == 2 and is refused.
    if (i >= fields.size()) return fail(custom("trailing characters"));
    return fields[i++].read(r);
  });
  if (!read) return read;
  // `i` now equals the number of elements read. With three fields and a one-element array the
  // check covers indexes 1 and 2: if either is required, the error says length 1, expected 3
  // elements.
  for (std::size_t k = i; k < fields.size(); ++k) {
    if (fields[k].required) {
      return fail(custom(fmt::format("invalid length {}, expected {} with {} element{}", i,
                                     expected, fields.size(), fields.size() == 1 ? "" : "s")));
    }
  }
  return {};
}

std::expected<void, std::string> read_text_record(std::string_view text, std::string_view expected,
                                                  const std::vector<Field>& fields,
                                                  bool deny_unknown) {
  Reader r(text);
  auto done = read_fields(r, expected, fields, deny_unknown);
  // Asked only after a good read, so an error in the record itself is not replaced by one about
  // what follows it.
  if (done) done = r.end();
  if (!done) return std::unexpected(done.error().text(false));
  return {};
}

Done read_tagged(Reader& r, std::string_view expected, std::string_view tag,
                 const std::vector<std::string_view>& variants,
                 const std::function<std::vector<Field>(std::size_t)>& variant_fields) {
  if (auto c = r.peek_value_start(); c && *c != '{') {
    // Only an object carries its tag; the reader names what it got instead.
    return r.read_object(expected, [](const std::string&) -> Done { return {}; });
  }
  // The tag may stand after members whose meaning depends on it, so the whole object is captured
  // before any of it is decoded.
  auto raw = read_raw(r);
  if (!raw) return fail(std::move(raw.error()));
  std::size_t chosen = 0;
  {
    Reader first(*raw);
    // First pass: only the tag is listed and the other members count as unknown, hence
    // deny_unknown is false.
    auto d = read_struct(first, expected, {required(tag, chosen, variant_value(variants))}, false);
    // Only the message is passed on, since a position would count from the start of the copy and
    // not of the text `r` reads.
    if (!d) return fail(DecodeError{d.error().message});
  }
  std::vector<Field> fields = variant_fields(chosen);
  // The tag is already decoded, so the second pass just steps over its value.
  fields.insert(fields.begin(), Field{tag, [](Reader& rr) { return rr.skip_value(); }, true});
  Reader second(*raw);
  auto d = read_struct(second, expected, fields, false);
  if (!d) return fail(DecodeError{d.error().message});
  return {};
}

ReadFn<std::string> string_value() {
  return [](Reader& r, std::string& out) { return store(r.read_string(), out); };
}

// `out` is already overwritten when the character check refuses the id, so callers must go by the
// result. `key` is copied because the reader may outlive the view.
ReadFn<std::string> repo_id_value(std::string_view key) {
  return [key = std::string(key)](Reader& r, std::string& out) -> Done {
    if (auto d = store(r.read_string(), out); !d) return d;
    if (auto refused = core::check_repo_id_characters(out, key)) return fail(custom(*refused));
    return {};
  };
}

ReadFn<std::int64_t> i64_value() {
  return [](Reader& r, std::int64_t& out) { return store(r.read_i64(), out); };
}

ReadFn<bool> bool_value() {
  return [](Reader& r, bool& out) { return store(r.read_bool(), out); };
}

ReadFn<double> f64_value() {
  return [](Reader& r, double& out) { return store(r.read_f64(), out); };
}

// `name` is captured as a view, so its characters must outlive the returned reader; string
// literals do.
ReadFn<std::uint64_t> unsigned_value(std::uint64_t max, std::string_view name) {
  return
      [max, name](Reader& r, std::uint64_t& out) { return store(r.read_unsigned(max, name), out); };
}

ReadFn<std::uint64_t> u64_value() {
  return unsigned_value(UINT64_MAX, "u64");
}

// The narrowing cast relies on the limit of 65535 handed to read_unsigned.
ReadFn<std::uint16_t> u16_value() {
  return [](Reader& r, std::uint16_t& out) -> Done {
    auto n = r.read_unsigned(UINT16_MAX, "u16");
    if (!n) return fail(std::move(n.error()));
    out = static_cast<std::uint16_t>(*n);
    return {};
  };
}

ReadFn<std::uint32_t> u32_value() {
  return [](Reader& r, std::uint32_t& out) -> Done {
    auto n = r.read_unsigned(UINT32_MAX, "u32");
    if (!n) return fail(std::move(n.error()));
    out = static_cast<std::uint32_t>(*n);
    return {};
  };
}

ReadFn<std::string> raw_value() {
  return [](Reader& r, std::string& out) { return store(read_raw(r), out); };
}

ReadFn<json::Value> json_value() {
  return [](Reader& r, json::Value& out) -> Done {
    auto raw = read_raw(r);
    if (!raw) return fail(std::move(raw.error()));
    auto v = json::parse(*raw, {.max_depth = 1024});
    if (!v) return fail(custom(v.error()));
    out = std::move(*v);
    return {};
  };
}

// Stores the position in the list, the first one if a name is repeated. The list is owned by the
// reader, but the characters behind its views must outlive it.
ReadFn<std::size_t> variant_value(std::vector<std::string_view> variants) {
  return [variants = std::move(variants)](Reader& r, std::size_t& out) -> Done {
    auto s = r.read_string("variant identifier");
    if (!s) return fail(std::move(s.error()));
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == *s) {
        out = i;
        return {};
      }
    }
    return fail(r.fix(unknown_variant(*s, variants)));
  };
}

ReadFn<std::string> variant_text_value(std::vector<std::string_view> variants) {
  return [variants = std::move(variants)](Reader& r, std::string& out) -> Done {
    // variant_value sets `i` on success only, so the lookup below must come after its check.
    std::size_t i = 0;
    if (auto d = variant_value(variants)(r, i); !d) return d;
    out = std::string(variants[i]);
    return {};
  };
}

}  // namespace tarn::json::jd
