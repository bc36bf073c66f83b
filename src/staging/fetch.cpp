/*
 * Makes one planned model file present in a staging directory by trying its sources in order until
 * one yields bytes that pass the size and digest checks. fetch_model_file drives the loop,
 * attempt_source picks the transfer for the source's kind, and verify_fetched then decides whether
 * the digest computed during the transfer is enough or the file must be read again. The sources
 * write to the same destination path, so one can continue the bytes another left behind. Success
 * carries the identity of the file that was checked, and failure carries one entry per source
 * tried.
 */
#include "staging/fetch.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>

#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/test_hook.hpp"
#include "core/unique_fd.hpp"
#include "staging/fetch_origin.hpp"
#include "staging/sidecar.hpp"

namespace tarn::staging {

namespace {

constexpr std::string_view kFetchLogTarget = "staging::fetch";
// Also the most that is hashed between two looks at the cancel flag.
constexpr std::size_t kFetchHashBlock = 1 << 20;
// Files of at least 16 MiB announce their verification through mark_verifying_now, smaller ones
// through mark_verifying.
constexpr std::uint64_t kPublishAtOnceSize = 16ull << 20;
// Shared by the size check and by the open before hashing, so that both refusals read the same.
constexpr std::string_view kSizeDiffers = "file size differs from the plan";

core::TestHook<>& hash_read_hook() {
  static core::TestHook<> hook;
  return hook;
}

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failed system call and this.
std::string errno_text() {
  return core::IoError::from_errno(errno).to_string();
}

// The fixed word for error texts. A peer is just "peer" here, while progress_label shows its own
// name.
std::string_view failure_label(engine::ModelSourceRef::Kind k) {
  switch (k) {
    case engine::ModelSourceRef::Kind::Origin:
      return "origin";
    case engine::ModelSourceRef::Kind::Peer:
      return "peer";
    case engine::ModelSourceRef::Kind::Upstream:
      break;
  }
  return "upstream";
}

// The name progress is shown under. The origin must give kSharedSource, because the origin copy
// counts its bytes under that same label.
std::string progress_label(const engine::ModelSourceRef& s) {
  switch (s.kind) {
    case engine::ModelSourceRef::Kind::Origin:
      return std::string(kSharedSource);
    case engine::ModelSourceRef::Kind::Peer:
      return s.source.value_or("LAN peer");
    case engine::ModelSourceRef::Kind::Upstream:
      break;
  }
  return "upstream";
}

FetchedFrom fetched_from(engine::ModelSourceRef::Kind k) {
  switch (k) {
    case engine::ModelSourceRef::Kind::Origin:
      return FetchedFrom::Origin;
    case engine::ModelSourceRef::Kind::Peer:
      return FetchedFrom::Peer;
    case engine::ModelSourceRef::Kind::Upstream:
      break;
  }
  return FetchedFrom::Upstream;
}

// The plan's sources with the operation's extra ones before the first upstream source.
std::vector<engine::ModelSourceRef> sources_to_try(const ModelFetchContext& ctx,
                                                   const engine::ModelSourcePlanFile& file) {
  std::vector<engine::ModelSourceRef> out = file.sources;
  if (!ctx.operation) return out;
  auto extra = ctx.operation->extra_sources();
  if (extra.empty()) return out;
  // Without an upstream source this is the end of the list, and the extra sources are appended.
  // For example, origin and upstream with one extra peer become origin, peer, upstream.
  auto at = std::find_if(out.begin(), out.end(), [](const engine::ModelSourceRef& s) {
    return s.kind == engine::ModelSourceRef::Kind::Upstream;
  });
  out.insert(at, extra.begin(), extra.end());
  return out;
}

// What a successful transfer hands to verify_fetched. The observer travels along so that checking
// reports to, and is cancelled through, the same one as the transfer.
struct Attempt {
  std::shared_ptr<const TransferObserver> observer;
  // The SHA-256 the transfer computed on the way, and of which file, when it did.
  std::optional<HashedDownload> digest;
};

// Fills in what peer and upstream downloads share; the caller still has to set the URL and the
// authorization. Without an operation there is neither a rate limit nor a set of permits.
DownloadRequest base_request(const ModelFetchContext& ctx, const fs::path& dest, std::uint64_t size,
                             std::shared_ptr<const TransferObserver> obs) {
  DownloadRequest r;
  r.client = ctx.client;
  r.destination = dest;
  r.size = size;
  r.observer = std::move(obs);
  r.work = ctx.work;
  if (ctx.operation) {
    r.limiter = ctx.operation->rate_limiter();
    r.permits = ctx.operation->permits();
  }
  return r;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<std::optional<HashedDownload>, ModelFetchError>> fetch_from_peer(
    const ModelFetchContext& ctx, const engine::ModelSourceRef& src, const fs::path& dest,
    const engine::ModelSourcePlanFile& file, std::shared_ptr<const TransferObserver> obs) {
  const std::string url = peer_file_url(src.base_url, file.rel_path);
  std::shared_ptr<PeerGrantRecord> record;
  // Renewal needs both the table entry and a way to ask for a new grant. If either is missing, the
  // record stays null and the grant is used just as the plan gave it.
  if (ctx.grants && ctx.refresh) {
    auto it = ctx.grants->find(src.grant);
    if (it != ctx.grants->end()) record = it->second;
  }
  DownloadRequest req = base_request(ctx, dest, file.size_bytes, obs);
  req.url = url;
  if (!record) {
    // A grant nobody can renew: one attempt, a refusal is final.
    req.authorization = "Bearer " + src.grant;
    co_return co_await download_from_source(std::move(req));
  }
  // The renewable path checks the URL before it sends any grant, and its own refusal becomes
  // InvalidPeerSource instead of a download failure.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    co_return std::unexpected(ModelFetchError::invalid_peer_source(std::string(kPeerUrlInvalid)));
  if (parsed->scheme() != "http")
    co_return std::unexpected(
        ModelFetchError::invalid_peer_source(std::string(kPeerNeedsPlainHttp)));
  std::string grant = co_await current_peer_grant(*record);
  // At most two downloads: one with the current grant and, if the peer rejects that, one with a
  // renewed grant.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A copy, because download_chunked consumes its request and a second round needs the original
    // again.
    DownloadRequest r = req;
    r.authorization = "Bearer " + grant;
    auto got = co_await download_chunked(std::move(r));
    if (got) co_return std::move(*got);
    // Only a rejected grant leads to a renewal. Any other failure ends this source, and a
    // cancellation is reported as such even if the transfer gave another cause.
    if (got.error().kind() != ChunkedDownloadError::Kind::GrantRejected || obs->is_canceled()) {
      if (obs->is_canceled()) co_return std::unexpected(ModelFetchError::canceled());
      co_return std::unexpected(ModelFetchError::download(got.error().to_string()));
    }
    // The renewed grant was rejected too; asking for a third would gain nothing, as no further
    // download follows.
    if (attempt == 1) break;
    auto fresh = co_await refresh_peer_grant(ctx.refresh, *record, grant);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    grant = std::move(*fresh);
  }
  co_return std::unexpected(ModelFetchError::grant_rejected());
}

// Size, then the digest: the transfer's SHA-256 when it has one, else the file hashed again
// on the blocking pool. The file checked: the one the digest was taken of.
rt::Awaitable<std::expected<cache::InodeId, ModelFetchError>> verify_fetched(
    const ModelFetchContext& ctx, const fs::path& dest, const engine::ModelSourcePlanFile& file,
    const Attempt& attempt) {
  // Without a digest from the transfer the whole file has to be read again, which can take long
  // enough to show as a separate phase.
  if (!attempt.digest && ctx.progress) {
    if (file.size_bytes >= kPublishAtOnceSize) {
      attempt.observer->mark_verifying_now();
    } else {
      attempt.observer->mark_verifying();
    }
  }
  std::error_code ec;
  // A missing file and one of the wrong length give the same Verification error, the one kind for
  // which fetch_model_file may start the file over.
  const auto length = fs::file_size(dest, ec);
  if (ec || length != file.size_bytes)
    co_return std::unexpected(ModelFetchError::verification(std::string(kSizeDiffers)));
  const bool sha256 = file.integrity.algorithm == engine::ModelFileIntegrity::Algorithm::Sha256;
  // The transfer's digest is a SHA-256, so it can only answer for a plan that asks for SHA-256. A
  // git blob SHA-1 covers a header as well and needs the file read again.
  if (sha256 && attempt.digest) {
    if (!equal_ignoring_case(attempt.digest->sha256, file.integrity.digest))
      co_return std::unexpected(ModelFetchError::verification("sha256 mismatch"));
    // The identity recorded with the digest, not a new lookup by path, which could find another
    // file there by now.
    co_return attempt.digest->file;
  }
  // A refusal here is StepRefused and not Verification, so the caller does not take it for wrong
  // bytes and fetch them again.
  auto step = attempt.observer->check_canceled();
  if (!step) co_return std::unexpected(ModelFetchError::step_refused(std::move(step.error())));
  // Captures copies and a shared observer, so the job owns all it uses even when the waiting
  // coroutine is gone before it ends.
  auto hash = [dest, size = file.size_bytes, integrity = file.integrity,
               observer = attempt.observer]() {
    return verify_file_digest(dest, size, integrity, *observer);
  };
  // The order of the handlers matters: system_error is itself a std::exception and would otherwise
  // be turned into a failed hash.
  try {
    co_return co_await rt::spawn_blocking(std::move(hash));
  } catch (const boost::system::system_error&) {
    throw;  // cancellation of the waiter
  } catch (const std::exception& e) {
    co_return std::unexpected(ModelFetchError::hash_task(e.what()));
  }
}

// Runs one transfer from one source without judging the content. Peer and upstream transfers may
// bring a digest; an origin copy brings none, so verify_fetched hashes that file from disk.
rt::Awaitable<std::expected<Attempt, ModelFetchError>> attempt_source(
    const ModelFetchContext& ctx, const engine::ModelSourceRef& src, const fs::path& dest,
    const engine::ModelSourcePlanFile& file, const std::string& label) {
  using Result = std::expected<Attempt, ModelFetchError>;
  Attempt a;
  // A new observer for each attempt, bound to this source's label.
  a.observer = new_transfer_observer(ctx.progress, ctx.operation, file.rel_path, label);
  switch (src.kind) {
    case engine::ModelSourceRef::Kind::Origin: {
      auto got = co_await fetch_from_origin(ctx, dest, file);
      if (!got) co_return Result(std::unexpect, std::move(got.error()));
      co_return a;
    }
    case engine::ModelSourceRef::Kind::Peer: {
      auto got = co_await fetch_from_peer(ctx, src, dest, file, a.observer);
      if (!got) co_return Result(std::unexpect, std::move(got.error()));
      a.digest = std::move(*got);
      co_return a;
    }
    case engine::ModelSourceRef::Kind::Upstream:
      break;
  }
  DownloadRequest req = base_request(ctx, dest, file.size_bytes, a.observer);
  // The hub's own URL, sent as the controller gave it; libcurl keeps the Authorization
  // header from any host a redirect leads to.
  req.url = src.url;
  // The hub token goes only to the upstream source; a peer gets its grant as the bearer instead.
  if (ctx.hf_token) req.authorization = "Bearer " + *ctx.hf_token;
  auto got = co_await download_from_source(std::move(req));
  if (!got) co_return Result(std::unexpect, std::move(got.error()));
  a.digest = std::move(*got);
  co_return a;
}

}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because std::tolower is undefined for a negative char other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string peer_file_url(std::string_view base_url, std::string_view rel_path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string out(base_url);
  out += '/';
  // Taken as unsigned so that bytes from 0x80 up suit isalnum and print as two hex digits. For
  // example, "a b/c-1.bin" becomes "a%20b/c%2D1%2Ebin": the slash stays a separator, while the
  // space, "-" and "." are encoded.
  for (unsigned char c : rel_path) {
    if (c == '/' || std::isalnum(c) != 0) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

rt::Awaitable<std::expected<std::optional<HashedDownload>, ModelFetchError>> download_from_source(
    DownloadRequest request) {
  // Kept before the request is moved away, since the cancel check below still needs it.
  auto observer = request.observer;
  auto got = co_await download_chunked(std::move(request));
  if (got) co_return std::move(*got);
  if (observer && observer->is_canceled()) co_return std::unexpected(ModelFetchError::canceled());
  co_return std::unexpected(ModelFetchError::download(got.error().to_string()));
}

// The directory and the plan entry are taken by value and live in the coroutine; ctx is a
// reference and must outlive it.
rt::Awaitable<std::expected<FetchedFile, ModelFetchError>> fetch_model_file(
    const ModelFetchContext& ctx, fs::path staging_dir, engine::ModelSourcePlanFile file) {
  const fs::path dest = staging_dir / file.rel_path;
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  // The destination is the same for every source, so no source could succeed without this
  // directory and none is tried.
  if (ec) {
    co_return std::unexpected(ModelFetchError::local_io(fmt::format(
        "create staging subdirectory: {}", core::IoError::from_error_code(ec).to_string())));
  }
  std::vector<SourceFailure> failures;
  // With no sources at all the loop does not run, and the result is AllSourcesFailed with an empty
  // list of causes.
  for (const engine::ModelSourceRef& src : sources_to_try(ctx, file)) {
    const std::string label = progress_label(src);
    std::optional<SourceFailure> failure;
    cache::InodeId checked;
    // A source that resumed bytes another source left may be blamed for that source's
    // garbage: when the check fails on a resumed file, the file starts over from byte 0 from
    // this same source once before the failure counts.
    for (bool resumed = true; resumed;) {
      // Measured before each round. Say 400 of 1000 bytes are there: the round resumes, the digest
      // fails, and the partial is reset. The next round then finds 0 bytes, so a second mismatch
      // ends the loop and the failure counts.
      resumed = co_await download_present_bytes(dest, file.size_bytes) > 0;
      if (ctx.progress) ctx.progress->set_file_source(file.rel_path, label);
      auto attempt = co_await attempt_source(ctx, src, dest, file, label);
      if (!attempt) {
        failure = {std::string(failure_label(src.kind)),
                   std::make_shared<const ModelFetchError>(std::move(attempt.error())), false};
        // A failed transfer leaves the partial alone, so the next source can resume from the bytes
        // that did arrive.
        break;
      }
      auto verified = co_await verify_fetched(ctx, dest, file, *attempt);
      if (verified) {
        checked = *verified;
        // Drops the failure an earlier resumed round may have left; otherwise this success would
        // be counted as a failure below.
        failure.reset();
        break;
      }
      (void)co_await reset_partial_download(dest);
      // The bytes counted for this file went with the partial, so the count starts over too.
      if (ctx.progress) ctx.progress->reset_file(file.rel_path);
      failure = {std::string(failure_label(src.kind)),
                 std::make_shared<const ModelFetchError>(std::move(verified.error())), true};
      // Only wrong bytes are a reason to fetch again; a cancellation or a failed hash is not.
      if (failure->error->kind() != ModelFetchError::Kind::Verification) break;
    }
    if (failure) {
      failures.push_back(std::move(*failure));
      continue;
    }
    if (ctx.progress) ctx.progress->finish_file(file.rel_path, label);
    // The planned size is also the actual one, since verify_fetched compared them.
    co_return FetchedFile{file.size_bytes, fetched_from(src.kind), checked};
  }
  auto error = ModelFetchError::all_sources_failed(file.rel_path, std::move(failures));
  // Logged before the error is moved into the result, as its text is read here.
  log::warn(kFetchLogTarget, kAllSourcesFailedWarning,
            {{"file", file.rel_path}, {"failures", error.text()}});
  co_return std::unexpected(std::move(error));
}
TARN_ASIO_FRAME_WARNING_ON

std::expected<cache::InodeId, ModelFetchError> verify_file_digest(
    const fs::path& path, std::uint64_t planned_size, const engine::ModelFileIntegrity& integrity,
    const TransferObserver& observer) {
  // In a staging directory others can write: whatever is no regular file by the open (a FIFO
  // planted since the size was checked) has no size of the plan's, and fails that check.
  auto file = core::open_regular(path, O_RDONLY | O_NOFOLLOW);
  // Reported as wrong content rather than as an I/O error, so fetch_model_file resets the
  // destination and may fetch once more.
  if (!file && file.error().not_regular)
    return std::unexpected(ModelFetchError::verification(std::string(kSizeDiffers)));
  if (!file) {
    return std::unexpected(
        ModelFetchError::local_io("open for hashing: " + file.error().to_string()));
  }
  const core::UniqueFd& fd = file->fd;
  // Taken from the opened file and not from the path, so it names the file whose bytes are hashed
  // even if the path is replaced meanwhile.
  const cache::InodeId hashed = cache::inode_id_of(file->st);
  const bool sha256 = integrity.algorithm == engine::ModelFileIntegrity::Algorithm::Sha256;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
  // Git hashes a blob with a header in front. For a planned size of 5 that is "blob 5" and a NUL,
  // 7 bytes, ahead of the content.
  if (!sha256) {
    const std::string header = fmt::format("blob {}", planned_size);
    EVP_DigestUpdate(md.get(), header.data(), header.size() + 1);  // with its NUL
  }
  std::vector<char> block(kFetchHashBlock);
  for (;;) {
    // The operation's cancel, or the caller gone (a launch has no operation; an aborted
    // command's operation is cancelled only once this job has ended).
    if (observer.is_canceled() || rt::blocking_stop_requested())
      return std::unexpected(ModelFetchError::canceled());
    hash_read_hook()();
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      // An interrupted read goes back to the top and so passes the cancel check again.
      if (errno == EINTR) continue;
      return std::unexpected(ModelFetchError::local_io("hash read: " + errno_text()));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), block.data(), static_cast<std::size_t>(n));
    observer.mark_verifying();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  // Two digits a byte: 64 characters for SHA-256 and 40 for SHA-1. A planned digest of any other
  // length cannot match.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  if (!equal_ignoring_case(hex, integrity.digest)) {
    return std::unexpected(ModelFetchError::verification(
        fmt::format("{} mismatch", sha256 ? "sha256" : "git blob sha1")));
  }
  return hashed;
}

// The hook is one static object for the whole process, so it stays set for later hashes until it
// is replaced.
void set_plan_hash_read_hook_for_testing(std::function<void()> hook) {
  hash_read_hook().set(std::move(hook));
}

}  // namespace tarn::staging
