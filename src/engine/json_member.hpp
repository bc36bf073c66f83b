// Reading the Docker engine's answers: a member of an object, or nothing for a value that is
// missing or no object; a decimal text (a port or GPU label), or nothing for any other text.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace tarn::engine {

inline const json::Value* json_member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->get_object().if_contains(key) : nullptr;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tarn::engine
