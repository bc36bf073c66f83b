#include "app/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <source_location>

#include <fmt/format.h>

#include "app/build_info.hpp"
#include "app/daemon.hpp"
#include "app/node_lock.hpp"
#include "apps/app_container.hpp"
#include "core/compiler.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/shutdown_signal.hpp"
#include "core/util.hpp"
#include "identity/controller_address.hpp"
#include "identity/enrollment.hpp"
#include "identity/identity.hpp"
#include "manifest/install.hpp"
#include "manifest/json_text.hpp"
#include "manifest/store.hpp"
#include "selfupdate/handover_env.hpp"
#include "selfupdate/update_marker.hpp"

namespace tarn::app {
namespace {

constexpr std::array<std::string_view, 3> kRefusedFlags = {"--insecure", "--no-verify",
                                                           "--allow-plaintext"};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void print_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(fd, line);
}

bool has_arg(Args args, std::string_view name) {
  return std::ranges::find(args, name) != args.end();
}

// --build-info: one compact JSON line on standard output. Logging is set up only to
// report a failure.
int print_build_info() {
  auto info = build_info();
  std::string json;
  std::optional<core::WorkerError> error;
  if (!info) {
    error = std::move(info.error());
  } else if (auto w = write_build_info(*info, json); !w) {
    error = core::WorkerError::config(w.error().message);
  }
  if (error) {
    log::init_logging();
    log::error(log::kRoot, "cannot inspect the running executable",
               {{"error", error->to_string()}});
    return kExitFailure;
  }
  print_line(STDOUT_FILENO, json);
  return kExitSuccess;
}

rt::Awaitable<SubcommandResult> enroll_command(Args args) {
  auto options = parse_enroll_options(args);
  if (!options) co_return core::fail(std::move(options.error()));
  co_return co_await enroll_subcommand(std::move(*options));
}

rt::Awaitable<SubcommandResult> install_manifest_command(Args args) {
  auto options = parse_install_manifest_options(args);
  if (!options) co_return core::fail(std::move(options.error()));
  co_return co_await install_manifest_subcommand(std::move(*options));
}

// A token is under a hundred characters: reading stops one byte past the cap, so an endless
// or huge standard input is refused instead of growing the process without bound.
core::Result<std::string> read_stdin_to_end() {
  std::string text;
  std::array<char, 4096> buf;
  for (;;) {
    const std::size_t room = kMaxStdinToken + 1 - text.size();
    ssize_t n = ::read(STDIN_FILENO, buf.data(), std::min(buf.size(), room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::WorkerError::io(core::last_io_error()));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxStdinToken) {
      return core::fail(core::WorkerError::config(fmt::format(
          "enrollment token too long: more than {} bytes on standard input", kMaxStdinToken)));
    }
  }
  if (!core::is_valid_utf8(text)) {
    return core::fail(core::WorkerError::io(core::IoError("stream did not contain valid UTF-8")));
  }
  return text;
}

}  // namespace

void operator_out(std::string_view text) {
  print_line(STDOUT_FILENO, fmt::format("[worker] {}", text));
}

void operator_err(std::string_view text) {
  print_line(STDERR_FILENO, fmt::format("[worker] {}", text));
}

std::optional<std::string> find_option(Args args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      return std::string(a.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

rt::Awaitable<int> run_cli(std::vector<std::string> args) {
  // Informational flags are honoured anywhere, before anything else is looked at.
  if (has_arg(args, "--build-info")) co_return print_build_info();
  if (has_arg(args, "--version") || has_arg(args, "-V")) {
    print_line(STDOUT_FILENO, fmt::format("tarnwell-worker {}", build_id()));
    co_return kExitSuccess;
  }

  log::init_logging();

  // The controller link has no degraded mode; these flags are refused wherever they stand
  // so that no subcommand ever sees them.
  for (const std::string& a : args) {
    if (std::ranges::find(kRefusedFlags, a) != kRefusedFlags.end()) {
      operator_err(fmt::format(
          "refused: {} does not exist. The worker\u2194controller channel is always wss+mTLS "
          "with an SPKI-pinned CA \u2014 there is no degraded mode (D11).",
          a));
      co_return kExitFailure;
    }
  }

  const std::string_view sub = args.empty() ? std::string_view("run") : args.front();
  const Args rest = args.empty() ? Args{} : Args(args).subspan(1);
  SubcommandResult result = kExitSuccess;
  if (sub == "run") {
    // Further arguments of run are ignored.
    result = co_await run_subcommand();
  } else if (sub == "enroll") {
    result = co_await enroll_command(rest);
  } else if (sub == "apply") {
    result = co_await apply_subcommand();
  } else if (sub == "install-manifest") {
    result = co_await install_manifest_command(rest);
  } else {
    operator_err(fmt::format(
        "unknown subcommand '{}' (expected: enroll | apply | install-manifest | run)", sub));
    co_return kExitFailure;
  }
  if (!result) {
    operator_err(result.error().to_string());
    co_return result.error().exit_status();
  }
  co_return *result;
}

// ---- run ----------------------------------------------------------------------------

rt::Awaitable<SubcommandResult> run_subcommand() {
  const std::optional<selfupdate::HandoverEnv> handover = selfupdate::read_handover_env();
  // The lock state (a held guard, or the slot a replacement's takeover task fills) and
  // `handover` stay owned here until the daemon returns.
  auto node_lock = take_node_lock_for_run(node_lock_path(), handover, core::runtime_dir());
  if (!node_lock) co_return core::fail(std::move(node_lock.error()));
  if (!selfupdate::check_update_crash_loop()) co_return kExitCrashLoop;
  auto daemon = co_await run_daemon();
  if (!daemon) co_return core::fail(std::move(daemon.error()));
  co_return kExitSuccess;
}

// ---- enroll -------------------------------------------------------------------------

core::Result<EnrollOptions> parse_enroll_options(Args args) {
  auto controller = find_option(args, "--controller");
  if (!controller) {
    return core::fail(core::WorkerError::config("enroll needs --controller wss://host:port"));
  }
  std::vector<std::string> kept(args.begin(), args.end());
  EnrollOptions options;
  options.controller = std::move(*controller);
  options.read_token = [kept = std::move(kept)] { return read_enroll_token(kept); };
  return options;
}

core::Result<std::string> read_enroll_token(Args args) {
  std::string token;
  // --token-stdin wins over --token: it keeps the token out of the process list.
  if (has_arg(args, "--token-stdin")) {
    auto text = read_stdin_to_end();
    if (!text) return core::fail(std::move(text.error()));
    token = std::string(core::trim(*text));
  } else {
    token = find_option(args, "--token").value_or("");
  }
  if (token.empty()) {
    return core::fail(core::WorkerError::config(
        "enroll needs --token-stdin (or --token for interactive compatibility)"));
  }
  return token;
}

rt::Awaitable<SubcommandResult> enroll_subcommand(EnrollOptions options) {
  if (auto ok = identity::validate_controller_url(options.controller); !ok) {
    co_return core::fail(std::move(ok.error()));
  }
  const auto dir = identity::identity_dir();
  if (identity::load_identity(dir)) {
    log::info(log::kRoot, "already enrolled; keeping the persisted identity");
    co_return kExitSuccess;
  }
  auto token = options.read_token();
  if (!token) co_return core::fail(std::move(token.error()));
  operator_out(fmt::format("enrolling against {} ...", options.controller));
  auto enrolled = co_await identity::enroll_with_token(options.controller, std::move(*token), dir);
  if (!enrolled) co_return core::fail(std::move(enrolled.error()));
  operator_out(
      fmt::format("enrolled. Identity persisted under {}. Start the daemon with `tarnwell-worker`.",
                  dir.string()));
  co_return kExitSuccess;
}

// ---- apply --------------------------------------------------------------------------

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<SubcommandResult> apply_subcommand() {
  if (!selfupdate::check_update_crash_loop()) co_return kExitCrashLoop;
  auto loaded = manifest::read_manifest(manifest::manifest_path());
  if (!loaded) co_return core::fail(core::WorkerError::config(std::move(loaded.error())));
  if (!manifest::declares_app_container(*loaded)) {
    co_return core::fail(core::WorkerError::config(std::string(manifest::kNoAppContainer)));
  }
  // Minutes of docker work (its programs and the engine's answers): off the runtime's
  // threads, detached, as work whose end the worker does not control; it owns the manifest.
  auto job = [m = std::move(*loaded)] {
    return apps::apply_app_container(
        m, core::runtime_dir(), apps::apply_record_path(manifest::manifest_path()),
        apps::ApplyMode{}, [](const manifest::Manifest& x, const std::string& n) {
          return apps::probe_app_health(x, n);
        });
  };
  auto blocking = rt::spawn_blocking_detached(std::move(job));
  auto report = co_await std::move(blocking);
  if (!report) co_return core::fail(core::WorkerError::config(std::move(report.error())));
  std::fputs((json::write(*report) + "\n").c_str(), stdout);
  std::fflush(stdout);
  co_return kExitSuccess;
}
TARN_ASIO_FRAME_WARNING_ON

// ---- install-manifest ---------------------------------------------------------------

core::Result<InstallManifestOptions> parse_install_manifest_options(Args args) {
  InstallManifestOptions options;
  std::optional<std::string> from;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--from") {
      // As the last argument it clears an earlier --from.
      from = i + 1 < args.size() ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (a == "--reset") {
      options.reset = true;
    } else if (a == "--own-env") {
      options.own_env.clear();
      if (i + 1 < args.size()) {
        std::string_view list = args[++i];
        std::size_t start = 0;
        while (start <= list.size()) {
          std::size_t comma = list.find(',', start);
          if (comma == std::string_view::npos) comma = list.size();
          if (comma > start) options.own_env.emplace_back(list.substr(start, comma - start));
          start = comma + 1;
        }
      }
    } else {
      return core::fail(core::WorkerError::config(fmt::format(
          "unknown install-manifest option '{}' (expected: --from <file> [--own-env K1,K2] "
          "[--reset])",
          a)));
    }
  }
  if (!from) {
    return core::fail(
        core::WorkerError::config("install-manifest needs --from <rendered manifest>"));
  }
  options.from = std::move(*from);
  return options;
}

rt::Awaitable<SubcommandResult> install_manifest_subcommand(InstallManifestOptions options) {
  // The command line has nothing else to do while the manifest lock waits for the daemon's
  // patch, so the installation runs right here.
  auto installed = manifest::install_manifest(options.from, options.reset, options.own_env);
  if (!installed) co_return core::fail(core::WorkerError::config(std::move(installed.error())));
  for (const auto& line : installed->operator_lines) operator_err(line);
  print_line(STDOUT_FILENO, manifest::write_json_compact(installed->result));
  co_return kExitSuccess;
}

// ---- process entry ------------------------------------------------------------------

int main_entry(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) {
    std::string a(argv[i]);
    if (!core::is_valid_utf8(a)) {
      // The bytes themselves are not echoed: they may be part of a secret.
      operator_err(fmt::format("argument {} is not valid UTF-8", i));
      return kExitFailure;
    }
    args.push_back(std::move(a));
  }
  std::optional<rt::Runtime> runtime;
  // However the run ends, the process ends with it: work left on detached threads stops
  // from here on (destroyed before the runtime, on every return).
  struct ShutdownMark {
    ~ShutdownMark() { core::begin_process_shutdown(); }
  } mark;
  try {
    runtime.emplace(rt::default_thread_count());
  } catch (...) {
    core::report_panic("Failed building the Runtime",
                       core::location_text(std::source_location::current()));
    return kExitFailure;
  }
  int code = kExitFailure;
  try {
    code = runtime->block_on(run_cli(std::move(args)));
  } catch (...) {
    core::report_current_exception(std::source_location::current());
  }
  // An application apply that set the previous release aside runs to its end (the others
  // stop now that the process is ending): cut, it would leave the node without its release
  // until the next apply.
  core::wait_for_process_end_holds();
  runtime.reset();
  // A call that never returned (a driver, a bus, a stream) still holds its detached thread,
  // which nothing can stop: the process ends without destroying its statics, so the call
  // finds them intact if it ever returns before the end.
  if (const std::size_t stuck = rt::Runtime::busy_detached_threads(); stuck > 0) {
    log::warn(log::kRoot, "ending with calls that have not returned",
              {{"count", static_cast<std::uint64_t>(stuck)}});
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace tarn::app
