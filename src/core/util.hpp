// Small helpers every area shares: time stamps, canonical relative paths, FNV-1a ids,
// the runtime directory, directory sizes, environment readers and random ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarn::core {

// Wall-clock time in Unix epoch milliseconds; 0 before the epoch.
std::uint64_t now_epoch_ms();

// Refuses an empty or absolute path, a backslash or NUL anywhere, and an empty, "." or
// ".." component: "invalid {label}: expected a canonical relative path".
std::optional<std::string> check_canonical_relative_path(std::string_view path,
                                                         std::string_view label);

// Refuses a repository id from a peer or the controller that holds a control character
// (U+0000 to U+001F, U+007F): "{key} must not hold control characters". Such an id keys
// locks and forms cache paths; a NUL would end the path where the key goes on, so the two
// would name different repositories.
std::optional<std::string> check_repo_id_characters(std::string_view id, std::string_view key);

// 64-bit FNV-1a of the bytes, as 16 lower-case hex digits.
std::string fnv1a_hex(std::string_view bytes);
std::uint64_t fnv1a64(std::string_view bytes);

// TARN_RUNTIME_DIR when set, valid UTF-8 and not empty; else /run/tarnwell.
std::filesystem::path runtime_dir();

// Bytes in the tree below a directory (symbolic links followed, each directory visited
// once so a link to an ancestor cannot loop). Never fails: unreadable parts count 0.
std::uint64_t recursive_dir_size(const std::filesystem::path& dir);

// The variable's value when set, valid UTF-8 and not empty (untrimmed).
std::optional<std::string> env_nonempty(const char* name);
// A decimal unsigned 16-bit value (optional leading "+"), else the default.
std::uint16_t env_u16(const char* name, std::uint16_t fallback);
// Parses like env_u16 without the environment.
std::optional<std::uint16_t> parse_u16(std::string_view text);

bool is_valid_utf8(std::string_view s);
// The code point of the UTF-8 sequence at s[i] and its length; a malformed or cut sequence
// counts as its first byte alone.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view s, std::size_t i);
// The bytes as UTF-8 text, each maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string_view trim(std::string_view s);
// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// The text without the Unicode white space around it; a malformed byte is never white space.
std::string_view trim_unicode(std::string_view s);

// Fills the span from the operating system's secure random source; false on failure.
bool random_bytes(std::span<unsigned char> out);
// A fresh random (version 4) UUID in its 8-4-4-4-12 lower-case form.
std::string new_uuid_v4();
std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace tarn::core
