// Stand-ins for the link tests: scripted modules and a WebSocket write half that records.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/rt.hpp"
#include "link/module.hpp"
#include "link/outbound.hpp"

namespace tarn::link::fakes {

// A module with fixed commands; handle answers {"module": name, "command": type} after the
// payload's "delayMs", or fails with the payload's "fail" text.
class FakeModule : public Module {
 public:
  FakeModule(std::string_view name, std::vector<std::string_view> commands, bool available = true,
             std::optional<json::Value> report = std::nullopt, bool status_blocks = true)
      : name_(name),
        commands_(std::move(commands)),
        available_(available),
        report_(std::move(report)),
        status_blocks_(status_blocks) {}

  std::string_view name() const override { return name_; }
  const std::vector<std::string_view>& commands() const override { return commands_; }
  rt::Awaitable<HandlerResult> handle(std::string_view command, json::Value payload,
                                      const CommandContext&) override {
    ++calls;
    if (payload.is_object()) {
      const auto& o = payload.get_object();
      if (auto d = o.find("delayMs"); d != o.end()) {
        co_await rt::sleep(std::chrono::milliseconds(d->value().to_number<std::int64_t>()));
      }
      if (auto f = o.find("fail"); f != o.end()) {
        co_return std::unexpected(ModuleError::failed(std::string(f->value().get_string())));
      }
      if (o.contains("null")) co_return json::Value(nullptr);
    }
    json::Object r;
    r.emplace("module", name_);
    r.emplace("command", command);
    co_return json::Value(std::move(r));
  }
  ModuleStatus status(const CommandContext&) const override {
    const bool scheduler = rt::Runtime::current().io().get_executor().running_in_this_thread();
    status_asked_on = scheduler ? AskedOn::Scheduler : AskedOn::Elsewhere;
    return {name_, available_, available_ ? "ready" : "disabled for test"};
  }
  bool status_blocks() const override { return status_blocks_; }
  std::optional<json::Value> report(const CommandContext&) const override { return report_; }

  std::atomic<int> calls{0};
  // Where the last status() ran: on a scheduler thread, or elsewhere (the blocking pool).
  enum class AskedOn { Never, Scheduler, Elsewhere };
  mutable std::atomic<AskedOn> status_asked_on{AskedOn::Never};

 private:
  std::string_view name_;
  std::vector<std::string_view> commands_;
  bool available_;
  std::optional<json::Value> report_;
  bool status_blocks_;
};

// Records frames as "ping" or the text; a write can be made to stall (until cancelled) or to
// fail, and each write can be delayed.
class FakeWriteHalf : public WsWriteHalf {
 public:
  rt::Awaitable<std::expected<void, std::string>> send_text(std::string text) override {
    co_return co_await write(std::move(text));
  }
  rt::Awaitable<std::expected<void, std::string>> send_ping() override {
    co_return co_await write("ping");
  }
  std::vector<std::string> frames() {
    std::lock_guard l(m_);
    return frames_;
  }

  std::atomic<bool> stall{false};
  std::atomic<bool> fail{false};
  std::atomic<int> delay_first_ms{0};

 private:
  rt::Awaitable<std::expected<void, std::string>> write(std::string frame) {
    if (stall) co_await rt::sleep(std::chrono::hours(1));
    if (fail) co_return std::unexpected("broken pipe");
    if (int d = delay_first_ms.exchange(0)) co_await rt::sleep(std::chrono::milliseconds(d));
    std::lock_guard l(m_);
    frames_.push_back(std::move(frame));
    co_return std::expected<void, std::string>{};
  }
  std::mutex m_;
  std::vector<std::string> frames_;
};

}  // namespace tarn::link::fakes
