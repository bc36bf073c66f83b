// Two or three nodes stage one revision R of one model into one path origin at once, each from
// what its seed draws (a plan, or a link from a cache disk of its own, with or without the
// weights manifest; its copy good, rotten or cut short), into a folder that its seed draws too.
// R has a file in a subfolder of the snapshot and one the manifest does not name. Where the
// folder holds R as links through a blobs link to a folder elsewhere, refs/main is drawn to
// name R in half the seeds, so that only the check's confinement to the repository's folder
// tells that R's files lie elsewhere.
// Each writer's steps in the origin are counted as it reaches them: every call of the file
// operations that writes there (a rename, a link of either kind, a folder made, a removal, a
// chunk copied in), and the start of every file's hash. The seed draws stops among the steps
// that a writer of its layout, kind and copy reaches (kReachedSteps), and holds a writer there
// until another writer has answered or until every other writer stands still, or drops the
// writer's task there (as if its node died: that step, and every later write of its blocking
// work, fails without acting) and sends a fresh writer of that node in its place. Over the
// fixed seeds about three drawn stops in four are reached; the run prints how many.
// The seed also draws failures of a failing disk or a soft mount, which are no cut: the writer
// goes on and answers. A plan or a link with the manifest and a good copy may draw one of its
// hashes in the repository folder (what other writers placed, or what stood) whose block read
// fails with EIO, through the weights read hook; such a check judges nothing, and what its
// writer placed stays. Any writer may draw one of its placements in the repository folder (a
// link or a rename to a name there, refs/main's and the verification marker's included) that
// fails with EIO without acting: a publication that fails midway takes back what it placed, and
// that take-back races the checks of other writers that found those files in place. The run
// prints how many of each were reached (about half of the reads, a quarter of the placements:
// many writers end before).
// Drawn after all of that, so that earlier seeds keep their draws: in a layout under a third
// node's record, `refs` or `snapshots` a link to a folder outside the origin (every writer
// refuses to write through it, as through the subfolder link); R whole with refs/main naming
// it beside the cut writer's same-size wrong file, so that a plan's check of the copy that
// stands finds differing bytes; the file the manifest does not name standing at the plan's
// size with other bytes; and, beside that whole R, for some plans a hold at their first
// removal in the repository (of the copy found wrong, or a take-back's) until another writer
// has answered. The run prints how many such holds were reached.
// Writes that are not calls of the file operations, and so never a stop: the ownership
// records (written through temporaries of their own by plain system calls, and removed by
// the claim's release), but for the record a link puts where none stands just before its tree
// replaces a folder without one (its link is a step), the text of the next refs/main and of the
// verification marker before their renames (which are stops), the folder removals of a whole tree
// after the removal of its entry was tried (a stop), a writer's removal of its own staged names and
// staging folders, and a plan's fetch into its own staging folder. After every answer and once all
// have ended the rules of the shared origin must hold:
//   1. a writer with the weights manifest that answered staged leaves R's every manifest file
//      holding the manifest's bytes, and lying below the repository folder by its real path
//      (what another node reads), at its answer and at the end (a link without it checks no
//      bytes and vouches for none); after a plan's success every file of its plan holds the
//      plan's bytes (its digest), there too, the file the manifest does not name included;
//   2. nothing outside the origin's repository changes: no file of a referenced copy, nothing
//      a link of that copy or of the folder leads to; beside a folder link (the snapshot's
//      subfolder, refs or snapshots a link out of the origin) no writer that stages R itself
//      answers staged;
//   3. no file a writer checked and answered for is replaced by bytes nobody checked;
//   4. refs/main names nothing, the revision it named before any writer ran, or a revision a
//      writer checked and answered for. It is judged by the write that put its file there (a
//      take-back's restore counts to the writer whose text it puts back), and excused only
//      where that writer was cut after writing it, or failed after writing it and could not
//      take it back by the take-back's rule: the name held another writer's file at its failure
//      (a take-back puts refs/main back only while the name holds the very file its own rename
//      put there), its check's read failed (a read error takes nothing back), its look at its
//      answer failed (which takes nothing back either), or its take-back's own write failed (a
//      write of refs/main after its own: a later placement of another name that failed is what
//      the take-back answers). Judged too at a failing writer's answer: refs/main must no longer
//      hold the file its own rename put there, unless one of those excuses holds.
//      Another writer's failure excuses no refs/main;
//   5. no folder is left for ever: a last plan writer without holds then stages R (or, in a
//      folder that still has no record, refuses it as not the worker's; beside a folder link,
//      refuses it);
//   6. a writer with a good copy succeeds, and every writer's task ends by its answer. A good
//      writer's failure is excused only by what touched that writer while it ran: a read or a
//      write of its own made to fail; a writer's task dropped at a step while it ran (the
//      dropped task's work, its claim's release included, goes on until its node's fresh writer
//      has answered), or its own node's, whose fresh writer it is; another writer's removal or
//      replacement of an entry of the repository while it ran (a verification marker's rename
//      is none: it changes no file a check reads); for a refusal as not the worker's, only a
//      writer of the same folder (one that reached a step there) that failed or was cut while
//      it ran. Or the rules ask for its refusal: a plan's of a folder without a record (only a
//      link replaces it), a link's into a new folder that another writer made meanwhile (its
//      tree goes in whole, under its own claim), every writer's through a folder link.
//      A failing writer takes back only bytes that no digest checked, and refs/main only while
//      the name holds its own file; and a writer looks at its answer's files and refs/main
//      again just before it answers, putting its checked copy back or failing: so another
//      writer's failure takes nothing from a writer's answer, and never excuses rules 1, 3, 4.
// The run prints, for rules 4 and 6, how many answers were judged and how many were excused,
// by kind.
// A failing seed prints itself, the folder, the writers, the schedule and what happened, and
// TARN_SHARED_SEED=<seed> runs that seed alone; TARN_SHARED_SEEDS=<count> runs that many more
// after the fixed ones (from TARN_SHARED_FIRST, else from a random seed), and the run's last
// line lists every failing seed; TARN_SHARED_LIST only lists what each seed draws;
// TARN_SHARED_TRACE tells every step on stderr as it comes; TARN_SHARED_STEPS prints the steps
// each writer reached (what kReachedSteps is measured from).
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

#include <fmt/ranges.h>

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

// R's files, a few KiB each: the weights manifest names all but the last, which only a plan
// judges (by its size and digest). One lies in a subfolder of the snapshot.
const std::vector<std::pair<std::string, std::string>>& revision_files() {
  static const auto files = [] {
    std::vector<std::pair<std::string, std::string>> out;
    const std::pair<const char*, std::size_t> shapes[] = {{"a.safetensors", 3001},
                                                          {"b.safetensors", 5003},
                                                          {"sub/c.safetensors", 2011},
                                                          {"config.json", 1201}};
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
// How many of them the weights manifest names: the first ones.
constexpr std::size_t kNamed = 3;
// The file a bad copy spoils.
constexpr std::size_t kSpoiled = 1;
// The subfolder of the snapshot, and the file the manifest does not name.
constexpr std::string_view kSubfolder = "sub";
constexpr std::size_t kNotNamed = 3;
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
  SnapshotLinksThroughABlobsLink,
  NotNamedFileOfAnotherSize,
  SubfolderLinkOutside
};
constexpr std::string_view kLayoutNames[] = {"empty",
                                             "another revision under a third node's record",
                                             "R as snapshot links to good blobs, no refs/main",
                                             "R with a same-size wrong file of a cut writer",
                                             "R with a link that leads nowhere",
                                             "a folder without a record",
                                             "R as snapshot links through a blobs link to a "
                                             "folder elsewhere, no refs/main",
                                             "R's file the manifest does not name at another "
                                             "size, under a third node's record",
                                             "R's subfolder a link to a folder outside the "
                                             "origin, under a third node's record"};

enum class Kind { Plan, Link, LinkNoManifest, LinkBlobsFolderLink, LinkOutOfCopy };
constexpr std::string_view kKindNames[] = {"plan", "link", "link without a manifest",
                                           "link from a copy whose blobs is a link to a folder",
                                           "link from a copy that links out of it"};
// What a writer's copy holds: a plan's is what its source serves.
enum class Copy { Good, Rotten, Short };
constexpr std::string_view kCopyNames[] = {"a good copy", "a copy rotten at the same size",
                                           "a copy cut short"};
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
  Copy copy = Copy::Good;
  std::vector<Stop> stops;  // by `at`, a cut last
  // Sent only once that earlier writer has answered.
  std::optional<unsigned> starts_after;
  // Which of its hashes in the repository folder (counted from 0) fails its read with EIO.
  std::optional<unsigned> read_fails_at;
  // Which of its placements in the repository folder (a link or a rename to a name there,
  // refs/main's and the verification marker's included) fails with EIO without acting.
  std::optional<unsigned> write_fails_at;
  // A plan's first removal in the repository folder (of a copy its check found wrong, or a
  // take-back's) is held until that other writer has answered.
  std::optional<unsigned> removal_held_until;
};

// A folder above R's files that is a link to a folder outside the origin, drawn for the
// layouts under a third node's record: every writer refuses to write through it.
enum class Above { None, Refs, Snapshots };
constexpr std::string_view kAboveNames[] = {"", "refs", "snapshots"};

struct Draw {
  std::uint64_t seed = 0;
  Layout layout = Layout::Empty;
  std::vector<WriterDraw> writers;
  // R through a blobs link to a folder elsewhere with refs/main naming it after all: the
  // existing-copy check of a link then judges it, and only its confinement to the repository's
  // folder tells that the files lie elsewhere.
  bool ref_on_blobs_link = false;
  Above above = Above::None;
  // R's every file with refs/main naming R, one of them wrong at its size: a plan's check of
  // the existing copy finds differing bytes (the layout of a cut writer's wrong file).
  bool whole_with_wrong_file = false;
  // The file the manifest does not name at the plan's size with other bytes (the layout of
  // that file at another size).
  bool not_named_same_size = false;
};

std::string node_name(std::size_t slot) {
  return fmt::format("node-{}", slot + 1);
}

// The steps a writer reaches in the origin by layout, kind and copy: the count that three in
// four writers so drawn reached or passed, measured over 500 seeds (TARN_SHARED_STEPS prints
// each writer's). A stop is drawn among these, so that most drawn stops are reached; a writer
// that mostly ends before its first step there (a plan from a bad source, a link without the
// manifest beside a record) draws none.
constexpr unsigned char kReachedSteps[kLayouts][kKinds][3] = {
    {{12, 0, 0}, {20, 17, 16}, {16, 16, 16}, {11, 11, 11}, {15, 11, 15}},
    {{15, 0, 0}, {33, 17, 19}, {0, 0, 0}, {14, 14, 14}, {18, 17, 18}},
    {{4, 4, 4}, {25, 0, 10}, {18, 18, 18}, {11, 4, 11}, {15, 0, 4}},
    {{13, 0, 0}, {30, 20, 19}, {0, 0, 0}, {13, 13, 14}, {18, 18, 18}},
    {{15, 0, 0}, {32, 17, 18}, {0, 0, 0}, {14, 14, 13}, {18, 18, 18}},
    {{0, 0, 0}, {20, 17, 16}, {16, 16, 16}, {11, 11, 11}, {15, 15, 15}},
    {{15, 2, 2}, {30, 17, 16}, {18, 23, 26}, {11, 11, 11}, {15, 15, 15}},
    {{13, 0, 0}, {30, 20, 18}, {0, 0, 0}, {13, 11, 14}, {18, 18, 18}},
    {{13, 0, 0}, {33, 19, 19}, {0, 0, 0}, {14, 14, 14}, {17, 18, 17}}};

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
    // Half the copies good. A plan's source cut short only makes it fetch again for a second
    // before it fails as a rotten one does: rarer.
    const unsigned c = pick(16);
    w.copy = c < 8 ? Copy::Good : c < 12 ? Copy::Rotten : Copy::Short;
    if (w.kind == Kind::Plan && w.copy == Copy::Short && c != 15) w.copy = Copy::Rotten;
    const unsigned steps = kReachedSteps[int(d.layout)][int(w.kind)][int(w.copy)];
    const unsigned holds = steps == 0 || pick(4) == 0 ? 0 : 1 + pick(2);
    for (unsigned h = 0; h < holds; ++h) {
      Stop s;
      s.at = pick(steps);
      if (pick(2) == 0) {
        s.until = pick(count - 1);
        if (*s.until >= i) ++*s.until;
      }
      w.stops.push_back(s);
    }
    if (steps > 0 && pick(5) == 0) w.stops.push_back({pick(steps), std::nullopt, true});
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
  // Only a plan or a link with the weights manifest and a good copy hashes in the repository
  // folder (what others placed, up to kNamed files); a link's own files it checked before.
  // A writer places up to five entries there, refs/main and the marker's rename among them.
  for (auto& w : d.writers) {
    const bool hashes = w.copy == Copy::Good && (w.kind == Kind::Plan || w.kind == Kind::Link);
    if (hashes && pick(3) == 0) w.read_fails_at = pick(kNamed);
    if (pick(4) == 0) w.write_fails_at = pick(5);
  }
  d.ref_on_blobs_link = d.layout == Layout::SnapshotLinksThroughABlobsLink && pick(2) == 0;
  // Drawn after all of the above, and seldom, so that most earlier seeds stay as they were.
  const unsigned variant = pick(16);
  const bool third_nodes =
      d.layout == Layout::OtherRevision || d.layout == Layout::WrongFileOfACutWriter ||
      d.layout == Layout::LinkToNothing || d.layout == Layout::NotNamedFileOfAnotherSize;
  if (third_nodes && variant < 2) d.above = variant == 0 ? Above::Refs : Above::Snapshots;
  d.whole_with_wrong_file =
      d.layout == Layout::WrongFileOfACutWriter && variant >= 2 && variant < 8;
  d.not_named_same_size =
      d.layout == Layout::NotNamedFileOfAnotherSize && variant >= 2 && variant < 8;
  // A plan whose check of that copy finds differing bytes, held at its removal.
  for (unsigned i = 0; i < count && d.whole_with_wrong_file; ++i) {
    if (d.writers[i].kind != Kind::Plan || pick(2) != 0) continue;
    unsigned until = pick(count - 1);
    if (until >= i) ++until;
    d.writers[i].removal_held_until = until;
  }
  return d;
}

std::string describe(const Draw& d) {
  std::string out = fmt::format("seed {}: layout \"{}\"", d.seed, kLayoutNames[int(d.layout)]);
  if (d.ref_on_blobs_link) out += " (refs/main naming R after all)";
  if (d.above != Above::None)
    out += fmt::format(" ({} a link to a folder outside the origin)", kAboveNames[int(d.above)]);
  if (d.whole_with_wrong_file) out += " (R whole, refs/main naming it)";
  if (d.not_named_same_size) out += " (that file at the plan's size)";
  for (std::size_t i = 0; i < d.writers.size(); ++i) {
    const WriterDraw& w = d.writers[i];
    out += fmt::format("; {} {} from {}", node_name(i), kKindNames[int(w.kind)],
                       kCopyNames[int(w.copy)]);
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
    if (w.read_fails_at)
      out += fmt::format(", its hash {} in the repository fails to read", *w.read_fails_at);
    if (w.write_fails_at)
      out += fmt::format(", its placement {} in the repository fails", *w.write_fails_at);
    if (w.removal_held_until)
      out += fmt::format(", its first removal held until {} answers",
                         node_name(*w.removal_held_until));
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
    for (std::size_t i = 0; i < d.writers.size(); ++i) {
      slots_[i].stops = d.writers[i].stops;
      drawn_ += d.writers[i].stops.size();
      slots_[i].read_fails_at = d.writers[i].read_fails_at;
      if (d.writers[i].read_fails_at) ++reads_drawn_;
      slots_[i].write_fails_at = d.writers[i].write_fails_at;
      if (d.writers[i].write_fails_at) ++writes_drawn_;
      slots_[i].removal_until = d.writers[i].removal_held_until;
      if (d.writers[i].removal_held_until) ++removals_drawn_;
    }
  }
  void started(std::size_t slot) {
    std::lock_guard l(m_);
    slots_[slot].started = true;
    slots_[slot].since = ++clock_;
    let_go_what_may();
    cv_.notify_all();
  }
  bool has_answered(std::size_t slot) {
    std::lock_guard l(m_);
    return slots_[slot].answers > 0;
  }

  int rename(const fs::path& from, const fs::path& to) override {
    if (!step(to, "rename", from, to)) return EIO;
    const ino_t before = inode_at(to);
    const int err = FsOps::rename(from, to);
    if (err == 0) note_ref(to, before);
    return err;
  }
  int rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (!step(to, "rename without replacing", from, to)) return EIO;
    const int err = FsOps::rename_noreplace(from, to);
    if (err == 0) note_ref(to, 0);
    return err;
  }
  int exchange(const fs::path& a, const fs::path& b) override {
    if (!step(b, "exchange", a, b)) return EIO;
    const int err = FsOps::exchange(a, b);
    if (err == 0) note_ref(b, 0);
    return err;
  }
  int link(const fs::path& from, const fs::path& to) override {
    if (!step(to, "link", from, to)) return EIO;
    return FsOps::link(from, to);
  }
  int create_directories(const fs::path& p) override {
    if (!step(p, "create folders", p, {})) return EIO;
    return FsOps::create_directories(p);
  }
  int make_directory(const fs::path& p) override {
    if (!step(p, "make folder", p, {})) return EIO;
    return FsOps::make_directory(p);
  }
  std::expected<void, core::IoError> remove_entry(const fs::path& root,
                                                  const fs::path& target) override {
    if (!step(target, "remove", target, {})) return std::unexpected(core::IoError::from_errno(EIO));
    return FsOps::remove_entry(root, target);
  }
  ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off,
                          std::size_t len) override {
    if (!copy_step(in, out)) return -EIO;
    return FsOps::copy_file_range(in, in_off, out, out_off, len);
  }
  ssize_t sendfile(int out, int in, off_t* in_off, std::size_t len) override {
    if (!copy_step(in, out)) return -EIO;
    return FsOps::sendfile(out, in, in_off, len);
  }
  int link_at(int from_dir, const char* name, int to_dir) override {
    const std::string to = fd_path(to_dir);
    if (below(to, origin_)) {
      const std::string from = fd_path(from_dir);
      std::optional<std::size_t> slot = slot_of(from);
      if (!slot) slot = last_slot_;
      if (!at_step(slot, "link", fs::path(from) / name, fs::path(to) / name)) return EIO;
    }
    return FsOps::link_at(from_dir, name, to_dir);
  }
  int sync(const fs::path& p) override {
    if (auto slot = slot_of(p.string())) last_slot_ = slot;
    return FsOps::sync(p);
  }
  // The start of a file's hash; where the draw says so, its read then fails.
  void hash_opened(const fs::path& p) {
    const auto slot = slot_of(p.string());
    if (!slot) return;
    at_step(slot, "hash", p, {});
    if (read_fails(*slot, p)) failing_read_ = p;
  }
  // A block read of a hash: the one drawn to fail fails with EIO, as a failing disk or a soft
  // mount would. The hash reads on the thread that opened the file.
  void hash_read(cache::WeightsRead where, const fs::path& p, int& error) {
    if (where != cache::WeightsRead::Block || failing_read_ != p) return;
    failing_read_.reset();
    error = EIO;
  }

  // What touched a writer while it ran, each of which may excuse its failure (rule 6): only
  // what touched that writer, never what happened elsewhere in the seed.
  struct Excuses {
    // A read or a write of its own was made to fail.
    bool own_io = false;
    // A writer's task was dropped at a step while this one ran (the dropped task's blocking
    // work, its claim's release included, runs on until its node's fresh writer has answered),
    // or this is that fresh writer.
    bool cut = false;
    // Another writer removed or replaced an entry of the repository while this one ran (a
    // verification marker's rename is none: it changes no file a check reads).
    bool changed = false;
    // Another writer that had written in the repository folder failed, or was cut, while this
    // one ran: its claim's release may have taken its record away just then.
    bool failed_beside = false;
    // A failing writer whose own rename put the file that refs/main holds at its answer (rule 4,
    // judged per write): its take-back puts refs/main back while the name holds that very file,
    // so it is a fault unless `ref_excuse` says why the take-back could not.
    bool own_ref_stands = false;
    std::optional<std::string> ref_excuse;
  };

  // A writer's answer: `check` judges the origin under the lock, so that no held writer moves
  // meanwhile, with what touched that writer while it ran.
  void answered(std::size_t slot, std::size_t incarnation, bool ok, const std::string& text,
                const std::function<void(const Excuses&)>& check) {
    std::lock_guard l(m_);
    const std::uint64_t now = ++clock_;
    if (slot < slots_.size() && incarnation != slots_[slot].cuts) {
      trace_.push_back(fmt::format("{}'s dropped task answers: {}", node_name(slot), text));
      return;
    }
    trace_.push_back(fmt::format("{} answers: {}", node_name(slot), text));
    Excuses e;
    if (slot < slots_.size()) {
      const Slot& s = slots_[slot];
      e.own_io = s.read_failed || s.write_failed;
      for (const CutMark& c : cuts_)
        e.cut = e.cut || c.slot == slot || !c.ended || *c.ended > s.since;
      for (const auto& [by, at] : changes_) e.changed = e.changed || (by != slot && at > s.since);
      for (const AnswerMark& a : answer_marks_)
        e.failed_beside =
            e.failed_beside || (a.slot != slot && !a.ok && a.touched && a.at > s.since);
      e.failed_beside = e.failed_beside || e.cut;
      // A writer whose look at its answer failed checked what it placed: it takes nothing back,
      // refs/main included (a revision that lacks a file is answered by no writer, rule 1).
      if (!ok && text.find(kNotAnsweredText) == std::string::npos)
        own_ref_at_failure(slot, incarnation, e);
    }
    check(e);
    if (slot < slots_.size()) {
      Slot& s = slots_[slot];
      ++s.answers;
      s.ended = true;
      // The fresh writer of a cut node has answered: its dropped task's hold goes.
      for (CutMark& c : cuts_)
        if (c.slot == slot && !c.ended) c.ended = now;
      answer_marks_.push_back({slot, incarnation, ok, now, s.steps > 0, s.read_failed,
                               s.write_failed_ref ? s.write_failed_at : 0,
                               text.find(kNotAnsweredText) != std::string::npos, ref_inode()});
    }
    let_go_what_may();
    cv_.notify_all();
  }

  // The failure of a writer's look at its answer, just before it would have answered staged.
  static constexpr std::string_view kNotAnsweredText = "was not answered staged";

  // Under the lock: whether refs/main holds, as `slot` fails, the file its own rename put there
  // (its last writer by inode), and what excuses that.
  void own_ref_at_failure(std::size_t slot, std::size_t incarnation, Excuses& e) const {
    const ino_t ino = ref_inode();
    if (ino == 0) return;
    const RefWrite* w = nullptr;
    for (const RefWrite& r : ref_writes_)
      if (r.ino == ino) w = &r;
    if (!w || w->slot != slot || w->incarnation != incarnation || w->restore || w->tree) return;
    e.own_ref_stands = true;
    const Slot& s = slots_[slot];
    if (s.read_failed) {
      e.ref_excuse = "its writer's read failed, which takes nothing back";
    } else if (s.write_failed_ref && s.write_failed_at > w->at) {
      e.ref_excuse = "its writer's take-back failed to write";
    }
  }

  // Why refs/main's file `ino`, naming a revision no writer answered for, is no fault: the
  // writer that wrote it (a restore counts to the writer whose text it put back) was cut after
  // writing it, or failed after writing it and could not take it back by the take-back's rule
  // (its name no longer held that writer's own file; a failed read takes nothing back; the
  // take-back's own write failed). The excuse, or none; `who` names whose write it was.
  std::optional<std::string> ref_excuse(ino_t ino, std::string& who) {
    std::lock_guard l(m_);
    const RefWrite* w = nullptr;
    for (const RefWrite& r : ref_writes_)
      if (r.ino == ino) w = &r;
    if (!w) {
      who = "no writer seen to write it";
      return std::nullopt;
    }
    if (w->restore) {
      const auto first = std::ranges::find_if(ref_writes_, [&](const RefWrite& r) {
        return r.slot == w->slot && r.incarnation == w->incarnation && !r.restore;
      });
      const RefWrite* put_back = nullptr;
      for (const RefWrite& r : ref_writes_)
        if (first != ref_writes_.end() && r.ino == first->before && r.at < first->at) put_back = &r;
      if (!put_back) {
        who = fmt::format("{}'s take-back, which put back what stood before any writer",
                          node_name(w->slot));
        return std::nullopt;
      }
      w = put_back;
    }
    who = fmt::format("{}{}", node_name(w->slot), w->tree ? " (with its tree)" : "");
    for (const CutMark& c : cuts_)
      if (c.slot == w->slot && c.incarnation == w->incarnation && c.at > w->at)
        return "its writer was cut after writing it";
    for (const AnswerMark& a : answer_marks_) {
      if (a.slot != w->slot || a.incarnation != w->incarnation || a.ok || a.at < w->at) continue;
      if (a.ref_ino != w->ino) return "its writer failed when the name held another's file";
      if (a.read_failed) return "its writer's read failed, which takes nothing back";
      if (a.look_failed) return "its writer's look at its answer failed, which takes nothing back";
      // Only a write of refs/main after its own is the take-back's restore: a later placement
      // of another name that failed is what the take-back answers, not its failure.
      if (a.ref_write_failed_at > w->at) return "its writer's take-back failed to write";
    }
    return std::nullopt;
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
  // The drawn stops, and how many of them some writer reached.
  std::pair<std::size_t, std::size_t> stops_drawn_and_reached() {
    std::lock_guard l(m_);
    return {drawn_, reached_};
  }
  // The same of the drawn read failures, and of the drawn write failures.
  std::pair<std::size_t, std::size_t> reads_drawn_and_failed() {
    std::lock_guard l(m_);
    return {reads_drawn_, reads_failed_};
  }
  std::pair<std::size_t, std::size_t> writes_drawn_and_failed() {
    std::lock_guard l(m_);
    return {writes_drawn_, writes_failed_};
  }
  std::pair<std::size_t, std::size_t> removals_drawn_and_held() {
    std::lock_guard l(m_);
    return {removals_drawn_, removals_reached_};
  }
  // The steps each writer reached, and its hashes in the repository folder, over all its tasks.
  std::vector<std::pair<unsigned, unsigned>> steps() {
    std::lock_guard l(m_);
    std::vector<std::pair<unsigned, unsigned>> out;
    for (const Slot& s : slots_) out.emplace_back(s.steps, s.repo_hashes);
    return out;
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
    // When the current writer began, on `clock_`.
    std::uint64_t since = 0;
    // Its hashes in the repository folder so far, of every incarnation; the one whose read
    // fails, and whether it came.
    unsigned repo_hashes = 0;
    std::optional<unsigned> read_fails_at;
    bool read_failed = false;
    // The same of its placements in the repository folder.
    unsigned placements = 0;
    std::optional<unsigned> write_fails_at;
    bool write_failed = false;
    std::uint64_t write_failed_at = 0;
    // Whether that placement was a write of refs/main (a take-back's restore among them).
    bool write_failed_ref = false;
    // The writer its first removal waits for, until that removal comes.
    std::optional<unsigned> removal_until;
  };
  // A node's task dropped at `at`; `ended` once its fresh writer answered.
  struct CutMark {
    std::size_t slot;
    std::size_t incarnation;
    std::uint64_t at;
    std::optional<std::uint64_t> ended;
  };
  struct AnswerMark {
    std::size_t slot;
    std::size_t incarnation;
    bool ok;
    std::uint64_t at;
    bool touched;  // it had reached a step in the origin
    bool read_failed;
    std::uint64_t ref_write_failed_at;  // its failed placement's, where that wrote refs/main
    bool look_failed;                   // its look at its answer failed, which takes nothing back
    ino_t ref_ino;                      // refs/main's file then
  };
  // A refs/main that a writer's rename put in place, alone or in its tree.
  struct RefWrite {
    std::size_t slot;
    std::size_t incarnation;
    ino_t ino;
    ino_t before;  // what the name held just before
    std::uint64_t at;
    bool restore;  // the writer's second: its take-back's
    bool tree;
  };

  static ino_t inode_at(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static bool is_ref(const fs::path& p) {
    return p.filename() == "main" && p.parent_path().filename() == "refs";
  }
  // Under the lock.
  ino_t ref_inode() const { return inode_at(origin_ + "/hub/models--org--m/refs/main"); }

  // After a rename that acted: a refs/main put in place, alone or with its writer's tree.
  void note_ref(const fs::path& to, ino_t before) {
    const auto slot = slot_of(to.string());
    if (!slot) return;
    std::lock_guard l(m_);
    const bool tree = to.string() == views_[*slot] + "/hub/models--org--m";
    if (*slot >= slots_.size() || (!is_ref(to) && !tree)) return;
    const ino_t ino = inode_at(tree ? to / "refs" / "main" : to);
    if (ino == 0) return;
    const std::size_t incarnation = slots_[*slot].cuts;
    const bool restore = !tree && std::ranges::any_of(ref_writes_, [&](const RefWrite& r) {
      return r.slot == *slot && r.incarnation == incarnation && !r.tree;
    });
    ref_writes_.push_back({*slot, incarnation, ino, tree ? 0 : before, ++clock_, restore, tree});
  }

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

  // Whether this hash by `slot` of a file in the repository folder is the one whose read the
  // draw fails.
  bool read_fails(std::size_t slot, const fs::path& p) {
    std::lock_guard l(m_);
    if (slot >= slots_.size() || dead_slot_ == slot) return false;
    if (!p.string().starts_with(views_[slot] + "/hub/models--org--m/")) return false;
    Slot& s = slots_[slot];
    if (s.repo_hashes++ != s.read_fails_at) return false;
    s.read_failed = true;
    ++reads_failed_;
    trace_.push_back(fmt::format("{}: the read of {} fails", node_name(slot), shown(p)));
    return true;
  }

  // Under the lock: whether this step by `slot`, to `target`, is the placement in the repository
  // folder that the draw fails.
  bool write_fails(std::size_t slot, std::string_view what, const std::string& target) {
    const bool placement = what == "link" || what == "refs/main" || what.starts_with("rename");
    const std::string repo = "/hub/models--org--m/";
    if (!placement ||
        !(target.starts_with(views_[slot] + repo) || target.starts_with(origin_ + repo)))
      return false;
    Slot& s = slots_[slot];
    if (s.placements++ != s.write_fails_at) return false;
    s.write_failed = true;
    s.write_failed_at = clock_;
    s.write_failed_ref = what == "refs/main";
    ++writes_failed_;
    return true;
  }

  // A chunk copied into a file of the origin (by its real path): the node is the one whose
  // disk the copy reads, else the one that last did a step on this thread.
  bool copy_step(int in, int out) {
    const std::string to = fd_path(out);
    const std::string repo = origin_ + "/hub/models--org--m";
    if (!below(to, repo) && !to.starts_with(repo + ".")) return true;
    const std::string from = fd_path(in);
    std::optional<std::size_t> slot = slot_of(from);
    if (!slot) slot = last_slot_;
    return at_step(slot, "copy", from, to);
  }

  // A rename whose target is in the origin's repository folder or beside it.
  // False where the writer was cut: the call then fails without acting.
  bool step(const fs::path& target, std::string_view what, const fs::path& from,
            const fs::path& to) {
    const auto slot = slot_of(target.string());
    if (!slot) return true;
    last_slot_ = slot;
    const std::string repo = views_[*slot] + "/hub/models--org--m";
    if (target.string() != repo && !target.string().starts_with(repo + "/") &&
        !target.string().starts_with(repo + "."))
      return true;
    const bool ref = to.filename() == "main" && to.parent_path().filename() == "refs";
    return at_step(slot, ref ? "refs/main" : what, from, to);
  }

  std::string shown(const fs::path& p) const {
    std::string s = p.string();
    for (const auto& v : views_)
      if (!v.empty() && s.starts_with(v)) return "origin" + s.substr(v.size());
    if (s.starts_with(origin_)) return "origin" + s.substr(origin_.size());
    return s;
  }

  // A cut is a crash of the writer's node at that step: the step's call, and every later one
  // of the dropped task's blocking work (on this thread, for this node), fails without acting.
  // False then.
  bool at_step(std::optional<std::size_t> slot, std::string_view what, const fs::path& from,
               const fs::path& to) {
    if (!slot) return true;
    if (dead_slot_ == slot) return false;
    dead_slot_.reset();
    last_slot_ = slot;
    std::unique_lock l(m_);
    if (*slot >= slots_.size()) return true;
    Slot& s = slots_[*slot];
    const unsigned n = s.steps++;
    const std::uint64_t now = ++clock_;
    // A replacement in a snapshot, a folder exchanged, or a removal: what another writer's
    // check may have seen goes. A verification marker is no file a check reads.
    const std::string target = to.empty() ? from.string() : to.string();
    const bool marker = fs::path(target).filename() == cache::kVerificationMarkerName;
    if (!marker &&
        (what == "remove" || what == "exchange" ||
         (what.starts_with("rename") && target.find("/snapshots/") != std::string::npos)))
      changes_.emplace_back(*slot, now);

    std::string line = fmt::format("{} step {}: {} {}", node_name(*slot), n, what, shown(from));
    if (!to.empty()) line += " -> " + shown(to);
    // A placement drawn to fail fails as a failing disk's would, after any hold there; the
    // writer goes on.
    const bool fails = write_fails(*slot, what, target);
    if (fails) line += ", fails with EIO";
    auto stop =
        std::find_if(s.stops.begin(), s.stops.end(), [&](const Stop& st) { return st.at == n; });
    if (stop != s.stops.end()) {
      ++reached_;
    } else if (what == "remove" && s.removal_until) {
      // The first removal, held as a drawn stop is.
      s.stops.push_back({n, s.removal_until, false});
      s.removal_until.reset();
      stop = std::prev(s.stops.end());
      ++removals_reached_;
    } else {
      trace_.push_back(std::move(line));
      return !fails;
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
      s.since = now;
      cuts_.push_back({*slot, s.cuts, now, std::nullopt});
      ++s.cuts;
      s.stops.clear();
      line += ", cut here";
    } else {
      hold->until = stop->until;
      if (stop->until) {
        if (*stop->until >= slots_.size() || slots_[*stop->until].ended) {
          trace_.push_back(line + ", not held: " + node_name(*stop->until) + " has answered");
          s.stops.erase(stop);
          return !fails;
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
    if (!hold->cut) return !fails;
    dead_slot_ = slot;
    return false;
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
  // Counts every step, start and answer: what came while a writer ran.
  std::uint64_t clock_ = 0;
  // The writer of each replacement or removal in the repository, and when.
  std::vector<std::pair<std::size_t, std::uint64_t>> changes_;
  std::vector<CutMark> cuts_;
  std::vector<AnswerMark> answer_marks_;
  std::vector<RefWrite> ref_writes_;
  std::size_t removals_drawn_ = 0;
  std::size_t removals_reached_ = 0;
  std::size_t drawn_ = 0;
  std::size_t reached_ = 0;
  std::size_t reads_drawn_ = 0;
  std::size_t reads_failed_ = 0;
  std::size_t writes_drawn_ = 0;
  std::size_t writes_failed_ = 0;
  static thread_local std::optional<std::size_t> last_slot_;
  // The file whose next block read fails on this thread.
  static thread_local std::optional<fs::path> failing_read_;
  // The node whose dropped task this thread runs the rest of.
  static thread_local std::optional<std::size_t> dead_slot_;
};
thread_local std::optional<std::size_t> Scheduler::last_slot_;
thread_local std::optional<std::size_t> Scheduler::dead_slot_;
thread_local std::optional<fs::path> Scheduler::failing_read_;

// The start of each file's hash and each of its block reads reach the scheduler, for as long
// as the test runs.
struct HashOpens {
  explicit HashOpens(Scheduler& s) {
    cache::set_weight_open_hook_for_testing([&s](const fs::path& p) { s.hash_opened(p); });
    cache::set_weight_read_hook_for_testing([&s](cache::WeightsRead where, const fs::path& p,
                                                 int& error) { s.hash_read(where, p, error); });
  }
  ~HashOpens() {
    cache::set_weight_open_hook_for_testing({});
    cache::set_weight_read_hook_for_testing({});
  }
};

// How often rules 4 and 6 judged an answer, and how often what touched it excused it, by kind.
struct RuleCounts {
  std::size_t rule4_judged = 0;
  std::map<std::string, std::size_t> rule4_excused;
  std::size_t rule6_judged = 0;
  std::map<std::string, std::size_t> rule6_excused;

  void add(const RuleCounts& o) {
    rule4_judged += o.rule4_judged;
    rule6_judged += o.rule6_judged;
    for (const auto& [k, n] : o.rule4_excused) rule4_excused[k] += n;
    for (const auto& [k, n] : o.rule6_excused) rule6_excused[k] += n;
  }
  static std::string told(const std::map<std::string, std::size_t>& excused) {
    std::size_t all = 0;
    std::string out;
    for (const auto& [k, n] : excused) {
      all += n;
      out += fmt::format("; {} {}", n, k);
    }
    return fmt::format("{} excused{}", all, out);
  }
};

// One run: the folder, the writers' nodes and copies, the writers and the rules' checks.
class Run {
 public:
  Run(const Draw& d, Scheduler& scheduler) : draw_(d), scheduler_(scheduler) {
    files_ = revision_files();
    named_.assign(files_.begin(), files_.begin() + kNamed);
    manifest_ = cache::to_json(stg_manifest_of_files(named_));
    digests_ = stg_manifest_of_files(files_);
    origin_repo_ = shared_repo(node_);
    fs::create_directories(node_.origin / "hub");
    scheduler_.set_origin(canonical_text(node_.origin));
    for (const auto& [rel, bytes] : files_) test::write_text(www_ / rel, bytes);
    make_layout();
    for (std::size_t i = 0; i < d.writers.size(); ++i)
      make_node(i, d.writers[i].kind, d.writers[i].copy);
    make_node(kLastSlot, Kind::Plan, Copy::Good);
    for (const fs::path& p : outside_dirs_) outside_[p] = files_with_inodes(p);
  }

  // `before_disarm` sees the scheduler once every writer has ended.
  void run(const std::function<void()>& before_disarm = {}) {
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
      if (before_disarm) before_disarm();
      scheduler_.disarm();
      // 6. Every writer's task ends by its answer (a dropped one may end aborted).
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        const auto ended = runtime.block_on(tasks[i].join());
        if (!ended)
          fail(fmt::format("{}'s task ended without an answer: {}", node_name(i),
                           ended.error().to_string()));
      }
      for (auto& t : dropped) {
        const auto ended = runtime.block_on(t.join());
        if (!ended && ended.error().kind == rt::TaskEnd::Panicked)
          fail("a dropped task ended by an exception: " + ended.error().to_string());
      }
      if (scheduler_.stalled()) fail("the schedule stalled: a held writer was never let go");
      check_rules("once all writers have ended", true);
      // 5. A last writer by plan, with no holds, stages R.
      auto last = spawn_shared_staging(runtime, context(kLastSlot), node_name(kLastSlot),
                                       model(Kind::Plan), plan(""));
      const Staged end = joined(runtime, last);
      if (!end && draw_.layout == Layout::FolderWithoutRecord && !made_by_a_writer() &&
          stg_error(end).find(cache::kNotOwnedText) != std::string::npos) {
        // A folder that still has no record is not the worker's: a plan never writes into it
        // (a link replaces it whole), so its refusal is no folder left for ever.
      } else if (!end && through_a_folder_link()) {
        // A folder link below the repository folder is refused until someone removes it.
      } else if (end) {
        if (through_a_folder_link())
          fail("rule 2: the last plan writer answered staged through a folder link");
        successes_.push_back(kLastSlot);
        plan_answered_ = true;
      } else {
        fail("rule 5: the last plan writer failed: " + stg_error(end));
      }
      check_rules("after the last plan writer", true);
    }
    server_.reset();
  }

  const std::vector<std::string>& failures() const { return failures_; }
  const RuleCounts& counts() const { return counts_; }

 private:
  static constexpr std::size_t kLastSlot = 8;

  fs::path view(std::size_t slot) const { return node_.tmp / fmt::format("view-{}", slot + 1); }
  fs::path disk(std::size_t slot) const { return node_.tmp / fmt::format("disk-{}", slot + 1); }
  fs::path user(std::size_t slot) const { return node_.tmp / fmt::format("user-{}", slot + 1); }
  // What a plan writer's source serves.
  fs::path source(std::size_t slot) const { return www_ / fmt::format("node-{}", slot + 1); }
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
        if (draw_.ref_on_blobs_link) {
          r_named_before_ = true;
        } else {
          fs::remove(origin_repo_ / "refs/main");
        }
        test::write_text(
            cache::repo_lock_path(origin_repo_),
            cache::lock_record_json("org/m", std::nullopt, kThirdNode, cache::kUnfinishedSource));
        break;
      case Layout::WrongFileOfACutWriter:
        other_revision();
        if (draw_.whole_with_wrong_file) {
          // R whole and named: a plan's check of the copy that stands finds differing bytes.
          for (const auto& [rel, bytes] : files_) test::write_text(snapshot / rel, bytes);
          test::write_text(origin_repo_ / "refs" / "main", std::string(kStgRevision) + "\n");
          r_named_before_ = true;
        }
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
      case Layout::NotNamedFileOfAnotherSize:
        other_revision();
        test::write_text(
            snapshot / files_[kNotNamed].first,
            std::string(files_[kNotNamed].second.size() / (draw_.not_named_same_size ? 1 : 2),
                        'n'));
        break;
      case Layout::SubfolderLinkOutside: {
        other_revision();
        // A user's folder on the origin's file system, with a file of its own under the name
        // of R's file there.
        const fs::path users = node_.tmp / "user-folder";
        const auto& [rel, bytes] = files_[2];
        test::write_text(users / fs::path(rel).filename(), std::string(bytes.size(), 'u'));
        test::write_text(users / "notes.txt", "the user's own");
        fs::create_directories(snapshot);
        fs::create_directory_symlink(users, snapshot / kSubfolder);
        outside_dirs_.push_back(users);
        break;
      }
    }
    if (draw_.above != Above::None) {
      // A user's folder outside the origin, holding what stood there, linked in its place.
      const std::string name(kAboveNames[int(draw_.above)]);
      const fs::path users = node_.tmp / ("user-" + name);
      fs::rename(origin_repo_ / name, users);
      fs::create_directory_symlink(users, origin_repo_ / name);
      outside_dirs_.push_back(users);
    }
  }

  // Node `slot`: its own primary cache, the origin under a name of its own and, for a link,
  // a read-only cache disk holding its copy of R.
  void make_node(std::size_t slot, Kind kind, Copy copy) {
    manifest::Manifest m = node_.m;
    const fs::path primary = node_.tmp / fmt::format("primary-{}", slot + 1);
    fs::create_directories(primary);
    m.cache_disks.front().host_path = primary.string();
    fs::create_directory_symlink(node_.origin, view(slot));
    m.shared_origin = manifest::SharedOrigin{manifest::SharedOrigin::Path{view(slot).string()}};
    std::vector<std::string> roots = {canonical_text(primary)};
    auto files = files_;
    if (copy == Copy::Rotten) files[kSpoiled].second.assign(files[kSpoiled].second.size(), 'r');
    if (copy == Copy::Short) files[kSpoiled].second.resize(files[kSpoiled].second.size() / 2);
    if (!is_link(kind)) {
      for (const auto& [rel, bytes] : files) test::write_text(source(slot) / rel, bytes);
    } else {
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

  // R's every file with its size and digest, fetched from `source`'s folder of the server.
  engine::ModelSourcePlan plan(const std::string& source) const {
    engine::ModelSourcePlan p;
    for (const auto& f : digests_.files) {
      p.files.push_back({f.path,
                         f.size,
                         {engine::ModelFileIntegrity::Algorithm::Sha256, f.sha256},
                         {{engine::ModelSourceRef::Kind::Upstream,
                           {},
                           {},
                           {},
                           server_->url(source + "/" + f.path)}}});
    }
    return p;
  }

  rt::Task<Staged> start(rt::Runtime& runtime, std::size_t slot) {
    const Kind kind = draw_.writers[slot].kind;
    std::optional<engine::ModelSourcePlan> p;
    if (kind == Kind::Plan) p = plan("/" + source(slot).filename().string());
    const std::size_t incarnation = scheduler_.incarnation(slot);
    return spawn_shared_staging(
        runtime, context(slot), node_name(slot), model(kind), std::move(p),
        [this, slot, incarnation](const Staged& answer) {
          scheduler_.answered(
              slot, incarnation, answer.has_value(),
              answer ? "staged at " + answer->root.string() : stg_error(answer),
              [&](const Scheduler::Excuses& excuses) {
                // A link without the weights manifest checks no bytes: its
                // answer vouches for none, but names what it placed.
                const Kind kind = draw_.writers[slot].kind;
                if (answer) answered_ = true;
                if (answer && kind != Kind::LinkNoManifest) successes_.push_back(slot);
                if (answer && kind == Kind::Plan) plan_answered_ = true;
                // A link without the manifest may answer on the revision refs/main names:
                // rule 2 judges what it wrote.
                if (answer && kind != Kind::LinkNoManifest && through_a_folder_link())
                  fail(fmt::format("rule 2: {} answered staged through a folder link",
                                   node_name(slot)));
                judge_rule_6(slot, answer ? std::nullopt : std::optional(stg_error(answer)),
                             excuses);
                if (excuses.own_ref_stands) {
                  if (excuses.ref_excuse) {
                    ++counts_.rule4_excused["at its failure: " + *excuses.ref_excuse];
                  } else {
                    ++counts_.rule4_judged;
                    fail(
                        fmt::format("rule 4, at {}'s answer: it failed, and refs/main still "
                                    "holds the file its own rename put there",
                                    node_name(slot)));
                  }
                }
                check_rules(node_name(slot) + "'s answer", false);
              });
        });
  }

  // A folder link below the repository folder, through which nothing is written: every writer
  // that stages R itself refuses there.
  bool through_a_folder_link() const {
    return draw_.layout == Layout::SubfolderLinkOutside || draw_.above != Above::None;
  }

  // Rule 6 on the answer of a writer with a good copy of R (`error` when it failed): it had to
  // succeed, unless what touched it while it ran excuses it, or the rules ask for its refusal:
  // a plan's of a folder without a record (only a link replaces it); a link's into a new
  // folder that another writer made meanwhile (its tree goes in whole, under its own claim);
  // every writer's through a folder link.
  void judge_rule_6(std::size_t slot, const std::optional<std::string>& error,
                    const Scheduler::Excuses& excuses) {
    const WriterDraw& w = draw_.writers[slot];
    if (w.copy != Copy::Good ||
        (w.kind != Kind::Plan && w.kind != Kind::Link && w.kind != Kind::LinkNoManifest))
      return;
    if (!error) {
      ++counts_.rule6_judged;
      return;
    }
    auto& excused = counts_.rule6_excused;
    if (through_a_folder_link()) {
      ++excused["a refusal the rules ask for"];
      return;
    }
    const bool refused = error->find(cache::kNotOwnedText) != std::string::npos;
    const bool no_record =
        draw_.layout == Layout::Empty || draw_.layout == Layout::FolderWithoutRecord;
    if (refused && no_record && (w.kind != Kind::Plan || draw_.layout != Layout::Empty)) {
      ++excused["a refusal the rules ask for"];
      return;
    }
    if (excuses.own_io) {
      ++excused["a read or write of its own made to fail"];
      return;
    }
    if (excuses.cut) {
      ++excused["a cut while it ran"];
      return;
    }
    if (excuses.changed) {
      ++excused["an entry replaced or removed by another writer while it ran"];
      return;
    }
    // A plan's claim that finds the folder made by another node's claim adds beside only where
    // that node's record stood when it read the record, before writing its own again; a writer
    // of the same folder that failed while this one ran may have released its claim's record
    // just then, and the folder that appears is refused as one made without a record.
    if (refused && excuses.failed_beside) {
      ++excused["a refusal beside a writer of the folder that failed while it ran"];
      return;
    }
    ++counts_.rule6_judged;
    fail(fmt::format("rule 6: {}, {} from {}, failed: {}", node_name(slot), kKindNames[int(w.kind)],
                     kCopyNames[int(w.copy)], *error));
  }

  void fail(std::string what) { failures_.push_back(std::move(what)); }

  // What R's file `rel` holds in the origin, links followed, against the manifest's bytes: a
  // file that lies outside the repository by its real path is not what another node reads.
  std::optional<std::string> wrong(const std::string& rel, const std::string& bytes) const {
    const fs::path p = origin_repo_ / "snapshots" / kStgRevision / rel;
    if (std::error_code ec; fs::exists(p, ec)) {
      const std::string real = canonical_text(p);
      if (!below(real, canonical_text(origin_repo_)))
        return fmt::format("a file outside the repository, {}", real);
    }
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
      for (const auto& [rel, bytes] : named_) {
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
    // 1, for a plan: every file of its plan holds the plan's bytes (its digest), the one the
    // manifest does not name too.
    if (plan_answered_) {
      for (const auto& [rel, bytes] : files_) {
        if (const auto bad = wrong(rel, bytes))
          fail(fmt::format("rule 1, at {}: after a plan's success R's {} holds {}", when, rel,
                           *bad));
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
    // 4, once nobody is between its refs/main and its answer: judged by the write that put
    // the file there.
    const fs::path ref = origin_repo_ / "refs/main";
    const auto text = bytes_at(ref);
    if (at_end && text && fs::is_regular_file(fs::symlink_status(ref))) {
      const std::string named(core::trim(*text));
      const bool answered = named == kStgRevision && (answered_ || !successes_.empty());
      const bool named_before =
          (other_named_ && named == kOtherRevision) || (r_named_before_ && named == kStgRevision);
      if (answered || named_before) {
        ++counts_.rule4_judged;
      } else {
        std::string who;
        struct stat st {};
        const auto excuse =
            ::lstat(ref.c_str(), &st) == 0 ? scheduler_.ref_excuse(st.st_ino, who) : std::nullopt;
        if (excuse) {
          ++counts_.rule4_excused[*excuse];
        } else {
          ++counts_.rule4_judged;
          fail(
              fmt::format("rule 4, at {}: refs/main names {}, which no writer answered for, "
                          "written by {}",
                          when, named, who));
        }
      }
    }
  }

  // A record beside the repository folder: some writer made or replaced the folder.
  bool made_by_a_writer() const { return fs::exists(cache::repo_lock_path(origin_repo_)); }

  const Draw& draw_;
  Scheduler& scheduler_;
  StgNode node_;
  test::TempDir www_;
  std::optional<test::FileServer> server_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<std::pair<std::string, std::string>> named_;
  cache::WeightsManifest digests_;  // of every file: a plan's
  json::Value manifest_;
  bool plan_answered_ = false;
  fs::path origin_repo_;
  bool other_named_ = false;
  // refs/main named R before any writer ran.
  bool r_named_before_ = false;
  std::vector<fs::path> outside_dirs_;
  std::map<fs::path, std::map<std::string, std::string>> outside_;
  std::vector<std::size_t> successes_;
  bool answered_ = false;
  RuleCounts counts_;
  std::map<std::string, std::set<ino_t>> checked_;
  std::vector<std::string> failures_;
};

// Over the seeds run: the stops drawn, and those some writer reached.
struct StopCounts {
  std::size_t drawn = 0;
  std::size_t reached = 0;
  std::size_t reads_drawn = 0;
  std::size_t reads_failed = 0;
  std::size_t writes_drawn = 0;
  std::size_t writes_failed = 0;
  std::size_t removals_drawn = 0;
  std::size_t removals_held = 0;
  RuleCounts rules;
};

// The seed's run; what broke a rule, with the seed's description and what happened.
std::optional<std::string> run_seed(std::uint64_t seed, StopCounts& counts) {
  const Draw d = draw(seed);
  auto scheduler = std::make_shared<Scheduler>();
  const InstalledFsOps installed(scheduler);
  const HashOpens hashes(*scheduler);
  std::vector<std::string> failures;
  {
    Run run(d, *scheduler);
    run.run([&] {
      if (!std::getenv("TARN_SHARED_STEPS")) return;
      // What each writer reached: the table reached_steps() is drawn from.
      const auto steps = scheduler->steps();
      for (std::size_t i = 0; i < steps.size(); ++i) {
        const WriterDraw& w = d.writers[i];
        fmt::print("steps: {} | {} | {} | {}stops | {} | {} hashes in the repository\n",
                   kLayoutNames[int(d.layout)], kKindNames[int(w.kind)], kCopyNames[int(w.copy)],
                   w.stops.empty() ? "no " : "", steps[i].first, steps[i].second);
      }
    });
    failures = run.failures();
    counts.rules.add(run.counts());
  }
  const auto [drawn, reached] = scheduler->stops_drawn_and_reached();
  counts.drawn += drawn;
  counts.reached += reached;
  const auto [reads_drawn, reads_failed] = scheduler->reads_drawn_and_failed();
  counts.reads_drawn += reads_drawn;
  counts.reads_failed += reads_failed;
  const auto [writes_drawn, writes_failed] = scheduler->writes_drawn_and_failed();
  counts.writes_drawn += writes_drawn;
  counts.writes_failed += writes_failed;
  const auto [removals_drawn, removals_held] = scheduler->removals_drawn_and_held();
  counts.removals_drawn += removals_drawn;
  counts.removals_held += removals_held;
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

// The fixed seeds of the plain run: 1 to 120, and seeds that caught a fault put back where
// few of those do (found by running a range with TARN_SHARED_SEEDS and TARN_SHARED_FIRST
// against each fault, and kept where they failed in each of three runs):
// - a standing claim's record that goes in over one that stands: 371, 12127;
// - a claim that lost the folder's making refusing: 489, 948, 1018, 1026, 1128, 1384, 3019;
// - a plan's failed copy of R in the shared origin removed by path, held while another writer
//   placed, checked and answered for R: 4759, 7449;
// - a take-back that never puts refs/main back, judged at the failing writer's answer: 112
//   (among the first);
// - the way's looks blind to a link at refs or above the marker: 59, 66, 67, 70 (among the
//   first), 13858;
// - a look at what stands that follows links wherever they lead: 4, 14, 24, 28 (among the
//   first), 1259, and most others, until the plan's look at a standing file confined the file
//   it leads to as well; with that look (and the manifest's check) in place no seed fails under
//   that fault alone, nor under a look at the answer dropped, now that no take-back removes a
//   checked file;
// - a take-back that removes what it placed whatever checked it or vouches for it: 2045, 8111,
//   14127, 14159; one that spares a file the manifest checked but not one only the plan's
//   digest checked: 2045;
// - a claim that lost the folder's making refusing, too: 383, 15409;
// - seeds that caught the take-back before it spared every checked file, and now fail under
//   those two faults in some runs only: 384, 5353, 9307, 14630, 14675, and 700158 (three good
//   plans into an empty folder, one refs/main write failing); 7353 in none of the last runs;
// - and the seeds named for earlier faults: a link beside that judged what stands by the size
//   in its own copy, 1245, 1360, 1463, 2145, 2286, 2354, 2651, 2749, 2870, 3008, 3149, 3519;
//   a removal by path that followed a blobs link, 172, 415, 771; the check without its
//   confinement to the repository's folder, 406, 603; a failed copy removed by path, 1274, 1285
//   (in some runs only); a link into a folder without a record
//   that put its tree in place of one another link answered for, 1714; and 1286, 2069, 2293,
//   2773, 3284.
// Seeds 9, 16 and 33 (among the first) draw the file the manifest does not name at the plan's
// size with other bytes: a plan that keeps it by its size breaks rule 1 there.
std::vector<std::uint64_t> fixed_seeds() {
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t s = 1; s <= 120; ++s) seeds.push_back(s);
  for (const std::uint64_t s :
       {172,  371,  383,  384,  406,   415,   489,   603,   771,   948,   1018,  1026,  1128,
        1245, 1259, 1274, 1285, 1286,  1360,  1384,  1463,  1714,  2045,  2069,  2145,  2286,
        2293, 2354, 2651, 2749, 2773,  2870,  3008,  3019,  3149,  3284,  3519,  4759,  5353,
        7353, 7449, 8111, 9307, 12127, 13858, 14127, 14159, 14630, 14675, 15409, 700158})
    seeds.push_back(s);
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
  StopCounts counts;
  std::vector<std::uint64_t> failing;
  for (const std::uint64_t seed : seeds) {
    if (const auto failure = run_seed(seed, counts)) {
      ++failed;
      failing.push_back(seed);
      ADD_FAILURE() << *failure;
    }
  }
  fmt::print(
      "{} of {} drawn stops were reached, {} of {} drawn read failures, {} of {} drawn write "
      "failures, {} of {} drawn holds at a first removal\n",
      counts.reached, counts.drawn, counts.reads_failed, counts.reads_drawn, counts.writes_failed,
      counts.writes_drawn, counts.removals_held, counts.removals_drawn);
  fmt::print("rule 4: {} judged, {}\n", counts.rules.rule4_judged,
             RuleCounts::told(counts.rules.rule4_excused));
  fmt::print("rule 6: {} answers of good writers judged, {}\n", counts.rules.rule6_judged,
             RuleCounts::told(counts.rules.rule6_excused));
  fmt::print("failing seeds: {}\n", fmt::join(failing, " "));
  EXPECT_EQ(failed, 0u) << "of " << seeds.size() << " seeds";
}

}  // namespace shared_origin_schedules
}  // namespace tarn::staging
