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

// The first `n` bytes a command prints on its standard output.
inline std::string command_output(const std::string& cmd, std::size_t n) {
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string buf(n, '\0');
  const std::size_t got = f != nullptr ? std::fread(buf.data(), 1, n, f) : 0;
  if (f != nullptr) ::pclose(f);
  buf.resize(got);
  return buf;
}

// The digest sha256sum prints for the file.
inline std::string sha256sum_of(const std::filesystem::path& p) {
  return command_output("sha256sum '" + p.string() + "'", 64);
}

// The blob id git gives the file (its git-blob-sha1 digest).
inline std::string git_blob_sha1_of(const std::filesystem::path& p) {
  return command_output("git hash-object '" + p.string() + "'", 40);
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
