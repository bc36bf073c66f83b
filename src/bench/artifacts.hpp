// Finding and reading the signed benchmark artifacts on disk, and staging them: the harness
// (trusted only after a minisign check with the embedded key, never older than this worker,
// executed from a private verified copy made for one run) and the prompt corpora (pinned by
// their SHA-256, looked up locally and fetched from the controller's release endpoint).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/context.hpp"
#include "bench/wire.hpp"
#include "core/rt.hpp"
#include "core/unique_fd.hpp"

namespace tarn::bench {

inline constexpr std::string_view kHarnessName = "tarnwell-bench";
inline constexpr std::string_view kVersionedHarnessPrefix = "tarnwell-bench-";
inline constexpr std::string_view kSignatureSuffix = ".minisig";
inline constexpr const char* kDefaultBenchDir = "/usr/local/lib/tarnwell";
inline constexpr const char* kDefaultStateDir = "/var/lib/tarnwell";
inline constexpr const char* kDefaultCorpusRoot = "/var/lib/tarnwell/prompt-corpus";
inline constexpr std::uint64_t kDefaultCorpusCap = 67'108'864;  // 64 MiB
// The largest corpus size the controller may give: the size is the download's cap and the
// local read's, and the corpus is held in memory whole.
inline constexpr std::uint64_t kMaxCorpusSize = 1'073'741'824;  // 1 GiB

// The harness signature: TARN_BENCH_SIG when set ("cannot read signature {}: {}"), else the
// harness path with ".minisig" appended ("bench signature {} missing (fail-closed): {}").
// Only a regular file within the signature cap is read, so a FIFO or a device named there
// cannot hang or flood the worker.
std::expected<std::string, std::string> read_bench_signature(const std::string& harness_path);

// The entries of the listing whose name is UTF-8, starts with "tarnwell-bench-" and does not
// end with ".minisig", in listing order; entries that cannot be read are skipped.
std::vector<std::filesystem::path> bench_binary_candidates(
    std::filesystem::directory_iterator listing);

// Creates the directory with its parents; "cannot create {dir}: {cause}" when that fails.
std::optional<std::string> create_stage_dir(const std::filesystem::path& dir);

// The corpus directory (root / first 16 digest characters) holding "{loadProfile}.jsonl"
// with the expected SHA-256, found locally or downloaded and stored; or the error text. A
// given size above kMaxCorpusSize is refused before anything is read.
rt::Awaitable<std::expected<std::filesystem::path, std::string>> stage_prompt_corpus(
    std::string load_profile, CorpusSpec corpus, const BenchContext& ctx);

// A verified copy of the harness: its path, which the run removes at its end, and a
// read-only descriptor of the very file that was written, which the run executes.
struct VerifiedHarness {
  std::filesystem::path path;
  core::UniqueFd fd;
};

// A fresh verified copy of the harness (mode 0700), or the error text. The copy is created
// exclusively, without following a link, in a directory that only root or this user can
// write, and executed through the descriptor opened once its writer was closed, so no
// exchange of a directory on its path can put another file in its place.
rt::Awaitable<std::expected<VerifiedHarness, std::string>> stage_bench_harness(
    std::optional<std::string> signing_key, const BenchContext& ctx);

}  // namespace tarn::bench
