#include "import/naming.hpp"

#include <array>

#include "core/sha256.hpp"
#include "core/util.hpp"

namespace tarn::import {

namespace {

void feed_field(core::Sha256& h, std::string_view field) {
  std::array<unsigned char, 8> len{};
  std::uint64_t n = field.size();
  for (std::size_t i = len.size(); i-- > 0;) {
    len[i] = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  h.update(std::span<const unsigned char>(len));
  h.update(field);
}

std::string_view trim_slug_marks(std::string_view s, bool front) {
  constexpr std::string_view kMarks = "-._";
  const std::size_t end = s.find_last_not_of(kMarks);
  s = end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
  if (front) {
    const std::size_t begin = s.find_first_not_of(kMarks);
    s = begin == std::string_view::npos ? std::string_view{} : s.substr(begin);
  }
  return s;
}

// The lower-case form as far as the slug can tell: ASCII letters fold, and the two code
// points whose lower case is (or begins with) an ASCII letter, KELVIN SIGN and CAPITAL I WITH
// DOT ABOVE, give that letter; every other non-ASCII character ends up as "-" either way.
std::string lower_for_slug(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, len] = core::decode_utf8_at(s, i);
    if (len > 1 && cp == 0x212A) {
      out += 'k';
    } else if (len > 1 && cp == 0x130) {
      out += "i\xcc\x87";
    } else if (cp >= 'A' && cp <= 'Z') {
      out += static_cast<char>(cp - 'A' + 'a');
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string import_unit_id(std::string_view kind, std::string_view first, std::string_view second,
                           std::string_view third) {
  core::Sha256 h;
  h.update(kImportUnitIdTag);
  h.update(std::string_view("\0", 1));
  for (std::string_view field : {kind, first, second, third}) feed_field(h, field);
  return h.hex_digest();
}

std::string private_model_slug(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  const std::string lower =
      lower_for_slug(cut == std::string_view::npos ? name : name.substr(cut + 1));
  std::string slug;
  bool after_dot = false;
  bool after_replacement = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
      after_dot = after_replacement = false;
    } else if (c == '.' || c == '_') {
      if (!(c == '.' && after_dot)) slug += c;
      after_replacement = false;
      after_dot = c == '.';
    } else {
      // A multi-byte character is several bytes here, but a run of them gives one "-" anyway.
      if (!after_replacement) slug += '-';
      after_replacement = true;
      after_dot = false;
    }
  }
  std::string_view kept = trim_slug_marks(slug, true);
  kept = trim_slug_marks(kept.substr(0, std::min(kept.size(), kMaxSlugChars)), false);
  return kept.empty() ? std::string(kFallbackSlug) : std::string(kept);
}

}  // namespace tarn::import
