// Duplicate-member detection with a streaming parse: the DOM parser drops duplicates
// silently, so readers that must refuse them scan the text first.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <vector>

#include "core/json.hpp"

namespace tarn::json {
namespace {

using boost::system::error_code;
using sv = boost::json::string_view;

struct DuplicateScan {
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  std::initializer_list<std::string_view> only;
  bool nested = false;  // every object at any depth, not only the top-level one
  int depth = 0;
  std::string key;
  // The names seen so far in each open object that is checked; arrays push no frame.
  std::vector<std::vector<std::string>> frames;
  std::vector<bool> is_object;
  std::optional<std::string> duplicate;

  bool checked() const { return !is_object.empty() && is_object.back() && (nested || depth == 1); }
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  // Only the objects whose names are compared keep a frame: a top-level scan of a text with
  // nested objects allocates for the top level alone.
  bool on_object_begin(error_code&) {
    ++depth;
    is_object.push_back(true);
    if (nested || depth == 1) frames.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    if (nested || depth == 1) frames.pop_back();
    --depth;
    is_object.pop_back();
    return true;
  }
  bool on_array_begin(error_code&) {
    ++depth;
    is_object.push_back(false);
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    is_object.pop_back();
    return true;
  }
  bool on_key_part(sv s, std::size_t, error_code&) {
    if (checked()) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, error_code&) {
    if (!checked()) return true;
    key.append(s.data(), s.size());
    const bool counted = only.size() == 0 || std::find(only.begin(), only.end(), key) != only.end();
    auto& seen = frames.back();
    if (counted && !duplicate) {
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        duplicate = key;
      } else {
        seen.push_back(key);
      }
    }
    key.clear();
    return true;
  }
  bool on_string_part(sv, std::size_t, error_code&) { return true; }
  bool on_string(sv, std::size_t, error_code&) { return true; }
  bool on_number_part(sv, error_code&) { return true; }
  bool on_int64(std::int64_t, sv, error_code&) { return true; }
  bool on_uint64(std::uint64_t, sv, error_code&) { return true; }
  bool on_double(double, sv, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(sv, error_code&) { return true; }
  bool on_comment(sv, error_code&) { return true; }
};

std::optional<std::string> scan_duplicates(std::string_view text,
                                           std::initializer_list<std::string_view> only,
                                           bool nested) {
  bj::parse_options po;
  po.max_depth = 1024;
  bj::basic_parser<DuplicateScan> p(po);
  p.handler().only = only;
  p.handler().nested = nested;
  error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  return p.handler().duplicate;
}

}  // namespace

std::optional<std::string> find_duplicate_member(std::string_view text,
                                                 std::initializer_list<std::string_view> only) {
  return scan_duplicates(text, only, false);
}

std::optional<std::string> find_duplicate_member_nested(
    std::string_view text, std::initializer_list<std::string_view> only) {
  return scan_duplicates(text, only, true);
}

namespace {

// A small scanner over a text that already parsed as JSON: it only finds where values end.
struct Scan {
  std::string_view t;
  std::size_t i = 0;
  bool ok() const { return i < t.size(); }
  void ws() {
    while (ok() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  }
  // At an opening quote; leaves i after the closing one and returns the raw contents.
  std::optional<std::string_view> string() {
    if (!ok() || t[i] != '"') return std::nullopt;
    const std::size_t start = ++i;
    while (ok() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
    if (!ok()) return std::nullopt;
    return t.substr(start, i++ - start);
  }
  bool value() {
    ws();
    if (!ok()) return false;
    if (t[i] == '"') return string().has_value();
    if (t[i] == '{' || t[i] == '[') {
      int depth = 0;
      while (ok()) {
        const char c = t[i];
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++i;
        if (depth == 0) return true;
      }
      return false;
    }
    while (ok() && std::string_view(",}] \t\r\n").find(t[i]) == std::string_view::npos) ++i;
    return true;
  }
};

}  // namespace

std::optional<MemberReader::Member> MemberReader::next() {
  if (ended_) return std::nullopt;
  ended_ = true;  // until this member has been read whole
  Scan s{text_, at_};
  s.ws();
  if (!s.ok() || text_[s.i] != (opened_ ? ',' : '{')) return std::nullopt;
  ++s.i;
  opened_ = true;
  s.ws();
  auto raw = s.string();
  if (!raw) return std::nullopt;
  std::string_view name = *raw;
  if (name.find('\\') != std::string_view::npos) {
    auto decoded = parse("\"" + std::string(name) + "\"");
    if (!decoded || !decoded->is_string()) return std::nullopt;
    decoded_ = std::string(decoded->get_string());
    name = decoded_;
  }
  s.ws();
  if (!s.ok() || text_[s.i] != ':') return std::nullopt;
  ++s.i;
  s.ws();
  const std::size_t start = s.i;
  if (!s.value()) return std::nullopt;
  at_ = s.i;
  ended_ = false;
  return Member{name, text_.substr(start, s.i - start)};
}

std::optional<std::string_view> member_text(std::string_view object_text, std::string_view name) {
  MemberReader members(object_text);
  while (auto m = members.next()) {
    if (m->name == name) return m->text;
  }
  return std::nullopt;
}

}  // namespace tarn::json
