// The environment a handover replacement is started with. Present exactly in a
// replacement process: the old worker sets all four variables when it starts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarn::selfupdate {

inline constexpr const char* kHandoverGenerationVar = "TARN_HANDOVER_GENERATION";
inline constexpr const char* kHandoverTokenVar = "TARN_HANDOVER_TOKEN";
inline constexpr const char* kHandoverGatewayPortVar = "TARN_HANDOVER_GATEWAY_PORT";
inline constexpr const char* kHandoverOldPidVar = "TARN_HANDOVER_OLD_PID";

struct HandoverEnv {
  std::string generation;
  std::string token;
  std::uint16_t gateway_port = 0;  // the replacement's data gateway port, never 0
  std::int32_t old_pid = 0;        // the old worker's process id, never 0
};

// All four variables set and valid once the white space around them is trimmed (non-empty
// texts, a non-zero port, a positive process id), or nothing: a partial set is no handover.
std::optional<HandoverEnv> read_handover_env();

}  // namespace tarn::selfupdate
