/*
 * Builds per-writer staging paths by suffixing the given path with the writer's id, verbatim if
 * plain, else hashed.
 */
#include "cache/writer_names.hpp"

#include <algorithm>

#include "core/sha256.hpp"

namespace tarn::cache {

namespace {

constexpr std::size_t kMaxPlainWriter = 64;
constexpr std::size_t kHashedWriterDigits = 32;

bool is_plain_writer(std::string_view id) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  // all_of is true for an empty range, so an empty id needs its own test.
  return !id.empty() && id.size() <= kMaxPlainWriter && std::all_of(id.begin(), id.end(), allowed);
}

}  // namespace

std::string writer_name_part(std::string_view writer_id) {
  if (is_plain_writer(writer_id)) return std::string(writer_id);
  // The dot is outside the plain alphabet, which keeps hashed names distinct from plain ones.
  return "h." + core::sha256_hex(writer_id).substr(0, kHashedWriterDigits);
}

std::filesystem::path writer_staging_path(const std::filesystem::path& path,
                                          const std::optional<std::string>& writer) {
  if (!writer) return path;
  std::filesystem::path out = path;
  // += extends the last component, where /= would add a new one.
  out += std::string(kWriterNameSeparator) + writer_name_part(*writer);
  return out;
}

}  // namespace tarn::cache
