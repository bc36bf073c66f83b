// The process entry and the command line: informational flags, logging set-up, refusal of
// flags that would weaken the controller link, and the four subcommands.
//
// Each subcommand's work is one function below taking its parsed options; the work of
// other areas (node lock, daemon, enrollment, manifest, hosted app) is wired in there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/rt.hpp"

namespace tarn::app {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
// The self-update crash-loop check rolled the executable back, or a takeover failed.
inline constexpr int kExitCrashLoop = 70;
// NodeLockHeld: another worker holds the node lock.
inline constexpr int kExitNodeLockHeld = 75;

using Args = std::span<const std::string>;
// What a subcommand ends with: an exit status (0, or 70 after a crash-loop rollback), or a
// WorkerError that run_cli prints and maps to 1 or 75.
using SubcommandResult = core::Result<int>;

// Builds the runtime, runs the command line on it and returns the exit status.
int main_entry(int argc, char** argv);

// The dispatcher over the arguments after the program name.
rt::Awaitable<int> run_cli(std::vector<std::string> args);

// The first argument equal to `name` yields the next argument (nothing when it is last);
// the first argument "name=value" yields "value". Whichever comes first wins.
std::optional<std::string> find_option(Args args, std::string_view name);

// Writes "[worker] {text}" and a newline to standard output / standard error.
void operator_out(std::string_view text);
void operator_err(std::string_view text);

// ---- run ----------------------------------------------------------------------------
// Handover environment, node lock, crash-loop check, then the daemon until it returns.
rt::Awaitable<SubcommandResult> run_subcommand();

// ---- enroll -------------------------------------------------------------------------
struct EnrollOptions {
  // The controller address exactly as the operator wrote it.
  std::string controller;
  // Reads the token (standard input with --token-stdin, else --token); fails on an empty
  // token. Called only once enrollment is needed: an enrolled node reads no token.
  std::function<core::Result<std::string>()> read_token;
};
// The most standard input `enroll --token-stdin` reads; more is refused as too long.
inline constexpr std::size_t kMaxStdinToken = 65536;
core::Result<EnrollOptions> parse_enroll_options(Args args);
core::Result<std::string> read_enroll_token(Args args);
rt::Awaitable<SubcommandResult> enroll_subcommand(EnrollOptions options);

// ---- apply --------------------------------------------------------------------------
rt::Awaitable<SubcommandResult> apply_subcommand();

// ---- install-manifest ---------------------------------------------------------------
struct InstallManifestOptions {
  std::string from;                  // the rendered manifest file
  bool reset = false;                // archive the previous manifest and keep nothing
  std::vector<std::string> own_env;  // environment keys carried over from the previous one
};
// `args`: the arguments after the subcommand.
core::Result<InstallManifestOptions> parse_install_manifest_options(Args args);
rt::Awaitable<SubcommandResult> install_manifest_subcommand(InstallManifestOptions options);

}  // namespace tarn::app
