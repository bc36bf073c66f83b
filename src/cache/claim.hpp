// A staging's hold on the name of a repository folder that does not exist yet.
//
// The ownership record is written before anything else, so that whatever a crash leaves under
// the name is recognisably the worker's own and the next staging finishes it. The record
// covers only a folder the claim itself makes, created exclusively: a folder that appears
// under the name otherwise is somebody else's, is never written into, replaced or adopted,
// and the record goes. A claim that ends without a folder of its own leaves no record.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cache/copy_error.hpp"
#include "cache/generations.hpp"
#include "cache/publish.hpp"
#include "core/error.hpp"

namespace tarn::cache {

namespace fs = std::filesystem;

// The source label of a record written before the repository's files are in place;
// completion replaces it with the label of the source that delivered them.
inline constexpr std::string_view kUnfinishedSource = "staging";
// What a step of a claim that has already ended answers: the staging is over.
inline constexpr std::string_view kClaimEndedText = kTransferCanceledText;

class RepoClaim {
 public:
  // Blocking: `record` written (synced, through a temporary) as the repository's ownership
  // record; the folder must not exist yet. A record that cannot be written only leaves the
  // crash unprotected: the claim still makes the folder exclusively. `shared_hub`: other
  // nodes claim names in the same hub (the shared origin), each writing its record over the
  // claim's before it, never over a final record beside a folder under the name.
  static std::shared_ptr<RepoClaim> take(fs::path repo_dir, std::string_view record,
                                         bool shared_hub = false);
  // Blocking. In a shared hub, a claim on a folder that stands under the name without any
  // record (somebody's incomplete copy), which a complete tree replaces whole. Only one writer
  // may: put_tree writes `record` where no record stands, in one step another node's write
  // cannot interleave with, just before its tree takes the name, and a record standing there
  // (another node took the folder since) refuses with kNotOwnedText, nothing changed. From
  // then on it is the claim's own folder, and the claim ends as one that made it.
  static std::shared_ptr<RepoClaim> take_standing(fs::path repo_dir, std::string_view record);

  RepoClaim(const RepoClaim&) = delete;
  RepoClaim& operator=(const RepoClaim&) = delete;
  ~RepoClaim();

  // Blocking. kNotOwnedText when something this claim did not make holds the name,
  // kClaimEndedText once the claim has ended.
  std::expected<void, std::string> check_name() const;
  // Blocking. kClaimEndedText once the claim has ended.
  std::expected<void, std::string> check_not_ended() const;
  // What making the folder came to: the claim's own folder, or, in a shared hub, another
  // node's folder that this staging adds beside.
  enum class Folder { Own, Beside };
  // Blocking. The folder, made exclusively on first use, with `inside` (a relative path)
  // created in it. In a shared hub, where another node's claim or final record stood just
  // before this claim's record went in (when taken, or again here), or stands in its place
  // once the folder is found made, a folder that took the name meanwhile is that node's: the claim
  // ends there (its record stays, as release() leaves it beside a folder), and the staging adds
  // beside it as a writer that found the folder (Folder::Beside). A folder that appeared where no
  // other record stood is somebody else's, refused with kNotOwnedText.
  std::expected<Folder, std::string> make_folder(const fs::path& inside, FsOps& ops);
  // Whether make_folder found another node's folder to add beside.
  bool adds_beside() const;
  // Blocking. The complete tree `staging` takes the name; whatever holds the name already
  // (but the folder a standing claim replaces, while its record is the claim's own, before the
  // tree moves and after) stays where it is and the claim refuses with kNotOwnedText, removing
  // the refused tree (the staging's own, which nothing can resume or publish). Once the claim has
  // ended the tree is left as it is: the repository may be another staging's by then. With `built`,
  // only that directory takes the name (check_staged_tree). `checked` are the files its writer
  // checked against the weights manifest: the tree's entries that are or lead to them are never
  // taken back (placed_tree leaves them out).
  std::expected<void, CacheCopyError> put_tree(const fs::path& staging, FsOps& ops,
                                               const std::optional<InodeId>& built = std::nullopt,
                                               const std::vector<InodeId>& checked = {});
  // Whether the name holds the folder this claim made.
  bool holds_folder() const;
  // Blocking. The folder this claim made taken away with all it holds (nothing under it is
  // followed; `hub` is its parent), while the name still holds it and the claim has not
  // ended. In a shared hub only while the record is still the claim's own: another node's
  // final record there says that node checked the tree and may have answered success on it,
  // and another node's claim that it may be checking it now. True when the folder went.
  bool remove_own_tree(const fs::path& hub);
  // What the tree put_tree placed brought to the name, noted before it took it (none when no
  // tree of this claim took it): what a writer whose check failed takes back where
  // remove_own_tree refuses.
  std::optional<PlacedSnapshot> placed_tree() const;
  // Blocking. The final record written in place of the claim's own; the folder is then the
  // worker's for good and releasing changes nothing.
  bool complete(std::string_view record);
  // Blocking, and only the first call acts. An empty folder of its own goes (with rmdir),
  // and the record with it; a folder of its own that holds anything stays with the record:
  // it is the staging's own partial publication, which the next staging finishes. Without a
  // folder of its own the record goes and whatever holds the name stays untouched. Only the
  // claim's own record is removed. In a shared hub it stays beside a folder under the name:
  // another node's claim may have made that folder after this record replaced its own, and
  // the folder would be nobody's without it.
  void release();

 private:
  RepoClaim(fs::path repo_dir, std::string record, bool shared_hub, bool standing = false)
      : repo_dir_(std::move(repo_dir)),
        record_(std::move(record)),
        shared_hub_(shared_hub),
        standing_(standing) {}
  // The standing folder replaced by the tree, under the claim's record taken just before.
  std::expected<void, CacheCopyError> replace_standing_locked(const fs::path& staging, FsOps& ops,
                                                              const std::optional<InodeId>& built);
  // The claim's own record taken away, while it is still its own text.
  void drop_own_record_locked() const;
  bool holds_folder_locked() const;
  void record_made_locked();
  // In a shared hub, the claim's own record written again before its folder is made, when
  // another node's claim (or its release) has replaced or removed it meanwhile: the folder
  // must never stand there without a record. A final record beside a folder stays as it is.
  // The record that stood before, when one did.
  std::optional<std::string> reassert_record_locked() const;
  // In a shared hub, whether the record under the name is another node's (a claim's or a final
  // one): a writer of the worker may be making the folder.
  bool another_nodes_record_locked() const;
  // Whether a record's text is another node's (a claim's or a final one).
  bool names_another_node(const std::optional<std::string>& text) const;

  const fs::path repo_dir_;
  // The claim's own record: only that text is ever taken away again, never a record another
  // writer put under the name meanwhile (another node, in a shared origin).
  const std::string record_;
  const bool shared_hub_;
  // A folder stood under the name without a record when the claim was taken.
  const bool standing_;
  mutable std::mutex m_;
  std::optional<InodeId> made_;  // the folder this claim made
  std::optional<PlacedSnapshot> placed_;
  bool ended_ = false;
  bool beside_ = false;
  // Another node's record stood when this claim's record first went in.
  bool another_record_at_take_ = false;
};

// Called in a shared hub between a claim's look at the record and its write of its own, with
// the repository folder's path (tests: another node's claim comes in between).
void set_claim_record_look_hook_for_testing(std::function<void(const fs::path&)> hook);

// Whether an ownership record's text is a claim's own, written before its folder existed
// (source "staging"), and by `node` when one is named. The text comes from a cache others can
// write: anything else says no.
bool is_unfinished_claim_record(std::string_view text,
                                std::optional<std::string_view> node = std::nullopt);

// The node an ownership record's text names (its "node_id"); none for text that is no record
// or names none.
std::optional<std::string> record_node_id(std::string_view text);

// Blocking. The text of the repository's ownership record, exactly; a file larger than any
// record the worker writes is refused as unreadable.
std::expected<std::string, core::IoError> read_repo_record(const fs::path& repo_dir);
// The same where a read error must not pass for absent (a tree others share): none when there
// is no record the worker wrote (no file, no regular file, too large), the error, naming the
// record's path, when it cannot be read.
std::expected<std::optional<std::string>, core::IoError> read_repo_record_checked(
    const fs::path& repo_dir);

// Blocking. Whether the repository's record is a claim's own (and `node`'s when one is named),
// whatever stands under the name: a staging in progress or one that was killed.
bool has_unfinished_claim(const fs::path& repo_dir,
                          std::optional<std::string_view> node = std::nullopt);

// Blocking. A complete tree that a staging found under the name and verified, whose record is
// still a claim's own (its staging ended, or will end, before writing the final one): `record`
// written in its place, so the tree keeps a final record. Another record, or none (the tree
// may be an operator's), stays. True when it was written.
bool record_found_tree(const fs::path& repo_dir, std::string_view record);

// Blocking. The other generation of the worker that may be staging the repository: one may
// write the caches now (a handover is under way) and a claim's record (`node`'s when one is
// named) stands under the name. Its stagings hold no lock of this process: the record is all
// there is to see of them.
std::optional<OtherGeneration> other_generation_claim(
    const fs::path& repo_dir, std::optional<std::string_view> node = std::nullopt);

// Blocking. A record that a killed staging left for a folder it never made: source
// "staging" (written by `node` when one is named) and no folder under the name. Removed; true
// when it was. Records of other sources and records beside any entry stay, and so does every
// record while another generation of the worker may be staging (`other_generation`). The
// caller holds the repository's target lock and no stage operation is registered for it.
bool drop_unfinished_claim(const fs::path& repo_dir,
                           std::optional<std::string_view> node = std::nullopt);

}  // namespace tarn::cache
