/*
 * Maps an environment variable onto one of two constants, so the returned view refers to static
 * text and not to the environment's storage.
 */
#include "engine/runtime_kind.hpp"

#include <cstdlib>

#include "core/util.hpp"

namespace tarn::engine {

namespace {

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z alone, so the result does not depend on the locale.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view engine_runtime_kind() {
  const char* v = std::getenv("TARN_ENGINE_RUNTIME");
  if (v && core::is_valid_utf8(v) && equals_ascii_ci(v, kRuntimeProcess)) return kRuntimeProcess;
  return kRuntimeDocker;
}

}  // namespace tarn::engine
