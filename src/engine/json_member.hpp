// Reading the Docker engine's answers: a member of an object, or nothing for a value that is
// missing or no object.
#pragma once

#include <string_view>

#include "core/json.hpp"

namespace tarn::engine {

inline const json::Value* json_member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->get_object().if_contains(key) : nullptr;
}

}  // namespace tarn::engine
