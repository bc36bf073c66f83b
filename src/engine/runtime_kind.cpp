#include "engine/runtime_kind.hpp"

#include <charconv>
#include <cstdlib>

#include "core/util.hpp"

namespace tarn::engine {

namespace {

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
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

std::vector<std::uint32_t> parse_gpu_id_list(std::string_view text) {
  std::vector<std::uint32_t> ids;
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = core::trim(text.substr(0, comma));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint32_t id = 0;
    const auto* end = piece.data() + piece.size();
    if (!piece.empty() && piece.front() != '+' && piece.front() != '-') {
      auto [ptr, ec] = std::from_chars(piece.data(), end, id, 10);
      if (ec == std::errc() && ptr == end) ids.push_back(id);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

}  // namespace tarn::engine
