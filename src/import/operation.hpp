// One running model import, the registry of a session's imports, the failure of an import and
// the per-repository result records. The registry entry, the import task and every command
// waiting for the result share one operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/weights.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/rt/sync.hpp"
#include "health/command_error.hpp"
#include "import/wire.hpp"

namespace tarn::import {

inline constexpr std::string_view kImportCanceledText =
    "Model folder import canceled by the operator";

class ModelImportError {
 public:
  enum class Kind {
    Message,
    Io,
    Mismatch,
    Cancelled,
    Task,
    Lock,
    Serialize,
    Module,
    Weights,
    Other
  };

  static ModelImportError message(std::string text) { return {Kind::Message, std::move(text)}; }
  // `text` already names the cause; the OS error travels beside it.
  static ModelImportError io(std::string text, core::IoError cause);
  static ModelImportError mismatch(std::string text) { return {Kind::Mismatch, std::move(text)}; }
  static ModelImportError cancelled() {
    return {Kind::Cancelled, std::string(kImportCanceledText)};
  }
  // A blocking task of the import failed: "{context}: panicked: {message}".
  static ModelImportError task_panicked(std::string_view context, std::string_view message);
  // "{context}: cancelled".
  static ModelImportError task_cancelled(std::string_view context);
  static ModelImportError lock(std::string text) { return {Kind::Lock, std::move(text)}; }
  // "cannot serialize model import result: {}".
  static ModelImportError serialize(std::string_view json_error);
  static ModelImportError module(health::CommandError e);
  static ModelImportError weights(cache::WeightsError e);
  static ModelImportError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // What the command response and the outcome reasons show.
  const std::string& to_string() const { return text_; }
  // Io: the operating-system error.
  const std::optional<core::IoError>& io_error() const { return io_; }
  // Module: the command error it wraps.
  const std::optional<health::CommandError>& module_error() const { return module_; }
  // Weights: the weights failure it wraps.
  const std::optional<cache::WeightsError>& weights_error() const { return weights_; }

 private:
  ModelImportError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<core::IoError> io_;
  std::optional<health::CommandError> module_;
  std::optional<cache::WeightsError> weights_;
};

// The outcome record of the import as JSON, or its failure, shared by every waiter.
using ImportResult = std::expected<json::Value, std::shared_ptr<const ModelImportError>>;

// A copy of the validated import request.
struct ImportPlan {
  std::string operation_id;
  std::string path;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selected_unit_ids;
  std::optional<std::string> slug;
  std::optional<std::string> expected_root_sha256;
  ImportMode mode = ImportMode::Link;
  bool operator==(const ImportPlan&) const = default;

  static ImportPlan from(const ImportModelFolderPayload& p);
};

struct PublishedRepository {
  std::string hf_repo;
  std::string revision;
  std::uint64_t size_bytes = 0;
  // The destination held the repository before this import and nothing was written.
  bool already_present = false;
  bool operator==(const PublishedRepository&) const = default;
};

struct FailedRepository {
  std::string hf_repo;
  std::string reason;
  bool operator==(const FailedRepository&) const = default;
};

class ImportOperation {
 public:
  explicit ImportOperation(ImportPlan plan) : plan_(std::move(plan)) {}
  ImportOperation(const ImportOperation&) = delete;
  ImportOperation& operator=(const ImportOperation&) = delete;

  const ImportPlan& plan() const { return plan_; }

  // Sets the cancel flag for good and wakes every cancellation waiter; returns at once.
  void cancel();
  bool is_cancelled() const { return cancel_flag_.load(std::memory_order_seq_cst); }
  // Completes once the operation is cancelled (at once when it already is).
  rt::Awaitable<void> cancelled();

  // Stores the import's result and wakes every result waiter. The first result stays.
  void finish(ImportResult result);
  // The result once there is one (at once when there is); a JSON result copied, a failure
  // shared.
  rt::Awaitable<ImportResult> wait_result();

 private:
  std::optional<ImportResult> stored_result();

  const ImportPlan plan_;
  rt::Notify cancel_wake_;
  rt::Notify finished_wake_;
  core::Guarded<std::optional<ImportResult>> result_;
  std::atomic<bool> cancel_flag_{false};
};

// The Cancelled failure once the operation is cancelled.
std::expected<void, ModelImportError> check_import_cancelled(const ImportOperation& op);

// A session's running imports by operationId; it holds at most one at a time. Its lock is
// held only for a lookup, an insertion, a plan comparison, a snapshot or a removal.
class ImportOperationRegistry {
 public:
  struct Admission {
    std::shared_ptr<ImportOperation> operation;
    // A new operation was registered (its import must be started); false when the request
    // joined the running one with an equal plan.
    bool started = false;
  };

  // Joins the running operation of the same id and an equal plan, registers a new one when
  // none runs, or refuses: "model import operation {} is already running with a different
  // plan" (the request's id), "model import operation {} is already active on this node" (the
  // running one's id); a poisoned lock is "model import operation registry is unavailable".
  std::expected<Admission, ModelImportError> register_or_join(ImportPlan plan);
  // The operation of that id; none as well when the lock is poisoned.
  std::shared_ptr<ImportOperation> find(std::string_view operation_id);
  // Every registered operation; none when the lock is poisoned.
  std::optional<std::vector<std::shared_ptr<ImportOperation>>> snapshot();
  // Removes the entry of that id only while it is still `op`.
  void remove(std::string_view operation_id, const ImportOperation* op);

 private:
  core::Guarded<std::map<std::string, std::shared_ptr<ImportOperation>, std::less<>>> entries_;
};

}  // namespace tarn::import
