// The hosted application and its proxy are driven through the docker command-line client:
// every step is one run of "docker" (found on the worker's PATH, with the worker's
// environment, so DOCKER_HOST applies) whose exit status and output decide what follows.
// Arguments are always an argument vector, never a shell line: they carry manifest and
// controller text. Every run has a deadline: a client stuck on an engine that stopped
// answering is killed and reaped rather than holding an apply (and the shutdown waiting for
// it) forever.
//
// Everything here blocks until docker ends: call it on the blocking pool or a thread of its
// own, never on a runtime thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarn::apps {

// One finished docker run: both outputs as UTF-8 (invalid sequences replaced) and whether
// it exited with status 0.
struct DockerOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};

// Variables added to the docker child's own environment (on top of the worker's), for
// values that must not appear on its command line. The program itself is found before they
// apply, so a PATH among them cannot change which docker runs.
using ExtraEnv = std::vector<std::pair<std::string, std::string>>;

// How long one docker run may last before it is killed, by what it does. Pulls have their
// own, longer cap (PullLimits).
struct DockerDeadlines {
  std::chrono::seconds query{120};   // inspect, image inspect, ps, logs, exec, version
  std::chrono::seconds launch{300};  // create, start (the engine may run device hooks)
  std::chrono::seconds change{300};  // rename, rm, update, kill and anything else
  // docker stop itself waits for the container's stop timeout (a proxy's drain time).
  std::chrono::seconds stop{1800};
  // How long an application container whose `docker stop` did not succeed is still waited for
  // beyond its own stop timeout (stop_app_container), and after a `docker kill`.
  std::chrono::seconds stop_margin{30};
  std::chrono::seconds kill_wait{10};
};
// The deadlines every run_docker reads; answers the ones they replace (tests shorten them).
DockerDeadlines set_docker_deadlines(const DockerDeadlines& deadlines);

// "failed to exec docker: {}" when docker cannot be started, and "docker {verb} gave up
// after {}s" when it ran past its deadline (it is killed and reaped then); the exit status
// is data.
std::expected<DockerOutput, std::string> run_docker(const std::vector<std::string>& args,
                                                    const ExtraEnv& extra_env = {});

// docker ran and exited with status 0.
bool ran_ok(const std::expected<DockerOutput, std::string>& run);

// docker image inspect {image} ran and succeeded.
bool image_present(const std::string& image);

struct PullLimits {
  std::chrono::seconds cap{600};
};
// docker pull, killed and reaped past the cap ("docker pull gave up after {}s"); a failed
// pull is "docker pull failed: {}" with its trimmed standard error. Standard error is read
// throughout, so a chatty pull can never stall on a full pipe.
std::expected<void, std::string> pull_image_capped(const std::string& image,
                                                   PullLimits limits = {});

// The label an apply puts on the container it creates, naming that apply's token: a later
// apply that finishes a cut one knows that apply's container by it, and never takes a
// container an operator made under the same name for it.
inline constexpr std::string_view kApplyTokenLabel = "io.tarnwell.apply-token";

struct ContainerState {
  std::string id;      // docker's container id; empty when not reported
  std::string status;  // empty when not reported
  std::optional<std::string> health;
  std::optional<std::string> image;
  std::optional<std::string> ip;
  std::string apply_token;                   // the kApplyTokenLabel value; empty without one
  std::optional<std::int64_t> stop_timeout;  // seconds; nothing when the engine's default
  // HostConfig.RestartPolicy as `docker update --restart` takes it ("on-failure:5" with a
  // retry count); empty when not reported.
  std::string restart_policy;
  bool exists = false;
  bool running = false;
};
// Only a container of that name counts: an image, volume or network named alike does not.
// An engine that did not answer reads as no container here: for callers to whom both mean
// "nothing to use".
ContainerState inspect_container_state(const std::string& name);
// The same look-up, three-valued: the state (exists false only when the engine answered that
// there is no such container), or "docker inspect {name}: {why}" when no answer came (the
// client failed, was signalled or killed, or the engine did not answer). For callers that
// remove or start what they find.
std::expected<ContainerState, std::string> look_up_container(const std::string& name);
// The same look-up asked again, a few times (kLookUpAttempts in all), while the client ended by
// a signal or without an answer from the engine: such a client changed nothing in the engine.
// One that ran out its deadline is not asked again. The error is the last attempt's.
inline constexpr int kLookUpAttempts = 3;
// The run's client was killed at its deadline: it already waited that long for the engine, so
// the step is not asked again.
bool ran_out_its_deadline(const std::expected<DockerOutput, std::string>& run);
std::expected<ContainerState, std::string> look_up_container_again(const std::string& name);
// The state in the output of a successful `docker inspect --type container`; the error says
// why it holds none.
std::expected<ContainerState, std::string> container_state_from_inspect(std::string_view output);

inline constexpr std::string_view kProxySpecLabel = "io.tarnwell.proxy-spec";

struct ProxyState {
  std::string status;
  std::string spec;
  bool exists = false;
};
ProxyState read_proxy_state(const std::string& name);

// Sets a proxy generation aside: restart "no", renamed "{base}-draining-{unix ms}", SIGTERM.
// Answers the name the container has afterwards.
std::string retire_proxy_generation(const std::string& base, const std::string& container);

// The last 40 log lines, standard output then standard error, trimmed; empty when docker
// cannot be run.
std::string container_log_tail(const std::string& name);

// A stop of an application container that is seen through: `docker stop {ref}`; when that did
// not succeed (its client failed, was signalled or killed, or the engine dropped the request),
// the container is inspected by docker's id until the engine shows it not running (or gone),
// for its stop timeout (10 s unset, at most 1800 s) plus the stop margin. With `kill` set, a
// container still running then is killed (`docker kill {id}`) and looked at again for the kill
// wait. `answered` false: the engine gave no answer, and nothing may be acted on. `what` names
// the container in the error ("{what} did not stop: …").
struct StopFailed {
  std::string text;
  bool answered = false;
};
enum class StopEnd { wait, kill };
// The failure as the operator reads it: the engine's answer, or, when it gave none, that it
// did not show `what` stopped.
std::string stop_failure_text(const StopFailed& failed, const std::string& what);
std::expected<void, StopFailed> stop_app_container(const std::string& ref, const std::string& id,
                                                   StopEnd end, const std::string& what);

// A restart policy the engine acts on when it starts: "always", "unless-stopped", "on-failure"
// or "on-failure:{count}". Anything else (none, "no", a name this build does not know) is not
// set aside, and a record naming it is not one this build wrote.
bool restarts_by_itself(std::string_view policy);

// `docker update --restart {policy} {id}`, asked once more when the first got no success,
// unless its client ran out its deadline. Nothing when it took, else why not (the engine's
// answer, or how its client ended).
std::optional<std::string> set_restart_policy(const std::string& id, const std::string& policy);

// A release that failed, stopped so that it cannot come back by itself: restart policy "no"
// (set_restart_policy), then
// stop_app_container(ref, id, kill). Its value is a note for the operator when the policy
// could not be set, else empty.
std::expected<std::string, StopFailed> stop_failed_release(const std::string& ref,
                                                           const std::string& id,
                                                           const std::string& what);

// Stops the failed release standing as N (`failed`, read from the engine) and keeps it as F;
// the note for the operator, or empty when the rename failed and it was force-removed
// instead. The error, when the engine cannot be shown to hold it stopped, names it: nothing is
// renamed then.
std::expected<std::string, std::string> keep_failed_container(const std::string& name,
                                                              const ContainerState& failed,
                                                              const std::string& failed_name);

// Puts the container set aside as `temp_name` back under `name`, started again when it had
// been running; nothing when there was none.
void restore_previous_container(const std::string& name, const std::string& temp_name, bool existed,
                                bool was_running);

// The path with the suffix appended to its last component.
std::filesystem::path sibling_path(const std::filesystem::path& path, std::string_view suffix);
// Removes a directory tree; a missing path is fine.
std::expected<void, std::string> remove_dir_if_present(const std::filesystem::path& path);

// The trimmed value, or nothing when the key is absent or the value blank.
std::optional<std::string> env_value(const std::map<std::string, std::string>& env,
                                     std::string_view key);
bool is_non_blank(std::string_view text);

// "{dataRoot}/proxy".
std::filesystem::path proxy_state_dir(std::string_view data_root);

// A host directory about to be handed to docker as a volume source.
struct BindSource {
  struct Empty {};
  struct Unresolvable {
    std::string path;   // trimmed
    std::string error;  // the system's description
  };
  struct Refused {
    std::string reason;  // the node path policy's reason, unchanged
  };
  struct Allowed {
    std::filesystem::path path;  // canonical
  };
  std::variant<Empty, Unresolvable, Refused, Allowed> value;
};

// Trims, resolves to a canonical existing path, then applies the node path policy: only an
// allowed verdict passes.
BindSource resolve_bind_source(std::string_view source);
// The refusal text of a source that did not pass.
std::string bind_source_error(const BindSource& source);

}  // namespace tarn::apps
