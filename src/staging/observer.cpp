/*
 * Turns what happens during one file's transfer into changes of that file's row in a progress
 * table. Two routes lead there: the sink built by origin_progress_sink, which translates a copy's
 * own event kinds, and the byte hooks of TransferObserver; both end in record_source_progress,
 * where the table call is picked. The verifying marks go straight to the table, while the cancel
 * checks ask the stage operation.
 */
#include "staging/observer.hpp"

namespace tarn::staging {

void record_source_progress(const cache::TransferProgress& progress, std::string_view path,
                            std::string_view label, SourceProgressKind kind, std::uint64_t bytes) {
  // Only Add uses the label; the other kinds address the row by path alone, and Reset ignores
  // bytes as well.
  switch (kind) {
    case SourceProgressKind::Add:
      progress.add_received(path, label, bytes);
      return;
    case SourceProgressKind::Resumed:
      progress.set_resumed(path, bytes);
      return;
    case SourceProgressKind::Retract:
      progress.retract(path, bytes);
      return;
    case SourceProgressKind::Reset:
      progress.reset_file(path);
      return;
  }
}

cache::CopyProgressSink origin_progress_sink(
    std::shared_ptr<const cache::TransferProgress> progress, std::string path) {
  // The sink owns the path and a share of the table, so it can still be called after the scope
  // that built it is gone.
  return [progress = std::move(progress), path = std::move(path)](cache::CopyProgressKind kind,
                                                                  std::uint64_t bytes) {
    if (!progress) return;
    SourceProgressKind k = SourceProgressKind::Add;
    switch (kind) {
      case cache::CopyProgressKind::AlreadyPresent:
        k = SourceProgressKind::Resumed;
        break;
      case cache::CopyProgressKind::Added:
        k = SourceProgressKind::Add;
        break;
      case cache::CopyProgressKind::Retracted:
        k = SourceProgressKind::Retract;
        break;
      case cache::CopyProgressKind::Reset:
        k = SourceProgressKind::Reset;
        break;
    }
    record_source_progress(*progress, path, kSharedSource, k, bytes);
  };
}

void TransferObserver::add_received(std::uint64_t bytes) const {
  if (progress_) record_source_progress(*progress_, path_, label_, SourceProgressKind::Add, bytes);
}

void TransferObserver::set_resumed(std::uint64_t bytes) const {
  if (progress_) {
    record_source_progress(*progress_, path_, label_, SourceProgressKind::Resumed, bytes);
  }
}

void TransferObserver::mark_verifying_now() const {
  if (progress_) progress_->mark_verifying_now(path_);
}

void TransferObserver::mark_verifying() const {
  if (progress_) progress_->mark_verifying(path_);
}

bool TransferObserver::is_canceled() const {
  return operation_ && operation_->is_cancelled();
}

std::expected<std::optional<StageWorkGuard>, std::string> TransferObserver::check_canceled() const {
  // An empty optional means go on with nothing to hold. A guard must be kept until the step ends,
  // because wait_idle counts it; is_canceled only reads the flag and holds nothing open.
  if (!operation_) return std::optional<StageWorkGuard>();
  auto guard = operation_->begin_work();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return std::optional<StageWorkGuard>(std::move(*guard));
}

std::shared_ptr<const TransferObserver> new_transfer_observer(
    std::shared_ptr<const cache::TransferProgress> progress,
    std::shared_ptr<StageOperation> operation, std::string path, std::string label) {
  return std::make_shared<const TransferObserver>(std::move(progress), std::move(operation),
                                                  std::move(path), std::move(label));
}

}  // namespace tarn::staging
