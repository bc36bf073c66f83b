/*
 * Matches a log against recipe patterns and then a built-in rule, and turns the byte offset of the
 * first hit into a trimmed line of evidence. Validation and classification share the same id
 * check, length check and compile options, so a list that passes validate_failure_patterns has no
 * entry skipped by classify_failure. Recipe patterns are compiled anew on each call, while the
 * built-in one is compiled once.
 */
#include "health/failure_classifier.hpp"

#include <re2/re2.h>

#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/util.hpp"

namespace tarn::health {

namespace {

// Recipe patterns: case-insensitive, compiled size bounded; everything else as RE2 defaults
// (UTF-8, "." stops at a line feed, "^"/"$" at the ends of the whole text, leftmost-first).
std::unique_ptr<RE2> compile_recipe_pattern(std::string_view pattern) {
  RE2::Options o;
  o.set_case_sensitive(false);
  o.set_max_mem(static_cast<int64_t>(kMaxCompiledPatternBytes));
  o.set_log_errors(false);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
}

// Case folding comes from "(?i)" in the pattern itself, so no option is set for it. The object is
// never deleted and stays valid until the process exits.
const RE2& builtin_oom() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return new RE2(re2::StringPiece(kBuiltinOomPattern.data(), kBuiltinOomPattern.size()), o);
  }();
  return *re;
}

std::optional<std::size_t> find(const RE2& re, std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
  // The match is a view into `text`, so the pointer difference is the byte offset of its start.
  return static_cast<std::size_t>(match.data() - text.data());
}

bool usable_length(std::string_view pattern) {
  return !pattern.empty() && pattern.size() <= kMaxFailurePatternBytes;
}

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

bool is_valid_failure_pattern_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxFailurePatternIdBytes) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Punctuation needs i > 0: "a.b" passes and ".a" does not.
    const bool punct = i > 0 && (c == '-' || c == '.' || c == '_');
    if (!alnum && !punct) return false;
  }
  return true;
}

std::optional<std::string> validate_failure_patterns(std::span<const FailurePattern> patterns) {
  if (patterns.size() > kMaxFailurePatterns) {
    return fmt::format("failurePatterns exceeds {} entries", kMaxFailurePatterns);
  }
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const FailurePattern& p = patterns[i];
    if (!is_valid_failure_pattern_id(p.id)) {
      return fmt::format("failurePatterns[{}] has an invalid id", i);
    }
    // The set holds views into `patterns`, which outlives it.
    if (!seen.insert(p.id).second) {
      return fmt::format("failurePatterns[{}] duplicates id {}", i, p.id);
    }
    if (!usable_length(p.pattern)) {
      return fmt::format("failurePatterns[{}] has an invalid length", i);
    }
    auto re = compile_recipe_pattern(p.pattern);
    if (!re->ok()) return fmt::format("failurePatterns[{}] is invalid: {}", i, re->error());
  }
  return std::nullopt;
}

std::optional<FailureMatch> classify_failure(std::span<const FailurePattern> patterns,
                                             std::string_view log) {
  const std::size_t tried = std::min(patterns.size(), kMaxFailurePatterns);
  for (std::size_t i = 0; i < tried; ++i) {
    const FailurePattern& p = patterns[i];
    if (!is_valid_failure_pattern_id(p.id) || !usable_length(p.pattern)) continue;
    auto re = compile_recipe_pattern(p.pattern);
    if (!re->ok()) continue;
    // List order decides, not position in the log: a hit of pattern 0 on the last line beats one
    // of pattern 1 on the first.
    if (auto at = find(*re, log)) {
      return FailureMatch{build_failure_excerpt(log, *at), p.id, p.failure_class};
    }
  }
  if (auto at = find(builtin_oom(), log)) {
    return FailureMatch{build_failure_excerpt(log, *at), std::nullopt, "oom"};
  }
  return std::nullopt;
}

std::string build_failure_excerpt(std::string_view log, std::size_t start) {
  start = std::min(start, log.size());
  // The search starts before `start`, so a match on a line feed belongs to the line it ends: in
  // "ab\ncd", start 2 gives "ab".
  const std::size_t nl_before = start == 0 ? std::string_view::npos : log.rfind('\n', start - 1);
  std::size_t begin = nl_before == std::string_view::npos ? 0 : nl_before + 1;
  std::size_t end = log.find('\n', start);
  if (end == std::string_view::npos) end = log.size();
  std::string_view line = log.substr(begin, end - begin);

  std::size_t b = 0;
  while (b < line.size()) {
    auto [cp, len] = core::decode_utf8_at(line, b);
    if (!core::is_unicode_space(cp)) break;
    b += len;
  }
  std::size_t e = line.size();
  while (e > b) {
    // Steps back to the lead byte of the last character: for a trailing U+3000 (3 bytes), s passes
    // two continuation bytes and e then drops by 3. If the decoded length does not end exactly at
    // e, the bytes are malformed and trimming stops.
    std::size_t s = e - 1;
    while (s > b && is_continuation(static_cast<unsigned char>(line[s]))) --s;
    auto [cp, len] = core::decode_utf8_at(line, s);
    if (s + len != e || !core::is_unicode_space(cp)) break;
    e = s;
  }
  line = line.substr(b, e - b);

  std::size_t chars = 0;
  std::size_t i = 0;
  // Counts characters, not bytes, so 300 three-byte characters yield 900 bytes and none is split.
  while (i < line.size() && chars < kFailureExcerptChars) {
    i += core::decode_utf8_at(line, i).second;
    ++chars;
  }
  return std::string(line.substr(0, i));
}

}  // namespace tarn::health
