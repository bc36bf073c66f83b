/*
 * Turns a boost::json value back into text, either compact or indented by two spaces a level. One
 * recursive walk serves both styles: it passes the nesting level down, or -1 for compact, and
 * appends to a single string. Finite doubles go through format_f64, which always prints a point or
 * an exponent, so they stay distinct from integers.
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tarn::json {

namespace bj = boost::json;

// to_chars without a precision yields the fewest digits that read back as the same double; the
// code below only lays those digits out anew. NaN and the infinities become null because JSON has
// no form for them.
std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  // The longest shortest-form double takes 24 characters, as in -1.7976931348623157e+308, so the
  // conversion cannot run out of room.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int len = static_cast<int>(digits.size());
  // 150 arrives as "1.5e+02": digits "15", exp 2, len 2, so k = 1 and kk = 3, which gives "15",
  // one zero and ".0".
  const int k = exp - (len - 1);  // value = digits * 10^k
  const int kk = len + k;         // position of the decimal point from the first digit
  // 1e15 has kk = 16 and is written out in full; 1e16 has kk = 17 and falls to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // 1234.5 has digits "12345" and kk = 4, so the point goes after the fourth digit.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00015 has digits "15" and kk = -3, which puts three zeros after the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 0.0000015 has kk = -5, just past the fixed range, and becomes "1.5e-6".
    out += digits.front();
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes are taken as unsigned so that those of multi-byte UTF-8 characters compare above 0x20
  // and pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void write_scalar(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      break;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case bj::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case bj::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case bj::kind::double_:
      out += format_f64(v.get_double());
      break;
    case bj::kind::string:
      write_string(out, v.get_string());
      break;
    default:
      break;
  }
}

// indent < 0: compact.
void write_value(std::string& out, const bj::value& v, int indent) {
  const bool pretty = indent >= 0;
  auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  if (v.is_object()) {
    const auto& o = v.get_object();
    // Without the early return the pretty form would split an empty object over two lines.
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out += ',';
      first = false;
      newline(indent + 1);
      write_string(out, kv.key());
      out += pretty ? ": " : ":";
      // Compact must stay -1: adding one would give 0 and switch the children to the pretty form.
      write_value(out, kv.value(), pretty ? indent + 1 : -1);
    }
    newline(indent);
    out += '}';
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : a) {
      if (!first) out += ',';
      first = false;
      newline(indent + 1);
      write_value(out, e, pretty ? indent + 1 : -1);
    }
    newline(indent);
    out += ']';
  } else {
    write_scalar(out, v);
  }
}

}  // namespace

std::string write_json_compact(const bj::value& v) {
  std::string out;
  write_value(out, v, -1);
  return out;
}

std::string write_json_pretty(const bj::value& v) {
  std::string out;
  write_value(out, v, 0);
  return out;
}

}  // namespace tarn::json
