// The architecture facts of a raw weights folder, taken from the "config.json" at its top as
// the model's authors wrote it: attention heads, key/value heads, context length, hidden size
// and layer count. Whatever the file holds, the result is a value: a fact that is missing or
// not a sensible positive count is simply unknown.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "cache/private_model.hpp"

namespace tarn::import {

inline constexpr std::size_t kMaxPrivateConfigBytes = 4 * 1024 * 1024;

// From the text of a configuration file; anything but a JSON object gives every fact unknown.
cache::PrivateModelArchitecture private_architecture_from_config(std::string_view text);
// From folder/"config.json" (links followed, regular files only, at most 4 MiB).
cache::PrivateModelArchitecture read_private_architecture(const std::filesystem::path& folder);

}  // namespace tarn::import
