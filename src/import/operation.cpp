/*
 * Builds import failures, lets coroutines wait for an operation's cancellation or result, and
 * admits one import at a time to a registry. A request enters through register_or_join, which
 * hands out a shared ImportOperation, either new or already running. Cancellation and completion
 * work alike: state is stored first, then waiters are woken, and each waiter checks the state
 * again before it returns. Because the operation is shared, a waiter can still read the result
 * after the registry entry is removed.
 */
#include "import/operation.hpp"

#include <fmt/format.h>

#include "core/compiler.hpp"

namespace tarn::import {

ModelImportError ModelImportError::io(std::string text, core::IoError cause) {
  ModelImportError e{Kind::Io, std::move(text)};
  e.io_ = std::move(cause);
  return e;
}

ModelImportError ModelImportError::task_panicked(std::string_view context,
                                                 std::string_view message) {
  return {Kind::Task, fmt::format("{}: panicked: {}", context, message)};
}

ModelImportError ModelImportError::task_cancelled(std::string_view context) {
  return {Kind::Task, fmt::format("{}: cancelled", context)};
}

ModelImportError ModelImportError::serialize(std::string_view json_error) {
  return {Kind::Serialize, fmt::format("cannot serialize model import result: {}", json_error)};
}

// The text is taken before `e` is moved into the wrapper; swapping the two would read a moved-from
// error.
ModelImportError ModelImportError::module(health::CommandError e) {
  ModelImportError m{Kind::Module, e.to_string()};
  m.module_ = std::move(e);
  return m;
}

ModelImportError ModelImportError::weights(cache::WeightsError e) {
  ModelImportError m{Kind::Weights, e.to_string()};
  m.weights_ = std::move(e);
  return m;
}

// The defaulted comparison of ImportPlan decides whether a request may join, so a field added
// there must be copied here too, or differing requests would compare equal.
ImportPlan ImportPlan::from(const ImportModelFolderPayload& p) {
  return {.operation_id = p.operation_id,
          .path = p.path,
          .expected = p.expected,
          .selected_unit_ids = p.selected_unit_ids,
          .slug = p.slug,
          .expected_root_sha256 = p.expected_root_sha256,
          .mode = p.mode};
}

void ImportOperation::cancel() {
  // Set before the wake: a woken waiter that still read false would go back to sleep.
  cancel_flag_.store(true, std::memory_order_seq_cst);
  cancel_wake_.notify_waiters();
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> ImportOperation::cancelled() {
  const auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    // Enrolled before the flag is read, so a cancel between the two still wakes this wait.
    auto ticket = cancel_wake_.enroll(ex);
    if (is_cancelled()) co_return;
    co_await ticket.wait();
  }
}
TARN_ASIO_FRAME_WARNING_ON

void ImportOperation::finish(ImportResult result) {
  {
    auto slot = result_.lock();
    if (!slot->has_value()) *slot = std::move(result);
  }
  // Notified after the slot's lock is released, since woken waiters take that lock to read the
  // result.
  finished_wake_.notify_waiters();
}

std::optional<ImportResult> ImportOperation::stored_result() {
  auto slot = result_.lock();
  // A poisoned slot counts as empty: the result may be half-written.
  if (slot.poisoned() || !slot->has_value()) return std::nullopt;
  return **slot;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<ImportResult> ImportOperation::wait_result() {
  const auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    // Enrolled before the slot is read, so a finish between the two is not missed.
    auto ticket = finished_wake_.enroll(ex);
    if (auto result = stored_result()) co_return std::move(*result);
    co_await ticket.wait();
  }
}
TARN_ASIO_FRAME_WARNING_ON

std::expected<void, ModelImportError> check_import_cancelled(const ImportOperation& op) {
  if (op.is_cancelled()) return std::unexpected(ModelImportError::cancelled());
  return {};
}

std::expected<ImportOperationRegistry::Admission, ModelImportError>
ImportOperationRegistry::register_or_join(ImportPlan plan) {
  auto entries = entries_.lock();
  if (entries.poisoned()) {
    return std::unexpected(
        ModelImportError::lock("model import operation registry is unavailable"));
  }
  if (auto it = entries->find(plan.operation_id); it != entries->end()) {
    if (it->second->plan() == plan) return Admission{it->second, false};
    return std::unexpected(ModelImportError::message(fmt::format(
        "model import operation {} is already running with a different plan", plan.operation_id)));
  }
  // Insertion happens only past this check, so the map holds at most one entry and begin() is the
  // running import. With "a" running, a request for "b" is refused with a message naming "a".
  if (!entries->empty()) {
    return std::unexpected(ModelImportError::message(fmt::format(
        "model import operation {} is already active on this node", entries->begin()->first)));
  }
  // Copied first because the plan, which owns the id, is moved into the operation next.
  std::string id = plan.operation_id;
  auto op = std::make_shared<ImportOperation>(std::move(plan));
  entries->emplace(std::move(id), op);
  return Admission{std::move(op), true};
}

std::shared_ptr<ImportOperation> ImportOperationRegistry::find(std::string_view operation_id) {
  auto entries = entries_.lock();
  if (entries.poisoned()) return nullptr;
  auto it = entries->find(operation_id);
  return it == entries->end() ? nullptr : it->second;
}

std::optional<std::vector<std::shared_ptr<ImportOperation>>> ImportOperationRegistry::snapshot() {
  auto entries = entries_.lock();
  if (entries.poisoned()) return std::nullopt;
  std::vector<std::shared_ptr<ImportOperation>> all;
  // Shared pointers are copied out, so callers use the operations without holding the lock.
  for (const auto& [id, op] : *entries) all.push_back(op);
  return all;
}

void ImportOperationRegistry::remove(std::string_view operation_id, const ImportOperation* op) {
  auto entries = entries_.lock();
  auto it = entries->find(operation_id);
  // Comparing the pointer as well as the id keeps a late removal for a finished import from
  // erasing a newer one registered under the same id.
  if (it != entries->end() && it->second.get() == op) entries->erase(it);
}

}  // namespace tarn::import
