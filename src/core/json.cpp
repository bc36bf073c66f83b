#include "core/json.hpp"
#include "core/json_arena.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tarn::json {

namespace {

// Builds the value as Boost's own parser does, except for numbers with a fraction or an
// exponent: Boost 1.81 converts those with a fast method that is off by a unit in the last
// place for many of them (1.5555555555555757e121 comes back as ...55e121), so a double the
// worker writes exactly would not read back as itself. They are converted again from
// their text with correct rounding.
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  using ec = boost::system::error_code;
  using sv = bj::string_view;

  explicit ValueBuilder(bj::storage_ptr storage) : storage_(std::move(storage)) {}

  Value release() { return stack_.release(); }

  bool on_document_begin(ec&) {
    stack_.reset(storage_);
    return true;
  }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t n, ec&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t n, ec&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(sv s, std::size_t, ec&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(sv s, std::size_t, ec&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(sv s, ec&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, sv, ec&) {
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, sv, ec&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  // A number past the double range is refused here, as it is read: kept, it would be an
  // infinity, which the writer prints as "Infinity", a text no JSON reader takes back; and
  // refused only in the finished value, it would pass unseen wherever a later duplicate
  // member replaced it. A number too small for a double reads as zero.
  bool on_double(double d, sv s, ec& error) {
    number_.append(s.data(), s.size());
    double exact = 0;
    const char* end = number_.data() + number_.size();
    const auto r = std::from_chars(number_.data(), end, exact);
    number_.clear();
    if (r.ptr == end && r.ec == std::errc()) {
      d = exact;
    } else if (r.ptr == end && r.ec == std::errc::result_out_of_range) {
      // Too large or too small: the parser's own rough value tells which.
      d = std::copysign(std::fabs(d) < 1 ? 0.0 : HUGE_VAL, d);
    }
    if (!std::isfinite(d)) {
      error = bj::error::exponent_overflow;
      return false;
    }
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(ec&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }

 private:
  bj::storage_ptr storage_;  // where the values' own memory comes from
  // Room for the values under construction: a document the size of a controller frame
  // builds without allocating any for them.
  unsigned char temp_[2048];
  bj::value_stack stack_{{}, temp_, sizeof temp_};
  std::string number_;
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text, ParseOptions opts) {
  return parse_in({}, text, opts);
}

std::expected<Value, std::string> parse_in(bj::storage_ptr storage, std::string_view text,
                                           ParseOptions opts) {
  bj::parse_options po;
  po.max_depth = opts.max_depth;
  bj::basic_parser<ValueBuilder> p(po, std::move(storage));
  boost::system::error_code ec;
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = bj::error::extra_data;
  if (ec) return std::unexpected(ec.message());
  return p.handler().release();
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
