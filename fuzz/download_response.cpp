// A model file source's HTTP answers as a download reads them: the status line and header
// lines through the transfer client, the sorting of a ranged request's answer (granted
// range, ignored range, throttling with Retry-After, refusals) and the single-stream
// download's resume, retry and length rules on top. Input: the partial file's length, the
// planned size, then the whole answer a loopback source gives to every request.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/rt.hpp"
#include "core/util.hpp"
#include "fuzz/harness.hpp"
#include "fuzz/support/answer_peer.hpp"
#include "staging/download.hpp"

using namespace tarn;
namespace fs = std::filesystem;

namespace {

// The peer stops reading a request head past this (the worker's heads are far smaller).
constexpr std::size_t kMaxRequestHead = 16 * 1024;

std::mutex peer_mutex;
std::string source_answer_bytes;
std::vector<std::string> heads;

// Reads the request head, answers, and closes: a closed connection cannot be taken from
// the client's pool for the next request.
void answer_as_source(int fd) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    ssize_t n = fuzz::recv_some(fd, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string bytes;
  {
    std::lock_guard lock(peer_mutex);
    heads.push_back(head);
    bytes = source_answer_bytes;
  }
  fuzz::AnswerPeer::write_all(fd, bytes);
}

struct Source {
  rt::Runtime runtime{2, 2};
  fuzz::AnswerPeer peer{answer_as_source};
  fs::path destination;
  Source() {
    // The client must reach the loopback source itself, whatever proxy the machine names.
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    destination = fuzz::make_temp_dir() / "model.bin";
  }
};

Source& source() {
  static auto* s = new Source;
  return *s;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  TARN_FUZZ_CHECK(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) == 1);
  return core::to_hex(std::span<const unsigned char>(md, len));
}

rt::Awaitable<staging::DownloadResult> download(std::uint64_t size, std::uint16_t port) {
  staging::DownloadRequest req;
  // Redirects stay off: a Location from the input must never send the client off the machine.
  staging::TransferClientSettings settings;
  settings.max_redirects = 0;
  req.client = staging::TransferClient::make(settings);
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/model.bin";
  req.authorization = "Bearer fuzz-grant";
  req.destination = source().destination;
  req.size = size;
  req.sleep = [](std::chrono::steady_clock::duration) -> rt::Awaitable<void> { co_return; };
  co_return co_await staging::download_single_stream(std::move(req));
}

// Every ranged request asks for the rest of the file from a point inside it.
void check_ranges(const std::vector<std::string>& seen, std::uint64_t size) {
  constexpr std::string_view kRange = "\r\nRange: bytes=";
  for (const std::string& head : seen) {
    const auto at = head.find(kRange);
    if (at == std::string::npos) continue;
    const auto from = at + kRange.size();
    const auto dash = head.find("-\r\n", from);
    TARN_FUZZ_CHECK(dash != std::string::npos);
    std::uint64_t start = 0;
    const char* first = head.data() + from;
    const char* last = head.data() + dash;
    TARN_FUZZ_CHECK(std::from_chars(first, last, start).ptr == last);
    TARN_FUZZ_CHECK(start > 0 && start < size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Source& s = source();
  const std::uint64_t partial = data[0];
  const std::uint64_t planned = data[1];
  const std::string_view answer_text = fuzz::as_text(data + 2, size - 2);
  {
    std::lock_guard lock(peer_mutex);
    source_answer_bytes.assign(answer_text);
    heads.clear();
  }
  staging::remove_parts_sidecar_blocking(s.destination);
  fs::remove(s.destination);
  if (partial > 0) {
    std::ofstream(s.destination, std::ios::binary) << std::string(partial, 'p');
  }

  auto result = s.runtime.block_on(download(planned, s.peer.port()));

  std::vector<std::string> seen;
  {
    std::lock_guard lock(peer_mutex);
    seen = heads;
  }
  check_ranges(seen, planned);
  if (!result) {
    TARN_FUZZ_CHECK(!result.error().to_string().empty());
  } else {
    // A finished download holds exactly the planned bytes; a digest is of those bytes.
    const std::string got = file_bytes(s.destination);
    TARN_FUZZ_CHECK(got.size() == planned);
    if (*result) TARN_FUZZ_CHECK((*result)->sha256 == sha256_hex(got));
  }

  // Retry-After: whole seconds up to 5, else the short default.
  const auto wait = staging::retry_after_wait(std::string(answer_text.substr(0, 24)));
  TARN_FUZZ_CHECK(wait.count() >= 0 && wait <= std::chrono::seconds(5));
  return 0;
}
