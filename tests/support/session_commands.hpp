// Commands run as a session runs them: each in a task of its own on a runtime that outlives
// the call, so that the test can act while one runs, and aborted as the session's end aborts
// them. Header only: it needs the link's module interface, which not every test program
// links.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/rt.hpp"
#include "link/module.hpp"
#include "support/eventually.hpp"
#include "support/pending_hold.hpp"

namespace tarn::test {

// One command as a session receives it.
struct SentCommand {
  link::Module& module;
  const link::CommandContext& ctx;
  std::string_view type;
  std::string payload;
};

class SessionCommands {
 public:
  using Reply = rt::TaskResult<link::HandlerResult>;
  struct Overlap {
    Reply aborted;
    rt::Task<link::HandlerResult> again;
  };

  rt::Task<link::HandlerResult> start(link::Module& module, const link::CommandContext& ctx,
                                      std::string_view type, std::string payload) {
    auto spawn = [&]() -> rt::Awaitable<rt::Task<link::HandlerResult>> {
      link::RawPayload raw(*json::parse(payload), payload);
      co_return rt::spawn(module.handle_raw(type, std::move(raw), ctx));
    };
    return runtime_.block_on(spawn());
  }
  rt::Task<link::HandlerResult> start(SentCommand c) {
    return start(c.module, c.ctx, c.type, std::move(c.payload));
  }
  Reply join(const rt::Task<link::HandlerResult>& task) { return runtime_.block_on(task.join()); }

  // Aborts a command whose blocking job `hold` holds, as the end of its session does; the
  // task is still there, waiting for the job, once the job has been told that its caller
  // has gone.
  static ::testing::AssertionResult abort_while_held(const rt::Task<link::HandlerResult>& task,
                                                     PendingHold& hold) {
    if (!hold.wait_reached()) return ::testing::AssertionFailure() << "the job never began";
    task.abort();
    if (!eventually([&] { return hold.caller_gone() || task.is_finished(); })) {
      return ::testing::AssertionFailure() << "the job was never told that its caller went";
    }
    if (task.is_finished()) {
      return ::testing::AssertionFailure() << "the aborted command ended while its job ran on";
    }
    return ::testing::AssertionSuccess();
  }

  // `first` aborted while `hold` holds its blocking job, as the end of its session aborts it,
  // then `again` sent at once, as after the reconnect. While the job is held, the aborted
  // command is still there, `locked` (the lock it took) is still held, and `again` does not
  // begin its work (`began`; by default: it passes the hold's step) within a glance. Then
  // the job is let go: how the aborted command ended, and `again` still running.
  Overlap abort_then_send_again(SentCommand first, SentCommand again, PendingHold& hold,
                                const std::function<bool()>& locked,
                                std::function<bool()> began = {}) {
    if (!began) began = [&hold] { return hold.passed() > 0; };
    const auto aborted = start(std::move(first));
    EXPECT_TRUE(abort_while_held(aborted, hold));
    EXPECT_TRUE(locked()) << "the lock went with the aborted command";
    const auto sent_again = start(std::move(again));
    EXPECT_FALSE(eventually(began, std::chrono::milliseconds(200)))
        << "the command sent again works beside the aborted one";
    hold.release();
    Overlap out{join(aborted), sent_again};
    EXPECT_EQ(end_of(out.aborted), "task: aborted");
    return out;
  }

  // The text of an aborted command's end, or of its reply.
  static std::string end_of(const Reply& r) {
    if (!r) return "task: " + r.error().to_string();
    return *r ? json::write(**r) : "error: " + r->error().to_string();
  }

 private:
  rt::Runtime runtime_{2, 8};
};

}  // namespace tarn::test
