// The old generation's side of starting and discarding a handover: the checks the update
// path makes first (does this process hold the node lock, is a handover already live), the
// creation of the prepared record with fresh secrets and the gateway ports of both
// generations, and its removal when the handover cannot go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "selfupdate/handover/error.hpp"
#include "selfupdate/handover/store.hpp"

namespace tarn::selfupdate {

inline constexpr const char* kHandoverDataPortVar = "TARN_HANDOVER_DATA_PORT";
inline constexpr std::uint16_t kDefaultHandoverDataPort = 8302;

// Where a handover is prepared: the runtime directory of the record, the node lock file and
// this process's data gateway port setting (TARN_DATA_PORT, read by the gateway).
struct HandoverSite {
  std::filesystem::path runtime_dir;
  std::filesystem::path node_lock;
  std::uint16_t data_port = 8300;
};

// The holder's process id in the node lock file's text (white space around it ignored).
std::optional<std::uint32_t> parse_node_lock_holder(std::string_view text);
// TARN_HANDOVER_DATA_PORT's value as it is (no trimming): a non-zero decimal 16-bit port,
// else 8302.
std::uint16_t handover_data_port_from_text(std::optional<std::string_view> text);
// The same on the environment.
std::uint16_t handover_data_port();

// Whether this process holds the node lock: the file names this process and a fresh
// descriptor's non-blocking exclusive flock is refused. A free lock (the probe got it) and
// every failure answer false.
bool owns_node_lock(const std::filesystem::path& lock_path);

// Whether the record in `runtime_dir` is readable and still binds a live process.
bool live_handover_exists(const std::filesystem::path& runtime_dir);

// n bytes of the system's secure random source as 2n lower-case hex digits.
HandoverResult<std::string> generate_handover_secret(std::size_t n);

// Creates the prepared record for a new executable of digest `expected_digest` while this
// generation's gateway listens on `old_gateway_port`; the replacement gets the other port of
// the pair (data port, handover data port). A stale record is replaced under the state lock,
// a live one refused. On success the health-yield signal is armed.
HandoverResult<PreparedHandover> prepare_handover_record(std::string_view expected_digest,
                                                         std::uint16_t old_gateway_port,
                                                         const HandoverSite& site);

// Discards a prepared handover: the record and the claim go only while the record is still
// this generation's. Failures are dropped; the health-yield signal is disarmed in every
// case.
void remove_aborted_handover_record(const PreparedHandover& prepared);

}  // namespace tarn::selfupdate
