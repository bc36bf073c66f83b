/*
 * Decodes JSON text in one forward pass over a byte view, turning syntax errors and record errors
 * alike into DecodeError values. The typed reads skip white space, look at the next byte and then
 * either consume the value or build an error that names what was found. Objects and arrays run
 * through read_object and read_array, which call back into the same reader for each member or
 * element, so the callbacks and the reader share one index and one nesting budget. Record errors
 * start without a position and receive one from the reader as they pass outwards. read_struct puts
 * a table of fields on top of read_object, and read_content buffers a value of unknown form.
 */
#include "core/json_decode.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "core/json.hpp"

namespace tarn::json::jd {

std::string DecodeError::text(bool with_position) const {
  if (!positioned || !with_position) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Leaves positioned false. Reader::fix relies on that to tell an error still needing a place from
// one that already has it.
DecodeError custom(std::string message) {
  return DecodeError{std::move(message)};
}

DecodeError missing_field(std::string_view name) {
  return custom(fmt::format("missing field `{}`", name));
}

DecodeError duplicate_field(std::string_view name) {
  return custom(fmt::format("duplicate field `{}`", name));
}

namespace {

// Builds the list that follows "expected": one name stands alone, two are joined by "or", and
// three or more give "one of `a`, `b`, `c`" in the order of the vector.
std::string one_of(const std::vector<std::string_view>& known) {
  std::string out;
  if (known.size() == 0) return "there are no fields";
  if (known.size() == 1) return fmt::format("`{}`", known[0]);
  if (known.size() == 2) return fmt::format("`{}` or `{}`", known[0], known[1]);
  out = "one of ";
  bool first = true;
  for (auto k : known) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("`{}`", k);
  }
  return out;
}

using core::debug_quoted;

// Encodes one code point in one to four bytes: the lead byte carries the length and top bits, each
// later byte six more bits. For 0x20AC the parts are 0x2, 0x02 and 0x2C, giving E2 82 AC.
// Surrogates must be combined or refused beforehand, as parse_str does, because nothing here
// rejects them.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for a character that is not a hex digit, so callers must test the sign before using
// the result as a value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

DecodeError unknown_field(std::string_view name, const std::vector<std::string_view>& known) {
  return custom(fmt::format("unknown field `{}`, expected {}", name, one_of(known)));
}

DecodeError unknown_variant(std::string_view name, const std::vector<std::string_view>& known) {
  return custom(fmt::format("unknown variant `{}`, expected {}", name, one_of(known)));
}

std::string describe_unsigned(std::uint64_t v) {
  return fmt::format("integer `{}`", v);
}

std::string describe(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Null:
      return "null";
    case Content::Kind::Bool:
      return fmt::format("boolean `{}`", c.b);
    case Content::Kind::U64:
      return describe_unsigned(c.u);
    case Content::Kind::I64:
      return fmt::format("integer `{}`", c.i);
    case Content::Kind::F64:
      return fmt::format("floating point `{}`", format_f64(c.f));
    case Content::Kind::String:
      return "string " + debug_quoted(c.s);
    case Content::Kind::Seq:
      return "sequence";
    case Content::Kind::Map:
      return "map";
  }
  // The switch names every kind, so this is reached only by a value outside the enumeration.
  return "value";
}

DecodeError invalid_type(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

DecodeError invalid_value(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Decoded<std::string> content_string(const Content& c) {
  if (c.kind == Content::Kind::String) return c.s;
  return fail(invalid_type(describe(c), "a string"));
}

// The bound and the type are separate failures: too large or negative is an invalid value, while a
// string, a float or any other kind is an invalid type. With max 65535 and name "u16", 70000 gives
// "invalid value: integer `70000`, expected u16".
Decoded<std::uint64_t> content_unsigned(const Content& c, std::uint64_t max,
                                        std::string_view name) {
  switch (c.kind) {
    case Content::Kind::U64:
      if (c.u > max) return fail(invalid_value(describe(c), name));
      return c.u;
    // parse_number yields I64 only for numbers below zero, so content read from text needs no look
    // at c.i here.
    case Content::Kind::I64:
      return fail(invalid_value(describe(c), name));
    default:
      return fail(invalid_type(describe(c), name));
  }
}

// ---- Reader --------------------------------------------------------------------------

std::optional<char> Reader::peek() const {
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_];
}

// Stops on the first byte that is not white space and returns it unconsumed; an empty result means
// the end of the text. Only the four JSON white space bytes count.
std::optional<char> Reader::parse_whitespace() {
  for (;;) {
    auto c = peek();
    if (c && (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r')) {
      eat();
      continue;
    }
    return c;
  }
}

std::optional<char> Reader::peek_value_start() {
  return parse_whitespace();
}

// Rescans the text from the start on every call, a cost paid only when an error is built. Lines
// count from 1, and the column is the number of bytes since the last newline, so a multi-byte
// character adds more than one.
std::pair<std::size_t, std::size_t> Reader::position_of(std::size_t index) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Places the error at the last consumed byte, so callers eat the offending byte first when they
// want it counted. peek_error is the counterpart for a byte that is still unread.
DecodeError Reader::error(std::string msg) const {
  auto [line, column] = position_of(index_);
  return DecodeError{std::move(msg), true, line, column};
}

// Counts the unread byte as well: with the reader at index 1 of "{x", error() reports column 1 and
// this reports column 2. The min keeps the position inside the text when nothing is left to read.
DecodeError Reader::peek_error(std::string msg) const {
  auto [line, column] = position_of(std::min(text_.size(), index_ + 1));
  return DecodeError{std::move(msg), true, line, column};
}

// An existing position is kept. Errors pass through here once per enclosing object or array, and
// without this test each outer level would replace the inner place with its own.
DecodeError Reader::fix(DecodeError e) const {
  if (e.positioned) return e;
  auto [line, column] = position_of(index_);
  e.positioned = true;
  e.line = line;
  e.column = column;
  return e;
}

// Checks the rest of a literal whose first letter the caller has already consumed. Each byte is
// eaten before it is compared, so the reported column includes the one that differs. What follows
// the literal is left to the next read: "nullx" passes here and fails on the x.
Done Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = peek();
    if (!c) return fail(error("EOF while parsing a value"));
    eat();
    if (*c != expected) return fail(error("expected ident"));
  }
  return {};
}

Decoded<std::string> Reader::parse_str() {
  std::string out;
  for (;;) {
    auto c = peek();
    if (!c) return fail(error("EOF while parsing a string"));
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and pass for
    // control characters in the test below.
    const auto uc = static_cast<unsigned char>(*c);
    if (*c == '"') {
      eat();
      return out;
    }
    if (uc < 0x20) {
      eat();
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (*c != '\\') {
      out += *c;
      eat();
      continue;
    }
    eat();
    auto e = peek();
    if (!e) return fail(error("EOF while parsing a string"));
    eat();
    switch (*e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hex4 = [&]() -> Decoded<std::uint32_t> {
          // The subtraction cannot wrap, because each eat() on the way here follows a successful
          // peek(). Moving to the end of the text makes the error point there rather than at the
          // start of the escape.
          if (text_.size() - index_ < 4) {
            index_ = text_.size();
            return fail(error("EOF while parsing a string"));
          }
          std::uint32_t n = 0;
          for (int k = 0; k < 4; ++k) {
            const int d = hex_digit(text_[index_]);
            eat();
            if (d < 0) return fail(error("invalid escape"));
            n = n * 16 + static_cast<std::uint32_t>(d);
          }
          return n;
        };
        auto n = hex4();
        if (!n) return fail(n.error());
        std::uint32_t cp = *n;
        // A low surrogate has no meaning by itself; it is accepted only as the second half read
        // below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail(error("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (peek() != '\\') return fail(error("unexpected end of hex escape"));
          eat();
          if (peek() != 'u') return fail(error("unexpected end of hex escape"));
          eat();
          auto n2 = hex4();
          if (!n2) return fail(n2.error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
            return fail(error("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
  }
}

// Walks the JSON number grammar by hand and builds the integer on the way, going to strtod only
// for a fraction, an exponent or an integer too large for 64 bits. The kind therefore follows the
// spelling: 5 is U64, -5 is I64 and 5.0 is F64.
Decoded<Reader::Number> Reader::parse_number() {
  const std::size_t start = index_;
  bool negative = false;
  // Comparing an empty optional with a character is false, so the end of the text needs no
  // separate test here or in the similar checks below.
  if (peek() == '-') {
    negative = true;
    eat();
  }
  auto first = peek();
  if (!first) return fail(error("EOF while parsing a value"));
  eat();
  bool overflow = false;
  std::uint64_t significand = 0;
  if (*first == '0') {
    // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused.
    if (auto n = peek(); n && *n >= '0' && *n <= '9') return fail(peek_error("invalid number"));
  } else if (*first >= '1' && *first <= '9') {
    significand = static_cast<std::uint64_t>(*first - '0');
    for (auto c = peek(); c && *c >= '0' && *c <= '9'; c = peek()) {
      const auto digit = static_cast<std::uint64_t>(*c - '0');
      // Tests before multiplying, so the sum never wraps. With 1844674407370955161 so far, a next
      // digit 5 still fits and gives the 64-bit maximum, while 6 sets overflow. The remaining
      // digits are still consumed, since the whole spelling is needed for the conversion to
      // double.
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return fail(error("invalid number"));
  }
  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    eat();
    bool digit = false;
    for (auto c = peek(); c && *c >= '0' && *c <= '9'; c = peek()) {
      digit = true;
      eat();
    }
    if (!digit) {
      return fail(peek() ? peek_error("invalid number") : peek_error("EOF while parsing a value"));
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    auto c = peek();
    if (!c) return fail(error("EOF while parsing a value"));
    eat();
    if (*c < '0' || *c > '9') return fail(error("invalid number"));
    for (c = peek(); c && *c >= '0' && *c <= '9'; c = peek()) eat();
  }
  Number n{};
  if (is_float) {
    // strtod needs a terminated string, and text_ is a view that may run on past the number.
    const std::string digits(text_.substr(start, index_ - start));
    errno = 0;
    const double d = std::strtod(digits.c_str(), nullptr);
    // A magnitude beyond double, such as 1e400, comes back as infinity and is refused here, so an
    // F64 number is always finite.
    if (!std::isfinite(d)) return fail(error("number out of range"));
    n.kind = Number::Kind::F64;
    n.f = d;
    return n;
  }
  if (!negative) {
    n.kind = Number::Kind::U64;
    n.u = significand;
    return n;
  }
  // -0 and magnitudes beyond the signed range become floating point.
  const auto neg = static_cast<std::int64_t>(0ULL - significand);
  // The unsigned negation wraps, and its sign bit then tells whether the value fits. 5 becomes -5,
  // and 2^63 becomes the lowest int64; 2^63 + 1 wraps to a positive number and 0 stays 0, so both
  // of those go to double.
  if (neg >= 0) {
    n.kind = Number::Kind::F64;
    n.f = -static_cast<double>(significand);
  } else {
    n.kind = Number::Kind::I64;
    n.i = neg;
  }
  return n;
}

// Builds the type error for a value that the caller could not use. Scalars are consumed first, so
// the position falls after them, and a malformed one reports its own syntax error instead. Arrays
// and objects are named from their bracket alone and left unread, which puts the position just
// before it.
DecodeError Reader::peek_invalid_type(std::string_view expected) {
  auto c = peek();
  std::string unexpected;
  if (!c) return peek_error("expected value");
  switch (*c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      unexpected = "null";
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      unexpected = "boolean `false`";
      break;
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return s.error();
      unexpected = "string " + debug_quoted(*s);
      break;
    }
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = parse_number();
        if (!n) return n.error();
        Content content;
        content.kind = n->kind == Number::Kind::U64   ? Content::Kind::U64
                       : n->kind == Number::Kind::I64 ? Content::Kind::I64
                                                      : Content::Kind::F64;
        content.u = n->u;
        content.i = n->i;
        content.f = n->f;
        unexpected = describe(content);
        break;
      }
      return peek_error("expected value");
  }
  return fix(invalid_type(unexpected, expected));
}

Decoded<std::string> Reader::read_string(std::string_view expected) {
  auto c = parse_whitespace();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '"') return fail(peek_invalid_type(expected));
  eat();
  return parse_str();
}

// Fractions, exponents, -0 and integers beyond 64 bits all arrive as F64 and are refused as an
// invalid type, even where the value is whole, as in 5.0. Negative integers and those above max
// are an invalid value.
Decoded<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view name) {
  auto c = parse_whitespace();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '-' && (*c < '0' || *c > '9')) return fail(peek_invalid_type(name));
  auto n = parse_number();
  if (!n) return fail(n.error());
  switch (n->kind) {
    case Number::Kind::U64:
      if (n->u > max) return fail(fix(invalid_value(describe_unsigned(n->u), name)));
      return n->u;
    case Number::Kind::I64:
      return fail(fix(invalid_value(fmt::format("integer `{}`", n->i), name)));
    case Number::Kind::F64:
      break;
  }
  return fail(fix(invalid_type(fmt::format("floating point `{}`", format_f64(n->f)), name)));
}

Decoded<std::int64_t> Reader::read_i64() {
  auto c = parse_whitespace();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '-' && (*c < '0' || *c > '9')) return fail(peek_invalid_type("i64"));
  auto n = parse_number();
  if (!n) return fail(n.error());
  switch (n->kind) {
    case Number::Kind::U64:
      // Only the upper bound needs a test: 9223372036854775808 is refused here, while parse_number
      // has already kept I64 values in range.
      if (n->u > static_cast<std::uint64_t>(INT64_MAX)) {
        return fail(fix(invalid_value(describe_unsigned(n->u), "i64")));
      }
      return static_cast<std::int64_t>(n->u);
    case Number::Kind::I64:
      return n->i;
    case Number::Kind::F64:
      break;
  }
  return fail(fix(invalid_type(fmt::format("floating point `{}`", format_f64(n->f)), "i64")));
}

// Accepts integers too and converts them, so 5 reads as 5.0; beyond 2^53 the conversion may round.
Decoded<double> Reader::read_f64() {
  auto c = parse_whitespace();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '-' && (*c < '0' || *c > '9')) return fail(peek_invalid_type("f64"));
  auto n = parse_number();
  if (!n) return fail(n.error());
  switch (n->kind) {
    case Number::Kind::U64:
      return static_cast<double>(n->u);
    case Number::Kind::I64:
      return static_cast<double>(n->i);
    case Number::Kind::F64:
      break;
  }
  return n->f;
}

Decoded<bool> Reader::read_bool() {
  auto c = parse_whitespace();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c == 't') {
    eat();
    if (auto r = parse_ident("rue"); !r) return fail(r.error());
    return true;
  }
  if (*c == 'f') {
    eat();
    if (auto r = parse_ident("alse"); !r) return fail(r.error());
    return false;
  }
  return fail(peek_invalid_type("a boolean"));
}

// When the next byte is not 'n', nothing but white space has been consumed, so the caller can go
// on to read the value itself. The end of the text also gives false and is left for that next read
// to report.
Decoded<bool> Reader::read_null_if_present() {
  auto c = parse_whitespace();
  if (c != 'n') return false;
  eat();
  if (auto r = parse_ident("ull"); !r) return fail(r.error());
  return true;
}

// Counts down before testing, so a budget of 128 allows 127 open levels and the 128th fails. This
// bounds the recursion of read_content and of nested callbacks. Each success must be matched by
// one leave().
Done Reader::enter() {
  if (--remaining_depth_ == 0) return fail(peek_error("recursion limit exceeded"));
  return {};
}

// Steps to the next member or element and returns false at the closing bracket, which stays unread
// for end_object or end_array. `first` starts true and is cleared here, so that a comma is
// required before every item except the first. For objects a true result also promises that the
// reader stands on a quote.
Decoded<bool> Reader::has_next(bool& first, char close) {
  const bool object = close == '}';
  auto c = parse_whitespace();
  if (c == close) return false;
  if (c == ',' && !first) {
    eat();
    c = parse_whitespace();
  } else if (c) {
    if (!first) {
      return fail(peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
    }
    first = false;
  } else {
    return fail(peek_error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
  }
  if (!c) return fail(peek_error("EOF while parsing a value"));
  // A closing bracket straight after a comma, as in [1,].
  if (*c == close) return fail(peek_error("trailing comma"));
  if (object && *c != '"') return fail(peek_error("key must be a string"));
  return true;
}

Done Reader::parse_object_colon() {
  auto c = parse_whitespace();
  if (!c) return fail(peek_error("EOF while parsing an object"));
  if (*c != ':') return fail(peek_error("expected `:`"));
  eat();
  return {};
}

Done Reader::colon() {
  return parse_object_colon();
}

// After a clean run of read_object the brace is next. The other branches serve a run that a
// callback cut short, where read_object reports the callback's error and drops this one.
Done Reader::end_object() {
  auto c = parse_whitespace();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return fail(peek_error("trailing comma"));
  if (c) return fail(peek_error("trailing characters"));
  return fail(peek_error("EOF while parsing an object"));
}

Done Reader::end_array() {
  auto c = parse_whitespace();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (parse_whitespace() == ']') return fail(peek_error("trailing comma"));
    return fail(peek_error("trailing characters"));
  }
  if (c) return fail(peek_error("trailing characters"));
  return fail(peek_error("EOF while parsing a list"));
}

// A failed member ends the loop, and `finish` runs only if every member succeeded. end_object runs
// in both cases, and the callback's error takes precedence over its own.
Done Reader::read_object(std::string_view expected,
                         const std::function<Done(const std::string&)>& member,
                         const std::function<Done()>& finish) {
  auto c = parse_whitespace();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '{') return fail(peek_invalid_type(expected));
  if (auto d = enter(); !d) return d;
  eat();
  Done ret;
  bool first = true;
  for (;;) {
    auto next = has_next(first, '}');
    if (!next) {
      ret = fail(next.error());
      break;
    }
    if (!*next) break;
    // has_next has confirmed the opening quote, and parse_str expects to start after it.
    eat();
    auto key = parse_str();
    if (!key) {
      ret = fail(key.error());
      break;
    }
    ret = member(*key);
    if (!ret) break;
  }
  if (ret && finish) ret = finish();
  // Gives the level back on failure as well, so the count stays balanced for whoever holds the
  // reader.
  leave();
  auto closed = end_object();
  // Positions are filled in after end_object has run, so a field missing from {} is reported at
  // column 2, just past the brace. An unknown name is still placed right after its closing quote,
  // because the colon that follows is not consumed.
  if (!ret) return fail(fix(ret.error()));
  if (!closed) return fail(closed.error());
  return {};
}

Done Reader::read_array(std::string_view expected, const std::function<Done()>& element) {
  auto c = parse_whitespace();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c != '[') return fail(peek_invalid_type(expected));
  if (auto d = enter(); !d) return d;
  eat();
  Done ret;
  bool first = true;
  for (;;) {
    auto next = has_next(first, ']');
    if (!next) {
      ret = fail(next.error());
      break;
    }
    if (!*next) break;
    ret = element();
    if (!ret) break;
  }
  leave();
  auto closed = end_array();
  // end_array may already have stepped over a comma: an element callback that fails without a
  // position on the 5 of [5,6] is reported at column 3.
  if (!ret) return fail(fix(ret.error()));
  if (!closed) return fail(closed.error());
  return {};
}

// Recurses through read_array and read_object, so buffered values obey the same depth limit and
// syntax checks as typed reads. Numbers keep the kind that parse_number gave them, which lets
// content_unsigned refuse 5.0 later just as read_unsigned does.
Decoded<Content> Reader::read_content() {
  auto c = parse_whitespace();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  Content out;
  switch (*c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return fail(r.error());
      return out;
    case 't':
    case 'f':
      eat();
      // `c` is a copy of the first byte, so it still tells true from false after eat() has moved
      // on.
      if (auto r = parse_ident(*c == 't' ? "rue" : "alse"); !r) return fail(r.error());
      out.kind = Content::Kind::Bool;
      out.b = *c == 't';
      return out;
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return fail(s.error());
      out.kind = Content::Kind::String;
      out.s = std::move(*s);
      return out;
    }
    case '[': {
      out.kind = Content::Kind::Seq;
      auto r = read_array("any value", [&]() -> Done {
        auto e = read_content();
        if (!e) return fail(e.error());
        out.seq.push_back(std::move(*e));
        return {};
      });
      if (!r) return fail(r.error());
      return out;
    }
    case '{': {
      out.kind = Content::Kind::Map;
      auto r = read_object("any value", [&](const std::string& key) -> Done {
        if (auto col = colon(); !col) return col;
        auto e = read_content();
        if (!e) return fail(e.error());
        out.map.push_back({key, std::move(*e)});
        return {};
      });
      if (!r) return fail(r.error());
      return out;
    }
    default:
      break;
  }
  if (*c == '-' || (*c >= '0' && *c <= '9')) {
    auto n = parse_number();
    if (!n) return fail(n.error());
    out.kind = n->kind == Number::Kind::U64   ? Content::Kind::U64
               : n->kind == Number::Kind::I64 ? Content::Kind::I64
                                              : Content::Kind::F64;
    out.u = n->u;
    out.i = n->i;
    out.f = n->f;
    return out;
  }
  return fail(peek_error("expected value"));
}

// Buffers the value and discards it, so a skipped member must still be valid JSON within the depth
// limit.
Done Reader::skip_value() {
  auto c = read_content();
  if (!c) return fail(c.error());
  return {};
}

Done Reader::end() {
  // Tests whether any byte remains, not its value, so even a zero byte counts as trailing.
  if (parse_whitespace()) return fail(peek_error("trailing characters"));
  return {};
}

Done read_struct(Reader& r, std::string_view expected, const std::vector<Field>& fields,
                 bool deny_unknown) {
  // One flag per field, local to this call, so nested records of the same type do not affect each
  // other.
  std::vector<bool> seen(fields.size(), false);
  return r.read_object(
      expected,
      [&](const std::string& key) -> Done {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          const Field& f = fields[i];
          // The empty test keeps a field without an alias from matching a member whose name is the
          // empty string.
          if (key != f.name && (f.alias.empty() || key != f.alias)) continue;
          // A name and its alias share one flag, so an object holding both fails as a duplicate,
          // reported under the main name. The check comes before the colon, so the repeated value
          // is never read.
          if (seen[i]) return fail(duplicate_field(f.name));
          seen[i] = true;
          if (auto c = r.colon(); !c) return c;
          return f.read(r);
        }
        if (deny_unknown) {
          std::vector<std::string_view> known;
          // Only main names are listed in the error; aliases are accepted but not advertised.
          for (const Field& f : fields) known.push_back(f.name);
          return fail(unknown_field(key, known));
        }
        if (auto c = r.colon(); !c) return c;
        return r.skip_value();
      },
      [&]() -> Done {
        // Stops at the first gap in table order, so with several members missing the order of
        // `fields` decides which is named. A member present as null counts as seen; whether null
        // is acceptable is up to its read function.
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].name));
        }
        return {};
      });
}

}  // namespace tarn::json::jd
