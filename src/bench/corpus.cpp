// Prompt corpora: looked up by digest under the corpus roots, else downloaded from the
// release endpoint, checked and stored under the first root that takes it.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <memory>

#include "bench/artifacts.hpp"
#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"
#include "selfupdate/release.hpp"

namespace tarn::bench {

namespace {

namespace fs = std::filesystem;

// Blocking jobs may store at the same time, so the counter is atomic; it keeps temporary names
// apart when process id and millisecond are equal.
std::atomic<std::uint64_t> g_tmp_counter{0};

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Neither a dot nor a slash passes, so a profile name cannot lead out of its corpus directory once
// it becomes a file name.
bool is_profile_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

// Order matters to both users of this list: the first root that matches or accepts the file wins.
// The variable replaces both default roots instead of adding one.
std::vector<fs::path> corpus_roots(const fs::path& runtime_dir) {
  if (auto root = core::env_nonempty("TARN_BENCH_CORPUS_DIR")) return {fs::path(*root)};
  return {fs::path(kDefaultCorpusRoot), runtime_dir / "prompt-corpus"};
}

// Corpus files sit where an operator may put them by hand: read without blocking on a FIFO,
// regular files only, and no larger than a corpus the controller could ask for.
std::optional<fs::path> find_local_corpus(const std::vector<fs::path>& roots,
                                          const std::string& sub, const std::string& file,
                                          const std::string& expected, std::uint64_t cap) {
  for (const fs::path& root : roots) {
    auto bytes = core::read_named_file(root / sub / file, cap);
    // An unreadable file and a wrong digest are treated alike: the next root is tried, so a stale
    // copy does not hide a good one further on.
    if (bytes && core::sha256_hex(*bytes) == expected) return root / sub;
  }
  return std::nullopt;
}

std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  core::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(core::last_io_error().to_string());
  if (auto w = core::write_all(fd.get(), bytes); !w) return std::unexpected(w.error().to_string());
  return {};
}

std::expected<fs::path, std::string> store_corpus(const std::vector<fs::path>& roots,
                                                  const std::string& sub, const std::string& file,
                                                  const std::string& bytes) {
  // Returned as it stands only when there are no roots; otherwise the failure of the last root
  // tried replaces it.
  std::string last = "no corpus dir candidate";
  for (const fs::path& root : roots) {
    const fs::path dir = root / sub;
    if (auto failed = create_stage_dir(dir)) {
      last = std::move(*failed);
      continue;
    }
    // With process 412 and counter 3 the temporary file is named like
    // "chat.jsonl.tmp-412-1700000000000-3".
    const std::string suffix =
        fmt::format("{}-{}-{}", ::getpid(), core::now_epoch_ms(), g_tmp_counter.fetch_add(1));
    const fs::path tmp = dir / fmt::format("{}.tmp-{}", file, suffix);
    if (auto w = write_new_file(tmp, bytes); !w) {
      last = fmt::format("cannot write {}: {}", tmp.string(), w.error());
      continue;
    }
    std::error_code ec;
    // The temporary file lies in the target directory, so the rename stays on one file system and
    // replaces the name in one step: a reader finds the old file or the complete new one, not a
    // half-written corpus.
    fs::rename(tmp, dir / file, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      last = fmt::format("cannot move corpus into {}: {}", dir.string(),
                         core::IoError::from_error_code(ec).to_string());
      continue;
    }
    return dir;
  }
  return std::unexpected(last);
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<fs::path, std::string>> stage_prompt_corpus(std::string load_profile,
                                                                        CorpusSpec corpus,
                                                                        const BenchContext& ctx) {
  // Digests are compared as plain text below, so outer blanks and capitals are removed first;
  // is_hex_digit accepts lower case only.
  const std::string expected = lower_ascii(core::trim(corpus.sha256));
  if (expected.size() != 64 || !std::all_of(expected.begin(), expected.end(), is_hex_digit)) {
    co_return std::unexpected(
        fmt::format("controller sent a malformed corpus sha256 ({})", corpus.sha256));
  }
  // all_of is true for an empty range, hence the separate test for an empty name.
  if (load_profile.empty() ||
      !std::all_of(load_profile.begin(), load_profile.end(), is_profile_char)) {
    co_return std::unexpected(fmt::format("invalid corpus profile name ({})", load_profile));
  }
  if (corpus.size && *corpus.size > kMaxCorpusSize) {
    co_return std::unexpected(
        fmt::format("bench corpus too large: {} bytes (limit {})", *corpus.size, kMaxCorpusSize));
  }
  const std::string file = fmt::format("{}.jsonl", load_profile);
  // These 16 of the 64 digits only name the directory; a file is accepted on the full digest, so
  // two corpora with the same prefix cannot be mistaken for each other.
  const std::string sub = expected.substr(0, 16);
  const std::vector<fs::path> roots = corpus_roots(ctx.runtime_dir);
  // This cap bounds the download. The local lookup raises it to at least 64 MiB: for a given size
  // of 1,000 bytes the download is capped at 1,000, while a larger local file is still read and
  // judged by its digest.
  const std::uint64_t cap = corpus.size.value_or(kDefaultCorpusCap);

  // The blocking jobs own copies of what they use: an abandoned staging (its run was
  // cancelled) stops waiting for them, not the jobs themselves.
  auto look_up = [roots, sub, file, expected, cap = std::max(cap, kDefaultCorpusCap)] {
    return find_local_corpus(roots, sub, file, expected, cap);
  };
  auto local = co_await rt::spawn_blocking(std::move(look_up));
  if (local) co_return *local;

  const auto base = selfupdate::release_base_url(ctx.controller_urls);
  if (!base) {
    co_return std::unexpected(fmt::format(
        "corpus {} not staged locally and no controller release endpoint to fetch it from", file));
  }
  auto downloaded =
      co_await selfupdate::download_capped(fmt::format("{}/corpus/{}", *base, file), cap);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  // Hashing and storing share this one buffer, and each job holds a reference, so it outlives a
  // coroutine that is abandoned while a job runs.
  auto bytes = std::make_shared<const std::string>(std::move(*downloaded));
  auto digest = [bytes] { return core::sha256_hex(*bytes); };
  const std::string actual = co_await rt::spawn_blocking(std::move(digest));
  // Checked before store_corpus is called, so a mismatching download is not written under a root.
  if (actual != expected) {
    co_return std::unexpected(fmt::format(
        "corpus {} download hash mismatch (expected {}, got {}) — refusing to bench on a "
        "divergent corpus",
        file, expected, actual));
  }
  auto store = [roots, sub, file, bytes] { return store_corpus(roots, sub, file, *bytes); };
  co_return co_await rt::spawn_blocking(std::move(store));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::bench
