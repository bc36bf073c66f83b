/*
 * Runs the docker command line client as a child process and turns what it prints into states,
 * errors and stop results for the apply steps. Calls go through spawn_docker, mostly by way of
 * run_docker, which picks a deadline from the first argument; pull_image_capped takes its cap from
 * the caller instead. The deadlines are the one state shared here, kept under a lock. Lookups keep
 * "no such container" apart from "the engine did not answer", and the stop functions build on
 * that: a failed docker stop is settled by asking for the container's state. The last functions
 * handle paths, settings and bind-mount sources without docker.
 */
#include "apps/docker_cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/child_process.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/util.hpp"
#include "hostfs/path_policy.hpp"

extern char** environ;

namespace tarn::apps {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLookUpPause = std::chrono::milliseconds(100);
constexpr auto kStopPoll = std::chrono::milliseconds(200);
// Seconds, used by stop_app_container when the container's own configuration names no stop
// timeout.
constexpr std::int64_t kDefaultStopTimeout = 10;
// Upper bound in seconds for a container's own stop timeout, so that a huge value cannot hold up
// the wait for hours.
constexpr std::int64_t kLongestStopTimeout = 1800;

constexpr std::string_view kDocker = "docker";
// In the error of a run whose client was killed at its deadline.
constexpr std::string_view kGaveUpAfter = " gave up after ";

// The worker's environment with the extra variables set over it (same name: the extra wins).
core::EnvPairs environment_with(const ExtraEnv& extra) {
  // Names are compared with the part before the first "=", so "A=b=c" is the name A with the value
  // "b=c". An inherited entry is left out when an extra has its name, which keeps the child from
  // getting both; an entry without "=" is dropped.
  core::EnvPairs env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view item(*e);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(item.substr(0, eq));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(name, std::string(item.substr(eq + 1)));
  }
  for (const auto& kv : extra) env.push_back(kv);
  return env;
}

// The lock guards value, since one thread may set new deadlines while another starts a docker run.
struct Deadlines {
  std::mutex lock;
  DockerDeadlines value;
};
Deadlines& deadlines() {
  static Deadlines d;
  return d;
}

// Returns a copy, so that the lock is not held while docker runs and a caller keeps the same
// limits throughout, even if they are replaced meanwhile.
DockerDeadlines current_deadlines() {
  auto& d = deadlines();
  std::lock_guard lock(d.lock);
  return d.value;
}

// Only the first argument decides: {"image", "inspect", x} gets the query limit. Commands not
// named here, such as update, rename, kill and rm, and an empty list, get the change limit. A new
// slow command needs its own case, or its client is killed at the change limit.
std::chrono::seconds deadline_for(const std::vector<std::string>& args) {
  const std::string_view verb = args.empty() ? std::string_view() : std::string_view(args[0]);
  const DockerDeadlines d = current_deadlines();
  if (verb == "inspect" || verb == "ps" || verb == "logs" || verb == "exec" || verb == "version" ||
      verb == "image") {
    return d.query;
  }
  if (verb == "create" || verb == "start") return d.launch;
  if (verb == "stop") return d.stop;
  if (verb == "pull") return PullLimits{}.cap;
  return d.change;
}

// The client is found through the worker's own PATH before the child's environment is
// formed: the extra variables are secrets, and one named PATH must not pick the program.
// It runs in a process group of its own, so a deadline kills whatever it started too.
std::expected<core::SpawnedChild, std::string> spawn_docker(const std::vector<std::string>& args,
                                                            const ExtraEnv& extra_env) {
  const char* path = std::getenv("PATH");
  auto program =
      core::resolve_program(kDocker, path ? std::optional<std::string_view>(path) : std::nullopt);
  if (!program) {
    return std::unexpected(fmt::format("failed to exec docker: {}",
                                       core::IoError::from_errno(program.error()).to_string()));
  }
  core::SpawnOptions o;
  o.program = std::move(*program);
  o.args = args;
  o.new_process_group = true;
  // The environment is replaced only when there are extras; the full set has to be built then, not
  // just the extras, or the client would lose PATH, HOME and the rest.
  if (!extra_env.empty()) o.env = environment_with(extra_env);
  auto child = core::spawn_child(o);
  if (!child) return std::unexpected(fmt::format("failed to exec docker: {}", child.error()));
  return child;
}

std::string trimmed(std::string_view s) {
  return std::string(core::trim(s));
}

// Runs docker and forgets the outcome: for the steps whose failure the caller tolerates.
void run_quietly(const std::vector<std::string>& args) {
  (void)run_docker(args);
}

// A missing key and a value of another type both give null, so the inspect reader can step down
// level by level without failing on an absent section.
const json::Object* object_at(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

std::optional<std::string> string_at(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

// Returns the deadlines in force before, so that a caller can put them back. Runs that have
// already worked out their limit keep it.
DockerDeadlines set_docker_deadlines(const DockerDeadlines& next) {
  auto& d = deadlines();
  std::lock_guard lock(d.lock);
  return std::exchange(d.value, next);
}

// An error means that docker gave no exit status to judge: it could not be started, its output
// could not be collected, or it was killed at the deadline. A client that ran and failed is a
// value with success false and its reason in stderr_text. Callers must check both, which ran_ok
// does in one step.
std::expected<DockerOutput, std::string> run_docker(const std::vector<std::string>& args,
                                                    const ExtraEnv& extra_env) {
  const auto limit = deadline_for(args);
  auto child = spawn_docker(args, extra_env);
  if (!child) return std::unexpected(std::move(child.error()));
  auto done = core::collect_child_output(*child, Clock::now() + limit, true);
  if (!done) return std::unexpected(fmt::format("failed to exec docker: {}", done.error()));
  // No status means the deadline came first. The wording matters: gave_up_at_deadline looks for
  // kGaveUpAfter in this text to decide against trying again.
  if (!done->status) {
    return std::unexpected(fmt::format("docker {}{}{}s", args.empty() ? std::string() : args[0],
                                       kGaveUpAfter, limit.count()));
  }
  DockerOutput out;
  out.stdout_text = core::utf8_lossy(done->out);
  out.stderr_text = core::utf8_lossy(done->err);
  // A client ended by a signal has a status but did not exit, so it counts as a failure whatever
  // its code holds.
  out.success = done->status && done->status->exited && done->status->code == 0;
  return out;
}

bool ran_ok(const std::expected<DockerOutput, std::string>& r) {
  return r && r->success;
}

// A client past its deadline already waited that long: the engine is not answering.
static bool gave_up_at_deadline(std::string_view error) {
  // Searches anywhere in the text, because look_up_container puts "docker inspect {name}: " in
  // front of the error from run_docker.
  return error.find(kGaveUpAfter) != std::string_view::npos;
}

bool ran_out_its_deadline(const std::expected<DockerOutput, std::string>& r) {
  return !r && gave_up_at_deadline(r.error());
}

// False also when docker could not be run or did not answer in time, so false is no proof that the
// image is missing.
bool image_present(const std::string& image) {
  return ran_ok(run_docker({"image", "inspect", image}));
}

// Spawns the client directly, since run_docker would apply the default cap and not the one in
// limits.
std::expected<void, std::string> pull_image_capped(const std::string& image, PullLimits limits) {
  auto child = spawn_docker({"pull", image}, {});
  if (!child) return std::unexpected(std::move(child.error()));
  // Both pipes are drained while the pull runs; past the cap the pull is killed and reaped.
  auto done = core::collect_child_output(*child, Clock::now() + limits.cap, true);
  if (!done) return std::unexpected(fmt::format("cannot wait for docker: {}", done.error()));
  if (!done->status) {
    return std::unexpected(fmt::format("docker {} gave up after {}s", "pull", limits.cap.count()));
  }
  if (done->status->exited && done->status->code == 0) return {};
  return std::unexpected(
      fmt::format("docker pull failed: {}", trimmed(core::utf8_lossy(done->err))));
}

// A container that does not exist is a successful answer, an empty ContainerState; an error means
// that nothing is known about it. Callers that act on absence depend on this difference, so a new
// failure case belongs with the errors.
std::expected<ContainerState, std::string> look_up_container(const std::string& name) {
  auto out = run_docker({"inspect", "--type", "container", name});
  if (!out) return std::unexpected(fmt::format("docker inspect {}: {}", name, out.error()));
  if (!out->success) {
    const std::string why = trimmed(out->stderr_text);
    // The engine's own answer for a name that holds no container (an image, volume or
    // network named alike included).
    if (why.find("No such container") != std::string::npos ||
        why.find("No such object") != std::string::npos) {
      return ContainerState{};
    }
    return std::unexpected(fmt::format("docker inspect {}: {}", name,
                                       why.empty() ? "the client ended without an answer" : why));
  }
  // Output that cannot be read is an error too, even though the client succeeded: it must not pass
  // for an absent container.
  auto state = container_state_from_inspect(out->stdout_text);
  if (!state) return std::unexpected(fmt::format("docker inspect {}: {}", name, state.error()));
  return std::move(*state);
}

// Only a wrong outer shape is an error. An empty list means no container, and a field that is
// missing or has another type falls back to empty, false or nothing, so a container without a
// health check or network still gives a state.
std::expected<ContainerState, std::string> container_state_from_inspect(std::string_view output) {
  ContainerState state;
  auto parsed = json::parse(output);
  if (!parsed || !parsed->is_array()) return std::unexpected(std::string("not a container list"));
  if (parsed->as_array().empty()) return state;
  const auto* first = parsed->as_array()[0].if_object();
  if (!first) return std::unexpected(std::string("not a container"));
  state.exists = true;
  state.id = string_at(*first, "Id").value_or("");
  if (const auto* st = object_at(*first, "State")) {
    state.status = string_at(*st, "Status").value_or("");
    const auto* running = st->if_contains("Running");
    state.running = running && running->is_bool() && running->as_bool();
    if (const auto* health = object_at(*st, "Health")) state.health = string_at(*health, "Status");
  }
  if (const auto* net = object_at(*first, "NetworkSettings")) {
    if (const auto* networks = object_at(*net, "Networks")) {
      // The first network with a non-empty address wins; a stopped container can list networks
      // whose address is the empty string.
      for (const auto& [_, endpoint] : *networks) {
        const auto* ep = endpoint.if_object();
        if (!ep) continue;
        auto ip = string_at(*ep, "IPAddress");
        if (ip && !ip->empty()) {
          state.ip = std::move(ip);
          break;
        }
      }
    }
    // Falls back to the address directly under NetworkSettings when no listed network gave one.
    if (!state.ip) {
      auto ip = string_at(*net, "IPAddress");
      if (ip && !ip->empty()) state.ip = std::move(ip);
    }
  }
  if (const auto* config = object_at(*first, "Config")) {
    state.image = string_at(*config, "Image");
    if (const auto* labels = object_at(*config, "Labels")) {
      state.apply_token = string_at(*labels, kApplyTokenLabel).value_or("");
    }
    if (const auto* timeout = config->if_contains("StopTimeout")) {
      state.stop_timeout = json::as_i64(*timeout);
    }
  }
  if (const auto* host = object_at(*first, "HostConfig")) {
    if (const auto* policy = object_at(*host, "RestartPolicy")) {
      state.restart_policy = string_at(*policy, "Name").value_or("");
      const auto* retries = policy->if_contains("MaximumRetryCount");
      const auto count = retries ? json::as_i64(*retries) : std::nullopt;
      // Rebuilds the form that docker update --restart takes, so that the policy can be given back
      // later: on-failure with a count of 3 becomes "on-failure:3", while a count of 0 (no limit)
      // stays "on-failure".
      if (state.restart_policy == "on-failure" && count && *count > 0) {
        state.restart_policy += fmt::format(":{}", *count);
      }
    }
  }
  return state;
}

// Folds a failed lookup into "does not exist". Where the two must be told apart, use
// look_up_container.
ContainerState inspect_container_state(const std::string& name) {
  return look_up_container(name).value_or(ContainerState{});
}

ProxyState read_proxy_state(const std::string& name) {
  // The doubled braces are fmt's escape: docker receives {{.State.Status}}|{{index .Config.Labels
  // "..."}} and answers in the form "running|spec".
  const std::string format =
      fmt::format("{{{{.State.Status}}}}|{{{{index .Config.Labels \"{}\"}}}}", kProxySpecLabel);
  auto out = run_docker({"inspect", "--type", "container", "-f", format, name});
  if (!ran_ok(out)) return {};
  const std::string text = trimmed(out->stdout_text);
  ProxyState state;
  state.exists = true;
  const auto bar = text.find('|');
  state.status = text.substr(0, bar);
  // Only the first bar separates, so a spec that holds bars itself is kept whole.
  if (bar != std::string::npos) state.spec = trimmed(std::string_view(text).substr(bar + 1));
  return state;
}

// Takes a proxy container out of service without waiting for it to end. The restart policy is
// cleared before the signal, so that the engine does not bring the container back once it exits,
// and the rename frees its name for a successor. Each step may fail without stopping the next; the
// returned name is the new one only if the rename was seen to succeed.
std::string retire_proxy_generation(const std::string& base, const std::string& container) {
  const std::string draining = fmt::format("{}-draining-{}", base, core::now_epoch_ms());
  run_quietly({"update", "--restart=no", container});
  std::string current = container;
  if (ran_ok(run_docker({"rename", container, draining}))) current = draining;
  run_quietly({"kill", "--signal=SIGTERM", current});
  return current;
}

// Standard output comes first and standard error after it, not interleaved by time. When docker
// runs but refuses, its own error message is what comes back; only a run without a result gives an
// empty text.
std::string container_log_tail(const std::string& name) {
  auto out = run_docker({"logs", "--tail", "40", name});
  if (!out) return {};
  return trimmed(out->stdout_text + out->stderr_text);
}

std::expected<ContainerState, std::string> look_up_container_again(const std::string& name) {
  std::expected<ContainerState, std::string> state;
  for (int attempt = 1;; ++attempt) {
    state = look_up_container(name);
    // An answer ends the loop, "does not exist" included; only errors are tried again, up to
    // kLookUpAttempts lookups in all.
    if (state || attempt >= kLookUpAttempts) return state;
    if (gave_up_at_deadline(state.error())) return state;
    std::this_thread::sleep_for(kLookUpPause);
  }
}

// Succeeds once docker stop reports success or the engine shows the container gone or not running.
// A failed stop command is not final, because the engine may still be stopping the container, so
// its state is polled. With StopEnd::wait the function gives up after that; with StopEnd::kill it
// sends a kill and polls again. In StopFailed, the flag is true when the engine answered and the
// container still ran, false when its state could not be learned.
std::expected<void, StopFailed> stop_app_container(const std::string& ref, const std::string& id,
                                                   StopEnd end, const std::string& what) {
  auto stopped = run_docker({"stop", ref});
  if (ran_ok(stopped)) return {};
  const std::string why = stopped
                              ? fmt::format("docker stop failed: {}", trimmed(stopped->stderr_text))
                              : stopped.error();
  const DockerDeadlines limits = current_deadlines();
  // Until the engine shows it not running; false when the deadline passed first.
  auto wait_until_stopped = [&](std::optional<Clock::time_point> deadline,
                                bool from_stop_timeout) -> std::expected<bool, StopFailed> {
    for (;;) {
      // Asks by id and not by ref, so that a container which takes over the name meanwhile is not
      // mistaken for this one.
      auto state = look_up_container_again(id);
      if (!state) return std::unexpected(StopFailed{std::move(state.error()), false});
      if (!state->exists || !state->running) return true;
      const auto now = Clock::now();
      // The deadline is set at the first look that finds the container running, since the timeout
      // comes from that same answer. An unset timeout gives 10 s plus stop_margin, 3600 gives 1800
      // s plus the margin, and -1 is clamped to 0, leaving the margin alone.
      if (!deadline) {
        // A stop timeout of -1 waits for ever; the wait is bounded as a docker stop is.
        const std::int64_t timeout =
            from_stop_timeout
                ? std::clamp<std::int64_t>(state->stop_timeout.value_or(kDefaultStopTimeout), 0,
                                           kLongestStopTimeout)
                : 0;
        deadline = now + std::chrono::seconds(timeout) + limits.stop_margin;
      }
      // Checked after the lookup, so the state is read at least once even when the deadline has
      // already passed.
      if (now >= *deadline) return false;
      std::this_thread::sleep_for(kStopPoll);
    }
  };
  auto waited = wait_until_stopped(std::nullopt, true);
  if (!waited) return std::unexpected(std::move(waited.error()));
  if (*waited) return {};
  if (end == StopEnd::wait) {
    return std::unexpected(StopFailed{fmt::format("{} did not stop: {}", what, why), true});
  }
  // The result of the kill is kept only for the message: the engine's state decides, as a client
  // that failed may still have had its kill carried out.
  auto killed = run_docker({"kill", id});
  auto after_kill = wait_until_stopped(Clock::now() + limits.kill_wait, false);
  if (!after_kill) return std::unexpected(std::move(after_kill.error()));
  if (*after_kill) return {};
  return std::unexpected(StopFailed{
      fmt::format("{} still runs after docker stop ({}) and docker kill ({})", what, why,
                  killed
                      ? (killed->success ? std::string("it succeeded")
                                         : fmt::format("failed: {}", trimmed(killed->stderr_text)))
                      : killed.error()),
      true});
}

// With an answer from the engine the text is already a full sentence; otherwise it is a bare
// lookup error and needs to be told what it was about.
std::string stop_failure_text(const StopFailed& failed, const std::string& what) {
  if (failed.answered) return failed.text;
  return fmt::format("the engine did not show {} stopped: {}", what, failed.text);
}

// True for "always", "unless-stopped", "on-failure" and "on-failure:3"; false for "no", an empty
// policy, "on-failure:" and "on-failure:x". The size check is needed because all_of is true for an
// empty range.
bool restarts_by_itself(std::string_view policy) {
  if (policy == "always" || policy == "unless-stopped" || policy == "on-failure") return true;
  constexpr std::string_view kOnFailure = "on-failure:";
  if (!policy.starts_with(kOnFailure) || policy.size() == kOnFailure.size()) return false;
  return std::ranges::all_of(policy.substr(kOnFailure.size()),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Returns nothing on success and the reason on failure. The reason can be an empty string when the
// client failed without writing one, so test whether there is a value, not its text. Setting the
// same policy twice has the same effect as once, which is why it can be repeated.
std::optional<std::string> set_restart_policy(const std::string& id, const std::string& policy) {
  // A client that ended without an answer (a signal, an engine that did not answer) says
  // nothing of what the engine did: it is asked once more. One killed at its deadline already
  // waited that long, and a second would add as much to an exit waiting for it.
  const std::vector<std::string> update{"update", "--restart", policy, id};
  auto updated = run_docker(update);
  if (!ran_ok(updated) && !ran_out_its_deadline(updated)) updated = run_docker(update);
  if (ran_ok(updated)) return std::nullopt;
  return updated ? trimmed(updated->stderr_text) : updated.error();
}

// Clears the restart policy, then stops the container, with a kill if needed. A policy that cannot
// be set does not prevent the stop: it comes back as a warning to append to the caller's message,
// empty when all went well. Only a container not shown stopped is an error.
std::expected<std::string, StopFailed> stop_failed_release(const std::string& ref,
                                                           const std::string& id,
                                                           const std::string& what) {
  // Whatever its manifest said, a failed release is never started again by the engine (an
  // engine restart, a reboot) beside the release in service.
  std::string warning;
  if (auto why = set_restart_policy(id, "no")) {
    warning = fmt::format(
        "\nits restart policy could not be set to no ({}): the engine may start it again when "
        "it restarts; docker update --restart no {} prevents that",
        *why, id);
  }
  if (auto stopped = stop_app_container(ref, id, StopEnd::kill, what); !stopped) {
    return std::unexpected(std::move(stopped.error()));
  }
  return warning;
}

// Stops the failed release and frees its name by renaming it to failed_name, so its log can still
// be read. The result is text to append to a message. If the rename is not seen to succeed, the
// container is removed instead and the text is empty, which also drops any restart policy warning.
// On an error it has been neither renamed nor removed.
std::expected<std::string, std::string> keep_failed_container(const std::string& name,
                                                              const ContainerState& failed,
                                                              const std::string& failed_name) {
  const std::string what = fmt::format("the failed release {} ({})", name, failed.id);
  auto stopped = stop_failed_release(name, failed.id, what);
  if (!stopped) return std::unexpected(stop_failure_text(stopped.error(), what));
  if (ran_ok(run_docker({"rename", name, failed_name}))) {
    return fmt::format(
        "\nthe failed container is kept, stopped, as {0} — full log: docker logs {0} (replaced "
        "by the next apply, removed by tarn uninstall --purge){1}",
        failed_name, *stopped);
  }
  // By its id: a rename whose client ended without an answer may have been done.
  run_quietly({"rm", "-f", failed.id});
  return std::string();
}

// The name must be free by now, as docker refuses to rename onto a name in use. The rename comes
// before the start because the start uses the restored name. Failures are not reported, so a
// caller that needs certainty has to look the container up.
void restore_previous_container(const std::string& name, const std::string& temp_name, bool existed,
                                bool was_running) {
  if (!existed) return;
  run_quietly({"rename", temp_name, name});
  if (was_running) run_quietly({"start", name});
}

// Appends to the last component without a separator: "/data/pgdata" with ".pre-update" gives
// "/data/pgdata.pre-update". The path must not end in a slash, or the result would lie inside the
// folder.
std::filesystem::path sibling_path(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

// Removes the whole tree, and a path that does not exist counts as success, so it can be repeated.
// A symbolic link is removed itself, not what it points to.
std::expected<void, std::string> remove_dir_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(core::IoError::from_error_code(ec).to_string());
  }
  return {};
}

// A blank value counts as unset, so callers fall back to their default for both; the value is
// returned without surrounding white space.
std::optional<std::string> env_value(const std::map<std::string, std::string>& env,
                                     std::string_view key) {
  const auto it = env.find(std::string(key));
  if (it == env.end()) return std::nullopt;
  std::string v = trimmed(it->second);
  if (v.empty()) return std::nullopt;
  return v;
}

bool is_non_blank(std::string_view text) {
  return !core::trim(text).empty();
}

std::filesystem::path proxy_state_dir(std::string_view data_root) {
  return std::filesystem::path(fmt::format("{}/proxy", data_root));
}

// The path has to exist, since canonical resolves every symbolic link on it. The policy judges
// that resolved path, and Allowed carries it too: a link in a permitted place that leads to a
// refused one is judged by its target. Mount the path from the result, not the original text.
BindSource resolve_bind_source(std::string_view source) {
  const std::string path = trimmed(source);
  if (path.empty()) return {BindSource::Empty{}};
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return {BindSource::Unresolvable{path, core::IoError::from_error_code(ec).to_string()}};
  auto verdict = hostfs::check_browse_policy(canonical.string());
  if (verdict.verdict != hostfs::Verdict::Selectable) {
    return {BindSource::Refused{std::move(verdict.reason)}};
  }
  return {BindSource::Allowed{std::move(canonical)}};
}

// Empty for an allowed source, so an empty text means there is nothing to refuse.
std::string bind_source_error(const BindSource& source) {
  if (std::holds_alternative<BindSource::Empty>(source.value)) {
    return "refusing an empty bind-mount source";
  }
  if (const auto* u = std::get_if<BindSource::Unresolvable>(&source.value)) {
    return fmt::format("refusing to bind-mount {}: cannot resolve path ({})", u->path, u->error);
  }
  if (const auto* r = std::get_if<BindSource::Refused>(&source.value)) return r->reason;
  return {};
}

}  // namespace tarn::apps
