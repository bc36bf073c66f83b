// Live log streams against a real engine: the start and stop commands and the chunks a
// stream sends (batching, sequence numbers, ends, errors, replacement of a live id).
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "modules/docker/docker_session_support.hpp"
#include "support/eventually.hpp"

namespace tarn::modules::docker {
namespace {

using namespace session_test;

struct Chunk {
  std::string stream;
  std::uint64_t seq = 0;
  std::string data;
  bool eof = false;
  std::optional<std::string> error;
  std::string keys;  // the payload's keys in order, comma-separated
};

rt::Awaitable<std::optional<Chunk>> next_chunk(
    const link::CommandContext& ctx, std::chrono::steady_clock::duration wait = kEventWait) {
  auto m = co_await next_event(ctx, kLogChunkEvent, wait);
  if (!m) co_return std::nullopt;
  const auto& p = m->payload.as_object();
  Chunk c;
  for (const auto& kv : p) c.keys += (c.keys.empty() ? "" : ",") + std::string(kv.key());
  c.stream = std::string(p.at("streamId").as_string());
  c.seq = p.at("seq").to_number<std::uint64_t>();
  c.data = std::string(p.at("data").as_string());
  c.eof = p.contains("eof") && p.at("eof").as_bool();
  if (p.contains("error")) c.error = std::string(p.at("error").as_string());
  EXPECT_EQ(p.at("nodeId"), "node-1");
  co_return c;
}

// Every chunk of one stream up to and including its eof chunk.
rt::Awaitable<std::vector<Chunk>> chunks_until_eof(const link::CommandContext& ctx) {
  std::vector<Chunk> out;
  for (;;) {
    auto c = co_await next_chunk(ctx);
    if (!c) {
      ADD_FAILURE() << "no eof chunk";
      co_return out;
    }
    out.push_back(std::move(*c));
    if (out.back().eof) co_return out;
  }
}

void expect_numbered(const std::vector<Chunk>& chunks) {
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].seq, i);
}

std::string joined(const std::vector<Chunk>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c.data;
  return all;
}

json::Value start_payload(std::string_view stream, std::string_view container, std::int64_t tail) {
  return json::Object{{"streamId", stream}, {"containerId", container}, {"tail", tail}};
}

json::Value without_tail() {
  return json::Object{{"streamId", "t"}, {"containerId", "recipe-quiet"}};
}

json::Value stop_payload(std::string_view stream) {
  return json::Object{{"streamId", stream}};
}

class DockerLogStreams : public EngineSession {
 protected:
  DockerLogStreams() : EngineSession(test::shared_engine()) {}
  DockerModule module(std::chrono::milliseconds flush_interval = 500ms) {
    DockerModuleOptions options;
    options.watch.log_flush_interval = flush_interval;
    return DockerModule(state_, options);
  }
  static rt::Awaitable<std::string> command(DockerModule& m, std::string_view type,
                                            json::Value payload, const link::CommandContext& ctx) {
    auto r = co_await m.handle_raw(type, link::RawPayload(std::move(payload)), ctx);
    co_return r ? json::write(*r) : r.error().to_string();
  }
};

TEST_F(DockerLogStreams, ShortLinesAreBatchedAndTheEndOfTheLogEndsTheStream) {
  const std::string name = engine_.name("recipe-lines");
  // Three writes of ten lines each, a second apart, once the stream has started (the test
  // creates /go): however slowly a loaded machine runs the container, the lines of one write
  // come together and so go out in fewer chunks than lines, and the end comes after them.
  run_detached(name,
               "sh -c 'while [ ! -e /go ]; do sleep 0.1; done; for g in 0 1 2; do s=; "
               "for j in 0 1 2 3 4 5 6 7 8 9; do s=\"${s}line$((g * 10 + j))\\n\"; done; "
               "printf \"$s\"; sleep 1; done'");
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    auto m = module();
    EXPECT_EQ(co_await command(m, kLogStreamStart, start_payload("s1", name, 100), *ctx),
              R"({"started":true})");
    EXPECT_EQ(engine_.docker("exec " + name + " touch /go"), 0);
    auto chunks = co_await chunks_until_eof(*ctx);
    expect_numbered(chunks);
    std::string want;
    for (int i = 0; i < 30; ++i) want += "line" + std::to_string(i) + "\n";
    EXPECT_EQ(joined(chunks), want);
    EXPECT_LT(chunks.size(), 30u) << "lines written together go out together";
    EXPECT_EQ(chunks.front().keys, "nodeId,streamId,seq,data");
    EXPECT_EQ(chunks.back().keys, "nodeId,streamId,seq,data,eof");
    EXPECT_FALSE(chunks.back().error);
    // The ended stream left the registry.
    for (int i = 0; i < 3000 && !m.log_streams()->entries.lock()->empty(); ++i) {
      co_await rt::sleep(20ms);
    }
    EXPECT_EQ(co_await command(m, kLogStreamStop, stop_payload("s1"), *ctx),
              R"({"stopped":false})");
  };
  test::run(body(), 4);
}

TEST_F(DockerLogStreams, ABurstGoesOutIn64KiBChunksWithoutWaitingForTheTimer) {
  const std::string name = engine_.name("recipe-burst");
  EXPECT_EQ(engine_.docker("run --network none --name " + name + " " + test::kBusyboxImage +
                           " /gen 204800"),
            0);
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    auto m = module(std::chrono::minutes(10));
    EXPECT_EQ(co_await command(m, kLogStreamStart, start_payload("b", name, -1), *ctx),
              R"({"started":true})");
    auto chunks = co_await chunks_until_eof(*ctx);
    expect_numbered(chunks);
    EXPECT_EQ(joined(chunks), std::string(204800, 'a'));
    // The timer never fires here: every chunk before the last went out for its size.
    EXPECT_GE(chunks.size(), 3u);
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
      EXPECT_GE(chunks[i].data.size(), kLogChunkMaxBytes) << i;
      EXPECT_LT(chunks[i].data.size(), 2 * kLogChunkMaxBytes) << i;
    }
  };
  test::run(body(), 4);
}

TEST_F(DockerLogStreams, AnExitedContainerGivesItsLastLinesThenEof) {
  const std::string name = engine_.name("recipe-done");
  EXPECT_EQ(engine_.docker("run --network none --name " + name + " " + test::kBusyboxImage +
                           " sh -c 'echo one; echo two; echo three'"),
            0);
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    auto m = module(100ms);
    co_await command(m, kLogStreamStart, start_payload("d", name, 2), *ctx);
    auto chunks = co_await chunks_until_eof(*ctx);
    expect_numbered(chunks);
    EXPECT_EQ(joined(chunks), "two\nthree\n");
    EXPECT_FALSE(chunks.back().error);
  };
  test::run(body(), 4);
}

TEST_F(DockerLogStreams, AStreamThatEndsWhileItIsBeingStartedLeavesTheStartAndTheRegistry) {
  // A spawned stream task starts on the spawning thread. Held there until its reader has
  // taken the whole log, it ends before the start command's spawn returns: its end must not
  // meet a registry lock that the command still holds on the same thread.
  const std::string name = engine_.name("recipe-early");
  EXPECT_EQ(engine_.docker("run --network none --name " + name + " " + test::kBusyboxImage +
                           " sh -c 'echo one; echo two; echo three'"),
            0);
  struct Case {
    std::string container;
    std::string data;
    bool error = false;
  };
  const std::vector<Case> cases{{name, "two\nthree\n", false}, {"no-such-container", "", true}};
  auto body = [&]() -> rt::Awaitable<void> {
    std::atomic<int> ended_readers{0};
    DockerModuleOptions options;
    options.watch.log_flush_interval = 100ms;
    options.log_reader_spawned = [&](const rt::Task<void>& reader) {
      if (test::eventually([&] { return reader.is_finished(); }, kEventWait)) ++ended_readers;
    };
    DockerModule m(state_, options);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // No SCOPED_TRACE: its scope would span awaits that resume on other threads.
      const Case& c = cases[i];
      auto ctx = session_context();
      EXPECT_EQ(co_await command(m, kLogStreamStart, start_payload("e", c.container, 2), *ctx),
                R"({"started":true})")
          << c.container;
      EXPECT_EQ(ended_readers.load(), static_cast<int>(i + 1))
          << c.container << ": the reader ended first";
      auto chunks = co_await chunks_until_eof(*ctx);
      expect_numbered(chunks);
      EXPECT_EQ(joined(chunks), c.data) << c.container;
      EXPECT_EQ(chunks.empty() ? false : chunks.back().error.has_value(), c.error) << c.container;
      // The ended stream took its entry with it.
      for (int n = 0; n < 3000 && !m.log_streams()->entries.lock()->empty(); ++n) {
        co_await rt::sleep(20ms);
      }
      EXPECT_TRUE(m.log_streams()->entries.lock()->empty()) << c.container;
      EXPECT_EQ(co_await command(m, kLogStreamStop, stop_payload("e"), *ctx),
                R"({"stopped":false})")
          << c.container;
    }
  };
  test::run(body(), 4);
}

TEST_F(DockerLogStreams, AMissingContainerGivesOneEofChunkWithTheError) {
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    auto m = module(100ms);
    co_await command(m, kLogStreamStart, start_payload("x", "no-such-container", 10), *ctx);
    auto c = co_await next_chunk(*ctx);
    EXPECT_TRUE(c);
    if (!c) co_return;
    EXPECT_EQ(c->seq, 0u);
    EXPECT_EQ(c->data, "");
    EXPECT_TRUE(c->eof);
    EXPECT_EQ(c->keys, "nodeId,streamId,seq,data,eof,error");
    EXPECT_TRUE(c->error && c->error->starts_with("Docker responded with status code 404: "))
        << c->error.value_or("");
    EXPECT_FALSE(co_await next_chunk(*ctx, 500ms)) << "nothing after the last chunk";
  };
  test::run(body(), 4);
}

TEST_F(DockerLogStreams, ThirtyTwoStreamsAtMostAndStopsFreeTheirPlace) {
  const std::string name = engine_.name("recipe-quiet");
  run_detached(name, "/loop");
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    auto m = module(100ms);
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(co_await command(m, kLogStreamStart,
                                 start_payload("q" + std::to_string(i), name, 0), *ctx),
                R"({"started":true})");
    }
    EXPECT_EQ(co_await command(m, kLogStreamStart, start_payload("q32", name, 0), *ctx),
              "too many log streams");
    const json::Value stop = stop_payload("q7");
    EXPECT_EQ(co_await command(m, kLogStreamStop, stop, *ctx), R"({"stopped":true})");
    EXPECT_EQ(co_await command(m, kLogStreamStop, stop, *ctx), R"({"stopped":false})");
    EXPECT_EQ(co_await command(m, kLogStreamStart, start_payload("q32", name, 0), *ctx),
              R"({"started":true})");
    EXPECT_EQ(co_await command(m, kLogStreamStart, without_tail(), *ctx),
              "bad payload: missing field `tail`");
    std::vector<rt::Task<void>> tasks;
    {
      auto entries = m.log_streams()->entries.lock();
      EXPECT_EQ(entries->size(), 32u);
      for (auto& [id, e] : *entries) tasks.push_back(e.task);
    }
    for (auto& t : tasks) co_await t.abort_and_join();
  };
  test::run(body(), 4);
}

TEST_F(DockerLogStreams, ARestartUnderALiveIdLeavesOneStreamSending) {
  const std::string name = engine_.name("recipe-ticks");
  run_detached(name, "sh -c 'while :; do echo tick; sleep 0.1; done'");
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    auto m = module(200ms);
    co_await command(m, kLogStreamStart, start_payload("r", name, 0), *ctx);
    auto first = co_await next_chunk(*ctx);
    EXPECT_TRUE(first && first->seq == 0);
    co_await command(m, kLogStreamStart, start_payload("r", name, 0), *ctx);
    EXPECT_EQ(m.log_streams()->entries.lock()->size(), 1u);
    // The new stream numbers from 0; an old one still running would interleave its own.
    std::optional<Chunk> c;
    do {
      c = co_await next_chunk(*ctx);
    } while (c && c->seq != 0);
    EXPECT_TRUE(c);
    for (std::uint64_t want = 1; want <= 5; ++want) {
      c = co_await next_chunk(*ctx);
      EXPECT_TRUE(c && c->seq == want && c->stream == "r") << want;
    }
    EXPECT_EQ(co_await command(m, kLogStreamStop, stop_payload("r"), *ctx), R"({"stopped":true})");
  };
  test::run(body(), 4);
}

TEST_F(DockerLogStreams, AnEndingOlderTaskLeavesTheEntryOfANewerStream) {
  auto missing_container_stream = [&](std::shared_ptr<const link::CommandContext> ctx,
                                      std::shared_ptr<LogStreamRegistry> registry,
                                      std::uint64_t token) {
    return LogStreamTask{
        *state_->client, "same", "no-such-container", 1, std::move(ctx), std::move(registry),
        token,           100ms};
  };
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    auto registry = std::make_shared<LogStreamRegistry>();
    registry->entries.lock()->emplace("same", LogStreamRegistry::Entry{7, {}});
    co_await stream_container_logs(missing_container_stream(ctx, registry, 3));
    EXPECT_TRUE(registry->entries.lock()->contains("same"));
    co_await stream_container_logs(missing_container_stream(ctx, registry, 7));
    EXPECT_FALSE(registry->entries.lock()->contains("same"));
  };
  test::run(body(), 4);
}

TEST_F(DockerLogStreams, ACharacterSplitAcrossChunksShowsAReplacementInBoth) {
  // The engine keeps an unfinished line until it fills its 16 KiB buffer: the first part
  // fills it exactly and ends inside the character. The "local" log driver keeps the bytes
  // as written (the JSON file driver would replace them before anyone reads them).
  const std::string name = engine_.name("recipe-utf8");
  run_detached(name,
               "sh -c 'sleep 1; /gen 16382; printf \"\\342\\202\"; sleep 1; "
               "printf \"\\254\\n\"; sleep 1'",
               "--log-driver local");
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    auto m = module(200ms);
    co_await command(m, kLogStreamStart, start_payload("u", name, 10), *ctx);
    auto chunks = co_await chunks_until_eof(*ctx);
    const std::string replacement = "\xEF\xBF\xBD";
    // The two records come in one chunk or two, as the stream's start and the engine's
    // timing fall; either way each record is decoded by itself.
    std::string data;
    for (const auto& c : chunks) data += c.data;
    EXPECT_GE(data.size(), 16382u);
    if (data.size() < 16382u) co_return;
    // Whether the line's "\n" comes back depends on the log driver. An engine that read the
    // character's last byte together with the rest keeps it whole in one record: then it must
    // come back whole.
    const std::string tail = data.substr(16382);
    const std::string whole = "\xE2\x82\xAC";
    EXPECT_TRUE(tail == replacement + replacement || tail == replacement + replacement + "\n" ||
                tail == whole || tail == whole + "\n")
        << tail;
  };
  test::run(body(), 4);
}

TEST_F(DockerLogStreams, AClosedQueueEndsTheStreamAndAStreamNeedsTheEngine) {
  const std::string name = engine_.name("recipe-idle");
  run_detached(name, "/loop");
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    auto m = module(100ms);
    co_await command(m, kLogStreamStart, start_payload("i", name, 0), *ctx);
    ctx->events.queue()->close();
    for (int i = 0; i < 3000 && !m.log_streams()->entries.lock()->empty(); ++i) {
      co_await rt::sleep(20ms);
    }
    EXPECT_TRUE(m.log_streams()->entries.lock()->empty());

    auto absent = std::make_shared<tarn::docker::DockerState>();
    DockerModule none(absent);
    EXPECT_EQ(co_await command(none, kLogStreamStart, json::Object{}, *ctx),
              "capability unavailable: docker");
    EXPECT_EQ(co_await command(none, kLogStreamStop, stop_payload("i"), *ctx),
              R"({"stopped":false})");
  };
  test::run(body(), 4);
}

}  // namespace
}  // namespace tarn::modules::docker
