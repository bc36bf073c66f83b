/*
 * Builds a CUDA session on one GPU and runs memory pattern passes and timed burn launches in it.
 * open_test_session finds the device, retains its context, loads the kernels and allocates the
 * buffers; a torture session then claims the free memory as chunks. A pattern pass queues fills
 * and checks over those chunks and reads back one shared mismatch counter, while a burn repeats
 * one kernel and adapts its length to the measured time. Driver failures that end a step come back
 * as text, and the destructor releases whatever had been acquired by then.
 */
#include "gpu/cuda/test_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/util.hpp"
#include "gpu/cuda/kernels.hpp"

namespace tarn::gpu::cuda {

namespace {

constexpr std::size_t kJitLogBytes = 4096;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The JIT log: the whole buffer as UTF-8, trailing NULs dropped, blanks trimmed.
std::string jit_log_text(const char* buf, std::size_t size) {
  std::string_view raw(buf, size);
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  return std::string(core::trim(utf8_lossy(raw)));
}

}  // namespace

// Sixteen bytes give 32 hex digits, cut at offsets 8, 12, 16 and 20. The zero-padded width
// matters: a byte 0x0a must become "0a", or later groups would shift.
std::string render_gpu_uuid(const CUuuid& uuid) {
  std::string hex;
  for (unsigned char b : uuid.bytes) hex += fmt::format("{:02x}", b);
  return fmt::format("GPU-{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

// With 256 iterations, a launch of 0.1 s gives a factor of 0.5 and 128 next; one of 0.01 s gives
// 5, held to 4, so 1024. The floor of 1e-6 keeps a zero duration from dividing by zero.
std::uint32_t next_burn_iters(std::uint32_t iters, double launch_seconds) {
  const double x = std::clamp(0.05 / std::max(launch_seconds, 1e-6), 0.25, 4.0);
  const double scaled = std::round(x * static_cast<double>(iters));
  // Written as a negation so that NaN also lands here. A count of 1 scaled by 0.25 rounds to 0 and
  // is raised back to 1, since a count of 0 could never grow again.
  if (!(scaled >= 1)) return 1;
  return static_cast<std::uint32_t>(std::min(scaled, static_cast<double>(kMaxBurnIters)));
}

CudaTestSession::CudaTestSession(std::shared_ptr<const CudaDriverTable> table, CUdevice device,
                                 MonotonicClock clock)
    : table_(std::move(table)), device_(device), clock_(std::move(clock)) {}

// Each handle is tested because the session may have been dropped halfway through opening. Memory
// and module go first, while the context they belong to is still retained; the context is released
// last.
CudaTestSession::~CudaTestSession() {
  const CudaDriverTable& t = *table_;
  for (const auto& [ptr, size] : chunks_) t.cuMemFree(ptr);
  if (error_counter_) t.cuMemFree(error_counter_);
  if (burn_out_) t.cuMemFree(burn_out_);
  if (module_) t.cuModuleUnload(module_);
  if (context_retained_) t.cuDevicePrimaryCtxRelease(device_);
}

std::uint64_t CudaTestSession::tested_bytes() const {
  std::uint64_t sum = 0;
  for (const auto& c : chunks_) sum += c.second;
  return sum;
}

// Starts blocks x 1 x 1 blocks of 256 threads on the default stream, which runs launches in order.
// Success means the launch was accepted, not that it finished, so callers synchronize before they
// rely on results.
std::optional<std::string> CudaTestSession::launch(CUfunction fn, unsigned blocks,
                                                   void** params) const {
  return check("cuLaunchKernel", table_->cuLaunchKernel(fn, blocks, 1, 1, kThreadsPerBlock, 1, 1, 0,
                                                        nullptr, params, nullptr));
}

std::expected<std::uint64_t, std::string> CudaTestSession::pattern_pass(std::uint32_t mode,
                                                                        std::uint32_t pattern) {
  // Two 32-bit zeros clear the 64-bit counter, which the check launches of this pass then share
  // across all chunks.
  if (auto e = check("cuMemsetD32", table_->cuMemsetD32(error_counter_, 0, 2)))
    return std::unexpected(std::move(*e));
  const unsigned blocks = sm_count_ * kPatternBlocksPerSm;
  // One six-entry parameter array for both kernels; the fill declares only the first five.
  for (CUfunction fn : {fill_, check_}) {
    // The base restarts at 0 for each kernel, so the check expects the same words the fill wrote.
    // It runs on across chunks: after a first chunk of 1 GiB the second starts at word 268435456.
    // Every fill is queued before the first check, so a chunk is read back only after the later
    // ones have been written.
    std::uint64_t base = 0;
    for (const auto& [ptr, size] : chunks_) {
      CUdeviceptr buffer = ptr;
      std::uint64_t words = size / 4;
      std::uint64_t word_base = base;
      std::uint32_t pat = pattern;
      std::uint32_t mod = mode;
      CUdeviceptr counter = error_counter_;
      // The driver copies the pointed-to values during the launch call, so these locals may end
      // with the loop body.
      void* params[] = {&buffer, &words, &word_base, &pat, &mod, &counter};
      if (auto e = launch(fn, blocks, params)) return std::unexpected(std::move(*e));
      base += words;
    }
  }
  // Waits for all queued launches; an error raised while a kernel runs can surface here rather
  // than at its launch.
  if (auto e = check("cuCtxSynchronize", table_->cuCtxSynchronize()))
    return std::unexpected(std::move(*e));
  std::uint64_t mismatches = 0;
  if (auto e = check("cuMemcpyDtoH",
                     table_->cuMemcpyDtoH(&mismatches, error_counter_, sizeof mismatches)))
    return std::unexpected(std::move(*e));
  return mismatches;
}

std::expected<void, std::string> CudaTestSession::burn(std::uint64_t seconds, std::uint32_t nanos) {
  using std::chrono::nanoseconds;
  const nanoseconds duration = std::chrono::seconds(seconds) + nanoseconds(nanos);
  const nanoseconds start = clock_();
  // The time is tested before each launch, so a zero duration launches nothing and a running
  // launch may overrun the deadline.
  while (clock_() - start < duration) {
    const nanoseconds t0 = clock_();
    CUdeviceptr out = burn_out_;
    std::uint32_t iters = burn_iters_;
    void* params[] = {&out, &iters};
    if (auto e = launch(burn_, burn_blocks_, params)) return std::unexpected(std::move(*e));
    if (auto e = check("cuCtxSynchronize", table_->cuCtxSynchronize()))
      return std::unexpected(std::move(*e));
    const double d = std::chrono::duration<double>(clock_() - t0).count();
    // The wait above makes d cover the whole execution. The new count stays in the session, so a
    // later burn starts from the tuned value.
    burn_iters_ = next_burn_iters(burn_iters_, d);
  }
  return {};
}

std::optional<std::string> CudaTestSession::claim_free_memory() {
  std::size_t free = 0;
  std::size_t total = 0;
  if (auto e = check("cuMemGetInfo", table_->cuMemGetInfo(&free, &total))) return e;
  if (free < kFreeReserve + kMinChunk)
    return fmt::format("only {} MiB of VRAM free — too little to test", free / kMiB);
  // Rounds down to whole MiB. With 3000 MiB free, 2488 remain after the reserve and are claimed as
  // 1024, 1024 and 440.
  std::uint64_t remaining = (free - kFreeReserve) / kMiB * kMiB;
  std::uint64_t chunk = kMaxChunk;
  std::string last_error;
  while (remaining >= kMinChunk) {
    const std::uint64_t size = std::min(remaining, chunk);
    CUdeviceptr ptr = 0;
    if (auto e = check("cuMemAlloc", table_->cuMemAlloc(&ptr, size))) {
      last_error = std::move(*e);
      // A refused size halves the limit for the rest of the loop, from 1024 MiB down to 64; a
      // refusal at 64 ends the search and keeps the chunks already claimed.
      if (chunk <= kMinChunk) break;
      chunk /= 2;
      continue;
    }
    chunks_.emplace_back(ptr, size);
    remaining -= size;
  }
  // The free-memory test guarantees at least one attempt, so an empty list means an allocation
  // failed and last_error is set.
  if (chunks_.empty()) return last_error;
  return std::nullopt;
}

std::expected<std::unique_ptr<CudaTestSession>, std::string> open_test_session(
    std::string_view gpu_uuid, bool burn_in, MonotonicClock clock) {
  auto loaded = cuda_driver_table();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::shared_ptr<const CudaDriverTable> table = *loaded;
  const CudaDriverTable& t = *table;
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };

  int count = 0;
  if (auto e = check_cu_result(t, "cuDeviceGetCount", t.cuDeviceGetCount(&count)))
    return fail(std::move(*e));
  std::optional<CUdevice> found;
  for (int ordinal = 0; ordinal < count && !found; ++ordinal) {
    CUdevice dev = 0;
    // A device that cannot be queried is skipped, so one bad card does not hide the requested one.
    if (t.cuDeviceGet(&dev, ordinal) != kCudaSuccess) continue;
    CUuuid uuid{};
    if (t.cuDeviceGetUuid(&uuid, dev) != kCudaSuccess) continue;
    if (equal_ignoring_case(render_gpu_uuid(uuid), gpu_uuid)) found = dev;
  }
  if (!found) return fail(fmt::format("no CUDA device matches {}", gpu_uuid));

  // From here on a failure drops the partly built session, which gives back what it holds.
  std::unique_ptr<CudaTestSession> s(
      new CudaTestSession(table, *found, clock ? std::move(clock) : steady_monotonic_clock()));
  CUcontext ctx = nullptr;
  if (auto e = s->check("cuDevicePrimaryCtxRetain", t.cuDevicePrimaryCtxRetain(&ctx, *found)))
    return fail(std::move(*e));
  // Set before the next call can fail, so that the destructor releases the retained context.
  s->context_retained_ = true;
  if (auto e = s->check("cuCtxSetCurrent", t.cuCtxSetCurrent(ctx))) return fail(std::move(*e));

  // Small per-context reservations leave the largest share of the card to the test.
  t.cuCtxSetLimit(kLimitStackSize, 256);
  t.cuCtxSetLimit(kLimitPrintfFifoSize, 4096);
  t.cuCtxSetLimit(kLimitMallocHeapSize, 4096);

  std::vector<char> log(kJitLogBytes, '\0');
  int options[] = {kJitErrorLogBuffer, kJitErrorLogBufferSizeBytes};
  // The size option is passed by value inside the pointer slot, not as an address.
  void* values[] = {log.data(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(kJitLogBytes))};
  if (auto e = s->check("cuModuleLoadDataEx",
                        t.cuModuleLoadDataEx(&s->module_, kKernelsPtx, 2, options, values))) {
    // Makes sure the destructor does not unload a module that failed to load.
    s->module_ = nullptr;
    return fail(fmt::format("{}: {}", *e, jit_log_text(log.data(), log.size())));
  }
  for (auto [name, slot] : {std::pair{kFillKernel, &s->fill_}, std::pair{kCheckKernel, &s->check_},
                            std::pair{kBurnKernel, &s->burn_}}) {
    // The name is a string_view, which promises no terminator; the copy supplies the C string the
    // driver needs.
    const std::string entry(name);
    if (auto e =
            s->check("cuModuleGetFunction", t.cuModuleGetFunction(slot, s->module_, entry.c_str())))
      return fail(std::move(*e));
  }

  int sms = 0;
  if (auto e = s->check("cuDeviceGetAttribute",
                        t.cuDeviceGetAttribute(&sms, kAttributeMultiprocessorCount, *found)))
    return fail(std::move(*e));
  s->sm_count_ = sms < 1 ? 1u : static_cast<std::uint32_t>(sms);
  // Widened to 64 bits before multiplying. For 84 multiprocessors this gives 672 blocks, and
  // 688128 bytes of output at one float per thread.
  const std::uint64_t blocks = std::uint64_t{s->sm_count_} * kBurnBlocksPerSm;
  if (burn_in && blocks >= kMaxBurnBlocks)
    return fail("burn-in buffers exceed GPU_BURN_IN_VRAM_MIB");
  // The limit above applies to burn-in only, so other sessions still need the clamp before
  // narrowing.
  s->burn_blocks_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, UINT32_MAX));

  const std::uint64_t burn_bytes = std::uint64_t{s->burn_blocks_} * kThreadsPerBlock * 4;
  if (auto e = s->check("cuMemAlloc", t.cuMemAlloc(&s->burn_out_, burn_bytes))) {
    s->burn_out_ = 0;
    return fail(std::move(*e));
  }
  if (auto e = s->check("cuMemAlloc", t.cuMemAlloc(&s->error_counter_, 8))) {
    s->error_counter_ = 0;
    return fail(std::move(*e));
  }
  // Claimed last, so the free memory is measured after the module, burn output and counter have
  // taken their share.
  if (!burn_in) {
    if (auto e = s->claim_free_memory()) return fail(std::move(*e));
  }
  return s;
}

}  // namespace tarn::gpu::cuda
