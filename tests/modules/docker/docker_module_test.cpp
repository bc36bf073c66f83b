// The docker module without an engine: payload reading, dispatch, deadlines and the
// container-create body of a launch.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/util.hpp"
#include "link/command.hpp"
#include "modules/docker/docker_module.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::docker {
namespace {

using namespace std::chrono_literals;

// A state whose client points at a socket nobody serves: payload checks run, requests fail.
std::shared_ptr<tarn::docker::DockerState> dead_engine_state(const std::filesystem::path& sock) {
  auto s = std::make_shared<tarn::docker::DockerState>();
  // With a client set, the module gets past the check that answers "capability unavailable:
  // docker". A payload that passes its checks therefore goes on to the connect and fails there,
  // with a message naming the operation, such as "logs: connect ".
  s->client.emplace(sock);
  s->detail = "docker socket reachable";
  return s;
}

// Runs one command to its end and flattens the result into a string: "ok " plus the JSON on
// success, the bare error text on failure, so one comparison covers both outcomes. The payload has
// to be well-formed JSON. Its text is passed along with the parsed value, because a parsed object
// may have merged a repeated key that the duplicate-field rows need the reader to notice.
std::string run_text(DockerModule& m, std::string_view command, std::string_view payload) {
  link::CommandContext ctx;
  auto value = json::parse(payload);
  EXPECT_TRUE(value) << payload;
  auto r = test::run(m.handle_raw(command, link::RawPayload(*value, std::string(payload)), ctx));
  return r ? "ok " + json::write(*r) : r.error().to_string();
}

TEST(DockerPayloads, ReaderMessagesAndBoundsComeBeforeAnyRequest) {
  test::TempDir dir;
  DockerModule m(dead_engine_state(dir / "none.sock"));
  struct Case {
    std::string_view command;
    std::string_view payload;
    // Only the start is compared, because what follows "connect " is the transport's own wording.
    // A row expecting "connect " means that the payload passed every check and a request was
    // tried.
    std::string_view expect_prefix;
  };
  // The rows for tail probe both sides of the range: 0, -3 and 10001 are refused, while 10000 and,
  // in the array form, 1 go through. An array payload gives the fields by position, so its length
  // must match. An unknown key is skipped along with its contents, even a repeated key nested
  // inside it. For a stop, a null force counts like a missing one and takes the stop path; only
  // true switches to kill.
  for (const Case& c : std::initializer_list<Case>{
           {kDockerLogs, R"({"containerId":"x"})", "bad payload: missing field `tail`"},
           {kDockerLogs, R"({"containerId":"x","tail":2.5})",
            "bad payload: invalid type: floating point `2.5`, expected i64"},
           {kDockerLogs, R"({"containerId":"x","tail":0})",
            "bad payload: tail must be between 1 and 10000"},
           {kDockerLogs, R"({"containerId":"x","tail":10001})",
            "bad payload: tail must be between 1 and 10000"},
           {kDockerLogs, R"({"containerId":"x","tail":-3})",
            "bad payload: tail must be between 1 and 10000"},
           {kDockerLogs, R"({"containerId":"x","tail":10000})", "logs: connect "},
           {kDockerLogs, R"(["x",1])", "logs: connect "},
           {kDockerLogs, R"(["x"])",
            "bad payload: invalid length 1, expected struct LogsPayload with 2 elements"},
           {kDockerLogs, R"({"containerId":"x","tail":5,"tail":6})",
            "bad payload: duplicate field `tail`"},
           {kDockerLogs, R"({"containerId":"x","tail":5,"other":[1,{"a":1,"a":2}]})",
            "logs: connect "},
           {kDockerInspect, R"({})", "bad payload: missing field `containerId`"},
           {kDockerInspect, R"({"containerId":5})",
            "bad payload: invalid type: integer `5`, expected a string"},
           {kDockerInspect, R"({"containerId":"a","containerId":"b"})",
            "bad payload: duplicate field `containerId`"},
           {kDockerStop, R"({"containerId":"x","force":null})", "stop_container: connect "},
           {kDockerStop, R"({"containerId":"x"})", "stop_container: connect "},
           {kDockerStop, R"({"containerId":"x","force":true})", "kill_container: connect "},
           {kDockerStop, R"({"containerId":"x","force":"yes"})",
            "bad payload: invalid type: string \"yes\", expected a boolean"},
           {kDockerRemove, R"({"containerId":"x","force":false})", "remove_container: connect "},
           {kDockerWaitExit, R"({"containerId":"x","timeoutMs":-1})",
            "bad payload: invalid value: integer `-1`, expected u64"},
           {kDockerLaunch, R"({"image":"i"})", "bad payload: missing field `name`"},
           {kDockerLaunch, R"({"image":"i","name":"n","ports":{"80/tcp":70000}})",
            "bad payload: invalid value: integer `70000`, expected u16"},
           {"cmd:docker_frob", "{}",
            "capability unavailable: docker owns no command cmd:docker_frob"},
       }) {
    // A scoped trace works here because run_text returns only once the coroutine has finished, so
    // the scope spans no await.
    SCOPED_TRACE(c.payload);
    const std::string got = run_text(m, c.command, c.payload);
    EXPECT_TRUE(got.starts_with(c.expect_prefix)) << got;
  }
}

TEST(DockerModuleFrame, NameCommandsAndStatus) {
  // No client is set in this state, which is what makes the module report itself unavailable
  // further down.
  auto state = std::make_shared<tarn::docker::DockerState>();
  state->detail = "docker socket unavailable: socket not found at /x";
  DockerModule m(state);
  EXPECT_EQ(m.name(), "docker");
  // An ASSERT, since front() and back() below need a list that is not empty.
  ASSERT_EQ(m.commands().size(), 12u);
  EXPECT_EQ(m.commands().front(), "cmd:docker_launch");
  EXPECT_EQ(m.commands().back(), "cmd:http_forward");
  link::CommandContext ctx;
  auto st = m.status(ctx);
  EXPECT_FALSE(st.available);
  // The status passes the state's detail on unchanged, so the reason found while preparing the
  // state is what a caller gets to see.
  EXPECT_EQ(st.detail, state->detail);
  // The payload is read before the connection is asked for.
  EXPECT_EQ(run_text(m, kDockerStart, "{}"), "bad payload: missing field `containerId`");
  // The same command with a readable payload now gets as far as asking for the client, and the
  // missing client gives the error.
  EXPECT_EQ(run_text(m, kDockerStart, R"({"containerId":"x"})"), "capability unavailable: docker");

  auto process = std::make_shared<tarn::docker::DockerState>();
  // This flag alone makes the module available: the state still has no client, yet the status is
  // true and the start command looks up a workload instead of answering that the capability is
  // unavailable.
  process->process_runtime = true;
  process->detail = std::string(tarn::docker::kDetailProcessRuntime);
  DockerModule pm(process);
  EXPECT_TRUE(pm.status(ctx).available);
  // Under the process runtime the commands act on host-process workloads, never on Docker.
  EXPECT_EQ(run_text(pm, kDockerStart, R"({"containerId":"x"})"), "process workload not found");
}

TEST(DockerModuleFrame, DeadlinesByCommand) {
  struct Case {
    std::string_view command;
    // Empty means that the function sets no deadline for the command, which is different from a
    // deadline of zero. The last row expects this for a name that is not one of the module's
    // commands.
    std::optional<std::chrono::milliseconds> deadline;
  };
  for (const Case& c : std::initializer_list<Case>{{kDockerLaunch, 120s},
                                                   {kDockerStart, 60s},
                                                   {kDockerRestart, 60s},
                                                   {kDockerStop, 60s},
                                                   {kDockerRemove, 30s},
                                                   {kDockerInspect, 15s},
                                                   {kDockerLogs, 15s},
                                                   {kLogStreamStart, 15s},
                                                   {kLogStreamStop, 15s},
                                                   {kDockerWaitExit, 610s},
                                                   {kHealthCheck, 610s},
                                                   {kHttpForward, 300s},
                                                   {"cmd:other", std::nullopt}}) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(docker_command_deadline(c.command), c.deadline);
  }
}

// A socket that accepts connections (the backlog does) but never answers.
struct SilentSocket {
  explicit SilentSocket(const std::filesystem::path& p) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure was zeroed above and at most size - 1 bytes are copied, so the path stays
    // null-terminated. The path has to fit in sun_path, because a longer one would be cut and name
    // another file.
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
  }
  // Closing the descriptor does not remove the socket's path from the file system; the path lies
  // in the test's temporary directory, which is declared earlier and so outlives this object.
  ~SilentSocket() { ::close(fd); }
  int fd = -1;
};

TEST(DockerModuleFrame, AnExpiredDeadlineDropsTheBody) {
  test::TempDir dir;
  // The socket has to be listening before the command runs. Otherwise the connect would fail at
  // once with a connect error and the deadline would never come into play.
  SilentSocket silent(dir / "silent.sock");
  DockerModuleOptions options;
  // Replaces the per-command table, under which a start would have 60 s, so that the test waits
  // only 300 ms.
  options.deadline = [](std::string_view) { return std::chrono::milliseconds(300); };
  DockerModule m(dead_engine_state(dir / "silent.sock"), options);
  EXPECT_EQ(run_text(m, kDockerStart, R"({"containerId":"x"})"),
            "cmd:docker_start exceeded worker timeout of 300ms");
}

TEST(DockerLaunchBody, CommandWordsSplitAtUnicodeWhiteSpace) {
  struct Case {
    std::string_view command;
    std::vector<std::string> words;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"  serve  --port\t8000 \n now ", {"serve", "--port", "8000", "now"}},
           {"a\u00A0b\u3000c\u2003d", {"a", "b", "c", "d"}},
           {"   ", {}},
           {"", {}},
           {"héllo wörld", {"héllo", "wörld"}}}) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(split_command_words(c.command), c.words);
  }
}

DockerLaunchPayload launch_payload(std::string_view text) {
  auto v = json::parse(text);
  auto p = read_launch_payload(link::RawPayload(*v, std::string(text)));
  // The message is evaluated only when the check fails, so error() is not called on a result that
  // holds a value.
  EXPECT_TRUE(p) << p.error().to_string();
  return *p;
}

TEST(DockerLaunchBody, MembersByMode) {
  // Both variables are unset for the test, so that settings of the machine running it cannot
  // change the address or network in the expected bodies.
  test::ScopedEnv bind("TARN_ENGINE_BIND_IP", std::nullopt);
  test::ScopedEnv net("BACKEND_DOCKER_NETWORK", std::nullopt);
  struct Case {
    std::string_view payload;
    std::string_view body;
  };
  // Host mode drops the port mappings and the GPU list from the body. Bridge mode writes no
  // NetworkMode and publishes on the loopback address, with host port 18000 as a string. An empty
  // collection differs from null: env {} gives "Env":[] and ports {} gives "ExposedPorts":{}
  // without PortBindings, while null leaves the member out. An empty gpuIds asks for no device,
  // and [2,0] keeps its order.
  for (
      const Case& c : std::initializer_list<Case>{
          {R"({"image":"i","name":"n","networkMode":"host","ports":{"8000/tcp":18000},"gpuIds":[0,2],"command":"a  b"})",
           R"({"Image":"i","Cmd":["a","b"],"HostConfig":{"NetworkMode":"host"}})"},
          {R"({"image":"i","name":"n","networkMode":"bridge","ports":{"8000/tcp":18000}})",
           R"({"Image":"i","ExposedPorts":{"8000/tcp":{}},"HostConfig":{"PortBindings":{"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"18000"}]}}})"},
          {R"({"image":"i","name":"n","gpuIds":[2,0],"env":{},"command":""})",
           R"({"Image":"i","Env":[],"HostConfig":{"DeviceRequests":[{"Driver":"","Count":0,"DeviceIDs":["2","0"],"Capabilities":[["gpu"]],"Options":{}}]}})"},
          {R"({"image":"i","name":"n","gpuIds":[],"ports":{},"env":{"A":"1","B":"x=y"}})",
           R"({"Image":"i","Env":["A=1","B=x=y"],"ExposedPorts":{},"HostConfig":{}})"},
          {R"({"image":"i","name":"n","gpuIds":null,"ports":null,"env":null,"command":null,"networkMode":null})",
           R"({"Image":"i","HostConfig":{}})"},
          {R"(["i","n",null,{"80/tcp":8080},null,null,null])",
           R"({"Image":"i","ExposedPorts":{"80/tcp":{}},"HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"}]}}})"},
      }) {
    SCOPED_TRACE(c.payload);
    // Comparing the written text checks the order of the members as well as their values.
    EXPECT_EQ(json::write(launch_create_body(launch_payload(c.payload))), c.body);
  }
}

TEST(DockerLaunchBody, BindAddressAndNetworkAreReadAtEachLaunch) {
  // The payload is read once, before either pair of overrides, so any difference between the
  // bodies below comes from the environment at the time launch_create_body runs.
  const auto p = launch_payload(R"({"image":"i","name":"n","ports":{"8000/tcp":1}})");
  {
    // The leading space is expected back in HostIp, which shows that the value is used as it
    // stands, without trimming. The inner block ends these overrides before the next pair is set.
    test::ScopedEnv bind("TARN_ENGINE_BIND_IP", " 0.0.0.0");
    test::ScopedEnv net("BACKEND_DOCKER_NETWORK", "tarn-net");
    const auto body = launch_create_body(p);
    EXPECT_EQ(body.at("HostConfig").at("PortBindings").at("8000/tcp").at(0).at("HostIp"),
              " 0.0.0.0");
    EXPECT_EQ(body.at("HostConfig").at("NetworkMode"), "tarn-net");
  }
  // The result matches what MembersByMode gets with both variables unset: the loopback address and
  // no NetworkMode member.
  test::ScopedEnv bind("TARN_ENGINE_BIND_IP", "");
  test::ScopedEnv net("BACKEND_DOCKER_NETWORK", "");
  const auto body = launch_create_body(p);
  EXPECT_EQ(body.at("HostConfig").at("PortBindings").at("8000/tcp").at(0).at("HostIp"),
            "127.0.0.1");
  EXPECT_FALSE(body.at("HostConfig").as_object().contains("NetworkMode"));
}

TEST(DockerInspect, StateObjectKeysAndDefaults) {
  struct Case {
    std::string_view inspect;
    std::string_view state;
  };
  // Missing members fall back to false, 0 or an empty status, whether State is absent or only
  // partly filled. healthStatus has no such default: it appears only when Health carries a Status,
  // so an empty Health object leaves it out. An exit code such as 137 is passed through as it is.
  for (
      const Case& c : std::initializer_list<Case>{
          {R"({"Id":"x"})",
           R"({"state":{"running":false,"exitCode":0,"oomKilled":false,"status":""}})"},
          {R"({"State":{"Running":true,"ExitCode":0,"OOMKilled":false,"Status":"running"}})",
           R"({"state":{"running":true,"exitCode":0,"oomKilled":false,"status":"running"}})"},
          {R"({"State":{"Status":"exited","ExitCode":137,"OOMKilled":true,"Health":{"Status":"unhealthy"}}})",
           R"({"state":{"running":false,"exitCode":137,"oomKilled":true,"status":"exited","healthStatus":"unhealthy"}})"},
          {R"({"State":{"Health":{}}})",
           R"({"state":{"running":false,"exitCode":0,"oomKilled":false,"status":""}})"},
      }) {
    SCOPED_TRACE(c.inspect);
    EXPECT_EQ(json::write(inspect_state(*json::parse(c.inspect))), c.state);
  }
}

TEST(Utf8Lossy, EachMaximalInvalidSequenceBecomesOneReplacement) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A cut-off but so far valid prefix counts as one sequence, so \xE2\x82 and \xF0\x9F\x98 each
  // give one replacement. In \xED\xA0\x80, a surrogate, \xA0 may not follow \xED; the sequence
  // breaks after the first byte and all three bytes are replaced singly. \xFF and \xFE can never
  // start a character, so each gets its own.
  for (const Case& c : std::initializer_list<Case>{{"plain", "plain"},
                                                   {"\xE2\x82", "\uFFFD"},
                                                   {"a\xE2\x82\xAC", "a\u20AC"},
                                                   {"\xFF\xFEx", "\uFFFD\uFFFDx"},
                                                   {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
                                                   {"\xF0\x9F\x98", "\uFFFD"}}) {
    EXPECT_EQ(core::utf8_lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace tarn::modules::docker
