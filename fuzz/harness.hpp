// What the fuzz harnesses share: the input as text, a check that stops the run (a crash
// libFuzzer records) when an invariant of the parser under test does not hold, and the
// files of the harnesses whose parser reads from disk.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#define TARN_FUZZ_CHECK(cond)                                                              \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace tarn::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// libFuzzer's time-out alarm (SIGALRM, installed without SA_RESTART) interrupts a blocking
// call in whichever thread it lands; a harness's own socket reads and writes go on then,
// or a slow unit on a loaded machine would look like a peer that closed early.
inline ssize_t recv_some(int fd, void* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}
inline ssize_t send_some(int fd, const void* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd, buf, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// A fresh private directory under the temporary directory, for the whole run.
inline std::filesystem::path make_temp_dir() {
  std::string dir = (std::filesystem::temp_directory_path() / "tarn-fuzz-XXXXXX").string();
  TARN_FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
  return dir;
}

// The file holds exactly `bytes` afterwards.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  TARN_FUZZ_CHECK(fd >= 0);
  TARN_FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

}  // namespace tarn::fuzz
