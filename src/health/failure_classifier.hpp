// Turns the log of a failed engine launch or benchmark run into a failure class and one
// line of evidence, using the recipe's failure patterns and a built-in out-of-memory rule;
// also checks a recipe's pattern list before the recipe is accepted.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn::health {

// One entry of a recipe's `failurePatterns` (JSON keys "id", "pattern", "failure_class").
struct FailurePattern {
  std::string id;
  std::string pattern;        // RE2 syntax, matched case-insensitively
  std::string failure_class;  // "oom", "engine_arg", "model_load", ...
};

struct FailureMatch {
  std::string excerpt;                    // the matching line, trimmed, at most 300 characters
  std::optional<std::string> pattern_id;  // absent for the built-in rule
  std::string failure_class;
  bool operator==(const FailureMatch&) const = default;
};

inline constexpr std::size_t kMaxFailurePatterns = 32;
inline constexpr std::size_t kMaxFailurePatternIdBytes = 64;
inline constexpr std::size_t kMaxFailurePatternBytes = 512;
inline constexpr std::size_t kMaxCompiledPatternBytes = 1 << 20;
inline constexpr std::size_t kFailureExcerptChars = 300;
inline constexpr std::string_view kBuiltinOomPattern = R"((?i)\b(?:oom|out of (?:gpu )?memory)\b)";

// 1 to 64 bytes of "a"-"z" and "0"-"9", with "-", "." and "_" allowed after the first.
bool is_valid_failure_pattern_id(std::string_view id);

// The first problem of the list, as the text a recipe is rejected with; nothing when valid.
std::optional<std::string> validate_failure_patterns(std::span<const FailurePattern> patterns);

// The first of the first 32 usable recipe patterns (in list order) that matches anywhere in
// the log, else the built-in out-of-memory rule, else nothing.
std::optional<FailureMatch> classify_failure(std::span<const FailurePattern> patterns,
                                             std::string_view log);

// The line holding byte `start`, trimmed of Unicode white space, cut to 300 characters.
std::string build_failure_excerpt(std::string_view log, std::size_t start);

}  // namespace tarn::health
