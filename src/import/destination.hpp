// What the destination directory of an import in the primary hub holds before anything is
// written there: nothing (free to publish), the expected repository complete and of the
// expected size, or something else, with the reason that becomes the outcome line. Nothing
// here writes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "import/operation.hpp"
#include "import/wire.hpp"

namespace tarn::import {

// Deeper directories than D and 16 levels below it are not examined.
inline constexpr unsigned kMaxDestinationDepth = 17;

struct DestinationAbsent {
  bool operator==(const DestinationAbsent&) const = default;
};
struct DestinationPresent {
  std::uint64_t size_bytes = 0;
  bool operator==(const DestinationPresent&) const = default;
};
struct DestinationBlocked {
  std::string reason;
  bool operator==(const DestinationBlocked&) const = default;
};
using DestinationState = std::variant<DestinationAbsent, DestinationPresent, DestinationBlocked>;

std::expected<DestinationState, ModelImportError> check_import_destination(
    const std::filesystem::path& dest, const ProbeRepository& expected, bool private_model);

// Total size of the regular files below dir; links count nothing and are not followed.
std::expected<std::uint64_t, ModelImportError> verify_import_destination(
    const std::filesystem::path& dir, unsigned depth);

}  // namespace tarn::import
