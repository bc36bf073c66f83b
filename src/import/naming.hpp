// The small pure functions that name things in a model import: the identity of an import
// unit and the suggested slug of a raw-weights folder. Repository ids from cache directory
// names are cache::parse_repo_dir_name.
#pragma once

#include <string>
#include <string_view>

namespace tarn::import {

// Domain-separation prefix of unit identities (hashed with a zero byte after it).
inline constexpr std::string_view kImportUnitIdTag = "tarnwell-model-import-unit-v1";
// What a slug with nothing left in it becomes.
inline constexpr std::string_view kFallbackSlug = "model";
inline constexpr std::size_t kMaxSlugChars = 64;

// SHA-256 over the tag, a zero byte and each field as its 8-byte big-endian length and its
// bytes, as 64 lower-case hexadecimal digits. The length prefixes keep ("a", "b") apart from
// ("ab", ""). Fields: ("repository", repo id, revision, ""), ("gguf_quant", repo id, revision,
// group key), ("raw_weights", canonical source path, "", "").
std::string import_unit_id(std::string_view kind, std::string_view first, std::string_view second,
                           std::string_view third);

// The last path component ("/" or "\" separated), lower-cased, reduced to a-z, 0-9, ".", "_"
// and single "-" for every run of anything else, trimmed of "-", "." and "_" at both ends,
// at most 64 characters; "model" when nothing is left.
std::string private_model_slug(std::string_view name);

}  // namespace tarn::import
