#include "core/json.hpp"

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tarn::json {

namespace {

// Whether a number in the value overflowed the double range: the parser keeps it as an
// infinity, which the writer prints as "Infinity", a text no JSON reader takes back.
bool holds_infinity(const Value& v) {
  switch (v.kind()) {
    case bj::kind::double_:
      return !std::isfinite(v.get_double());
    case bj::kind::array:
      for (const Value& e : v.get_array()) {
        if (holds_infinity(e)) return true;
      }
      return false;
    case bj::kind::object:
      for (const auto& m : v.get_object()) {
        if (holds_infinity(m.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text, ParseOptions opts) {
  bj::parse_options po;
  po.max_depth = opts.max_depth;
  bj::stream_parser p({}, po);
  boost::system::error_code ec;
  p.write(text.data(), text.size(), ec);
  if (!ec) p.finish(ec);
  if (ec) return std::unexpected(ec.message());
  Value v = p.release();
  // Nesting is bounded by max_depth, so the walk's recursion is too.
  if (holds_infinity(v))
    return std::unexpected(bj::make_error_code(bj::error::exponent_overflow).message());
  return v;
}

std::string_view type_name(const Value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    if (v.get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.get_int64());
  }
  // A number written with a fraction or an exponent (5.0, 5e0) is not an integer, even
  // when its value is whole.
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

std::optional<double> as_f64(const Value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

namespace {

template <class T, class Conv>
std::expected<std::optional<T>, std::string> opt_field(const Object& o, std::string_view key,
                                                       std::string_view what, Conv conv) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::optional<T>();
  auto v = conv(it->value());
  if (!v) return std::unexpected(fmt::format("{} must be {}", key, what));
  return std::optional<T>(std::move(*v));
}

template <class T>
std::expected<T, std::string> required(std::expected<std::optional<T>, std::string> r,
                                       std::string_view key) {
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(fmt::format("{} is required", key));
  return std::move(**r);
}

std::optional<std::string> as_string(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string(v.get_string());
}
std::optional<bool> as_bool(const Value& v) {
  if (!v.is_bool()) return std::nullopt;
  return v.get_bool();
}

}  // namespace

std::expected<std::optional<std::string>, std::string> opt_string(const Object& o,
                                                                  std::string_view key) {
  return opt_field<std::string>(o, key, "a string", as_string);
}
std::expected<std::string, std::string> req_string(const Object& o, std::string_view key) {
  return required(opt_string(o, key), key);
}
std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const Object& o,
                                                                 std::string_view key) {
  return opt_field<std::uint64_t>(o, key, "an unsigned integer", as_u64);
}
std::expected<std::uint64_t, std::string> req_u64(const Object& o, std::string_view key) {
  return required(opt_u64(o, key), key);
}
std::expected<std::optional<std::int64_t>, std::string> opt_i64(const Object& o,
                                                                std::string_view key) {
  return opt_field<std::int64_t>(o, key, "an integer", as_i64);
}
std::expected<std::int64_t, std::string> req_i64(const Object& o, std::string_view key) {
  return required(opt_i64(o, key), key);
}
std::expected<std::optional<double>, std::string> opt_f64(const Object& o, std::string_view key) {
  return opt_field<double>(o, key, "a number", as_f64);
}
std::expected<double, std::string> req_f64(const Object& o, std::string_view key) {
  return required(opt_f64(o, key), key);
}
std::expected<std::optional<bool>, std::string> opt_bool(const Object& o, std::string_view key) {
  return opt_field<bool>(o, key, "a boolean", as_bool);
}
std::expected<bool, std::string> req_bool(const Object& o, std::string_view key) {
  return required(opt_bool(o, key), key);
}

}  // namespace tarn::json
