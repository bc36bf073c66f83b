/*
 * Turns a manifest into docker create arguments and swaps the running proxy for a container built
 * from them. The plan carries a hash of its arguments; the apply compares it with that of the
 * container in service and, on a difference, brings up a successor before it touches the old one.
 * Docker holds the state between applies: the names, the label and the time in a retired name tell
 * the next run what to clean up. The successor's name is fixed, so applies for one proxy must run
 * one at a time.
 */
#include "apps/proxy.hpp"

#include <map>
#include <thread>

#include <fmt/format.h>

#include "apps/docker_cli.hpp"
#include "apps/private_dir.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/util.hpp"

namespace tarn::apps {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProxyLog = "proxycontainer";

// There are two ways to fail: docker could not be run, which leaves an error text, or it ran and
// explained itself on stderr.
std::string stderr_or_error(const std::expected<DockerOutput, std::string>& r) {
  return r ? std::string(core::trim(r->stderr_text)) : r.error();
}

// An unsigned decimal (optional "+") that fits 128 bits.
std::optional<unsigned __int128> parse_u128(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, because the wrapped product could look valid. With a maximum of
    // 255, 25 followed by 6 is refused, as (255 - 6) / 10 = 24 is below 25, while 25 followed by 5
    // passes and gives 255.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Removes stopped retired generations and kills running ones older than the drain time; a
// name without a numeric suffix is not ours to touch.
void sweep_retired_generations(const ProxyPlan& plan) {
  const std::string prefix = plan.name + "-draining-";
  auto listed =
      run_docker({"ps", "-a", "--filter", "name=^" + prefix, "--format", "{{.Names}}|{{.State}}"});
  if (!listed) return;
  std::string_view rest = listed->stdout_text;
  // The suffix of a retired name is in epoch milliseconds, so the drain time is converted to
  // match. With a drain of 30 s, a suffix of 1700000000000 and a clock at 1700000045000, the age
  // of 45000 exceeds 30000 and the container is killed.
  const auto drain_ms = static_cast<unsigned __int128>(plan.drain.count()) * 1000;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto bar = line.find('|');
    const std::string name(line.substr(0, bar));
    const std::string_view state =
        bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1);
    // Docker reads the name filter as a regular expression, where a dot in the proxy's name
    // matches any character; this literal test keeps other containers out.
    if (!name.starts_with(prefix)) continue;
    const auto retired_at = parse_u128(std::string_view(name).substr(prefix.size()));
    if (!retired_at) continue;
    if (state == "running") {
      const unsigned __int128 now = core::now_epoch_ms();
      // If the clock was set back, the suffix lies in the future. The unsigned difference would
      // wrap to a huge age and kill a proxy that has just begun to drain, so its age counts as 0.
      const unsigned __int128 age = now > *retired_at ? now - *retired_at : 0;
      if (age > drain_ms) {
        (void)run_docker({"kill", name});
        (void)run_docker({"rm", "-f", name});
      }
    } else {
      (void)run_docker({"rm", "-f", name});
    }
  }
}

// The state directory, created and restricted without following a link out of the data
// root (the hosted application mounts that root read-write).
std::expected<void, std::string> prepare_state_dir(const std::string& data_root) {
  const fs::path dir = proxy_state_dir(data_root);
  auto made = make_private_dir(data_root, {ContainedSteps{{"proxy"}}}, dir, data_root,
                               {"cannot create {}: {}", "cannot restrict {}: {}",
                                "refusing to bind {}: it resolves outside {}"});
  if (!made) return std::unexpected(std::move(made.error().text));
  // The create arguments name this directory by its path, not by the descriptor that was checked,
  // so the path must also pass the rules for bind sources.
  const BindSource source = resolve_bind_source(dir.string());
  if (!std::holds_alternative<BindSource::Allowed>(source.value)) {
    return std::unexpected(bind_source_error(source));
  }
  return {};
}

// Keeps the failed generation stopped as P-failed and forms the handover error.
std::string handover_failure(const ProxyPlan& plan, const std::string& next, bool was_serving,
                             const std::string& failure) {
  // Read first, because the container may be removed below and its log would go with it.
  const std::string logs = container_log_tail(next);
  (void)run_docker({"stop", next});
  const std::string failed = plan.name + "-failed";
  std::string retained;
  // The rename frees the "-next" name and keeps the container for inspection. If it fails,
  // removing the container frees the name instead, and the message does not claim that anything
  // was kept.
  if (ran_ok(run_docker({"rename", next, failed}))) {
    retained = fmt::format(" — kept, stopped, as {0} (docker logs {0})", failed);
  } else {
    (void)run_docker({"rm", "-f", next});
  }
  const std::string serving = was_serving
                                  ? fmt::format("the running proxy {} keeps serving", plan.name)
                                  : std::string("no proxy serves inference");
  return fmt::format("proxy handover failed: {}; {}{}\n--- last lines of the new proxy ---\n{}",
                     failure, serving, retained, logs);
}

// Waits for the ready file; the failure text otherwise.
std::optional<std::string> wait_until_ready(const std::string& next, const ProxyTimings& t) {
  const auto start = Clock::now();
  for (;;) {
    // The state is looked at before the ready file, so a proxy that died is reported at once
    // instead of after the whole limit. Other states, such as "restarting", keep waiting.
    const ContainerState state = inspect_container_state(next);
    if (!state.exists || state.status == "exited" || state.status == "dead") {
      return fmt::format("the new proxy exited (status: {})", state.status);
    }
    if (ran_ok(run_docker({"exec", next, "test", "-f", std::string(kProxyReadyFile)}))) {
      return std::nullopt;
    }
    // Comes after the test for the file, so even a limit of 0 gives the proxy one chance.
    if (Clock::now() - start >= t.ready_limit) {
      return fmt::format(
          "the new proxy did not serve within {}s (it must load and acknowledge the current "
          "snapshot first)",
          t.ready_limit.count());
    }
    std::this_thread::sleep_for(t.ready_poll);
  }
}

}  // namespace

// With TARN_PORT "9000" and a `ports` entry "9000/tcp" mapped to 18080, the answer is 18080 on a
// bridge network and 9000 on the host network, where no mapping applies.
std::uint16_t app_host_port(const manifest::Manifest& m) {
  std::uint16_t port = 8080;
  if (const auto it = m.env.find("TARN_PORT"); it != m.env.end()) {
    port = core::parse_u16(it->second).value_or(8080);
  }
  if (m.network_mode == "host") return port;
  // `ports` maps the container side ("8080/tcp") to the host port.
  const std::string text = std::to_string(port);
  for (const auto& [container_side, host_port] : m.ports) {
    if (std::string_view(container_side).substr(0, container_side.find('/')) == text) {
      return host_port;
    }
  }
  if (const auto it = m.env.find("TARN_PUBLIC_PORT"); it != m.env.end()) {
    if (auto v = core::parse_u16(it->second)) return *v;
  }
  return port;
}

std::optional<ProxyPlan> plan_proxy_container(const manifest::Manifest& m) {
  if (!m.proxy) return std::nullopt;
  const manifest::ProxyContainer& p = *m.proxy;
  // A sorted map, so the same settings give the same argument order and hash whatever order they
  // were written in.
  std::map<std::string, std::string> env{
      {"TARN_ROLE", "proxy"},
      {"TARN_LISTEN_ADDR", fmt::format("0.0.0.0:{}", p.listen_port)},
      {"TARN_CONTROLLER_URLS", fmt::format("http://127.0.0.1:{}", app_host_port(m))},
      {"TARN_STATE_DIR", std::string(kProxyStateMount)},
      {"TARN_READY_FILE", std::string(kProxyReadyFile)}};
  // Runs after the defaults, so the manifest's proxy.env can replace any of them.
  for (const auto& [k, v] : p.env) env[k] = v;

  std::vector<std::string> args{"--network", "host"};
  if (!m.restart_policy.empty() && m.restart_policy != "no") {
    args.insert(args.end(), {"--restart", m.restart_policy});
  }
  // Gives `docker stop` the full drain time between SIGTERM and SIGKILL.
  args.insert(args.end(), {"--stop-timeout", std::to_string(p.drain_timeout_secs)});
  args.insert(args.end(), {"-v", fmt::format("{}:{}", proxy_state_dir(m.data_root).string(),
                                             kProxyStateMount)});
  for (const auto& [k, v] : env) args.insert(args.end(), {"-e", fmt::format("{}={}", k, v)});
  args.push_back(m.image);

  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The separator keeps argument borders in the hash: "a", "bc" and "ab", "c" would otherwise
    // join to the same text.
    if (i > 0) joined += '\x1f';
    joined += args[i];
  }
  ProxyPlan plan;
  plan.name = p.container_name;
  plan.spec = core::sha256_hex(joined);
  // The label holds the hash, so it can only be added after hashing and is not part of what is
  // compared.
  plan.args = {"--label", fmt::format("{}={}", kProxySpecLabel, plan.spec)};
  plan.args.insert(plan.args.end(), args.begin(), args.end());
  plan.drain = std::chrono::seconds(p.drain_timeout_secs);
  return plan;
}

std::expected<json::Value, std::string> apply_proxy(const manifest::Manifest& m,
                                                    const ProxyPlan& plan, ProxyTimings timings) {
  const std::string& name = plan.name;
  const std::string next = name + "-next";
  sweep_retired_generations(plan);

  const ProxyState leftover = read_proxy_state(next);
  // A running "-next" was left by an apply that did not finish and may be serving, so it is
  // retired with time to drain; a stopped one is just removed. Either way the name is wanted for
  // the create below.
  if (leftover.exists && leftover.status == "running") {
    retire_proxy_generation(name, next);
  } else if (leftover.exists) {
    (void)run_docker({"rm", "-f", next});
  }

  const ProxyState serving = read_proxy_state(name);
  // A stopped proxy with the same spec does not count as up to date; it goes through the full
  // handover and is replaced.
  if (serving.exists && serving.status == "running" && serving.spec == plan.spec) {
    json::Object report;
    report["container"] = name;
    report["handover"] = false;
    report["note"] = "up to date";
    return json::Value(std::move(report));
  }

  // From here on the apply changes things. The previous "-failed" container is removed only now,
  // so it stays available while nothing needs replacing, and its name is free should this attempt
  // fail too.
  if (auto dir = prepare_state_dir(m.data_root); !dir) return std::unexpected(dir.error());
  (void)run_docker({"rm", "-f", name + "-failed"});

  // The arguments carry proxy.env values: they are never logged.
  std::vector<std::string> create{"create", "--name", next};
  create.insert(create.end(), plan.args.begin(), plan.args.end());
  auto created = run_docker(create);
  if (!created) return std::unexpected(created.error());
  if (!created->success) {
    return std::unexpected(
        fmt::format("docker create of the proxy failed: {}", core::trim(created->stderr_text)));
  }
  const bool was_serving = serving.exists && serving.status == "running";
  auto started = run_docker({"start", next});
  if (!started) return std::unexpected(started.error());
  if (!started->success) {
    return std::unexpected(
        handover_failure(plan, next, was_serving,
                         fmt::format("docker start failed: {}", core::trim(started->stderr_text))));
  }
  // Up to this point the serving proxy has not been touched, so a failure costs only the new
  // container.
  if (auto not_ready = wait_until_ready(next, timings)) {
    return std::unexpected(handover_failure(plan, next, was_serving, *not_ready));
  }

  std::optional<std::string> draining;
  // Asked again because the wait may have lasted up to the ready limit, and the old proxy may have
  // stopped since `serving` was read.
  const ContainerState current = inspect_container_state(name);
  if (current.exists && current.running) {
    draining = retire_proxy_generation(name, name);
  } else if (current.exists) {
    (void)run_docker({"rm", "-f", name});
  }
  auto renamed = run_docker({"rename", next, name});
  if (!ran_ok(renamed)) {
    // The new proxy is left running under its temporary name; the next apply finds it there as a
    // leftover and retires it.
    return std::unexpected(
        fmt::format("the new proxy serves as {} but could not take the name {}: {}", next, name,
                    stderr_or_error(renamed)));
  }
  json::Object report;
  report["container"] = name;
  report["handover"] = draining.has_value();
  report["draining"] = draining ? json::Value(*draining) : json::Value(nullptr);
  if (draining) {
    // The values are copied, because the detached thread outlives this call and with it `plan` and
    // `timings`.
    std::thread([name = *draining, drain = plan.drain, poll = timings.drain_poll] {
      drain_old_proxy(name, drain, poll);
    }).detach();
  }
  return json::Value(std::move(report));
}

void drain_old_proxy(const std::string& name, std::chrono::seconds drain,
                     std::chrono::milliseconds poll, const std::function<bool()>& stopping) {
  // Nothing waits for this thread: once the process is ending it runs no docker and logs
  // nothing more (the next apply's sweep finishes the drain).
  const auto start = Clock::now();
  for (;;) {
    if (stopping()) return;
    const ContainerState state = inspect_container_state(name);
    // Asked a second time because the shutdown may have begun while docker was answering.
    if (!state.exists || stopping()) return;
    if (state.status != "running") {
      (void)run_docker({"rm", "-f", name});
      return;
    }
    // The kill does not end the loop: a later poll sees the container stopped and removes it, and
    // if the kill had no effect it is repeated.
    if (Clock::now() - start >= drain) {
      log::warn(kProxyLog, "proxy drain timed out; killing the old generation",
                {{"container", name}});
      (void)run_docker({"kill", name});
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace tarn::apps
