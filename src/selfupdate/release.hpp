// Where signed releases come from and how one artifact is fetched: into memory, under a
// hard byte cap, so that a misbehaving server can exhaust neither memory nor disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/rt.hpp"

namespace tarn::selfupdate {

inline constexpr const char* kReleaseUrlVar = "TARN_CONTROLLER_RELEASE_URL";
inline constexpr std::uint64_t kExecutableCap = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t kSignatureCap = 8'192;
inline constexpr std::chrono::seconds kDownloadTimeout{600};

// The first of: TARN_CONTROLLER_RELEASE_URL (set, UTF-8, not empty) without trailing "/";
// the base the controller announced; "{first controller URL}/api/releases" with the
// WebSocket scheme made HTTP, the path from "/ws/" on dropped and trailing "/" removed.
// Nothing when none applies.
std::optional<std::string> release_base_url(std::span<const std::string> controller_urls);

// Appends the chunk when the buffer stays within the cap and says whether it did; the
// buffer's storage never grows past the cap either.
bool append_within_cap(std::string& buffer, std::string_view chunk, std::uint64_t cap);

// The member's value when it exists and is a JSON string.
std::optional<std::string> json_string_member(const json::Object& object, std::string_view name);

// One GET (600 s in all, http and https only, also after redirects; TLS trusts the system
// roots and the identity's ca.pem), the whole body or the error text. A length announced
// beyond the cap is refused before any body byte is taken, a body that grows past it at
// the chunk that crosses it. Nothing is retried or written to disk.
rt::Awaitable<std::expected<std::string, std::string>> download_capped(std::string url,
                                                                       std::uint64_t cap);
// The same on the calling thread; the transfer ends early once `cancelled` is raised.
std::expected<std::string, std::string> download_capped_blocking(
    const std::string& url, std::uint64_t cap, const std::atomic<bool>* cancelled = nullptr);

}  // namespace tarn::selfupdate
