// Helpers shared by the handover tests: records that pass the claim, file modes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/util.hpp"
#include "selfupdate/handover/record.hpp"
#include "selfupdate/handover/store.hpp"
#include "support/temp_dir.hpp"

namespace tarn::selfupdate::test_support {

using test::mode_of;

inline constexpr const char* kGeneration = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kToken =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr const char* kDigest =
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A prepared record whose old generation is this very test process.
inline HandoverRecord prepared_record() {
  HandoverRecord r;
  r.generation = kGeneration;
  r.token = kToken;
  r.expected_artifact_sha256 = kDigest;
  r.old_pid = static_cast<std::uint32_t>(::getpid());
  r.old_start_ticks = process_start_ticks(::getpid()).value_or(0);
  r.gateway_port = 8302;
  r.old_gateway_port = 8300;
  r.created_at_ms = core::now_epoch_ms();
  r.expires_at_ms = r.created_at_ms + kHandoverLifetimeMs;
  r.state = HandoverState::Prepared;
  return r;
}

inline HandoverEnv env_for(const HandoverRecord& r) {
  return HandoverEnv{r.generation, r.token, r.gateway_port, static_cast<std::int32_t>(r.old_pid)};
}

}  // namespace tarn::selfupdate::test_support
