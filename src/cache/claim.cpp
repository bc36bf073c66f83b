#include "cache/claim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "cache/copy.hpp"
#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/test_hook.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"

namespace tarn::cache {

namespace {

// A record is one short line; anything longer is not one the worker wrote.
constexpr std::size_t kMaxClaimRecordBytes = 64 * 1024;

std::string not_owned() {
  return std::string(kNotOwnedText);
}

// Nothing at all stands under the name.
bool name_is_free(const fs::path& repo_dir) {
  struct stat st {};
  return ::lstat(repo_dir.c_str(), &st) != 0 && errno == ENOENT;
}

// The record put where no record stands, in one step that no other node's write interleaves
// with: written and synced under a name of its own, then hard-linked to the record's name
// (EEXIST: a record stands), or renamed there without replacing where hard links are refused. A
// link whose reply was lost (over NFS) may fail although it was made: the temporary and the record
// are then one file. False where a record stands.
std::expected<bool, core::IoError> link_record_where_none(const fs::path& repo_dir,
                                                          std::string_view record, FsOps& ops) {
  const fs::path path = repo_lock_path(repo_dir);
  auto written = core::write_own_temporary(path, record);
  if (!written) return std::unexpected(std::move(written.error()));
  const fs::path& tmp = *written;
  int err = ops.link(tmp, path);
  if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP) {
    // A filesystem without hard links: a rename that refuses to replace where it can, else a
    // rename after a look just before.
    err = ops.rename_noreplace(tmp, path);
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      struct stat st {};
      err = ::lstat(path.c_str(), &st) == 0 ? EEXIST : ops.rename(tmp, path);
    }
  }
  struct stat made_st {};
  struct stat record_st {};
  const bool made =
      err == 0 || (::lstat(tmp.c_str(), &made_st) == 0 && ::lstat(path.c_str(), &record_st) == 0 &&
                   inode_id_of(made_st) == inode_id_of(record_st));
  ::unlink(tmp.c_str());
  if (made) {
    (void)core::fsync_dir(path.parent_path());
    return true;
  }
  if (err == EEXIST) return false;
  return std::unexpected(core::IoError::from_errno(err));
}

// The record written in place of a claim's record that a look saw: written and synced under a
// name of its own, then swapped with the record's name in one step, so that what it displaced
// is known. A final record that another node's staging wrote since the look (its tree is
// finished, and its success may have been answered) goes back under the name at once: a claim
// never stands in its place, nor in place of a record it cannot read. Where the filesystem
// cannot swap, a rename over the record.
void write_over_claim_record(const fs::path& repo_dir, std::string_view record) {
  const fs::path path = repo_lock_path(repo_dir);
  auto written = core::write_own_temporary(path, record);
  if (!written) return;
  const fs::path& tmp = *written;
  // Plain system calls, as for link_record_where_none.
  static FsOps system;
  const int err = system.exchange(tmp, path);
  if (err == 0) {
    // What cannot be read may be a final record: it goes back as well.
    const auto displaced = core::read_named_file(tmp, kMaxClaimRecordBytes);
    if (!displaced || !is_unfinished_claim_record(*displaced)) (void)system.exchange(tmp, path);
  } else if (err == ENOENT) {
    // The record went meanwhile (its claim was released): this one goes in only where none is.
    (void)link_record_where_none(repo_dir, record, system);
  } else {
    (void)system.rename(tmp, path);
  }
  ::unlink(tmp.c_str());
  (void)core::fsync_dir(path.parent_path());
}

core::TestHook<const fs::path&>& record_look_hook() {
  static core::TestHook<const fs::path&> hook;
  return hook;
}

// In a hub other nodes write, a claim's record goes only where no record is, in place of
// another claim's, or in place of a final record beside no folder. A final record (this
// node's or another's) beside a folder stays: it marks a tree a staging finished, and a claim
// that tree refuses would leave its own record there for good. One beside nothing describes
// nothing (its folder was deleted, or removed by the writer whose check failed on it), and
// kept it would hide this claim from whoever looks for a staging under way (a handover). A
// record that cannot be read as one stays too: it is no claim's. A folder another node's claim
// makes between the look and the write finds this claim's record, as it finds any claim's.
// Where no record stood at the look, this one goes in only while none does: a record another
// node wrote meanwhile is never written over unseen. The record that stood, when one did.
std::optional<std::string> write_shared_claim_record(const fs::path& repo_dir,
                                                     std::string_view record) {
  auto text = read_repo_record(repo_dir);
  record_look_hook()(repo_dir);
  if (!text && text.error().os_error() == ENOENT) {
    // Plain system calls: a claim's records are no steps of the file operations a test
    // installs.
    static FsOps system;
    if (auto put = link_record_where_none(repo_dir, record, system); !put || *put)
      return std::nullopt;
    text = read_repo_record(repo_dir);
    // A name that still reads as no record (a link to nothing) holds none: written over.
    if (!text && text.error().os_error() == ENOENT) {
      (void)write_repo_record(repo_dir, record);
      return std::nullopt;
    }
  }
  if (!text) return std::nullopt;
  if (*text != record && is_unfinished_claim_record(*text)) {
    write_over_claim_record(repo_dir, record);
  } else if (*text != record && name_is_free(repo_dir)) {
    (void)write_repo_record(repo_dir, record);
  }
  return std::move(*text);
}

// What a tree brings to the name, noted before it takes it: every entry but its directories,
// each as the file it is (links not followed), with refs/main as the file it puts there. An
// entry that is, or leads to, a file its writer checked against the weights manifest is left
// out: it holds the manifest's bytes and is never taken back.
PlacedSnapshot note_tree(const fs::path& staging, const fs::path& repo_dir,
                         const std::vector<InodeId>& checked) {
  PlacedSnapshot out;
  if (auto revision = read_repo_revision(staging)) out.revision = std::move(*revision);
  const fs::path ref = fs::path("refs") / "main";
  // The tree's own refs/main is the file its rename puts there.
  auto held = std::make_shared<const core::UniqueFd>(
      ::open((staging / ref).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (*held) {
    if (auto id = inode_id_of_fd(held->get())) out.ref_placed = PutFile{*id, std::move(held)};
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (fs::is_directory(it->symlink_status(sec)) || sec) continue;
    const fs::path rel = it->path().lexically_relative(staging);
    if (rel == ref) continue;
    struct stat led {};
    if (!checked.empty() && ::stat(it->path().c_str(), &led) == 0 &&
        std::find(checked.begin(), checked.end(), inode_id_of(led)) != checked.end())
      continue;
    if (auto id = inode_id_at(it->path())) out.files.emplace_back(repo_dir / rel, *id);
  }
  return out;
}

}  // namespace

std::shared_ptr<RepoClaim> RepoClaim::take(fs::path repo_dir, std::string_view record,
                                           bool shared_hub) {
  std::shared_ptr<RepoClaim> claim(new RepoClaim(repo_dir, std::string(record), shared_hub));
  if (shared_hub) {
    // What stood before this claim's record went over another node's claim: that node may make
    // the folder before this claim gets to it.
    claim->another_record_at_take_ =
        claim->names_another_node(write_shared_claim_record(repo_dir, record));
  } else {
    (void)write_repo_record(repo_dir, record);
  }
  return claim;
}

std::shared_ptr<RepoClaim> RepoClaim::take_standing(fs::path repo_dir, std::string_view record) {
  return std::shared_ptr<RepoClaim>(new RepoClaim(repo_dir, std::string(record), true, true));
}

RepoClaim::~RepoClaim() {
  release();
}

bool RepoClaim::holds_folder_locked() const {
  if (!made_) return false;
  struct stat st {};
  return ::lstat(repo_dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && inode_id_of(st) == *made_;
}

void RepoClaim::record_made_locked() {
  struct stat st {};
  if (::lstat(repo_dir_.c_str(), &st) == 0) made_ = inode_id_of(st);
}

std::optional<std::string> RepoClaim::reassert_record_locked() const {
  if (!shared_hub_) return std::nullopt;
  return write_shared_claim_record(repo_dir_, record_);
}

bool RepoClaim::holds_folder() const {
  std::lock_guard l(m_);
  return holds_folder_locked();
}

std::expected<void, std::string> RepoClaim::check_not_ended() const {
  std::lock_guard l(m_);
  if (ended_) return std::unexpected(std::string(kClaimEndedText));
  return {};
}

std::expected<void, std::string> RepoClaim::check_name() const {
  std::lock_guard l(m_);
  if (ended_) return std::unexpected(std::string(kClaimEndedText));
  if (made_) {
    if (!holds_folder_locked()) return std::unexpected(not_owned());
    return {};
  }
  struct stat st {};
  if (::lstat(repo_dir_.c_str(), &st) == 0 || errno != ENOENT) return std::unexpected(not_owned());
  return {};
}

bool RepoClaim::names_another_node(const std::optional<std::string>& text) const {
  if (!shared_hub_ || !text || *text == record_) return false;
  const auto node = record_node_id(*text);
  return node && node != record_node_id(record_);
}

bool RepoClaim::another_nodes_record_locked() const {
  auto text = read_repo_record(repo_dir_);
  return text && names_another_node(*text);
}

bool RepoClaim::adds_beside() const {
  std::lock_guard l(m_);
  return beside_;
}

std::expected<RepoClaim::Folder, std::string> RepoClaim::make_folder(const fs::path& inside,
                                                                     FsOps& ops) {
  std::lock_guard l(m_);
  if (ended_) return std::unexpected(std::string(kClaimEndedText));
  if (made_) {
    if (!holds_folder_locked()) return std::unexpected(not_owned());
  } else {
    // What stood before this claim's record went in again, which hides it.
    const bool another_record =
        names_another_node(reassert_record_locked()) || another_record_at_take_;
    // Exclusive: a folder that appeared under the name is somebody else's.
    if (const int err = ops.make_directory(repo_dir_); err != 0) {
      if (err != EEXIST) {
        return std::unexpected(fmt::format("create repository directory {}: {}", repo_dir_.string(),
                                           core::IoError::from_errno(err).to_string()));
      }
      // Or a record another node's claim wrote over this one since: a claim writes its record
      // before it makes its folder, so the folder is that claim's (two claims taken at once,
      // where this one wrote its record last before the other's making).
      struct stat st {};
      if ((!another_record && !another_nodes_record_locked()) ||
          ::lstat(repo_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(not_owned());
      // Another node's claim made it while this one waited: both stage the same revision as
      // two nodes sent one model at once do, and this one adds beside as if it had found the
      // folder. Its claim ends here; the record stays beside the folder (as release leaves
      // it), for that node's final record or this staging's own to replace.
      ended_ = true;
      beside_ = true;
    } else {
      record_made_locked();
    }
  }
  // Still under the lock: a release meanwhile would find the folder empty and take it away
  // from under the files about to come.
  if (const int err = ops.create_directories(repo_dir_ / inside); err != 0) {
    return std::unexpected(
        fmt::format("create destination snapshot: {}", core::IoError::from_errno(err).to_string()));
  }
  return beside_ ? Folder::Beside : Folder::Own;
}

std::expected<void, CacheCopyError> RepoClaim::put_tree(const fs::path& staging, FsOps& ops,
                                                        const std::optional<InodeId>& built,
                                                        const std::vector<InodeId>& checked) {
  std::lock_guard l(m_);
  if (ended_) return std::unexpected(CacheCopyError::canceled());
  // The tree handed over, held open from here on: a refusal takes away this very tree, never
  // one another process made under the staging name since.
  const core::UniqueFd handed(
      ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A folder of its own that is already in place is a tree published before.
  if (!made_ && !standing_) reassert_record_locked();
  if (!made_ && handed) placed_ = note_tree(staging, repo_dir_, checked);
  std::expected<void, CacheCopyError> put(std::unexpect, CacheCopyError::message(not_owned()));
  if (!made_) {
    put = standing_ ? replace_standing_locked(staging, ops, built)
                    : publish_new_tree_durably(staging, repo_dir_, ops, built);
  }
  if (put) {
    record_made_locked();
    return put;
  }
  // Refused by what holds the name: the staging built the tree for this name alone, and its
  // identity file, which would let a later staging resume it, is already gone. Removed here,
  // under the claim's lock and so before the claim can end and free the repository for
  // another staging, and in the same blocking step as the refusal, which a cancellation of
  // the waiting staging does not cut short.
  const bool refused_by_name =
      put.error().kind() == CacheCopyError::Kind::Message && put.error().text() == kNotOwnedText;
  if (refused_by_name && handed) {
    (void)core::remove_tree_nofollow(staging.parent_path(), staging, handed.get());
  }
  return put;
}

std::expected<void, CacheCopyError> RepoClaim::replace_standing_locked(
    const fs::path& staging, FsOps& ops, const std::optional<InodeId>& built) {
  bool taken = false;
  ReplaceTerms terms;
  terms.take = [&]() -> std::expected<void, CacheCopyError> {
    auto linked = link_record_where_none(repo_dir_, record_, ops);
    if (!linked) {
      return std::unexpected(CacheCopyError::io_context(
          "write the repository's ownership record failed", std::move(linked.error())));
    }
    if (!*linked) return std::unexpected(CacheCopyError::message(not_owned()));
    taken = true;
    return {};
  };
  // Another node that added beside the folder under this record, and answered on it, wrote its
  // final record in this one's place.
  terms.kept = [&] {
    auto text = read_repo_record(repo_dir_);
    return text && *text == record_;
  };
  std::optional<InodeId> tree = built;
  if (auto id = inode_id_at(staging); !tree && id) tree = *id;
  auto put = publish_tree_durably(staging, repo_dir_, ops, built, &terms);
  // A record whose tree never took the name claims nothing.
  struct stat st {};
  const bool in_place = tree && ::lstat(repo_dir_.c_str(), &st) == 0 && inode_id_of(st) == *tree;
  if (!put && taken && !in_place) drop_own_record_locked();
  return put;
}

void RepoClaim::drop_own_record_locked() const {
  auto text = read_repo_record(repo_dir_);
  if (text && *text == record_) ::unlink(repo_lock_path(repo_dir_).c_str());
}

bool RepoClaim::remove_own_tree(const fs::path& hub) {
  std::lock_guard l(m_);
  if (ended_ || !holds_folder_locked()) return false;
  if (shared_hub_) {
    auto text = read_repo_record(repo_dir_);
    if (!text || *text != record_) return false;
  }
  return core::remove_tree_nofollow(hub, repo_dir_).has_value();
}

std::optional<PlacedSnapshot> RepoClaim::placed_tree() const {
  std::lock_guard l(m_);
  if (!made_) return std::nullopt;
  return placed_;
}

bool RepoClaim::complete(std::string_view record) {
  std::lock_guard l(m_);
  if (ended_ || !holds_folder_locked()) return false;
  ended_ = true;
  return write_repo_record(repo_dir_, record);
}

void RepoClaim::release() {
  std::lock_guard l(m_);
  if (ended_) return;
  ended_ = true;
  const bool own = holds_folder_locked();
  if (own && ::rmdir(repo_dir_.c_str()) != 0) {
    // The staging's own files are in it: the folder stays the worker's.
    return;
  }
  struct stat st {};
  if (!own && shared_hub_ && ::lstat(repo_dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  drop_own_record_locked();
}

void set_claim_record_look_hook_for_testing(std::function<void(const fs::path&)> hook) {
  record_look_hook().set(std::move(hook));
}

std::expected<std::string, core::IoError> read_repo_record(const fs::path& repo_dir) {
  return core::read_named_file(repo_lock_path(repo_dir), kMaxClaimRecordBytes);
}

std::expected<std::optional<std::string>, core::IoError> read_repo_record_checked(
    const fs::path& repo_dir) {
  auto text = read_repo_record(repo_dir);
  if (text) return std::optional<std::string>(std::move(*text));
  const int err = text.error().os_error();
  if (err == 0 || is_absent_errno(err)) return std::optional<std::string>();
  return std::unexpected(path_io_error("read", repo_lock_path(repo_dir), err));
}

bool has_unfinished_claim(const fs::path& repo_dir, std::optional<std::string_view> node) {
  auto text = read_repo_record(repo_dir);
  return text && is_unfinished_claim_record(*text, node);
}

bool record_found_tree(const fs::path& repo_dir, std::string_view record) {
  if (!has_unfinished_claim(repo_dir)) return false;
  return write_repo_record(repo_dir, record);
}

std::optional<OtherGeneration> other_generation_claim(const fs::path& repo_dir,
                                                      std::optional<std::string_view> node) {
  const OtherGeneration other = other_generation();
  if (other == OtherGeneration::None || !has_unfinished_claim(repo_dir, node)) return std::nullopt;
  return other;
}

bool drop_unfinished_claim(const fs::path& repo_dir, std::optional<std::string_view> node) {
  // The other generation's claim looks like a killed staging's from here.
  if (other_generation() != OtherGeneration::None) return false;
  if (!name_is_free(repo_dir)) return false;
  if (!has_unfinished_claim(repo_dir, node)) return false;
  return ::unlink(repo_lock_path(repo_dir).c_str()) == 0;
}

std::optional<std::string> record_node_id(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* writer = parsed->as_object().if_contains("node_id");
  if (!writer || !writer->is_string()) return std::nullopt;
  return std::string(writer->as_string());
}

bool is_unfinished_claim_record(std::string_view text, std::optional<std::string_view> node) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto& record = parsed->as_object();
  const auto* source = record.if_contains("source");
  if (!source || !source->is_string() || source->as_string() != kUnfinishedSource) return false;
  return !node || record_node_id(text) == *node;
}

}  // namespace tarn::cache
