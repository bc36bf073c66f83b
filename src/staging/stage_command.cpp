#include "staging/stage_command.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cache/activity.hpp"
#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "cache/status.hpp"
#include "core/compiler.hpp"
#include "staging/inventory.hpp"

namespace tarn::staging {

namespace {

using health::CommandError;
using health::CommandResult;
using Outcome = std::expected<void, CommandError>;

TARN_ASIO_FRAME_WARNING_OFF
// The staging itself: the models cache, the model, the inventory, then the image. The model
// stays staged and listed when only the image fails.
rt::Awaitable<Outcome> stage_work(const StageResourcesPayload& p,
                                  std::shared_ptr<StageOperation> op,
                                  const StageCommandServices& services) {
  if (p.target_storage == TargetStorage::Primary) {
    if (auto ready = cache::check_models_cache(services.manifest_path); !ready)
      co_return std::unexpected(CommandError::message(std::move(ready.error())));
  }
  if (auto staged = co_await services.stage_model(p, op); !staged)
    co_return std::unexpected(std::move(staged.error()));
  co_await refresh_model_inventory(cache::current_cache_roots(services.manifest_path));
  if (p.engine) {
    std::optional<std::string> operation_id = p.operation_id;
    auto image = co_await services.stage_image(p.engine->docker_image, p.engine->source,
                                               std::move(operation_id));
    if (!image) co_return std::unexpected(std::move(image.error()));
  }
  co_return Outcome{};
}

}  // namespace

rt::Awaitable<CommandResult> stage_resources(std::string payload_text,
                                             StageCommandServices services) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto read = read_stage_resources(payload_text);
  if (!read) co_return std::unexpected(CommandError::bad_payload(std::move(read.error())));
  const StageResourcesPayload p = std::move(*read);
  const std::string& id = p.operation_id;

  ModelTarget target{p.model.hf_repo, p.target_storage};
  auto lock = cache::model_target_lock(target_kind(target.storage), target.repo_id);
  if (!lock) co_return std::unexpected(CommandError::message(std::move(lock.error())));
  auto op = StageOperation::make(std::move(target), p.max_bytes_per_second, p.max_connections);
  if (auto registered = register_stage_operation(id, op); !registered)
    co_return std::unexpected(CommandError::message(std::move(registered.error())));
  StageOperationGuard guard(id, op);

  // The target, or the operator's cancel while waiting for it; no time limit.
  auto locking = lock->lock();
  auto cancel_wait = op->cancelled();
  auto claimed = co_await (std::move(locking) || std::move(cancel_wait));
  if (claimed.index() == 1) {
    guard.complete();
    cache::clear_operation_activity(services.target, id);
    co_return std::unexpected(CommandError::message(std::string(kCanceledByOperator)));
  }
  op->hold_target_lock(std::move(std::get<0>(claimed)));

  // The staging against the cancel flag: the loser is dropped on the spot, except the work
  // pieces it started that hold a work guard; those are drained below.
  auto working = stage_work(p, op, services);
  auto cancelling = op->cancelled();
  auto ended = co_await (std::move(working) || std::move(cancelling));
  Outcome outcome =
      ended.index() == 0
          ? std::move(std::get<0>(ended))
          : Outcome(std::unexpected(CommandError::message(std::string(kCanceledByOperator))));
  if (op->is_cancelled()) co_await op->wait_idle();
  // Nothing of the staging runs any more: a claim it made no folder under goes now, before
  // the target lock.
  co_await op->release_claim();

  guard.complete();
  cache::clear_operation_activity(services.target, id);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  json::Object reply;
  reply["staged"] = true;
  co_return json::Value(std::move(reply));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
