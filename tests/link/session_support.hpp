// Helpers for the session and connection-loop tests: an enrolled identity against the
// test controller, the shared session configuration, and a log capture.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "gpu/backend.hpp"
#include "identity/controller_address.hpp"
#include "identity/enrollment.hpp"
#include "identity/identity.hpp"
#include "link/session.hpp"
#include "support/controller/test_controller.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::link::session_test {

using test::ScopedEnv;

// Everything a session needs, with the worker's files under one temp dir and no Docker.
struct SessionWorld {
  test::TempDir dir;
  ScopedEnv machine_id{"TARN_MACHINE_ID_FILE", (dir.path() / "machine-id").string()};
  ScopedEnv docker_host{"DOCKER_HOST", "unix://" + (dir.path() / "no-docker.sock").string()};
  ScopedEnv gateway{"TARN_DATA_GATEWAY", std::string("off")};
  std::filesystem::path identity_dir = dir.path() / "identity";
  std::shared_ptr<std::vector<std::string>> statuses = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> statuses_m = std::make_shared<std::mutex>();

  std::shared_ptr<SessionConfig> config() {
    auto services = std::make_shared<LinkServices>();
    services->identity_dir = identity_dir;
    services->protocol_revision = std::string(64, 'a');
    services->host_status.build_id = [] {
      return std::string("20260101000000-") + std::string(40, 'c');
    };
    services->host_status.build_info = []() -> std::expected<json::Value, std::string> {
      json::Object o;
      o["buildId"] = std::string("20260101000000-") + std::string(40, 'c');
      return json::Value(std::move(o));
    };
    services->controller_ws_url = [](std::string_view a) { return identity::controller_ws_url(a); };
    services->notify_systemd_status = [s = statuses, m = statuses_m](std::string_view line) {
      std::lock_guard l(*m);
      s->emplace_back(line);
    };
    auto cfg = std::make_shared<SessionConfig>();
    cfg->gpu = gpu::make_nvml_backend("libtarn-no-such-nvml.so.1");
    cfg->services = services;
    cfg->manifest_path = dir.path() / "manifest.json";
    cfg->runtime_dir = dir.path() / "run";
    return cfg;
  }

  std::vector<std::string> status_lines() {
    std::lock_guard l(*statuses_m);
    return *statuses;
  }

  // Enrolls against the controller and returns the stored identity.
  identity::Identity enroll(test::TestController& ctl) {
    auto ok = test::run(identity::enroll_with_token(ctl.url(), ctl.token(), identity_dir));
    if (!ok) throw std::runtime_error(ok.error().to_string());
    return *identity::load_identity(identity_dir);
  }
};

using test::LogCapture;

inline std::vector<std::string> frame_types(const std::vector<test::Frame>& frames) {
  std::vector<std::string> types;
  for (const auto& f : frames) {
    if (f.kind != test::FrameKind::Text) continue;
    auto v = json::parse(f.data);
    if (v && v->is_object() && v->as_object().contains("type")) {
      types.emplace_back(v->at("type").as_string());
    }
  }
  return types;
}

inline std::optional<json::Value> first_of_type(const std::vector<test::Frame>& frames,
                                                std::string_view type) {
  for (const auto& f : frames) {
    if (f.kind != test::FrameKind::Text) continue;
    auto v = json::parse(f.data);
    if (v && v->is_object() && v->as_object().contains("type") && v->at("type").is_string() &&
        std::string_view(v->at("type").as_string()) == type) {
      return *v;
    }
  }
  return std::nullopt;
}

// The payloads of every text frame of one type, in the order they came.
inline std::vector<json::Value> payloads_of_type(const std::vector<test::Frame>& frames,
                                                 std::string_view type) {
  std::vector<json::Value> out;
  for (const auto& f : frames) {
    if (f.kind != test::FrameKind::Text) continue;
    auto v = json::parse(f.data);
    if (v && v->is_object() && v->as_object().contains("type") && v->at("type").is_string() &&
        std::string_view(v->at("type").as_string()) == type) {
      out.push_back(v->at("payload"));
    }
  }
  return out;
}

// Polls every 50 ms until `done()` holds, at most `polls` times.
template <class Done>
void wait_until(Done done, int polls = 1200) {
  constexpr std::chrono::milliseconds kPoll(50);
  (void)tarn::test::eventually(done, polls * kPoll, kPoll);
}

// Runs one session against `ctl` (connect limit 5 s, keepalive 1 s) while `drive` plays the
// controller on a thread of its own once the session is up; the session is then closed
// normally. Returns how the session ended.
template <class Drive>
SessionResult run_driven_session(test::TestController& ctl, const identity::Identity& id,
                                 std::shared_ptr<SessionConfig> cfg, Drive drive) {
  using namespace std::chrono_literals;
  std::thread driver([&] {
    if (!ctl.wait_for_sessions(1, 60s)) return;
    drive();
    ctl.close_session(1000, "bye");
  });
  auto r = test::run(run_session({.connect_limit = 5s, .keepalive = 1s},
                                 identity::controller_ws_url(ctl.url()), id, std::move(cfg)));
  driver.join();
  return r;
}

}  // namespace tarn::link::session_test
