/*
 * Keeps a small JSON record beside a partly downloaded file and turns it back into resume state or
 * a byte count. A write takes a snapshot of the caller's counters, formats it, fills a temporary
 * and renames it over the old record, so a reader finds either the old text or the new, not half
 * of one. A read goes the other way and treats whatever fails parsing or the plausibility check as
 * no record. The awaitable functions hand their blocking counterparts to the pool in jobs that own
 * their arguments.
 */
#include "staging/sidecar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "core/fs.hpp"
#include "core/json_record.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"

namespace tarn::staging {

namespace jd = json::jd;

namespace {

std::string sidecar_name(const fs::path& destination) {
  const std::string name = destination.filename().native();
  // The leading dot hides the file from plain listings: "/m/a.bin" gives "/m/.a.bin.tarn-parts". A
  // path ending in a slash has an empty filename and takes the fallback name.
  return "." + (name.empty() ? std::string("file") : core::utf8_lossy(name)) + ".tarn-parts";
}

jd::ReadFn<PartState> part_value() {
  return [](jd::Reader& r, PartState& p) {
    return jd::read_fields(r, "struct PartState",
                           {jd::required("start", p.start, jd::u64_value()),
                            jd::required("end", p.end, jd::u64_value()),
                            jd::required("done", p.done, jd::u64_value())});
  };
}

// The temporary is made afresh (never opened through a link planted in its place), written
// whole and renamed over the sidecar.
bool write_sidecar_file(const fs::path& destination, const std::string& text) {
  const fs::path tmp = parts_sidecar_temp_path(destination);
  ::unlink(tmp.c_str());
  core::UniqueFd fd{
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  bool ok = static_cast<bool>(fd) && core::write_all(fd.get(), text).has_value();
  // Closed before the rename, so the finished file takes the sidecar's name with no descriptor of
  // ours still open on it.
  fd.reset();
  ok = ok && ::rename(tmp.c_str(), parts_sidecar_path(destination).c_str()) == 0;
  // Covers a rename that failed as well as a failed open or write, so no half-made temporary stays
  // behind.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

fs::path parts_sidecar_path(const fs::path& destination) {
  return destination.parent_path() / sidecar_name(destination);
}

fs::path parts_sidecar_temp_path(const fs::path& destination) {
  return destination.parent_path() / (sidecar_name(destination) + ".tmp");
}

std::string sidecar_json(const SidecarState& state) {
  // Doubled braces are fmt's escape for a literal one. One part gives
  // {"size":10,"parts":[{"start":0,"end":10,"done":4}]}.
  std::string out = fmt::format("{{\"size\":{},\"parts\":[", state.size);
  for (std::size_t i = 0; i < state.parts.size(); ++i) {
    const PartState& p = state.parts[i];
    fmt::format_to(std::back_inserter(out), "{}{{\"start\":{},\"end\":{},\"done\":{}}}",
                   i == 0 ? "" : ",", p.start, p.end, p.done);
  }
  out += "]}";
  return out;
}

std::optional<SidecarState> parse_parts_sidecar(std::string_view text) {
  SidecarState s;
  auto read = jd::read_text_record(text, "struct SidecarState",
                                   {jd::required("size", s.size, jd::u64_value()),
                                    jd::required("parts", s.parts, jd::seq_value(part_value()))});
  // The fields are read straight into s, which may be half filled when reading fails, so it is
  // dropped whole.
  if (!read) return std::nullopt;
  return s;
}

bool sidecar_trusted(const SidecarState& state, std::uint64_t expected_size) {
  if (state.size != expected_size || state.parts.empty()) return false;
  for (const PartState& p : state.parts) {
    // The subtraction is unsigned and would wrap for an inverted range, letting a huge done pass.
    // With start 100 and end 40 the length is 0 and only done 0 is accepted; with 100 to 140, done
    // 40 passes and 41 does not.
    const std::uint64_t len = p.end > p.start ? p.end - p.start : 0;
    if (p.done > len) return false;
  }
  return true;
}

rt::Awaitable<void> write_parts_sidecar(const fs::path& destination, std::uint64_t size,
                                        std::span<const PartRange> parts,
                                        std::span<const std::atomic<std::uint64_t>> done) {
  // Everything the caller lends is read before the first suspension.
  SidecarState state{.size = size, .parts = {}};
  const std::size_t n = std::min(parts.size(), done.size());
  state.parts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each counter is loaded once, so a part's entry stays fixed even if another thread raises the
    // counter while the job runs.
    state.parts.push_back({parts[i].start, parts[i].end, done[i].load(std::memory_order_acquire)});
  }
  auto job = [dest = destination, state = std::move(state)] {
    write_parts_sidecar_blocking(dest, state);
  };
  co_await rt::spawn_blocking(std::move(job));
}

void write_parts_sidecar_blocking(const fs::path& destination, const SidecarState& state) {
  write_sidecar_file(destination, sidecar_json(state));
}

std::optional<SidecarState> read_parts_sidecar_blocking(const fs::path& destination,
                                                        std::uint64_t expected_size) {
  const fs::path path = parts_sidecar_path(destination);
  // The error code only keeps symlink_status from throwing. On failure the status is not that of a
  // regular file, so the check below also covers a missing sidecar.
  std::error_code ec;
  // The sidecar is ours: a link in its place is not followed.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  auto text = core::read_named_file(path, kMaxSidecarBytes);
  if (!text) return std::nullopt;
  auto state = parse_parts_sidecar(*text);
  if (!state || !sidecar_trusted(*state, expected_size)) return std::nullopt;
  return state;
}

void remove_parts_sidecar_blocking(const fs::path& destination) {
  ::unlink(parts_sidecar_path(destination).c_str());
  ::unlink(parts_sidecar_temp_path(destination).c_str());
}

std::expected<void, std::string> reset_partial_download_blocking(const fs::path& destination) {
  // The sidecar goes first: stopping between the two removals then leaves a partial without a
  // record, rather than a record claiming bytes that are gone.
  remove_parts_sidecar_blocking(destination);
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format(fmt::runtime(kResetPartialFile), std::strerror(errno)));
  }
  return {};
}

std::uint64_t partial_file_length_blocking(const fs::path& destination) {
  std::error_code ec;
  // Looks at the name itself, so a symbolic link there counts as 0 whatever it points to.
  const auto st = fs::symlink_status(destination, ec);
  if (ec || !fs::is_regular_file(st)) return 0;
  const auto size = fs::file_size(destination, ec);
  // On an error file_size returns the largest value, which a caller capping it at the plan would
  // take for a complete file.
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Every job is named before it is awaited: g++ 12 destroys a closure written inside a
// co_await expression twice.
rt::Awaitable<std::optional<SidecarState>> read_parts_sidecar(fs::path destination,
                                                              std::uint64_t expected_size) {
  auto job = [destination = std::move(destination), expected_size] {
    return read_parts_sidecar_blocking(destination, expected_size);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Awaitable<void> remove_parts_sidecar(fs::path destination) {
  auto job = [destination = std::move(destination)] { remove_parts_sidecar_blocking(destination); };
  co_await rt::spawn_blocking(std::move(job));
}

rt::Awaitable<std::expected<void, std::string>> reset_partial_download(fs::path destination) {
  auto job = [destination = std::move(destination)] {
    return reset_partial_download_blocking(destination);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Awaitable<std::uint64_t> partial_file_length(fs::path destination) {
  auto job = [destination = std::move(destination)] {
    return partial_file_length_blocking(destination);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Awaitable<std::uint64_t> download_present_bytes(fs::path destination,
                                                    std::uint64_t planned_size) {
  auto job = [destination = std::move(destination), planned_size] {
    // The record wins over the file's length, because a part written at its own offset can stretch
    // the file across gaps. With 10 bytes done from 0 and 20 from 50, the length is 70 but only 30
    // bytes are present.
    if (auto state = read_parts_sidecar_blocking(destination, planned_size)) {
      std::uint64_t sum = 0;
      for (const PartState& p : state->parts) {
        // Sticks at the maximum instead of wrapping to a small sum.
        sum = p.done > UINT64_MAX - sum ? UINT64_MAX : sum + p.done;
      }
      // Parts are checked singly, not against each other: finished parts 0 to 60 and 40 to 100 sum
      // to 120, which a plan of 100 cuts to 100.
      return std::min(sum, planned_size);
    }
    return std::min(partial_file_length_blocking(destination), planned_size);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace tarn::staging
