// The progress hooks of one file transfer: the byte accounting of the file's row in the
// transfer's progress table under the transfer's source label, and the cancel checks of the
// stage operation it runs under. Without a progress table the accounting does nothing;
// without an operation nothing is ever cancelled.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/activity.hpp"
#include "cache/copy.hpp"
#include "staging/operation.hpp"

namespace tarn::staging {

inline constexpr std::string_view kSharedSource = "shared";

enum class SourceProgressKind { Add, Resumed, Retract, Reset };

// One change of a file's row; the snapshot is published when due.
void record_source_progress(const cache::TransferProgress& progress, std::string_view path,
                            std::string_view label, SourceProgressKind kind, std::uint64_t bytes);
// The progress of an origin copy of `path`, under the source "shared".
cache::CopyProgressSink origin_progress_sink(
    std::shared_ptr<const cache::TransferProgress> progress, std::string path);

class TransferObserver {
 public:
  TransferObserver(std::shared_ptr<const cache::TransferProgress> progress,
                   std::shared_ptr<StageOperation> operation, std::string path, std::string label)
      : progress_(std::move(progress)),
        operation_(std::move(operation)),
        path_(std::move(path)),
        label_(std::move(label)) {}

  void add_received(std::uint64_t bytes) const;
  void set_resumed(std::uint64_t bytes) const;
  void mark_verifying_now() const;
  void mark_verifying() const;
  // The operation's cancel flag.
  bool is_canceled() const;
  // Admits one blocking step: its guard (none without an operation), or the cancel text.
  std::expected<std::optional<StageWorkGuard>, std::string> check_canceled() const;

  const std::string& path() const { return path_; }
  const std::string& label() const { return label_; }

 private:
  std::shared_ptr<const cache::TransferProgress> progress_;
  std::shared_ptr<StageOperation> operation_;
  std::string path_;
  std::string label_;
};

std::shared_ptr<const TransferObserver> new_transfer_observer(
    std::shared_ptr<const cache::TransferProgress> progress,
    std::shared_ptr<StageOperation> operation, std::string path, std::string label);

}  // namespace tarn::staging
