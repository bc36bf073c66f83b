// The resumable file copy of copy imports: each file is copied into an import staging
// directory, and a copy cut short by a failure, a cancellation or a restart resumes from the
// bytes already staged. Before every chunk the copy checks that the filesystem still holds
// everything reserved on it plus the worker's 100 MiB margin, and after it lowers the
// import's reservation by what landed. With a planned SHA-256 the whole staged content is
// proven against it, the resumed prefix included. Nothing is synced here: publication does
// that before it renames anything into place.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "cache/activity.hpp"
#include "core/disk.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "import/operation.hpp"
#include "import/source_file.hpp"

namespace tarn::import {

inline constexpr std::size_t kImportCopyChunkBytes = 1 << 20;

inline constexpr std::uint64_t kWritebackStepBytes = 16 << 20;

// How much of a staged file without a digest is compared with its source before a resume.
inline constexpr std::uint64_t kResumeCheckBytes = 16 << 20;

// Starts writing staged files out to disk on a thread of its own while the caller goes on
// copying: the disk then works during the copy instead of after it, and the sync before
// publication finds the data written or on its way. A copy hands it each
// kWritebackStepBytes of a file as they land, so even a big file keeps the disk busy from
// its first chunks, and the caller hands it each whole file once copied. Requests are served
// one after another, in order; the call may block while the device's queue is full, which
// is why it runs here and never in the copy. Only a head start: a failure is left to that
// sync to report. Destruction waits until every queued request has been started.
class StagedWriteback {
 public:
  // Starts the writeback of `length` bytes at `offset` of an open file (0: to its end).
  using Starter = std::function<void(int fd, std::uint64_t offset, std::uint64_t length)>;

  StagedWriteback();
  // Tests see the requests through `starter` instead of the system call.
  explicit StagedWriteback(Starter starter);
  StagedWriteback(const StagedWriteback&) = delete;
  StagedWriteback& operator=(const StagedWriteback&) = delete;
  ~StagedWriteback();

  // The whole staged file, opened without following a link or waiting on a FIFO.
  void start(std::filesystem::path staged);
  // A range of a file the caller holds open; a range that continues the last one queued for
  // the same file joins it.
  void start_range(std::shared_ptr<const core::UniqueFd> file, std::uint64_t offset,
                   std::uint64_t length);

 private:
  struct Request {
    std::filesystem::path path;  // opened when no file is held
    std::shared_ptr<const core::UniqueFd> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  void run();

  Starter starter_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  bool stop_ = false;
  std::thread worker_;  // last: started once everything it reads exists
};

// Copies `planned_size` bytes of source into dest, resuming from dest's length (without a
// planned digest, only after the staged tail matched the source; from a difference on it is
// copied again). Runs on the blocking pool. Source and destination are opened without following
// a link: the source below its root as the walk listed it (SourceRoot::open_file). With
// `writeback`, what lands is handed to it as the copy goes.
std::expected<void, ModelImportError> copy_file_resumable(
    const SourceFile& source, const std::filesystem::path& dest, std::uint64_t planned_size,
    const ImportOperation& op, const cache::ActivityReporter& reporter, std::string_view label,
    std::uint64_t total, core::DiskReservation& reservation,
    std::optional<std::string_view> planned_sha256, StagedWriteback* writeback = nullptr);

// Counts `bytes` as progress, then Cancelled when the operation is cancelled. With 0 bytes a
// pure cancellation check.
std::expected<void, ModelImportError> report_copy_progress(const ImportOperation& op,
                                                           const cache::ActivityReporter& reporter,
                                                           std::string_view label,
                                                           std::uint64_t bytes,
                                                           std::uint64_t total);

// Without a planned digest (or a running one) nothing to prove; else the copy's lower-case
// hex digest must equal it byte for byte, or dest is deleted and the copy is a Mismatch.
std::expected<void, ModelImportError> verify_copied_digest(
    const std::filesystem::path& dest, core::Sha256* running,
    std::optional<std::string_view> planned_sha256);

// The length of the staged file root/relative when it is a regular file (not reached through
// a link at its own name) that lies inside root; none otherwise.
std::optional<std::uint64_t> staged_bytes_present(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative);

}  // namespace tarn::import
