/*
 * Lets a freshly started worker claim the prepared record once and then move it onwards as the
 * replacement. Each change takes the state lock first and ends in update_record_as_replacement,
 * which reads the record again, checks its owner and writes it. Two process-wide flags, separate
 * from the record, tell other threads that the takeover is complete or that an abort was
 * requested.
 */
#include "selfupdate/handover/replacement.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/util.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/unique_fd.hpp"

namespace tarn::selfupdate {
namespace {

std::atomic<bool> g_takeover_complete{false};
std::atomic<bool> g_abort_requested{false};

}  // namespace

bool TakeoverComplete::is_set() {
  return g_takeover_complete.load(std::memory_order_acquire);
}

// The release store pairs with the acquire load in is_set: a thread that sees true also sees what
// was written before the flag was raised.
void TakeoverComplete::set() {
  g_takeover_complete.store(true, std::memory_order_release);
}

bool ReplacementAbortRequested::is_set() {
  return g_abort_requested.load(std::memory_order_acquire);
}

void ReplacementAbortRequested::set() {
  g_abort_requested.store(true, std::memory_order_release);
}

void reset_replacement_flags_for_testing() {
  g_takeover_complete.store(false, std::memory_order_release);
  g_abort_requested.store(false, std::memory_order_release);
}

// Once the takeover is complete the environment is no longer consulted, so this process stops
// counting as a pending replacement.
std::optional<std::string> pending_handover_generation() {
  if (TakeoverComplete::is_set()) return std::nullopt;
  auto env = read_handover_env();
  if (!env) return std::nullopt;
  return std::move(env->generation);
}

HandoverResult<> replacement_transition(const std::filesystem::path& dir, const HandoverEnv& env,
                                        HandoverState next) {
  // Held until the return, so the old generation cannot write between this side's read of the
  // record and its write.
  auto lock = HandoverStateLock::take(dir);
  if (!lock) return handover_fail(std::move(lock.error()));
  return update_record_as_replacement(dir, env, next);
}

HandoverResult<> advance_replacement_state(HandoverState next) {
  auto env = read_handover_env();
  if (!env) return handover_fail(HandoverError::state("this worker is not a handover replacement"));
  return replacement_transition(core::runtime_dir(), *env, next);
}

HandoverResult<> claim_handover_record(const std::filesystem::path& dir, const HandoverEnv& env,
                                       std::string_view own_artifact_sha256) {
  auto lock = HandoverStateLock::take(dir);
  if (!lock) return handover_fail(std::move(lock.error()));

  const auto record_path = dir / kHandoverRecordFile;
  // The file's type, mode and owner are checked before its content is used.
  if (auto ok = open_handover_record(record_path); !ok) return ok;
  auto record = read_handover_record(record_path);
  if (!record) return handover_fail(std::move(record.error()));

  // Generation and token are compared plainly: both come from the root-only runtime
  // directory and the environment the old worker set; neither is offered by a peer.
  const bool authorised =
      record->state == HandoverState::Prepared && record->expires_at_ms >= core::now_epoch_ms() &&
      record->generation == env.generation && record->token == env.token && env.old_pid > 0 &&
      record->old_pid == static_cast<std::uint32_t>(env.old_pid) &&
      record->gateway_port == env.gateway_port &&
      is_same_process(record->old_pid, record->old_start_ticks) &&
      record->expected_artifact_sha256 == own_artifact_sha256;
  // One message covers every mismatch. The old pid is tested for being positive before its cast,
  // as a negative one would wrap to a large unsigned number.
  if (!authorised) return handover_fail(HandoverError::state(std::string(kClaimMismatch)));

  // The marker is created only after the checks, so a refused process leaves none behind to block
  // the rightful one. O_EXCL makes creation fail if the marker exists, even when the record still
  // says prepared.
  const auto claim_path = dir / kHandoverClaimFile;
  UniqueFd marker(
      ::open(claim_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker) {
    return handover_fail(HandoverError::record_io("handover authorization was already claimed",
                                                  core::last_io_error()));
  }
  if (auto w = core::write_all(marker.get(), fmt::format("{}\n", ::getpid())); !w) {
    return handover_fail(HandoverError::record_io("persist handover claim", w.error()));
  }
  // The marker is synced before the record moves to Claimed; an interrupted fsync is simply
  // repeated.
  while (::fsync(marker.get()) != 0) {
    if (errno != EINTR) {
      return handover_fail(
          HandoverError::record_io("persist handover claim", core::last_io_error()));
    }
  }
  // The lock taken above is still held here, as this call requires.
  return update_record_as_replacement(dir, env, HandoverState::Claimed);
}

}  // namespace tarn::selfupdate
