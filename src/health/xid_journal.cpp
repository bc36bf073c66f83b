/*
 * Keeps bounded per-GPU histories of events, coverage and losses, and moves them to and from a
 * JSON file. Events and losses pushed past their cap live on as merged loss records, while old
 * coverage is dropped. At start-up load_xid_journal parses the file, applies the caps and swaps
 * the result into the shared state; saving takes serialize_xid_journal and then
 * write_journal_file. The GpuJournal methods take no lock themselves, so code that works on the
 * shared state must hold its guard throughout.
 */
#include "health/xid_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <limits>
#include <mutex>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/util.hpp"

namespace tarn::health {

namespace {

// Compares with max - b before adding, because the unsigned sum would wrap; a count already at the
// maximum stays there.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Guards boot_path(), which the setter may replace while another thread is reading it.
std::mutex& boot_path_mutex() {
  static std::mutex m;
  return m;
}
std::filesystem::path& boot_path() {
  static std::filesystem::path p{kBootIdPath};
  return p;
}

}  // namespace

std::string_view to_string(XidLossReason reason) {
  switch (reason) {
    case XidLossReason::Evicted:
      return "evicted";
    case XidLossReason::Unattributed:
      return "unattributed";
    case XidLossReason::Compacted:
      return "compacted";
  }
  return "evicted";
}

void GpuJournal::push_event(std::uint64_t code, std::int64_t at) {
  events.push_back({code, at});
  trim_events();
}

// Each evicted event becomes a loss at its own time. After 258 pushes, with no other kind of loss
// in between, the first two events are gone and one evicted loss of count 2 spans their times.
void GpuJournal::trim_events() {
  while (events.size() > kMaxJournalEvents) {
    const auto at = events.front().at;
    events.pop_front();
    record_loss(at, at, XidLossReason::Evicted);
  }
}

// Merging keeps a long run of evictions in one entry, so it does not use up the loss slots. Just
// the newest loss is looked at: an unattributed loss in between makes the next eviction start a
// new entry.
void GpuJournal::record_loss(std::int64_t from, std::int64_t to, XidLossReason reason) {
  if (reason == XidLossReason::Evicted && !losses.empty() &&
      losses.back().reason == XidLossReason::Evicted) {
    auto& last = losses.back();
    last.from = std::min(last.from, from);
    last.to = std::max(last.to, to);
    last.count = add_saturating(last.count, 1);
    return;
  }
  losses.push_back({from, to, 1, reason});
  compact_losses();
}

// Each round folds the front loss into its successor, so counts are kept (up to saturation) while
// detail is lost. With 33 losses whose first two count 3 and 4, one compacted loss of 7 replaces
// them and 32 remain.
void GpuJournal::compact_losses() {
  while (losses.size() > kMaxJournalLosses) {
    // A copy, because the erase shifts the elements and would leave a reference showing the wrong
    // loss.
    XidLoss oldest = losses.front();
    losses.erase(losses.begin());
    auto& next = losses.front();
    next.from = std::min(next.from, oldest.from);
    next.to = std::max(next.to, oldest.to);
    next.count = add_saturating(next.count, oldest.count);
    next.reason = XidLossReason::Compacted;
  }
}

// Removes the surplus from the front in one erase: 35 segments lose their first 3. Unlike evicted
// events, dropped segments leave no loss behind.
void GpuJournal::trim_coverage() {
  if (coverage.size() > kMaxCoverageSegments)
    coverage.erase(
        coverage.begin(),
        coverage.begin() + static_cast<std::ptrdiff_t>(coverage.size() - kMaxCoverageSegments));
}

void GpuJournal::extend_coverage(std::int64_t t) {
  // The max keeps a segment from shrinking when the given time is earlier than one already
  // recorded.
  if (!coverage.empty()) coverage.back().to = std::max(coverage.back().to, t);
}

// The lookup comes before the cap check, so a known GPU is still served when the map is full. Map
// entries do not move on later inserts, but load_xid_journal replaces the whole map, so the
// pointer must not be kept beyond the lock.
GpuJournal* journal_for_gpu(XidJournalState& state, const std::string& uuid) {
  if (auto it = state.gpus.find(uuid); it != state.gpus.end()) return &it->second;
  if (state.gpus.size() >= kMaxJournalGpus) return nullptr;
  return &state.gpus[uuid];
}

void extend_live_coverage(XidJournalState& state, std::int64_t now) {
  for (const auto& uuid : state.live) {
    // Uses find, not operator[], so that a live GPU refused a journal by the cap does not get one
    // here.
    if (auto it = state.gpus.find(uuid); it != state.gpus.end()) it->second.extend_coverage(now);
  }
}

core::Guarded<XidJournalState>& init_xid_journal_once() {
  // The language runs this initializer once even when several threads arrive together; the others
  // wait for it.
  static core::Guarded<XidJournalState> state = [] {
    XidJournalState s;
    s.boot_id = read_boot_id();
    return core::Guarded<XidJournalState>(std::move(s));
  }();
  return state;
}

core::Guarded<XidJournalState>::Guard lock_xid_journal() {
  return init_xid_journal_once().lock();
}

std::optional<std::string> read_boot_id() {
  std::filesystem::path p;
  {
    // Just the copy of the path happens under the lock; the file is read after its release, so a
    // slow read blocks nobody.
    std::lock_guard l(boot_path_mutex());
    p = boot_path();
  }
  return read_boot_id_at(p);
}

std::optional<std::string> read_boot_id_at(const std::filesystem::path& path) {
  auto text = core::read_file(path);
  if (!text) return std::nullopt;
  auto trimmed = core::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void set_boot_id_path_for_testing(std::filesystem::path path) {
  std::lock_guard l(boot_path_mutex());
  boot_path() = std::move(path);
}

std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path) {
  auto parent = manifest_path.parent_path();
  if (parent.empty()) parent = "/etc/tarnwell";
  return parent / kXidJournalFile;
}

// ---- the file ----

std::optional<std::string> serialize_xid_journal(const XidJournalState& state) {
  // Without a boot id a later start could not tell whether the entries belong to its boot, so
  // there is nothing worth saving.
  if (!state.boot_id) return std::nullopt;
  json::Object gpus;
  for (const auto& [uuid, j] : state.gpus) {
    json::Array events = xid_events_json(j.events);
    json::Array coverage = xid_coverage_json(j.coverage);
    json::Array losses = xid_losses_json(j.losses);
    json::Object g;
    g.emplace("events", std::move(events));
    g.emplace("coverage", std::move(coverage));
    g.emplace("losses", std::move(losses));
    gpus.emplace(uuid, std::move(g));
  }
  json::Object root;
  root.emplace("version", 1);
  root.emplace("bootId", *state.boot_id);
  root.emplace("gpus", std::move(gpus));
  return json::write(root);
}

namespace {

using boost::system::error_code;
using bsv = boost::json::string_view;

// Finds a member name repeated inside any object of the text (the DOM keeps only one).
struct RepeatScan {
  // The parser takes these limits from its handler; the largest size_t value in effect switches
  // them off.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  // One set of names per object still open, innermost last. The same name in a nested or sibling
  // object is therefore no repeat, as with "events" under two GPUs.
  std::vector<std::set<std::string>> objects;
  std::string key;
  bool repeated = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    objects.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    objects.pop_back();
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  // The parser may deliver a long or escaped name in pieces; they gather in key until on_key adds
  // the last piece and checks the whole name.
  bool on_key_part(bsv s, std::size_t, error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bsv s, std::size_t, error_code&) {
    key.append(s.data(), s.size());
    if (!objects.back().insert(key).second) repeated = true;
    key.clear();
    return true;
  }
  bool on_string_part(bsv, std::size_t, error_code&) { return true; }
  bool on_string(bsv, std::size_t, error_code&) { return true; }
  bool on_number_part(bsv, error_code&) { return true; }
  bool on_int64(std::int64_t, bsv, error_code&) { return true; }
  bool on_uint64(std::uint64_t, bsv, error_code&) { return true; }
  bool on_double(double, bsv, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(bsv, error_code&) { return true; }
  bool on_comment(bsv, error_code&) { return true; }
};

bool has_repeated_member(std::string_view text) {
  boost::json::basic_parser<RepeatScan> p(boost::json::parse_options{});
  error_code ec;
  // The false says that no more text follows, so an incomplete document ends in an error, which
  // the caller sees as a repeat.
  p.write_some(false, text.data(), text.size(), ec);
  return ec || p.handler().repeated;
}

using Fail = std::unexpected<std::string>;

// The object's members must be exactly these names.
std::expected<const json::Object*, std::string> exact_object(
    const json::Value& v, std::initializer_list<std::string_view> keys, std::string_view what) {
  if (!v.is_object()) return Fail(std::string(what) + " must be an object");
  const auto& o = v.get_object();
  // Equal size plus the presence of each listed name rules out extra members, as long as the list
  // itself has no duplicates.
  if (o.size() != keys.size()) return Fail(std::string(what) + " has unexpected members");
  for (auto k : keys)
    if (!o.contains(k)) return Fail(std::string(what) + " lacks " + std::string(k));
  return &o;
}

// A number may be held as signed or unsigned; both are accepted when the value fits. A double such
// as 5.0 is refused, not converted.
std::optional<std::int64_t> strict_i64(const json::Value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() &&
      v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}
std::optional<std::uint64_t> strict_u64(const json::Value& v) {
  if (v.is_uint64()) return v.get_uint64();
  // The sign check keeps -1 from turning into a huge unsigned count.
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// One bad entry rejects the whole GPU, and through parse_xid_journal the whole file, so a partly
// read journal is never returned.
std::expected<GpuJournal, std::string> parse_gpu(const json::Value& v) {
  auto o = exact_object(v, {"events", "coverage", "losses"}, "gpu");
  if (!o) return Fail(o.error());
  const auto& obj = **o;
  if (!obj.at("events").is_array() || !obj.at("coverage").is_array() ||
      !obj.at("losses").is_array())
    return Fail("gpu lists must be arrays");
  GpuJournal j;
  for (const auto& e : obj.at("events").get_array()) {
    auto eo = exact_object(e, {"code", "at"}, "event");
    if (!eo) return Fail(eo.error());
    auto code = strict_u64((*eo)->at("code"));
    auto at = strict_i64((*eo)->at("at"));
    if (!code || !at) return Fail("event numbers have the wrong type");
    j.events.push_back({*code, *at});
  }
  for (const auto& c : obj.at("coverage").get_array()) {
    auto co = exact_object(c, {"from", "to"}, "coverage");
    if (!co) return Fail(co.error());
    auto from = strict_i64((*co)->at("from"));
    auto to = strict_i64((*co)->at("to"));
    if (!from || !to) return Fail("coverage numbers have the wrong type");
    j.coverage.push_back({*from, *to});
  }
  for (const auto& l : obj.at("losses").get_array()) {
    auto lo = exact_object(l, {"from", "to", "count", "reason"}, "loss");
    if (!lo) return Fail(lo.error());
    auto from = strict_i64((*lo)->at("from"));
    auto to = strict_i64((*lo)->at("to"));
    auto count = strict_u64((*lo)->at("count"));
    const auto& r = (*lo)->at("reason");
    if (!from || !to || !count) return Fail("loss numbers have the wrong type");
    if (!r.is_string()) return Fail("loss reason must be a string");
    std::optional<XidLossReason> reason;
    // Matching against to_string keeps the written and read names the same. A new reason must be
    // added to this list too, or files that contain it are refused.
    for (auto cand :
         {XidLossReason::Evicted, XidLossReason::Unattributed, XidLossReason::Compacted})
      if (r.get_string() == to_string(cand)) reason = cand;
    if (!reason) return Fail("unknown loss reason");
    j.losses.push_back({*from, *to, *count, *reason});
  }
  return j;
}

}  // namespace

std::expected<XidJournalState, std::string> parse_xid_journal(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return Fail(v.error());
  // Runs after json::parse, so that a syntax error is reported with its own text and not as a
  // repeated member.
  if (has_repeated_member(text)) return Fail("repeated member");
  auto root = exact_object(*v, {"version", "bootId", "gpus"}, "journal");
  if (!root) return Fail(root.error());
  const auto& o = **root;
  auto version = strict_u64(o.at("version"));
  if (!version || *version != 1) return Fail("unsupported version");
  if (!o.at("bootId").is_string()) return Fail("bootId must be a string");
  if (!o.at("gpus").is_object()) return Fail("gpus must be an object");
  XidJournalState s;
  s.boot_id = std::string(o.at("bootId").get_string());
  for (const auto& m : o.at("gpus").get_object()) {
    auto g = parse_gpu(m.value());
    if (!g) return Fail(g.error());
    s.gpus.emplace(std::string(m.key()), std::move(*g));
  }
  return s;
}

// The text is complete and flushed under the temporary name before the rename replaces the old
// file, so an interrupted save leaves the previous journal readable. The temporary file sits in
// the same directory because a rename cannot cross file systems; one left by a failed save is
// truncated by the next.
std::expected<void, core::IoError> write_journal_file(const std::filesystem::path& path,
                                                      std::string_view bytes) {
  const auto parent = path.parent_path();
  if (parent.empty()) return std::unexpected(core::IoError("journal path has no parent"));
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(core::IoError::from_error_code(ec));
  auto tmp = path;
  // Replaces the extension ".json", so "xid-journal.json" becomes "xid-journal.json.tmp".
  tmp.replace_extension("json.tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(core::last_io_error());
  // The error arrives as an argument, so errno has been read before close can overwrite it.
  auto fail = [&](core::IoError e) -> std::expected<void, core::IoError> {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  // The mode given to open applies just to a newly created file and is reduced by the umask; this
  // sets 0600 on a leftover file as well.
  if (::fchmod(fd, 0600) != 0) return fail(core::last_io_error());
  if (auto w = core::write_all(fd, bytes); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(core::last_io_error());
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(core::last_io_error());
  // Makes the rename itself durable. An error here is returned although the new file is already in
  // place under its final name.
  if (auto d = core::fsync_dir(parent); !d) return std::unexpected(d.error());
  return {};
}

// Reads and parses into a local state first and takes the lock just for the swap, so other users
// of the journal do not wait for the disk.
void load_xid_journal(const std::filesystem::path& journal_path) {
  XidJournalState fresh;
  const auto boot = read_boot_id();
  if (boot) {
    if (auto text = core::read_file(journal_path)) {
      if (auto parsed = parse_xid_journal(*text); parsed && parsed->boot_id == boot) {
        fresh.boot_id = parsed->boot_id;
        for (auto& [uuid, j] : parsed->gpus) {
          // The map is in UUID byte order, so with more than 64 GPUs the last ones in that order
          // are left out.
          if (fresh.gpus.size() >= kMaxJournalGpus) break;
          j.trim_events();
          j.trim_coverage();
          // Comes after trim_events, which may add a loss, and is still needed when no event was
          // dropped, since the file itself may hold too many losses.
          j.compact_losses();
          fresh.gpus.emplace(uuid, std::move(j));
        }
      }
    }
    // Still unset when the file was absent, invalid or of another boot: the journal then starts
    // empty under the current boot id.
    if (!fresh.boot_id) fresh.boot_id = boot;
  }
  auto g = lock_xid_journal();
  if (g.poisoned()) return;
  g->boot_id = std::move(fresh.boot_id);
  g->gpus = std::move(fresh.gpus);
  // With no GPU live, extend_live_coverage leaves the loaded segments alone, so the time the
  // worker was down is not counted as listened.
  g->live.clear();
}

// The member names must stay exactly those parse_gpu expects; one added here alone would make the
// next load discard the file.
json::Array xid_coverage_json(const std::vector<XidCoverageSegment>& coverage) {
  json::Array out;
  for (const auto& c : coverage) {
    json::Object o;
    o.emplace("from", c.from);
    o.emplace("to", c.to);
    out.emplace_back(std::move(o));
  }
  return out;
}

json::Array xid_losses_json(const std::vector<XidLoss>& losses) {
  json::Array out;
  for (const auto& l : losses) {
    json::Object o;
    o.emplace("from", l.from);
    o.emplace("to", l.to);
    o.emplace("count", l.count);
    o.emplace("reason", to_string(l.reason));
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace tarn::health
