// Two or three nodes stage one revision R of one model into one path origin at once, each from
// what its seed draws (a plan, or a link from a cache disk of its own, good or not), into a
// folder that its seed draws too. Each writer's steps in the origin (every rename and link
// there, the start of every file's hash, its refs/main) are counted as it reaches them, and the
// seed holds some of them until another writer has answered or until every other writer stands
// still, or drops the writer's task there and sends a fresh writer of that node in its place.
// After every answer and once all have ended the rules of the shared origin must hold:
//   1. a writer with the weights manifest that answered staged leaves R's every manifest file
//      holding the manifest's bytes, at its answer and at the end (a link without it checks
//      no bytes and vouches for none);
//   2. nothing outside the origin's repository changes: no file of a referenced copy, nothing
//      a link of that copy leads to;
//   3. no file a writer checked and answered for is replaced by bytes nobody checked;
//   4. refs/main names nothing or a revision a writer checked and answered for;
//   5. no folder is left for ever: a last plan writer without holds then stages R (or, in a
//      folder that still has no record, refuses it as not the worker's).
// A failing seed prints itself, the folder, the writers, the schedule and what happened, and
// TARN_SHARED_SEED=<seed> runs that seed alone; TARN_SHARED_SEEDS=<count> runs that many more
// (from TARN_SHARED_FIRST, else from a random seed); TARN_SHARED_LIST only lists what each
// seed draws; TARN_SHARED_TRACE tells every step on stderr as it comes.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>

#include "cache/claim.hpp"
#include "cache/ownership.hpp"
#include "cache/weights.hpp"
#include "staging/shared_origin.hpp"
#include "staging/stage_node.hpp"
#include "support/file_server/file_server.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace shared_origin_schedules {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace stage_test;

// R's files, a few KiB each, all named by the weights manifest.
const std::vector<std::pair<std::string, std::string>>& revision_files() {
  static const auto files = [] {
    std::vector<std::pair<std::string, std::string>> out;
    const std::pair<const char*, std::size_t> shapes[] = {
        {"a.safetensors", 3001}, {"b.safetensors", 5003}, {"c.safetensors", 2011}};
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
      std::string bytes(shapes[i].second, '\0');
      for (std::size_t j = 0; j < bytes.size(); ++j)
        bytes[j] = static_cast<char>('a' + (j * 7 + i * 13) % 26);
      out.emplace_back(shapes[i].first, std::move(bytes));
    }
    return out;
  }();
  return files;
}
// The file a bad copy spoils.
constexpr std::size_t kSpoiled = 1;
const std::string kOtherRevision = hubf::revision_of(8);
// The node whose record the folder stands under, which never writes during a run.
constexpr std::string_view kThirdNode = "node-7";

enum class Layout {
  Empty,
  OtherRevision,
  SnapshotLinksNoRef,
  WrongFileOfACutWriter,
  LinkToNothing,
  FolderWithoutRecord,
  SnapshotLinksThroughABlobsLink
};
constexpr std::string_view kLayoutNames[] = {"empty",
                                             "another revision under a third node's record",
                                             "R as snapshot links to good blobs, no refs/main",
                                             "R with a same-size wrong file of a cut writer",
                                             "R with a link that leads nowhere",
                                             "a folder without a record",
                                             "R as snapshot links through a blobs link to a "
                                             "folder elsewhere, no refs/main"};

enum class Kind {
  Plan,
  LinkGood,
  LinkRotten,
  LinkShort,
  LinkNoManifest,
  LinkBlobsFolderLink,
  LinkOutOfCopy
};
constexpr std::string_view kKindNames[] = {"plan",
                                           "link from a good copy",
                                           "link from a copy rotten at the same size",
                                           "link from a copy cut short",
                                           "link without a manifest",
                                           "link from a copy whose blobs is a link to a folder",
                                           "link from a copy that links out of it"};
constexpr unsigned kKinds = std::size(kKindNames);
constexpr unsigned kLayouts = std::size(kLayoutNames);

bool is_link(Kind k) {
  return k != Kind::Plan;
}

// A step of a writer that its schedule stops at: held until `until` has answered (a writer's
// slot), or, without one, until every other writer is held or has ended; or cut there.
struct Stop {
  unsigned at = 0;
  std::optional<unsigned> until;
  bool cut = false;
};

struct WriterDraw {
  Kind kind = Kind::Plan;
  std::vector<Stop> stops;  // by `at`, a cut last
  // Sent only once that earlier writer has answered.
  std::optional<unsigned> starts_after;
};

struct Draw {
  std::uint64_t seed = 0;
  Layout layout = Layout::Empty;
  std::vector<WriterDraw> writers;
};

std::string node_name(std::size_t slot) {
  return fmt::format("node-{}", slot + 1);
}

// Everything a seed decides, before anything runs.
Draw draw(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::uint64_t n) { return static_cast<unsigned>(rng() % n); };
  Draw d;
  d.seed = seed;
  d.layout = static_cast<Layout>(pick(kLayouts));
  const unsigned count = pick(5) < 3 ? 2 : 3;
  for (unsigned i = 0; i < count; ++i) {
    WriterDraw w;
    // Plans are the common writer; each kind of link comes often enough.
    const unsigned k = pick(kKinds + 2);
    w.kind = k >= kKinds ? Kind::Plan : static_cast<Kind>(k);
    const unsigned holds = pick(4) == 0 ? 0 : 1 + pick(2);
    for (unsigned h = 0; h < holds; ++h) {
      Stop s;
      s.at = pick(12);
      if (pick(2) == 0) {
        s.until = pick(count - 1);
        if (*s.until >= i) ++*s.until;
      }
      w.stops.push_back(s);
    }
    if (pick(5) == 0) w.stops.push_back({pick(12), std::nullopt, true});
    std::stable_sort(w.stops.begin(), w.stops.end(),
                     [](const Stop& a, const Stop& b) { return a.at < b.at; });
    // Nothing of a writer's schedule comes after its cut.
    for (std::size_t j = 0; j < w.stops.size(); ++j) {
      if (w.stops[j].cut) {
        w.stops.resize(j + 1);
        break;
      }
    }
    d.writers.push_back(std::move(w));
  }
  // Drawn last, so that what a seed drew before stays as it was.
  for (unsigned i = 1; i < count; ++i)
    if (pick(4) == 0) d.writers[i].starts_after = pick(i);
  return d;
}

std::string describe(const Draw& d) {
  std::string out = fmt::format("seed {}: layout \"{}\"", d.seed, kLayoutNames[int(d.layout)]);
  for (std::size_t i = 0; i < d.writers.size(); ++i) {
    const WriterDraw& w = d.writers[i];
    out += fmt::format("; {} {}", node_name(i), kKindNames[int(w.kind)]);
    if (w.starts_after)
      out += fmt::format(", sent once {} has answered", node_name(*w.starts_after));
    for (const Stop& s : w.stops) {
      if (s.cut) {
        out += fmt::format(", cut at step {}", s.at);
      } else if (s.until) {
        out += fmt::format(", held at step {} until {} answers", s.at, node_name(*s.until));
      } else {
        out += fmt::format(", held at step {} until the others stand still", s.at);
      }
    }
  }
  return out;
}

std::optional<std::string> bytes_at(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string canonical_text(const fs::path& p) {
  std::error_code ec;
  const fs::path c = fs::canonical(p, ec);
  return (ec ? p : c).string();
}

bool below(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string fd_path(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The writers' steps in the origin, counted per node as each reaches them, and held or cut as
// the draw says. Which node a step is comes from its path: each node reaches the origin by a
// name of its own (a link to it) and links from a cache disk of its own.
class Scheduler final : public cache::FsOps {
 public:
  // Only bounds a schedule that cannot go on.
  static constexpr auto kHoldBound = 20s;
  // A node's names: the origin as it reaches it, its cache disk and folders, canonical.
  void add_node(std::size_t slot, std::string view, std::vector<std::string> roots) {
    std::lock_guard l(m_);
    if (views_.size() <= slot) {
      views_.resize(slot + 1);
      roots_.resize(slot + 1);
    }
    views_[slot] = std::move(view);
    roots_[slot] = std::move(roots);
  }
  void set_origin(std::string canonical_origin) { origin_ = std::move(canonical_origin); }
  // Starts counting the draw's writers: steps of other nodes pass.
  void arm(const Draw& d) {
    std::lock_guard l(m_);
    slots_.assign(d.writers.size(), {});
    for (std::size_t i = 0; i < d.writers.size(); ++i) slots_[i].stops = d.writers[i].stops;
  }
  void started(std::size_t slot) {
    std::lock_guard l(m_);
    slots_[slot].started = true;
    let_go_what_may();
    cv_.notify_all();
  }
  bool has_answered(std::size_t slot) {
    std::lock_guard l(m_);
    return slots_[slot].answers > 0;
  }

  int rename(const fs::path& from, const fs::path& to) override {
    step(to, "rename", from, to);
    return FsOps::rename(from, to);
  }
  int rename_noreplace(const fs::path& from, const fs::path& to) override {
    step(to, "rename without replacing", from, to);
    return FsOps::rename_noreplace(from, to);
  }
  int exchange(const fs::path& a, const fs::path& b) override {
    step(b, "exchange", a, b);
    return FsOps::exchange(a, b);
  }
  int link_at(int from_dir, const char* name, int to_dir) override {
    const std::string to = fd_path(to_dir);
    if (below(to, origin_)) {
      const std::string from = fd_path(from_dir);
      std::optional<std::size_t> slot = slot_of(from);
      if (!slot) slot = last_slot_;
      at_step(slot, "link", fs::path(from) / name, fs::path(to) / name);
    }
    return FsOps::link_at(from_dir, name, to_dir);
  }
  int sync(const fs::path& p) override {
    if (auto slot = slot_of(p.string())) last_slot_ = slot;
    return FsOps::sync(p);
  }
  // The start of a file's hash.
  void hash_opened(const fs::path& p) {
    const auto slot = slot_of(p.string());
    if (slot) at_step(slot, "hash", p, {});
  }

  // A writer's answer: `check` judges the origin under the lock, so that no held writer moves
  // meanwhile.
  void answered(std::size_t slot, std::size_t incarnation, const std::string& text,
                const std::function<void()>& check) {
    std::lock_guard l(m_);
    if (slot < slots_.size() && incarnation != slots_[slot].cuts) {
      trace_.push_back(fmt::format("{}'s dropped task answers: {}", node_name(slot), text));
      return;
    }
    trace_.push_back(fmt::format("{} answers: {}", node_name(slot), text));
    check();
    if (slot < slots_.size()) {
      ++slots_[slot].answers;
      slots_[slot].ended = true;
    }
    let_go_what_may();
    cv_.notify_all();
  }
  // Which of the node's writers is the current one: the count of its cuts so far.
  std::size_t incarnation(std::size_t slot) {
    std::lock_guard l(m_);
    return slot < slots_.size() ? slots_[slot].cuts : 0;
  }
  // A node whose task was dropped and started again.
  std::optional<std::size_t> take_cut() {
    std::lock_guard l(m_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].cut_pending) {
        slots_[i].cut_pending = false;
        return i;
      }
    }
    return std::nullopt;
  }
  // Waits until a cut is asked for or every writer has answered.
  // A task that ends without an answer (it threw) is seen by the caller's look at the tasks.
  void wait_for_news(std::size_t writers) {
    std::unique_lock l(m_);
    cv_.wait_for(l, 50ms, [&] {
      std::size_t ended = 0;
      for (const auto& s : slots_) {
        if (s.cut_pending) return true;
        if (s.ended) ++ended;
      }
      return ended == writers;
    });
  }
  // Every hold is let go, and the steps from now on pass.
  void disarm() {
    std::lock_guard l(m_);
    slots_.clear();
    for (auto& h : holds_) h->let_go = true;
    cv_.notify_all();
  }
  void note(std::string line) {
    std::lock_guard l(m_);
    trace_.push_back(std::move(line));
  }
  std::string trace() {
    std::lock_guard l(m_);
    std::string out;
    for (const auto& t : trace_.lines) out += "  " + t + "\n";
    return out;
  }
  void clear_trace() {
    std::lock_guard l(m_);
    trace_.clear();
  }
  bool stalled() {
    std::lock_guard l(m_);
    return stalled_;
  }

 private:
  struct Hold {
    std::size_t slot;
    std::optional<std::size_t> until;
    std::size_t until_answers = 0;  // of `until` when the hold began
    bool cut = false;
    bool let_go = false;
  };
  struct Slot {
    std::vector<Stop> stops;
    unsigned steps = 0;
    std::size_t answers = 0;  // of every incarnation
    std::size_t cuts = 0;
    bool cut_pending = false;
    bool ended = false;  // the current writer has answered
    bool started = false;
  };

  std::optional<std::size_t> slot_of(const std::string& p) {
    std::lock_guard l(m_);
    for (std::size_t i = 0; i < views_.size(); ++i) {
      if (views_[i].empty()) continue;
      if (below(p, views_[i])) return i;
      for (const auto& r : roots_[i])
        if (below(p, r)) return i;
    }
    return std::nullopt;
  }

  // A rename whose target is in the origin's repository folder or beside it.
  void step(const fs::path& target, std::string_view what, const fs::path& from,
            const fs::path& to) {
    const auto slot = slot_of(target.string());
    if (!slot) return;
    last_slot_ = slot;
    const std::string repo = views_[*slot] + "/hub/models--org--m";
    if (target.string() != repo && !target.string().starts_with(repo + "/") &&
        !target.string().starts_with(repo + "."))
      return;
    const bool ref = to.filename() == "main" && to.parent_path().filename() == "refs";
    at_step(slot, ref ? "refs/main" : what, from, to);
  }

  std::string shown(const fs::path& p) const {
    std::string s = p.string();
    for (const auto& v : views_)
      if (!v.empty() && s.starts_with(v)) return "origin" + s.substr(v.size());
    if (s.starts_with(origin_)) return "origin" + s.substr(origin_.size());
    return s;
  }

  void at_step(std::optional<std::size_t> slot, std::string_view what, const fs::path& from,
               const fs::path& to) {
    if (!slot) return;
    last_slot_ = slot;
    std::unique_lock l(m_);
    if (*slot >= slots_.size()) return;
    Slot& s = slots_[*slot];
    const unsigned n = s.steps++;
    std::string line = fmt::format("{} step {}: {} {}", node_name(*slot), n, what, shown(from));
    if (!to.empty()) line += " -> " + shown(to);
    const auto stop =
        std::find_if(s.stops.begin(), s.stops.end(), [&](const Stop& st) { return st.at == n; });
    if (stop == s.stops.end()) {
      trace_.push_back(std::move(line));
      return;
    }
    auto hold = std::make_shared<Hold>();
    hold->slot = *slot;
    hold->cut = stop->cut;
    if (stop->cut) {
      // The dropped task's step waits until the fresh writer of its node has answered.
      hold->until = *slot;
      hold->until_answers = s.answers;
      s.cut_pending = true;
      s.ended = false;
      ++s.cuts;
      s.stops.clear();
      line += ", cut here";
    } else {
      hold->until = stop->until;
      if (stop->until) {
        if (*stop->until >= slots_.size() || slots_[*stop->until].ended) {
          trace_.push_back(line + ", not held: " + node_name(*stop->until) + " has answered");
          s.stops.erase(stop);
          return;
        }
        hold->until_answers = slots_[*stop->until].answers;
        line += ", held until " + node_name(*stop->until) + " answers";
      } else {
        line += ", held until the others stand still";
      }
      s.stops.erase(stop);
    }
    trace_.push_back(std::move(line));
    holds_.push_back(hold);
    let_go_what_may();
    cv_.notify_all();
    // Bounds a schedule that cannot go on; the run then fails as stalled.
    if (!cv_.wait_for(l, kHoldBound, [&] { return hold->let_go; })) {
      stalled_ = true;
      trace_.push_back(fmt::format("{} step {} was never let go", node_name(*slot), n));
    }
    std::erase(holds_, hold);
    let_go_what_may();
    cv_.notify_all();
  }

  // Under the lock: the holds whose states have come.
  void let_go_what_may() {
    std::set<std::size_t> held;
    for (const auto& h : holds_)
      if (!h->let_go && !h->cut) held.insert(h->slot);
    const auto live = [&](std::size_t i) { return slots_[i].started && !slots_[i].ended; };
    const auto still = [&](std::size_t except) {
      for (std::size_t i = 0; i < slots_.size(); ++i)
        if (i != except && live(i) && !held.contains(i)) return false;
      return true;
    };
    bool any = false;
    for (auto& h : holds_) {
      if (h->let_go) continue;
      if (h->until) {
        if (*h->until < slots_.size() && slots_[*h->until].answers > h->until_answers)
          h->let_go = true;
      } else if (still(h->slot)) {
        h->let_go = true;
      }
      any = any || h->let_go;
    }
    // When every writer waits on another, the oldest hold goes first.
    if (!any && still(slots_.size())) {
      for (auto& h : holds_) {
        if (!h->let_go) {
          h->let_go = true;
          trace_.push_back(fmt::format("{} let go: every writer was held", node_name(h->slot)));
          break;
        }
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::string origin_;
  std::vector<std::string> views_;
  std::vector<std::vector<std::string>> roots_;
  std::vector<Slot> slots_;
  std::vector<std::shared_ptr<Hold>> holds_;
  // What happened, as it happens; told on stderr as well with TARN_SHARED_TRACE set.
  struct Trace {
    std::vector<std::string> lines;
    bool live = std::getenv("TARN_SHARED_TRACE") != nullptr;
    void push_back(std::string line) {
      if (live) fmt::print(stderr, "{}\n", line);
      lines.push_back(std::move(line));
    }
    void clear() { lines.clear(); }
  } trace_;
  bool stalled_ = false;
  static thread_local std::optional<std::size_t> last_slot_;
};
thread_local std::optional<std::size_t> Scheduler::last_slot_;

// The start of each file's hash reaches the scheduler, for as long as the test runs.
struct HashOpens {
  explicit HashOpens(Scheduler& s) {
    cache::set_weight_open_hook_for_testing([&s](const fs::path& p) { s.hash_opened(p); });
  }
  ~HashOpens() { cache::set_weight_open_hook_for_testing({}); }
};

// One run: the folder, the writers' nodes and copies, the writers and the rules' checks.
class Run {
 public:
  Run(const Draw& d, Scheduler& scheduler) : draw_(d), scheduler_(scheduler) {
    files_ = revision_files();
    weights_ = stg_manifest_of_files(files_);
    manifest_ = cache::to_json(weights_);
    origin_repo_ = shared_repo(node_);
    fs::create_directories(node_.origin / "hub");
    scheduler_.set_origin(canonical_text(node_.origin));
    for (const auto& [rel, bytes] : files_) test::write_text(www_ / rel, bytes);
    make_layout();
    for (std::size_t i = 0; i < d.writers.size(); ++i) make_node(i, d.writers[i].kind);
    make_node(kLastSlot, Kind::Plan);
    for (const fs::path& p : outside_dirs_) outside_[p] = files_with_inodes(p);
  }

  void run() {
    server_.emplace(www_.path());
    scheduler_.arm(draw_);
    {
      rt::Runtime runtime(4, 64);
      std::vector<rt::Task<Staged>> tasks;
      std::vector<rt::Task<Staged>> dropped;
      tasks.resize(draw_.writers.size());
      // Once every writer sent has ended, the ones still waiting to be sent go too.
      const auto start_due = [&](bool all) {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
          const auto after = draw_.writers[i].starts_after;
          if (tasks[i].valid() || (!all && after && !scheduler_.has_answered(*after))) continue;
          scheduler_.started(i);
          tasks[i] = start(runtime, i);
        }
      };
      for (;;) {
        start_due(false);
        scheduler_.wait_for_news(draw_.writers.size());
        const auto cut = scheduler_.take_cut();
        if (!cut) {
          if (std::ranges::all_of(tasks, [](const auto& t) { return t.is_finished(); })) {
            if (std::ranges::all_of(tasks, [](const auto& t) { return t.valid(); })) break;
            start_due(true);
          }
          continue;
        }
        tasks[*cut].abort();
        dropped.push_back(std::move(tasks[*cut]));
        scheduler_.note(
            fmt::format("{}'s task dropped; a fresh writer of it starts", node_name(*cut)));
        tasks[*cut] = start(runtime, *cut);
      }
      scheduler_.disarm();
      for (auto& t : tasks) (void)joined(runtime, t);
      for (auto& t : dropped) (void)runtime.block_on(t.join());
      if (scheduler_.stalled()) fail("the schedule stalled: a held writer was never let go");
      check_rules("once all writers have ended", true);
      // 5. A last writer by plan, with no holds, stages R.
      auto last = spawn_shared_staging(runtime, context(kLastSlot), node_name(kLastSlot),
                                       model(Kind::Plan), plan());
      const Staged end = joined(runtime, last);
      if (!end && draw_.layout == Layout::FolderWithoutRecord && !made_by_a_writer() &&
          stg_error(end).find(cache::kNotOwnedText) != std::string::npos) {
        // A folder that still has no record is not the worker's: a plan never writes into it
        // (a link replaces it whole), so its refusal is no folder left for ever.
      } else if (end) {
        successes_.push_back(kLastSlot);
      } else {
        fail("rule 5: the last plan writer failed: " + stg_error(end));
      }
      check_rules("after the last plan writer", true);
    }
    server_.reset();
  }

  const std::vector<std::string>& failures() const { return failures_; }

 private:
  static constexpr std::size_t kLastSlot = 8;

  fs::path view(std::size_t slot) const { return node_.tmp / fmt::format("view-{}", slot + 1); }
  fs::path disk(std::size_t slot) const { return node_.tmp / fmt::format("disk-{}", slot + 1); }
  fs::path user(std::size_t slot) const { return node_.tmp / fmt::format("user-{}", slot + 1); }
  fs::path manifest_path(std::size_t slot) const {
    return node_.tmp / "etc" / fmt::format("manifest-{}.json", slot + 1);
  }

  void make_layout() {
    const fs::path hub = node_.origin / "hub";
    const fs::path snapshot = origin_repo_ / "snapshots" / kStgRevision;
    const auto other_revision = [&] {
      hubf::make_repo(hub, "org/m", kOtherRevision, {{"old.bin", "the weights of another one"}});
      test::write_text(cache::repo_lock_path(origin_repo_),
                       cache::lock_record_json("org/m", kOtherRevision, kThirdNode, "upstream"));
      other_named_ = true;
    };
    const auto& [first, first_bytes] = files_[0];
    switch (draw_.layout) {
      case Layout::Empty:
        break;
      case Layout::OtherRevision:
        other_revision();
        break;
      case Layout::SnapshotLinksNoRef:
      case Layout::SnapshotLinksThroughABlobsLink:
        hubf::make_repo(hub, "org/m", kStgRevision, files_);
        if (draw_.layout == Layout::SnapshotLinksThroughABlobsLink) {
          // As a link into a new folder leaves it from a copy whose blobs folder is a link.
          const fs::path kept = node_.tmp / "kept-blobs";
          fs::rename(origin_repo_ / "blobs", kept);
          fs::create_directory_symlink(kept, origin_repo_ / "blobs");
          outside_dirs_.push_back(kept);
        }
        fs::remove(origin_repo_ / "refs/main");
        test::write_text(
            cache::repo_lock_path(origin_repo_),
            cache::lock_record_json("org/m", std::nullopt, kThirdNode, cache::kUnfinishedSource));
        break;
      case Layout::WrongFileOfACutWriter:
        other_revision();
        test::write_text(snapshot / first, std::string(first_bytes.size(), 'v'));
        break;
      case Layout::LinkToNothing:
        other_revision();
        fs::create_directories(snapshot);
        fs::create_symlink("../../blobs/gone", snapshot / first);
        break;
      case Layout::FolderWithoutRecord:
        test::write_text(snapshot / first, first_bytes.substr(0, first_bytes.size() / 2));
        break;
    }
  }

  // Node `slot`: its own primary cache, the origin under a name of its own and, for a link,
  // a read-only cache disk holding its copy of R.
  void make_node(std::size_t slot, Kind kind) {
    manifest::Manifest m = node_.m;
    const fs::path primary = node_.tmp / fmt::format("primary-{}", slot + 1);
    fs::create_directories(primary);
    m.cache_disks.front().host_path = primary.string();
    fs::create_directory_symlink(node_.origin, view(slot));
    m.shared_origin = manifest::SharedOrigin{manifest::SharedOrigin::Path{view(slot).string()}};
    std::vector<std::string> roots = {canonical_text(primary)};
    if (is_link(kind)) {
      auto files = files_;
      if (kind == Kind::LinkRotten)
        files[kSpoiled].second.assign(files[kSpoiled].second.size(), 'r');
      if (kind == Kind::LinkShort) files[kSpoiled].second.resize(files[kSpoiled].second.size() / 2);
      const fs::path repo = hubf::make_repo(disk(slot) / "hub", "org/m", kStgRevision, files);
      if (kind == Kind::LinkBlobsFolderLink) {
        // The user keeps the blobs elsewhere and links the folder in.
        fs::create_directories(user(slot));
        fs::rename(repo / "blobs", user(slot) / "blobs");
        fs::create_directory_symlink(user(slot) / "blobs", repo / "blobs");
      }
      if (kind == Kind::LinkOutOfCopy) {
        const auto& [rel, bytes] = files_[kSpoiled];
        test::write_text(user(slot) / rel, bytes);
        const fs::path entry = repo / "snapshots" / kStgRevision / rel;
        fs::remove(entry);
        fs::create_symlink(user(slot) / rel, entry);
      }
      manifest::CacheDisk d;
      d.host_path = disk(slot).string();
      d.read_only = true;
      m.cache_disks.push_back(d);
      roots.push_back(canonical_text(disk(slot)));
      outside_dirs_.push_back(disk(slot));
      if (fs::exists(user(slot))) {
        roots.push_back(canonical_text(user(slot)));
        outside_dirs_.push_back(user(slot));
      }
    }
    EXPECT_TRUE(manifest::write_manifest(m, manifest_path(slot)));
    scheduler_.add_node(slot, view(slot).string(), std::move(roots));
  }

  StageContext context(std::size_t slot) {
    StageContext c = node_.context();
    c.manifest_path = manifest_path(slot);
    return c;
  }

  engine::ModelRef model(Kind kind) const {
    engine::ModelRef r;
    r.hf_repo = "org/m";
    r.source = "hub";
    r.downloadable = kind == Kind::Plan;
    r.revision = kStgRevision;
    if (kind != Kind::LinkNoManifest) r.manifest = manifest_;
    return r;
  }

  engine::ModelSourcePlan plan() const {
    engine::ModelSourcePlan p;
    for (const auto& f : weights_.files) {
      p.files.push_back(
          {f.path,
           f.size,
           {engine::ModelFileIntegrity::Algorithm::Sha256, f.sha256},
           {{engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server_->url("/" + f.path)}}});
    }
    return p;
  }

  rt::Task<Staged> start(rt::Runtime& runtime, std::size_t slot) {
    const Kind kind = draw_.writers[slot].kind;
    std::optional<engine::ModelSourcePlan> p;
    if (kind == Kind::Plan) p = plan();
    const std::size_t incarnation = scheduler_.incarnation(slot);
    return spawn_shared_staging(
        runtime, context(slot), node_name(slot), model(kind), std::move(p),
        [this, slot, incarnation](const Staged& answer) {
          scheduler_.answered(slot, incarnation,
                              answer ? "staged at " + answer->root.string() : stg_error(answer),
                              [&] {
                                // A link without the weights manifest checks no bytes: its
                                // answer vouches for none, but names what it placed.
                                if (answer) answered_ = true;
                                if (answer && draw_.writers[slot].kind != Kind::LinkNoManifest)
                                  successes_.push_back(slot);
                                check_rules(node_name(slot) + "'s answer", false);
                              });
        });
  }

  void fail(std::string what) { failures_.push_back(std::move(what)); }

  // What R's file `rel` holds in the origin, links followed, against the manifest's bytes.
  std::optional<std::string> wrong(const std::string& rel, const std::string& bytes) const {
    const fs::path p = origin_repo_ / "snapshots" / kStgRevision / rel;
    const auto now = bytes_at(p);
    if (!now) return "nothing";
    if (*now == bytes) return std::nullopt;
    if (now->size() != bytes.size())
      return fmt::format("{} bytes where the manifest declares {}", now->size(), bytes.size());
    return std::string("other bytes of the same size");
  }

  void check_rules(const std::string& when, bool at_end) {
    // 1 and 3.
    if (!successes_.empty()) {
      for (const auto& [rel, bytes] : files_) {
        const auto bad = wrong(rel, bytes);
        const ino_t now = inode_of(origin_repo_ / "snapshots" / kStgRevision / rel);
        if (bad) {
          fail(fmt::format("rule 1, at {}: R's {} holds {} after {} answered staged", when, rel,
                           *bad, node_name(successes_.front())));
          if (checked_.contains(rel) && !checked_[rel].contains(now))
            fail(fmt::format("rule 3, at {}: R's checked {} was replaced by {}", when, rel, *bad));
        } else {
          checked_[rel].insert(now);
        }
      }
    }
    // 2.
    for (const auto& [dir, before] : outside_) {
      const auto now = files_with_inodes(dir);
      if (now == before) continue;
      std::string diff;
      for (const auto& [rel, print] : before) {
        const auto it = now.find(rel);
        if (it == now.end()) {
          diff += fmt::format(" {} went;", rel);
        } else if (it->second != print) {
          diff += fmt::format(" {} changed;", rel);
        }
      }
      for (const auto& [rel, print] : now)
        if (!before.contains(rel)) diff += fmt::format(" {} came;", rel);
      fail(fmt::format("rule 2, at {}: {} changed:{}", when, dir.string(), diff));
    }
    // 4, once nobody is between its refs/main and its answer.
    if (at_end) {
      const auto text = bytes_at(origin_repo_ / "refs/main");
      if (text && fs::is_regular_file(origin_repo_ / "refs/main")) {
        const std::string named(core::trim(*text));
        const bool answered = named == kStgRevision && (answered_ || !successes_.empty());
        if (!answered && !(other_named_ && named == kOtherRevision) && !any_cut())
          fail(fmt::format("rule 4, at {}: refs/main names {}, which no writer answered for", when,
                           named));
      }
    }
  }

  // A record beside the repository folder: some writer made or replaced the folder.
  bool made_by_a_writer() const { return fs::exists(cache::repo_lock_path(origin_repo_)); }

  bool any_cut() const {
    for (const auto& w : draw_.writers)
      for (const auto& s : w.stops)
        if (s.cut) return true;
    return false;
  }

  const Draw& draw_;
  Scheduler& scheduler_;
  StgNode node_;
  test::TempDir www_;
  std::optional<test::FileServer> server_;
  std::vector<std::pair<std::string, std::string>> files_;
  cache::WeightsManifest weights_;
  json::Value manifest_;
  fs::path origin_repo_;
  bool other_named_ = false;
  std::vector<fs::path> outside_dirs_;
  std::map<fs::path, std::map<std::string, std::string>> outside_;
  std::vector<std::size_t> successes_;
  bool answered_ = false;
  std::map<std::string, std::set<ino_t>> checked_;
  std::vector<std::string> failures_;
};

// The seed's run; what broke a rule, with the seed's description and what happened.
std::optional<std::string> run_seed(std::uint64_t seed) {
  const Draw d = draw(seed);
  auto scheduler = std::make_shared<Scheduler>();
  const InstalledFsOps installed(scheduler);
  const HashOpens hashes(*scheduler);
  std::vector<std::string> failures;
  {
    Run run(d, *scheduler);
    run.run();
    failures = run.failures();
  }
  if (failures.empty()) return std::nullopt;
  std::string out = describe(d) + "\n";
  for (const auto& f : failures) out += "  " + f + "\n";
  out += " what happened:\n" + scheduler->trace();
  out += fmt::format(
      " again: TARN_SHARED_SEED={} tarn_staging_tests "
      "--gtest_filter='SharedOriginSchedules.*'\n",
      seed);
  return out;
}

std::optional<std::uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::strtoull(v, nullptr, 10);
}

// The fixed seeds of the plain run. Among them, those that caught a fault of the origin:
// - a copy cut short renamed over a file another writer checked and answered for: 4, 14, 76;
// - rotten bytes of the same size renamed over snapshot links another writer trusted: 125,
//   141;
// - a removal that followed a blobs link out of the repository: 71;
// - a wrong file of a cut writer, at its size, that no plan replaces nor takes back: 73, 178;
// - a refs/main left naming R after the writer that checked it failed: 104;
// - a cut writer's take-back of what it placed unchecked, after another writer's check had
//   vouched for it: 1286;
// - a check that counted files reached through a blobs link out of the repository, which a
//   later writer then replaced as leading nowhere: 2069, 2293, 3284;
// - a link to nothing renamed over a file another writer placed after the look: 2773.
std::vector<std::uint64_t> fixed_seeds() {
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t s = 1; s <= 200; ++s) seeds.push_back(s);
  for (const std::uint64_t s : {1286, 2069, 2293, 2773, 3284}) seeds.push_back(s);
  return seeds;
}

TEST(SharedOriginSchedules, TheSharedOriginsRulesHoldUnderSeededSchedules) {
  std::vector<std::uint64_t> seeds;
  if (const auto one = env_number("TARN_SHARED_SEED")) {
    seeds = {*one};
  } else {
    seeds = fixed_seeds();
    if (const auto more = env_number("TARN_SHARED_SEEDS")) {
      // From TARN_SHARED_FIRST on, else from a random seed.
      std::random_device rd;
      const std::uint64_t base =
          env_number("TARN_SHARED_FIRST").value_or((std::uint64_t(rd()) << 32) | rd());
      for (std::uint64_t i = 0; i < *more; ++i) seeds.push_back(base + i);
    }
  }
  // TARN_SHARED_LIST set: what each seed draws, and nothing runs.
  if (std::getenv("TARN_SHARED_LIST")) {
    for (const std::uint64_t seed : seeds) fmt::print("{}\n", describe(draw(seed)));
    GTEST_SKIP() << "listed only";
  }
  std::size_t failed = 0;
  for (const std::uint64_t seed : seeds) {
    if (const auto failure = run_seed(seed)) {
      ++failed;
      ADD_FAILURE() << *failure;
    }
  }
  EXPECT_EQ(failed, 0u) << "of " << seeds.size() << " seeds";
}

}  // namespace shared_origin_schedules
}  // namespace tarn::staging
