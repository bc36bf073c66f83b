/*
 * Provides stateless helpers for time, path and id checks, hashing, directory sizes, environment
 * values, UTF-8 text and random ids. The checks return an error text, so an empty optional means
 * the input was accepted, while the parsers return an empty optional for input they refuse.
 * Environment readers build on one another: the numeric one takes its text from the one that drops
 * unset, empty or non-UTF-8 values. The text functions walk bytes by index and treat malformed
 * input as an ordinary case.
 */
#include "core/util.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace tarn::core {

std::uint64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::string> check_canonical_relative_path(std::string_view path,
                                                         std::string_view label) {
  auto refuse = [&] {
    return std::optional<std::string>(
        fmt::format("invalid {}: expected a canonical relative path", label));
  };
  if (path.empty() || path.front() == '/') return refuse();
  if (path.find('\\') != std::string_view::npos) return refuse();
  if (path.find('\0') != std::string_view::npos) return refuse();
  std::size_t start = 0;
  // Each pass checks one component, the last one included, so a trailing or doubled slash shows up
  // as an empty component: "a/b/" is refused on its third pass.
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view c =
        path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (c.empty() || c == "." || c == "..") return refuse();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The order matters: FNV-1a mixes the byte in before multiplying, and the product wraps modulo
// 2^64. Empty input returns the starting value unchanged.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::optional<std::string> check_repo_id_characters(std::string_view id, std::string_view key) {
  const bool control = std::any_of(id.begin(), id.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, so
    // non-ASCII UTF-8 would be refused without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (!control) return std::nullopt;
  return std::string(key) + " must not hold control characters";
}

std::string fnv1a_hex(std::string_view bytes) {
  // Zero padding keeps the text at 16 digits even when the hash has leading zeros.
  return fmt::format("{:016x}", fnv1a64(bytes));
}

std::filesystem::path runtime_dir() {
  if (auto v = env_nonempty("TARN_RUNTIME_DIR")) return *v;
  return "/run/tarnwell";
}

namespace {

std::uint64_t dir_size(const std::filesystem::path& dir,
                       std::set<std::pair<dev_t, ino_t>>& visited) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return 0;
  // Device and inode identify a directory whatever path led to it, so one reached again through a
  // link adds 0. The set is shared by the whole recursion. Files are not tracked: one with two
  // hard links in the tree counts twice.
  if (!visited.emplace(st.st_dev, st.st_ino).second) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat est;
    // stat follows links, so a dangling link fails here and is skipped without ending the walk.
    if (::stat(it->path().c_str(), &est) != 0) continue;
    if (S_ISDIR(est.st_mode)) {
      total += dir_size(it->path(), visited);
    } else {
      total += static_cast<std::uint64_t>(est.st_size);
    }
  }
  return total;
}

}  // namespace

std::uint64_t recursive_dir_size(const std::filesystem::path& dir) {
  std::set<std::pair<dev_t, ino_t>> visited;
  return dir_size(dir, visited);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned c = p[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size() || (p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Well-shaped sequences can still be invalid: overlong forms (C0 80 would give 0, which needs
    // one byte), surrogates, and values above U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string_view s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

std::optional<std::uint16_t> parse_u16(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit also keeps the sum from overflowing: n is at most 65535 before the
    // next step, which reaches 655359 at most. "65536" is refused at its last digit, while leading
    // zeros are accepted.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

std::uint16_t env_u16(const char* name, std::uint16_t fallback) {
  auto v = env_nonempty(name);
  if (!v) return fallback;
  return parse_u16(*v).value_or(fallback);
}

bool random_bytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it already has.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::string new_uuid_v4() {
  unsigned char b[16] = {};
  if (!random_bytes(b)) {
    const std::uint64_t ms = now_epoch_ms();
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * i));
  }
  // The high half of byte 6 holds version 4 and the top two bits of byte 8 hold the variant 10;
  // the other bits stay as they were. For example, 0xAB becomes 0x4B in byte 6, and 0xFF becomes
  // 0xBF in byte 8.
  b[6] = static_cast<unsigned char>(0x40 | (b[6] & 0x0F));
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3F));
  const std::string h = to_hex(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20, 12));
}

// Requires i < s.size(). The returned length is at least 1, so a caller stepping by it always
// moves forward.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 1;
  if (i + len > s.size()) return {c, 1};
  if (len == 1) return {c, 1};
  // The shift leaves the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3 and 0x07 for
  // 4.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {c, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, len};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  // These starting values make text of nothing but white space come out empty. Otherwise begin
  // stays at the first non-space character and end moves past each later one: " a b " gives begin
  // 1 and end 4.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, len] = decode_utf8_at(s, i);
    // A lone byte of 0x80 or above is a malformed sequence, not U+0085 or U+00A0.
    const bool space = (len > 1 || cp < 0x80) && is_unicode_space(cp);
    if (!space) {
      begin = std::min(begin, i);
      end = i + len;
    }
    i += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Only the second byte has a narrowed range. It rules out overlong forms after E0 and F0,
    // surrogates after ED, and values above U+10FFFF after F4.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < s.size()) {
      const auto b = static_cast<unsigned char>(s[j]);
      const bool fits = got == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      ++j;
      ++got;
    }
    if (need != 0 && got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // A byte that did not fit is not consumed and is examined again as a possible lead. E2 82 41
    // thus becomes one U+FFFD followed by "A".
    i = j;
  }
  return out;
}

}  // namespace tarn::core
