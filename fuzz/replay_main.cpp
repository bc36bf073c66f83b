// Replays fuzz inputs through a harness without libFuzzer: `fuzz_replay <harness> <input>...`,
// each input a file or a directory whose regular files are replayed in name order. A crash
// or a failed check aborts the process after the input's name was printed, so the failing
// input is known. The unit that includes this file has defined each harness's entry point
// as tarn_fuzz_replay_<harness> and listed them as X(<harness>) in TARN_FUZZ_HARNESSES.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ReplayEntry = int (*)(const std::uint8_t* data, std::size_t size);

struct ReplayHarness {
  std::string_view name;
  ReplayEntry entry;
};

#define X(name) ReplayHarness{#name, tarn_fuzz_replay_##name},
constexpr ReplayHarness kReplayHarnesses[] = {TARN_FUZZ_HARNESSES};
#undef X

// A corpus file is small; a larger one is a mistake in the corpus, not an input to replay.
constexpr std::uintmax_t kMaxReplayInput = 1 << 20;

bool replay_file(ReplayEntry entry, const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::file_size(file, ec) > kMaxReplayInput || ec) {
    std::fprintf(stderr, "replay: %s: unreadable or over %ju bytes\n", file.c_str(),
                 kMaxReplayInput);
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "replay: %s: read failed\n", file.c_str());
    return false;
  }
  std::fprintf(stderr, "replay: %s\n", file.c_str());
  entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const ReplayHarness* harness = nullptr;
  for (const auto& h : kReplayHarnesses) {
    if (argc > 1 && h.name == argv[1]) harness = &h;
  }
  if (harness == nullptr) {
    std::fprintf(stderr, "usage: %s <harness> <file or directory>...; harnesses:", argv[0]);
    for (const auto& h : kReplayHarnesses) std::fprintf(stderr, " %s", h.name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::size_t replayed = 0;
  bool ok = true;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto& f : files) {
      ok = replay_file(harness->entry, f) && ok;
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  std::fprintf(stderr, "replay: %zu inputs replayed\n", replayed);
  return ok ? 0 : 1;
}
