// Publishing the files of a fetched revision into its snapshot: everything that can be
// checked is checked before anything moves; then each file is synced and renamed into
// place, the directories are synced, and only then is `refs/main` pointed at the revision,
// so a crash leaves either the old ref or a complete, durable snapshot.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "cache/repo_remove.hpp"
#include "core/error.hpp"
#include "core/rt.hpp"
#include "core/unique_fd.hpp"

namespace tarn::cache {

namespace fs = std::filesystem;

inline constexpr std::string_view kNotOwnedText =
    "refusing to write into a model cache not owned by Tarnwell";
// The next text of refs/main is written under this name, a dot and 16 random hex digits of the
// publication's own, then renamed over refs/main.
inline constexpr std::string_view kNextRefName = ".main.tarn-publish";
inline constexpr std::string_view kBadRevisionText =
    "refusing to publish: the revision is not a plain directory name";
// A staged file, or a staged tree, that no longer is the one its writer checked or built.
inline constexpr std::string_view kStagedFileReplacedText =
    "staged file {} was replaced before its publication";
inline constexpr std::string_view kStagedTreeReplacedText =
    "staging directory {} was replaced before its publication";

// Which file or directory a name held when a writer checked or made it. A rename keeps it;
// whatever another writer puts under the name (a new file, a tree renamed in) has another,
// while a hard link of the checked file, the same bytes, has the same.
struct InodeId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const InodeId&) const = default;
};

InodeId inode_id_of(const struct stat& st);

// A file a writer put under a name, held open for as long as any copy of the note lives: its
// inode then names no other file (one created after it was replaced could get its number), and
// a later look at the name tells whether it still holds this very file.
struct PutFile {
  InodeId id;
  std::shared_ptr<const core::UniqueFd> held;
};

// A file as a check saw it: which file, its size and its modification time. A hard link of a
// copy that can be rewritten in place is the file checked only while all three stay.
struct FileStamp {
  InodeId id;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp_of(const struct stat& st);
// Blocking. The stamp of the file a name leads to (links followed); the errno otherwise.
std::expected<FileStamp, int> file_stamp_at(const fs::path& p);

// A file of a snapshot that this staging hashed against the weights manifest: its path in
// the snapshot and the file hashed. The completion's check takes the name for checked while it
// still leads to that very file.
struct CheckedFile {
  std::string path;
  FileStamp stamp;
};
// Blocking. What the name holds now, links not followed; the errno when it cannot be read.
std::expected<InodeId, int> inode_id_at(const fs::path& p);
// Blocking. The object an open descriptor names; the errno when it cannot be read.
std::expected<InodeId, int> inode_id_of_fd(int fd);

// An entry of a directory listing: the type the file system reports (DT_REG, DT_DIR, DT_LNK,
// ... or DT_UNKNOWN) and the inode.
struct ListedEntry {
  ino_t ino;
  unsigned char type;
  std::string name;
};

// The file operations whose order publication depends on, and those the tree copies choose
// between; tests record them or make them fail. Each returns 0 or an errno value, except the
// two byte moves.
class FsOps {
 public:
  virtual ~FsOps() = default;
  // Opens the file or directory (without blocking on a FIFO) and syncs its data and metadata.
  virtual int sync(const fs::path& p);
  // Appends the entries of the directory other than "." and "..". A read that fails part-way
  // leaves the entries read so far and returns its errno: the listing is then incomplete.
  virtual int list_directory(const fs::path& dir, std::vector<ListedEntry>& entries);
  virtual int rename(const fs::path& from, const fs::path& to);
  // Renames only when nothing holds `to` (EEXIST otherwise; EINVAL where the filesystem
  // cannot tell in one step).
  virtual int rename_noreplace(const fs::path& from, const fs::path& to);
  // Swaps two existing entries in one step (EINVAL where the filesystem cannot).
  virtual int exchange(const fs::path& a, const fs::path& b);
  // Hard-links `name` of one open directory to the same name in another.
  virtual int link_at(int from_dir, const char* name, int to_dir);
  // Hard-links `from` to the new name `to` (EEXIST when something holds it).
  virtual int link(const fs::path& from, const fs::path& to);
  // Creates the directory and its missing parents (mode 0777 before the umask).
  virtual int create_directories(const fs::path& p);
  // Creates the one directory `p` exclusively (EEXIST when anything holds the name).
  virtual int make_directory(const fs::path& p);
  // Removes the one entry `target` below `root` that is no directory (a link as itself), each
  // component opened without following a link: core::remove_entry_nofollow.
  virtual std::expected<void, core::IoError> remove_entry(const fs::path& root,
                                                          const fs::path& target);
  // The byte moves of a chunk copy, with the system calls' own contracts except that each
  // returns the bytes moved or -errno.
  virtual ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off, std::size_t len);
  virtual ssize_t sendfile(int out, int in, off_t* in_off, std::size_t len);
  // The operations every caller gets unless it names its own.
  static const std::shared_ptr<FsOps>& real();
  // Replaces what real() hands out (none: the plain operations again). Only for a test's
  // forked child, before it starts any work: that child then dies at the step its operations
  // choose, wherever the code under test takes the default; or for a test that installs them
  // before its runtime starts and puts the plain ones back once that runtime has ended.
  static void install_for_testing(std::shared_ptr<FsOps> ops);
};

struct PlannedPublishFile {
  std::string path;  // relative to the snapshot
  std::uint64_t size = 0;
  // The staged file its writer checked (its digest): only that file is published; another
  // one under its name refuses the publication. None: the staged name is trusted. Beside what
  // stands (`placed`) a file so checked holds the revision's own bytes once placed, and is never
  // taken back.
  std::optional<InodeId> checked;
  // Hashed against the weights manifest's sha256 for its path: once placed it holds the
  // manifest's bytes and is never taken back, and it may replace an entry the completion's
  // check finds wrong.
  bool verified = false;
  // The size and modification time the check saw as well: a staged hard link of a copy that
  // can be rewritten in place is refused once either changed.
  std::optional<FileStamp> stamp;
  // Its size is the revision's own (a plan's), never one writer's copy, and no weights manifest
  // will judge what stands: a regular file of another size standing under its name is then no
  // file of the revision, and it is replaced.
  bool replaces_other_size = false;
  // The entry (links not followed) that stood under the name and failed the plan's digest:
  // while the name still holds it, it is no file of the revision, and it is replaced as a file
  // of another size is.
  std::optional<InodeId> wrong_entry;
};

// What one publication placed into a repository, where other writers add their revisions too:
// the files it renamed in whose bytes no digest checked, each as the file it was before its
// rename, and the file its rename put at refs/main with the text refs/main held just before
// (none: there was no refs/main). Only these are taken back when the placed revision fails its
// check. `verified` are the files it placed that were checked against a digest (the weights
// manifest's, or the plan's): they hold the revision's own bytes, another node may have answered
// on them, and they are never taken back. `kept` are the names it left as they stood (an entry
// leading to a regular file) where its own digest for the name is the manifest's, each as the
// entry it found there: one that fails the check goes too where nobody trusts the revision, so
// that a wrong file a cut writer left never blocks the revision for good, unless `replacements`
// holds a checked staged file for it, which then takes its name. A name whose digest differs
// from the manifest's is never noted: this writer cannot tell which of the two is wrong.
struct PlacedSnapshot {
  struct Replacement {
    std::string path;  // in the snapshot
    fs::path source;
    FileStamp stamp;
  };
  std::string revision;
  std::vector<std::pair<fs::path, InodeId>> files;
  std::vector<CheckedFile> verified;
  std::vector<std::pair<fs::path, InodeId>> kept;
  std::vector<Replacement> replacements;
  // The file this writer put at refs/main (noted before its rename, which may fail having
  // acted): refs/main goes back only while its name still holds that very file, never by its
  // text, which another writer of the same revision writes too.
  std::optional<PutFile> ref_placed;
  std::optional<std::string> ref_before;
};

// Blocking. The entry at `path` (in the placed snapshot), which the completion's check found
// wrong, replaced by the checked staged file this writer holds for it, while that file is still
// the one checked and no link stands on the way to the name (looked at afresh just before the
// rename): the file, when it took the name; its check then stands.
std::optional<CheckedFile> replace_with_checked(const fs::path& repo_dir, PlacedSnapshot& placed,
                                                const std::string& path);

// Blocking. Whether a planned file of `size` bytes stands at `dest` (below `repo_dir`) as a
// publication beside what stands judges it for a file no weights manifest checks: a regular
// file, or a link to one inside the repository's folder, of that size. A link out of the
// folder leads elsewhere on every other node, and is no file of the revision. The error is a
// look that failed, which never passes for a file that is missing or present.
std::expected<bool, core::IoError> planned_file_stands(const fs::path& repo_dir,
                                                       const fs::path& dest, std::uint64_t size);

// Blocking. Takes back what one writer placed where other writers add theirs meanwhile: each
// placed file its name still holds (a blob only while no snapshot links it) and no marker
// vouches for, and refs/main put back to the text it held just before the writer wrote it
// (removed when there was none), only while its name still holds the file this writer put
// there. Another writer's files, and a refs/main it wrote since, stay. Best effort.
void take_back_placed(const fs::path& repo_dir, const PlacedSnapshot& placed);
// Blocking. The kept file at `file` (a path in the placed snapshot) taken back, while its name
// still holds the file found there and no marker vouches for it. Neither take-back removes
// through a link below the repository folder (remove_in_repo).
void take_back_kept(const fs::path& repo_dir, const PlacedSnapshot& placed, const fs::path& file);
// Blocking. The names of the blobs that the links under `dir` point at; none when they cannot
// all be known (a listing that failed other than with a name leading nowhere, a link that
// could not be read): a blob left out then may be one a revision still links to.
std::optional<std::set<std::string>> linked_blobs(const fs::path& dir);

// How an entry takes its name: renamed over whatever stands (the plain publication), or in the
// shared origin only where nothing stands (a hard link, then the staged name's removal), or by
// a rename over an entry that leads nowhere.
enum class Placement { Rename, Fill, Replace };

struct PublishEntry {
  std::string path;
  fs::path source;
  fs::path destination;
  std::optional<InodeId> checked;  // as PlannedPublishFile's, compared just before the rename
  Placement how = Placement::Rename;
  bool verified = false;
  std::optional<FileStamp> stamp;
  // As PlannedPublishFile's: a regular file of another size than `size` standing under the
  // name is replaced.
  std::uint64_t size = 0;
  bool replaces_other_size = false;
  std::optional<InodeId> wrong_entry;
};

class RepoClaim;

// With `claim` (a repository the caller's staging claimed before it existed), the folder is
// the claim's to make and to judge, in place of the ownership record's presence. `hold` is
// kept by the blocking publication until it has ended, also when this wait is dropped.
// With `placed` (a repository that other writers add to meanwhile) the publication only adds
// beside what stands: an entry that leads to a regular file inside the repository stays, for
// the completion's check to judge; a name where nothing stands is filled by a hard link, so
// that a file another writer puts there meanwhile is never renamed over; a link that leads
// nowhere is replaced; a directory goes, links not followed. There no write passes through a
// link on its way below the repository folder (WayLooks): each file's name, the snapshot's
// marker and refs/main are looked at before anything moves, and each name again (its new
// folders) just before its write; a link on the way fails the publication, naming it.
rt::Awaitable<std::expected<void, std::string>> publish_planned_files(
    fs::path repo_dir, std::string revision, fs::path staging_dir,
    std::vector<PlannedPublishFile> files, std::shared_ptr<FsOps> ops = FsOps::real(),
    std::shared_ptr<RepoClaim> claim = nullptr, std::shared_ptr<const void> hold = nullptr,
    std::shared_ptr<PlacedSnapshot> placed = nullptr);

// Blocking: moves and syncs in the one order that keeps refs/main pointing at complete data.
// An entry whose staged name no longer holds the file its writer checked fails the
// publication before that file moves, with kStagedFileReplacedText. A publication that fails
// after its first rename takes back what it placed (take_back_placed). With `placed`, what it
// placed is noted there, and refs/main is read just before it is written: a read that fails
// other than with a name leading nowhere fails the publication and refs/main is not written.
// With `way`, each entry's name and refs/main are looked at just before their writes.
std::expected<void, std::string> publish_staged_snapshot(
    const fs::path& repo_dir, const std::string& revision, const std::vector<PublishEntry>& entries,
    FsOps& ops, PlacedSnapshot* placed = nullptr, WayLooks* way = nullptr);

// Blocking. The text of refs/main (none when there is none, or it names nothing: no regular
// file); the error, naming the path, when it cannot be read.
std::expected<std::optional<std::string>, core::IoError> read_ref_main_text(
    const fs::path& repo_dir);

// Blocking: refs/main made to name `revision` through the next-ref file (written, synced,
// renamed, and the refs directory synced); the refs directory must exist. With `way` (a
// repository others write too) nothing is written while a link stands on the way to refs/main.
// With `put`, the file its rename puts at refs/main, noted just before the rename.
std::expected<void, std::string> publish_ref_main(const fs::path& repo_dir,
                                                  const std::string& revision, FsOps& ops,
                                                  WayLooks* way = nullptr,
                                                  std::optional<PutFile>* put = nullptr);
// Blocking: the same for a snapshot already in place, creating the refs directory (synced
// into the repository directory) when it is missing.
std::expected<void, std::string> point_ref_main(const fs::path& repo_dir,
                                                const std::string& revision,
                                                FsOps& ops = *FsOps::real(),
                                                WayLooks* way = nullptr);

}  // namespace tarn::cache
