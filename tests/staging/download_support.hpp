// What the download tests share: files of known content, their digest by sha256sum, and a
// download run on a runtime of its own with a fresh client.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "staging/download.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::staging::download_support {

// `size` bytes that differ from block to block, so a misplaced range shows in the digest.
inline void write_pattern_file(const std::filesystem::path& p, std::uint64_t size) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(size);
  std::string block(1 << 20, '\0');
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(block.data() + i, &v, 8);
    }
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - at)));
  }
}

// The digest sha256sum prints for the file.
inline std::string sha256sum_of(const std::filesystem::path& p) {
  const std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[65] = {};
  const std::size_t n = f != nullptr ? std::fread(buf, 1, 64, f) : 0;
  if (f != nullptr) ::pclose(f);
  return std::string(buf, n);
}

inline rt::Awaitable<DownloadResult> with_client(DownloadRequest req, bool chunked) {
  if (!req.client) req.client = TransferClient::make();
  // Two awaits in one conditional expression are miscompiled by g++ 12: one per statement.
  if (chunked) co_return co_await download_chunked(std::move(req));
  co_return co_await download_single_stream(std::move(req));
}

inline DownloadResult run_download(DownloadRequest req, bool chunked = true) {
  return test::run(with_client(std::move(req), chunked), 4);
}

}  // namespace tarn::staging::download_support
