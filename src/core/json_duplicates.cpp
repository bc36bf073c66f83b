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
  int depth = 0;
  bool top_is_object = false;
  std::string key;
  std::vector<std::string> seen;
  std::optional<std::string> duplicate;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    if (depth == 0) top_is_object = true;
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(error_code&) {
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(sv s, std::size_t, error_code&) {
    if (depth == 1 && top_is_object) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, error_code&) {
    if (depth != 1 || !top_is_object) return true;
    key.append(s.data(), s.size());
    const bool counted = only.size() == 0 || std::find(only.begin(), only.end(), key) != only.end();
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

}  // namespace

std::optional<std::string> find_duplicate_member(std::string_view text,
                                                 std::initializer_list<std::string_view> only) {
  bj::parse_options po;
  po.max_depth = 1024;
  bj::basic_parser<DuplicateScan> p(po);
  p.handler().only = only;
  error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  return p.handler().duplicate;
}

}  // namespace tarn::json
