/*
 * Finds or pulls an engine image and hands back the name to run it by. stage_image drives the
 * sequence and returns at the first source that works; a failed LAN attempt is kept as text and
 * joined with the upstream failure if that pull fails too. pull_from_lan installs client
 * certificates, pulls under a hex-encoded name, retags the result and records an alias file, which
 * a later stage_image call reads back to skip the pull. Marker, alias and certificate work goes
 * through rt::spawn_blocking, away from the coroutines' threads.
 */
#include "staging/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"
#include "docker/client.hpp"
#include "docker/image_ref.hpp"
#include "docker/lan_registry.hpp"
#include "identity/identity.hpp"
#include "staging/phase.hpp"

namespace tarn::staging {
namespace {

namespace fs = std::filesystem;
using health::CommandError;

constexpr std::size_t kAliasReadLimit = 64 * 1024;

// Part of each temporary certificate name, so two writes of the same target within one process do
// not collide.
std::atomic<std::uint64_t> cert_write_counter{0};

std::string cert_errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// Works on the engine's error text because pull_with_progress returns nothing more structured.
// "401" is matched as it stands and "unauthorized" in any letter case. A match leads pull_from_lan
// to one grant renewal and one more pull.
bool is_registry_refusal(std::string_view text) {
  if (text.find("401") != std::string_view::npos) return true;
  std::string lower(text);
  // std::tolower is undefined for negative values other than EOF, so each char passes through
  // unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("unauthorized") != std::string::npos;
}

// A failed read and malformed content both come back as nothing, which the callers treat as having
// no alias.
std::optional<ImageAlias> read_image_alias(const fs::path& path) {
  auto text = core::read_named_file(path, kAliasReadLimit);
  if (!text) return std::nullopt;
  return parse_image_alias(*text);
}

// The alias's five steps; the failure's text.
std::expected<void, std::string> persist_image_alias(const fs::path& path,
                                                     const ImageAlias& alias) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected("alias path has no parent");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("create image alias dir: {}", ec.message()));
  const std::string text = image_alias_json(alias);
  // "<hash>.json" becomes "<hash>.tmp" in the same directory, so the rename stays within one
  // directory, and alias_references_by_image, which takes only ".json" names, passes over a
  // leftover.
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  if (auto w = core::atomic_write(tmp, text); !w) {
    return std::unexpected(fmt::format("write image alias: {}", w.error().to_string()));
  }
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(fmt::format("publish image alias: {}", ec.message()));
  return {};
}

// Loads the node identity and writes its three files where the engine looks for the client
// certificates of `address`. Blocking.
std::expected<void, std::string> place_client_certs(const std::string& address) {
  auto id = identity::load_identity(identity::identity_dir());
  if (!id) return std::unexpected(fmt::format("load worker identity: {}", id.error().to_string()));
  // Docker looks up registry certificates by the host and port in the image reference, so this
  // directory must carry the same address that pull_from_lan puts into lan_ref.
  const fs::path dir = docker_certs_root() / address;
  // `content` refers to strings inside `id`, which has to outlive the loop below.
  struct File {
    std::string_view name;
    const std::string& content;
    bool private_file;
  };
  // Docker takes a .crt file as a CA and pairs a .cert with the .key of the same stem, so the
  // names matter. The first failed write ends the loop; files already replaced stay replaced.
  for (const File& f : {File{"ca.crt", id->ca_pem, false}, File{"client.cert", id->cert_pem, false},
                        File{"client.key", id->key_pem, true}}) {
    if (auto w = write_registry_client_certs(dir / f.name, f.content, f.private_file); !w) {
      return w;
    }
  }
  return {};
}

// One image pull with its progress; the engine's text on failure.
rt::Awaitable<std::expected<void, std::string>> pull_with_progress(
    const docker::DockerClient& client, std::string reference,
    std::optional<docker::RegistryCredentials> credentials,
    const std::optional<cache::ActivityReporter>& reporter) {
  // Stays empty without a reporter, and the pull then runs without progress updates.
  docker::PullEventFn on_event;
  if (reporter) {
    // Captures the reporter by value, so the callback does not depend on the caller's object.
    on_event = [reporter](const json::Value& event) {
      report_pull_progress(*reporter, image_pull_progress_text(event));
    };
  }
  co_return co_await docker::pull_image(client, std::move(reference), std::move(credentials),
                                        std::move(on_event));
}

// The id ("sha256:…") of an inspect answer; nothing when it has none.
std::optional<std::string> inspected_image_id(const json::Value& inspected) {
  const json::Value* id =
      inspected.is_object() ? inspected.get_object().if_contains("Id") : nullptr;
  // A non-object answer, a missing Id, a non-string Id and an empty Id all count as no id.
  if (!id || !id->is_string() || id->get_string().empty()) return std::nullopt;
  return std::string(id->get_string());
}

// Writes an image's use markers off the runtime threads: `mark` is mark_image_used for a
// reference or mark_image_id_used for an id.
rt::Awaitable<void> mark_used(const fs::path& runtime_dir, std::string name,
                              void (*mark)(const fs::path&, std::string_view)) {
  // The job owns copies of the path and the name, because it runs on another thread.
  auto job = [dir = runtime_dir, name = std::move(name), mark] { mark(dir, name); };
  co_await rt::spawn_blocking(std::move(job));
}

// Holds references only, so what they name must outlive the attempt. stage_image awaits
// pull_from_lan directly, which keeps its locals alive until the attempt ends.
struct LanAttempt {
  const ImageStagingContext& ctx;
  const docker::DockerClient& client;
  const std::string& reference;
  const engine::LanRegistrySource& source;
  const std::optional<cache::ActivityReporter>& reporter;
};

TARN_ASIO_FRAME_WARNING_OFF
// The LAN pull: the image id, or the text that ends the attempt.
rt::Awaitable<std::expected<std::string, std::string>> pull_from_lan(LanAttempt a) {
  // 1.–3. The address, the identity and its certificate files.
  auto address = registry_address(a.source.host, a.source.port);
  // A rejected host stops here, before the address is used as a directory name or inside an image
  // reference.
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto place = [addr = *address] { return place_client_certs(addr); };
  auto placed = co_await rt::spawn_blocking(std::move(place));
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  // 4.–5. The LAN name and reference.
  const docker::ImageReference parsed = docker::parse_image_reference(a.reference);
  auto lan_name = lan_repository_name(parsed.repository);
  if (!lan_name) {
    co_return std::unexpected("image repository is too long for the LAN registry encoding");
  }
  const std::string lan_ref = lan_image_reference(*address, *lan_name, parsed);
  // 6.–7. The pull, and one more with a renewed grant after a refusal.
  std::optional<docker::RegistryCredentials> credentials = lan_registry_credentials(a.source.grant);
  auto pulled = co_await pull_with_progress(a.client, lan_ref, std::move(credentials), a.reporter);
  if (!pulled) {
    // Renewal needs both a refusal and a refresh function. Any other failure, or an empty
    // function, ends the attempt with the engine's own text.
    if (!is_registry_refusal(pulled.error()) || !a.ctx.refresh) {
      co_return std::unexpected(std::move(pulled.error()));
    }
    // This record belongs to this attempt alone and starts with the refused grant.
    // refresh_peer_grant therefore finds current and failed grant equal and goes on to ask the
    // controller.
    PeerGrantRecord record({a.source.serving_node_id, "registry", std::nullopt, std::nullopt},
                           a.source.grant);
    auto renewed = co_await refresh_peer_grant(a.ctx.refresh, record, a.source.grant);
    if (!renewed) co_return std::unexpected(renewed.error().text());
    std::optional<docker::RegistryCredentials> again = lan_registry_credentials(*renewed);
    // The single retry: a second refusal is returned like any other failure, with no further
    // renewal.
    pulled = co_await pull_with_progress(a.client, lan_ref, std::move(again), a.reporter);
    if (!pulled) co_return std::unexpected(std::move(pulled.error()));
  }
  // 8.–10. The id, the canonical tag, the LAN name gone.
  auto inspected = co_await docker::inspect_image(a.client, lan_ref);
  if (!inspected) {
    co_return std::unexpected(fmt::format("inspect pulled LAN image: {}", inspected.error().text));
  }
  // Read while the LAN name still resolves. The id goes into the alias and is also what
  // stage_image returns for a LAN pull.
  const std::optional<std::string> id = inspected_image_id(*inspected);
  if (!id) co_return std::unexpected("pulled LAN image has no immutable id");
  const std::string image_id = *id;
  // The canonical tag has to be in place before the LAN name is removed, since Docker deletes an
  // image along with its last tag. A failed tag returns before the removal.
  auto [repo, tag] = canonical_image_tag(a.reference);
  auto tagged = co_await docker::tag_image(a.client, lan_ref, std::move(repo), std::move(tag));
  if (!tagged)
    co_return std::unexpected(fmt::format("tag canonical image: {}", tagged.error().text));
  (void)co_await docker::remove_image(a.client, lan_ref);
  // 11. The alias, so the next staging finds the image without a pull.
  const ImageAlias alias{a.reference, image_id};
  // Named from the same reference string that stage_image hashes when it looks for an alias, so
  // both arrive at the same file.
  auto persist = [path = image_alias_path(a.ctx.runtime_dir, a.reference), alias] {
    return persist_image_alias(path, alias);
  };
  auto persisted = co_await rt::spawn_blocking(std::move(persist));
  // Only a warning, because the image is already in the engine. Without the alias a later staging
  // merely loses that shortcut.
  if (!persisted) {
    log::warn(kImageLogTarget, kAliasNotPersistedWarning,
              {{"image", a.reference}, {"error", persisted.error()}});
  }
  // 12.
  if (a.ctx.report_local_images) co_await a.ctx.report_local_images();
  co_return image_id;
}

// Exactly one of the two channels carries the phase. stage_image creates a reporter only when it
// was given an operation id, so without one the phase goes straight to the event target.
void announce_image_phase(const ImageStagingContext& ctx,
                          const std::optional<cache::ActivityReporter>& reporter,
                          std::string_view reference, std::string_view phase) {
  if (reporter) {
    reporter->begin_phase(phase);
  } else {
    send_stage_phase_activity(ctx.target, "pulling_image", std::string(phase), "", reference);
  }
}

}  // namespace

rt::Awaitable<std::expected<std::string, health::CommandError>> stage_image(
    ImageStagingContext context, std::string reference,
    std::optional<engine::LanRegistrySource> source, std::optional<std::string> operation_id) {
  // The arguments move into locals of this coroutine, which LanAttempt and the pulls then refer to
  // across their waits.
  const ImageStagingContext ctx = std::move(context);
  const std::string ref = std::move(reference);
  const std::optional<engine::LanRegistrySource> lan = std::move(source);
  // 1.–2.
  auto connected = docker::connect_docker();
  if (!connected) co_return std::unexpected(CommandError::unavailable(connected.error()));
  const docker::DockerClient client = std::move(*connected);
  // Written before any lookup, so the reference has its marker even if every source fails later.
  co_await mark_used(ctx.runtime_dir, ref, docker::mark_image_used);
  // 3. Present under the reference. The id's marker too: the sweep finds every image by it,
  // whatever tags the image carries.
  if (auto present = co_await docker::inspect_image(client, ref)) {
    // An answer without a usable id only skips the id marker; the image still counts as present.
    if (auto id = inspected_image_id(*present)) {
      co_await mark_used(ctx.runtime_dir, std::move(*id), docker::mark_image_id_used);
    }
    co_return ref;
  }
  // 4. Present under an earlier LAN pull's alias.
  auto read = [path = image_alias_path(ctx.runtime_dir, ref)] { return read_image_alias(path); };
  const std::optional<ImageAlias> alias = co_await rt::spawn_blocking(std::move(read));
  // The file is found by hash, so its content must also name this reference before its id is used.
  if (alias && alias->canonical == ref) {
    // An alias can outlive its image, so the id is checked against the engine. If the engine no
    // longer has it, staging goes on to the pulls. The id is returned because the reference itself
    // did not resolve above.
    if (auto present = co_await docker::inspect_image(client, alias->image_id)) {
      co_await mark_used(ctx.runtime_dir, alias->image_id, docker::mark_image_id_used);
      co_return alias->image_id;
    }
  }
  // 5.
  std::optional<cache::ActivityReporter> reporter;
  if (operation_id) {
    reporter = cache::ActivityReporter::create(ctx.target, *operation_id, "image", ref);
  }
  // Holds at most two texts. If both pulls fail, the final message ends in "LAN registry: X;
  // upstream registry: pull R: Y"; without a LAN source only the second part appears.
  std::vector<std::string> failures;
  // 6.–8.
  if (lan) {
    announce_image_phase(ctx, reporter, ref, kLanPullPhase);
    auto pulled = co_await pull_from_lan(LanAttempt{ctx, client, ref, *lan, reporter});
    if (pulled) {
      co_await mark_used(ctx.runtime_dir, *pulled, docker::mark_image_id_used);
      co_return std::move(*pulled);
    }
    failures.push_back(fmt::format("LAN registry: {}", pulled.error()));
    log::warn(kImageLogTarget, kLanPullFailedWarning, {{"image", ref}, {"error", pulled.error()}});
  }
  // 9.–10.
  announce_image_phase(ctx, reporter, ref, kUpstreamPullPhase);
  // The upstream pull passes no registry credentials.
  auto pulled = co_await pull_with_progress(client, ref, std::nullopt, reporter);
  if (pulled) {
    // Inspected only to write the id marker. A failure here does not turn the finished pull into
    // an error.
    if (auto present = co_await docker::inspect_image(client, ref)) {
      if (auto id = inspected_image_id(*present)) {
        co_await mark_used(ctx.runtime_dir, std::move(*id), docker::mark_image_id_used);
      }
    }
    if (ctx.report_local_images) co_await ctx.report_local_images();
    co_return ref;
  }
  failures.push_back(fmt::format("upstream registry: pull {}: {}", ref, pulled.error()));
  // 11.
  co_return std::unexpected(CommandError::message(
      fmt::format("All engine image sources failed for {}: {}", ref, fmt::join(failures, "; "))));
}
TARN_ASIO_FRAME_WARNING_ON

fs::path image_alias_path(const fs::path& runtime_dir, std::string_view reference) {
  // Hashing gives a fixed-length name of 64 hex digits, free of the "/" and ":" that references
  // contain.
  return runtime_dir / "image-aliases" / (core::sha256_hex(reference) + ".json");
}

std::map<std::string, std::vector<std::string>> alias_references_by_image(
    const fs::path& runtime_dir) {
  std::map<std::string, std::vector<std::string>> out;
  const fs::path dir = runtime_dir / "image-aliases";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::size_t read = 0;
  // A directory that cannot be opened sets `ec` and yields an empty map; an error while advancing
  // ends the walk with what was gathered so far.
  for (; !ec && it != fs::directory_iterator() && read < kMaxAliasFilesRead; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    // Counted before parsing, so unusable .json files use up the limit too, while other extensions
    // do not.
    ++read;
    std::optional<ImageAlias> alias = read_image_alias(path);
    // A file not named for its own reference is not one this node wrote.
    if (!alias || path != image_alias_path(runtime_dir, alias->canonical)) continue;
    // Several references can lead to one image id, so each id keeps a list.
    out[alias->image_id].push_back(std::move(alias->canonical));
  }
  return out;
}

std::string image_alias_json(const ImageAlias& alias) {
  json::Object o;
  o.emplace("canonical", alias.canonical);
  o.emplace("image_id", alias.image_id);
  return json::write(o);
}

// Extra keys are ignored and empty strings are accepted. Callers therefore compare `canonical`
// with the wanted reference or with the file's name before relying on the result.
std::optional<ImageAlias> parse_image_alias(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->get_object();
  const auto* canonical = o.if_contains("canonical");
  const auto* image_id = o.if_contains("image_id");
  if (!canonical || !canonical->is_string() || !image_id || !image_id->is_string()) {
    return std::nullopt;
  }
  return ImageAlias{std::string(canonical->get_string()), std::string(image_id->get_string())};
}

std::expected<std::string, std::string> registry_address(std::string_view host,
                                                         std::uint16_t port) {
  // The explicit length of 3 keeps the NUL in the search set; built from the literal alone, the
  // view would end after the backslash.
  if (host.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected("invalid registry host");
  }
  // Host "a::b" with port 5000 becomes "[a::b]:5000". A host already in brackets, or one without a
  // colon, takes the plain form below.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

fs::path docker_certs_root() {
  const char* env = std::getenv("TARN_DOCKER_CERTS_DIR");
  // A value that is not valid UTF-8 is ignored in favour of the default directory.
  if (env && core::is_valid_utf8(env)) return fs::path(env);
  return fs::path(kDefaultDockerCertsDir);
}

// Writes a temporary sibling, flushes it and renames it over the target, so a reader sees either
// the old file or the complete new one.
std::expected<void, std::string> write_registry_client_certs(const fs::path& target,
                                                             std::string_view content,
                                                             bool private_file) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return std::unexpected("certificate path has no parent");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("create certs.d: {}", ec.message()));
  // For client.key, process 4242 and counter 7 this gives ".client.key.4242.7.tmp". The pid
  // separates processes and the counter separates writes within one; relaxed order is enough
  // because only uniqueness matters.
  const fs::path tmp =
      parent / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(),
                           cert_write_counter.fetch_add(1, std::memory_order_relaxed));
  // Exclusive and without following links: a planted name fails the write instead of
  // redirecting it. The key is never readable by others, not even for an instant.
  const mode_t mode = private_file ? 0600 : 0644;
  core::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // Returns without unlinking: under O_EXCL the name may already belong to a file this call did
  // not create.
  if (!fd) return std::unexpected(fmt::format("write certs.d: {}", cert_errno_text(errno)));
  // Failures after the open go through here so the temporary file is removed. Callers build the
  // text first, while errno still holds the original error, because unlink may change it.
  auto fail = [&](std::string text) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };
  if (auto w = core::write_all(fd.get(), content); !w) {
    return fail(fmt::format("write certs.d: {}", w.error().to_string()));
  }
  // Flushed before the rename, so that the target name is not switched to content that has yet to
  // reach the disk.
  if (::fsync(fd.get()) != 0) return fail(fmt::format("write certs.d: {}", cert_errno_text(errno)));
  // Narrows a umask-reduced mode back to exactly 0600; never widens a file others could read.
  if (private_file && ::fchmod(fd.get(), 0600) != 0) {
    return fail(fmt::format("chmod client key: {}", cert_errno_text(errno)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(fmt::format("publish certs.d: {}", cert_errno_text(errno)));
  }
  return {};
}

std::optional<std::string> lan_repository_name(std::string_view repository) {
  std::string name(docker::kLanRepositoryPrefix);
  // Hex turns every byte, "/" included, into characters a repository name allows: "a/b" becomes
  // "612f62" after the prefix.
  name += core::to_hex(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(repository.data()), repository.size()));
  // Each byte takes two characters. With the five of "tarn/", 125 bytes give 255 and pass, while
  // 126 give 257 and are refused.
  if (name.size() > kMaxLanRepositoryName) return std::nullopt;
  return name;
}

std::string lan_image_reference(std::string_view address, std::string_view lan_name,
                                const docker::ImageReference& parsed) {
  return fmt::format("{}/{}{}{}", address, lan_name, parsed.is_digest ? '@' : ':',
                     parsed.reference);
}

docker::RegistryCredentials lan_registry_credentials(std::string grant) {
  return {std::string(docker::kLanRegistryUser), std::move(grant)};
}

std::string image_pull_progress_text(const json::Value& event) {
  // These views point into `event`, which outlives them because the text is joined before
  // returning.
  std::vector<std::string_view> parts;
  if (event.is_object()) {
    // This list fixes the order of the parts, whatever the order in the event: status
    // "Downloading" and id "a1b2" give "Downloading · a1b2".
    for (std::string_view key : {"status", "id", "progress"}) {
      const auto* v = event.get_object().if_contains(key);
      if (v && v->is_string() && !v->get_string().empty()) parts.push_back(v->get_string());
    }
  }
  if (parts.empty()) return std::string(kPullingLayersText);
  return fmt::format("{}", fmt::join(parts, " · "));
}

void report_pull_progress(const cache::ActivityReporter& reporter, std::string_view text) {
  // The claim comes first and decides whether anything is sent; text that arrives without a claim
  // is dropped, not queued.
  if (reporter.claim_emission()) reporter.emit(text, std::nullopt, std::nullopt);
}

}  // namespace tarn::staging
