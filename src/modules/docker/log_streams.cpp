// Live container log streams: the start and stop commands over the session's registry, and
// the stream task that batches a container's output into numbered worker:log_chunk events.
#include <deque>
#include <mutex>

#include "core/util.hpp"
#include "link/payload.hpp"

namespace jd = tarn::json::jd;
#include "modules/docker/docker_module.hpp"

namespace tarn::modules::docker {
namespace {

using link::ModuleError;
using tarn::docker::DockerClient;
using Clock = std::chrono::steady_clock;

// What the reader task has received and not yet handed to the stream task.
struct LogFeed {
  std::mutex m;
  std::deque<std::string> items;
  bool ended = false;
  std::optional<std::string> error;
  rt::Notify arrived;

  template <class F>
  void update(F change) {
    {
      std::lock_guard l(m);
      change();
    }
    arrived.notify_one();
  }
};

// Reads the followed log into the feed. Kept apart from the batching so that waiting for
// the flush timer never cancels a read in the middle of the engine's answer.
rt::Awaitable<void> read_log_feed(DockerClient client, std::string container, std::int64_t tail,
                                  std::shared_ptr<LogFeed> feed) {
  tarn::docker::Query query{{"follow", "true"},
                            {"stdout", "true"},
                            {"stderr", "true"},
                            {"timestamps", "false"},
                            {"since", "0"},
                            {"until", "0"},
                            {"tail", std::to_string(tail)}};
  auto logs =
      co_await client.open_logs(tarn::docker::container_path(container, "logs"), std::move(query));
  if (!logs) {
    feed->update([&] { feed->error = std::move(logs.error().text); });
    co_return;
  }
  for (;;) {
    auto bytes = co_await logs->next();
    if (!bytes) {
      feed->update([&] { feed->error = std::move(bytes.error().text); });
      co_return;
    }
    if (!*bytes) {
      feed->update([&] { feed->ended = true; });
      co_return;
    }
    feed->update([&] { feed->items.push_back(std::move(**bytes)); });
  }
}

// Aborts the reader when the stream task ends, also when the stream task is aborted.
struct ReaderGuard {
  rt::Task<void> reader;
  ~ReaderGuard() { reader.abort(); }
};

struct LogBatch {
  std::string buffer;
  Clock::time_point last_flush = Clock::now();
  std::uint64_t next_seq = 0;
};

}  // namespace

link::Offer send_log_chunk(const link::CommandContext& ctx, std::string_view stream_id,
                           std::uint64_t seq, std::string_view data, bool eof,
                           std::optional<std::string_view> error) {
  json::Object o;
  o["nodeId"] = ctx.worker_id;
  o["streamId"] = stream_id;
  o["seq"] = seq;
  o["data"] = data;
  if (eof) o["eof"] = true;
  if (error) o["error"] = *error;
  return ctx.events.offer_event(kLogChunkEvent, std::move(o));
}

rt::Awaitable<void> stream_container_logs(LogStreamTask task) {
  auto feed = std::make_shared<LogFeed>();
  ReaderGuard guard{rt::spawn(read_log_feed(task.client, task.container, task.tail, feed))};
  if (task.reader_spawned) task.reader_spawned(guard.reader);
  const auto interval = Clock::duration(task.flush_interval);
  LogBatch batch;
  auto flush = [&](bool eof, std::optional<std::string_view> error) {
    const std::string data = core::utf8_lossy(batch.buffer);
    batch.buffer.clear();
    batch.last_flush = Clock::now();
    const std::uint64_t seq = batch.next_seq++;
    return send_log_chunk(*task.ctx, task.stream_id, seq, data, eof, error);
  };

  for (;;) {
    std::deque<std::string> items;
    bool ended = false;
    std::optional<std::string> error;
    {
      std::lock_guard l(feed->m);
      items.swap(feed->items);
      ended = feed->ended;
      error = feed->error;
    }
    bool closed = false;
    for (auto& item : items) {
      batch.buffer += item;
      if (Clock::now() - batch.last_flush >= interval || batch.buffer.size() >= kLogChunkMaxBytes) {
        flush(false, std::nullopt);
        if (task.ctx->events.is_closed()) {
          closed = true;
          break;
        }
      }
    }
    if (closed) break;
    if (error) {
      flush(true, *error);
      break;
    }
    if (ended) {
      flush(true, std::nullopt);
      break;
    }

    const auto now = Clock::now();
    const auto due = batch.buffer.empty() ? now + interval : batch.last_flush + interval;
    const bool arrived = due > now && co_await rt::timeout(due - now, feed->arrived.wait());
    // An aborted stream sends nothing more.
    if (co_await rt::abort_requested()) co_return;
    if (arrived) continue;
    if (!batch.buffer.empty()) flush(false, std::nullopt);
    if (task.ctx->events.is_closed()) break;
  }

  // The entry goes only while it is this task's: a newer stream under the same id keeps its.
  auto entries = task.registry->entries.lock();
  if (entries.poisoned()) co_return;
  if (auto it = entries->find(task.stream_id);
      it != entries->end() && it->second.token == task.token) {
    entries->erase(it);
  }
}

rt::Awaitable<HandlerResult> DockerModule::log_stream_start(const RawPayload& p,
                                                            const link::CommandContext& ctx) {
  auto client = require_docker();
  if (!client) co_return std::unexpected(client.error());
  std::string stream_id;
  std::string container;
  std::int64_t tail = 0;
  auto ok = link::read_payload_record(p, "LogStreamStartPayload",
                                      {jd::required("streamId", stream_id, jd::string_value()),
                                       jd::required("containerId", container, jd::string_value()),
                                       jd::required("tail", tail, jd::i64_value())});
  if (!ok) co_return std::unexpected(ok.error());

  // The registry's lock is never held while the stream task is spawned or the old one
  // aborted: a spawned task starts on this thread, and one that meets the end of its log at
  // once takes the same lock to remove its entry. The entry is made first, under this start's
  // token and without a task, and the task handed to it afterwards.
  const std::uint64_t token = streams_->next_token.fetch_add(1);
  rt::Task<void> replaced;
  {
    auto entries = streams_->entries.lock();
    if (entries.poisoned()) {
      co_return std::unexpected(ModuleError::message(std::string(kLogStreamLockPoisoned)));
    }
    if (entries->size() >= kMaxLogStreams) {
      co_return std::unexpected(ModuleError::message(std::string(kTooManyLogStreams)));
    }
    auto& entry = (*entries)[stream_id];
    replaced = std::exchange(entry, LogStreamRegistry::Entry{token, {}}).task;
  }
  // A stream restarted under a live id replaces the old one: the old task is stopped, so
  // the limit counts every stream that is still sending.
  replaced.abort();
  LogStreamTask task{**client,
                     stream_id,
                     std::move(container),
                     tail,
                     std::make_shared<const link::CommandContext>(ctx),
                     streams_,
                     token,
                     options_.watch.log_flush_interval,
                     options_.log_reader_spawned};
  auto spawned = rt::spawn(stream_container_logs(std::move(task)));
  bool registered = false;
  bool poisoned = false;
  {
    auto entries = streams_->entries.lock();
    poisoned = entries.poisoned();
    if (auto it = entries->find(stream_id);
        !poisoned && it != entries->end() && it->second.token == token) {
      it->second.task = spawned;
      registered = true;
    }
  }
  // The entry went meanwhile: the task ended by itself (aborting it changes nothing), a stop
  // took the entry before it had its task, or a newer start replaced it; either way it must
  // not go on sending.
  if (!registered) spawned.abort();
  if (poisoned)
    co_return std::unexpected(ModuleError::message(std::string(kLogStreamLockPoisoned)));
  co_return json::Object{{"started", true}};
}

HandlerResult DockerModule::log_stream_stop(const RawPayload& p) {
  std::string stream_id;
  auto ok = link::read_payload_record(p, "LogStreamStopPayload",
                                      {jd::required("streamId", stream_id, jd::string_value())});
  if (!ok) return std::unexpected(ok.error());
  std::optional<rt::Task<void>> stopped;
  {
    auto entries = streams_->entries.lock();
    if (!entries.poisoned()) {
      if (auto it = entries->find(stream_id); it != entries->end()) {
        stopped = std::move(it->second.task);
        entries->erase(it);
      }
    }
  }
  if (stopped) stopped->abort();
  return json::Object{{"stopped", stopped.has_value()}};
}

}  // namespace tarn::modules::docker
