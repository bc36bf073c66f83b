// JSON on Boost.JSON: objects keep insertion order, so building an object member by member
// fixes its order on the wire. Strict readers return readable messages ("gpuIndex is
// required", "ttlMs must be an unsigned integer") that callers wrap ("bad payload: {}").
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::json {

namespace bj = boost::json;
using Value = bj::value;
using Object = bj::object;
using Array = bj::array;

// Largest integer the protocol carries (2^53 - 1).
inline constexpr std::uint64_t kMaxSafeInteger = (1ULL << 53) - 1;

// Shortest decimal form that reads back to the same double, with ".0" on integral values
// (500.0, not 5E2); "null" when not finite.
std::string format_f64(double v);
// One line, no spaces; doubles as format_f64 writes them.
std::string write_json_compact(const Value& v);
// Two spaces per level, ": " after names, "{}" / "[]" when empty, no final newline.
std::string write_json_pretty(const Value& v);

// Compact serialisation (write_json_compact).
inline std::string write(const Value& v) {
  return write_json_compact(v);
}
// Pretty serialisation (write_json_pretty).
inline std::string write_pretty(const Value& v) {
  return write_json_pretty(v);
}

struct ParseOptions {
  std::size_t max_depth = 128;
};

// Parses one JSON text (nothing but white space may follow it).
std::expected<Value, std::string> parse(std::string_view text, ParseOptions opts = {});

// The first member name that occurs more than once in the top-level object of a JSON text
// (Boost.JSON keeps only one of duplicate members, so strict readers ask this first).
// With `only` non-empty, only those names count. Nothing for a text that is not an object
// or does not parse.
std::optional<std::string> find_duplicate_member(std::string_view text,
                                                 std::initializer_list<std::string_view> only = {});
// The same for every object at any depth (each object's names are compared among
// themselves).
std::optional<std::string> find_duplicate_member_nested(
    std::string_view text, std::initializer_list<std::string_view> only = {});

// The text of a top-level member's value exactly as written in a JSON object text (the
// first member of that name); nothing when the text is not an object or lacks the member.
// Lets a strict reader see repeats inside a member that the DOM parse collapsed.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view name);

// The top-level members of a text that already parsed as one JSON object, read in order in
// one pass: each name (escapes decoded) with its value's text exactly as written.
//
//   json::MemberReader members(text);
//   while (auto m = members.next()) use(m->name, m->text);
class MemberReader {
 public:
  struct Member {
    std::string_view name;  // valid until the next call
    std::string_view text;
  };
  explicit MemberReader(std::string_view object_text) : text_(object_text) {}
  // The next member; nothing after the last one, and nothing at all for a text that is not
  // an object.
  std::optional<Member> next();

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool opened_ = false;
  bool ended_ = false;
  std::string decoded_;
};

// Name of a value's type for messages: "null", "boolean", "number", "string", "array",
// "object".
std::string_view type_name(const Value& v);

// Field readers on an object. Missing → "{key} is required"; wrong type →
// "{key} must be a {type}". The opt_ forms give nullopt for a missing or null member.
std::expected<std::string, std::string> req_string(const Object& o, std::string_view key);
std::expected<std::optional<std::string>, std::string> opt_string(const Object& o,
                                                                  std::string_view key);
std::expected<std::uint64_t, std::string> req_u64(const Object& o, std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const Object& o,
                                                                 std::string_view key);
std::expected<std::int64_t, std::string> req_i64(const Object& o, std::string_view key);
std::expected<std::optional<std::int64_t>, std::string> opt_i64(const Object& o,
                                                                std::string_view key);
std::expected<double, std::string> req_f64(const Object& o, std::string_view key);
std::expected<std::optional<double>, std::string> opt_f64(const Object& o, std::string_view key);
std::expected<bool, std::string> req_bool(const Object& o, std::string_view key);
std::expected<std::optional<bool>, std::string> opt_bool(const Object& o, std::string_view key);

// A number as an integer: only numbers written as integers (no fraction, no exponent) that
// fit; 5.0 is the wrong type.
std::optional<std::uint64_t> as_u64(const Value& v);
std::optional<std::int64_t> as_i64(const Value& v);
std::optional<double> as_f64(const Value& v);

// Optional members become null when absent.
template <class T>
Value or_null(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

}  // namespace tarn::json
