// A strict JSON record reader for the files the worker keeps and the records the operator
// and the controller send. It decodes while it parses, so the first fault met in document
// order is the one reported, and its texts are the ones operators already know:
// "missing field `image`", "unknown field `x`, expected one of `a`, `b`",
// "duplicate field `x`", "invalid type: string \"x\", expected u32",
// "trailing characters", each with " at line {} column {}" when read from text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::json::jd {

struct DecodeError {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, with " at line {} column {}" when it carries a position and
  // `with_position` is set.
  std::string text(bool with_position = true) const;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;
using Done = std::expected<void, DecodeError>;

inline std::unexpected<DecodeError> fail(DecodeError e) {
  return std::unexpected(std::move(e));
}
DecodeError custom(std::string message);
DecodeError missing_field(std::string_view name);
DecodeError duplicate_field(std::string_view name);
// "unknown field `{}`, expected one of `a`, `b`" (or "expected `a`" / "`a` or `b`").
DecodeError unknown_field(std::string_view name, const std::vector<std::string_view>& known);
DecodeError unknown_variant(std::string_view name, const std::vector<std::string_view>& known);

// A value buffered whole, for records whose form is only known after reading it (the
// GPU selection, the tagged origin). Object members keep their order and repeats.
struct ContentMember;
struct Content {
  enum class Kind { Null, Bool, U64, I64, F64, String, Seq, Map };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Content> seq;
  // A named member type rather than std::pair: a pair of an incomplete type may not be
  // instantiated, and clang does so here where g++ does not.
  std::vector<ContentMember> map;
};
struct ContentMember {
  std::string key;
  Content value;
};

// How an unexpected value is named in "invalid type: {}, expected {}".
std::string describe(const Content& c);
DecodeError invalid_type(std::string_view unexpected, std::string_view expected);
DecodeError invalid_value(std::string_view unexpected, std::string_view expected);

// Typed reads of buffered content (errors carry no position).
Decoded<std::string> content_string(const Content& c);
Decoded<std::uint64_t> content_unsigned(const Content& c, std::uint64_t max, std::string_view name);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Each typed read skips white space first and leaves the reader after the value.
  // `expected` names what a non-string is refused as.
  Decoded<std::string> read_string(std::string_view expected = "a string");
  // An unsigned integer up to `max`; `name` is the type named in errors ("u16").
  Decoded<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view name);
  // A signed 64-bit integer; a fraction is refused as "invalid type: floating point …".
  Decoded<std::int64_t> read_i64();
  Decoded<double> read_f64();
  Decoded<bool> read_bool();
  // True (and the null consumed) when the next value is null.
  Decoded<bool> read_null_if_present();
  // An object read member by member: `member(key)` checks the name, then calls colon()
  // and reads (or skips) the value with this reader; `finish()` runs at the closing brace
  // (missing-field checks). `expected` names the record in a type error ("struct PeerServe", "a
  // map").
  Done read_object(std::string_view expected, const std::function<Done(const std::string&)>& member,
                   const std::function<Done()>& finish = {});
  // An array read element by element; `element()` reads one element.
  Done read_array(std::string_view expected, const std::function<Done()>& element);
  // The whole next value, buffered.
  Decoded<Content> read_content();
  // Reads and drops the next value.
  Done skip_value();
  // The ':' between a member name and its value; a member callback of read_object calls
  // it once it has accepted the name.
  Done colon();
  // Nothing but white space may follow.
  Done end();

  std::size_t index() const { return index_; }
  std::string_view text() const { return text_; }
  // Gives an unpositioned error the reader's current position.
  DecodeError fix(DecodeError e) const;
  // The next non-space byte, without consuming it.
  std::optional<char> peek_value_start();

 private:
  std::optional<char> peek() const;
  void eat() { ++index_; }
  std::optional<char> parse_whitespace();
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const;
  DecodeError error(std::string msg) const;
  DecodeError peek_error(std::string msg) const;
  DecodeError peek_invalid_type(std::string_view expected);
  Done parse_ident(std::string_view rest);
  Decoded<std::string> parse_str();  // after the opening quote
  struct Number {
    enum class Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Decoded<Number> parse_number();  // at '-' or a digit
  Decoded<bool> has_next(bool& first, char close);
  Done parse_object_colon();
  Done end_object();
  Done end_array();
  Done enter();
  void leave() { ++remaining_depth_; }

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
};

class Reader;

// One member of a record: its name (and an alias read as the same member), whether an
// object without it fails, and how its value is read.
struct Field {
  std::string_view name;
  std::function<Done(Reader&)> read;
  bool required = false;
  std::string_view alias = {};
};

// Reads a record object. A repeated member fails; an undeclared member fails when
// `deny_unknown` is set and is skipped otherwise; missing required members are reported
// after the whole object, in field order. `expected` is "struct {Name}".
Done read_struct(Reader& r, std::string_view expected, const std::vector<Field>& fields,
                 bool deny_unknown);

// Describes a number for error texts: "integer `5`", "floating point `2.5`".
std::string describe_unsigned(std::uint64_t v);

}  // namespace tarn::json::jd
