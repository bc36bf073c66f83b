// The debug notation some operator texts use for values: a text in double quotes with its
// special characters escaped, and an optional text as Some("…") or None.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::core {

// "ab\"c" for ab"c: quote, backslash and control characters escaped (\n, \r, \t, \0,
// others as \u{hex}); everything else as it is.
std::string debug_quoted(std::string_view text);

// Some("…") with the text quoted as above, or None.
std::string debug_option(const std::optional<std::string_view>& text);
inline std::string debug_option(const std::optional<std::string>& text) {
  return debug_option(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

}  // namespace tarn::core
