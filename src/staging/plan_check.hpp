// What a plan keeps of what stands in the shared origin, and the look at a staging's answer.
// There a file of the plan that stands at its size may hold other bytes (a copy that rotted
// in place, a link to another revision's blob): it is kept only once its bytes match the
// plan's digest, hashed here or vouched for by a marker of a plan that hashed it at its size
// and modification time. The files a staging answers on are looked at once more just before
// its answer: each must still be the entry and the file it checked or placed, and refs/main
// must name the revision.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache/publish.hpp"
#include "cache/weights.hpp"
#include "core/error.hpp"
#include "engine/recipe.hpp"
#include "staging/observer.hpp"

namespace tarn::staging {

// A planned file kept as it stood: the entry under its name (links not followed) and the file
// it leads to, as they were when its bytes matched the plan's digest.
struct StandingFile {
  std::string path;  // in the snapshot
  cache::InodeId entry;
  cache::FileStamp file;
  // Hashed by this staging; otherwise a marker's plan entry vouched for it.
  bool hashed = false;
};

// One look at what stands for a planned file: kept (`stands`), or not: nothing of the
// revision there, or an entry whose bytes failed the digest (`wrong`, the entry itself), which
// the publication replaces by the fetched file while the name still holds it.
struct StandingLook {
  std::optional<StandingFile> stands;
  std::optional<cache::InodeId> wrong;
};

// Blocking. What stands at `snapshot / f.rel_path` judged by the plan's digest: first as the
// publication judges a file beside what stands (a regular file, or a link to one inside the
// repository's folder, of the planned size); then the file it leads to is hashed, unless
// `known` holds it as this staging already found it (entry and file unchanged), or a plan
// entry of the snapshot's marker (`vouches`) has the plan's digest for the path and the
// file's size and time. The hash runs on the calling thread and stops at `observer`'s cancel;
// it vouches only for the file it saw to the end, under the entry it saw. The error is a look
// or a hash that failed (ECANCELED when cancelled): it never passes for a wrong file.
std::expected<StandingLook, core::IoError> look_at_standing_file(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot,
    const engine::ModelSourcePlanFile& f, const std::vector<cache::PlanMarkerFile>& vouches,
    const std::vector<StandingFile>& known, const TransferObserver& observer);

// Called with the path of each standing file just before the plan hashes it (tests count the
// hashes with it). None by default.
void set_standing_hash_hook_for_testing(std::function<void(const std::filesystem::path&)> hook);

// Blocking. The marker's plan entries for the planned files in `files` (by path) that still
// stand as noted, written when this staging hashed or placed any of them; never through a
// link on the way to the marker. A failure only costs the next plan a hash.
void vouch_for_plan_files(const std::filesystem::path& repo_dir,
                          const std::filesystem::path& snapshot,
                          const engine::ModelSourcePlan& plan,
                          const std::vector<StandingFile>& files);

// A file of a staging's answer: its path in the snapshot, the entry under the name where the
// staging noted it, and the file the name leads to (links followed), with its size and time
// where they were noted.
struct AnswerFile {
  std::string path;
  std::optional<cache::InodeId> entry;
  cache::InodeId file;
  std::optional<cache::FileStamp> stamp;
};

// Blocking. The last look before a staging in the shared origin answers staged on `revision`:
// each file of `files` still the entry and file noted, and leading inside the repository's
// folder; where one went or changed, the staging's own checked copy (`placed`'s replacement
// for the name, as the completion's check puts it) takes the name, and is looked at again.
// refs/main is made to name the revision when it names another or none. The error names the
// file, or refs/main, that the answer cannot stand on.
std::expected<void, std::string> look_at_answer(const std::filesystem::path& repo_dir,
                                                const std::string& revision,
                                                const std::vector<AnswerFile>& files,
                                                cache::PlacedSnapshot* placed);

// Called with the repository's folder as the look at an answer begins, after the staging's
// check and final record (tests change the tree there). None by default.
void set_answer_look_hook_for_testing(std::function<void(const std::filesystem::path&)> hook);

// The files of an answer: what the manifest's check saw, what the plan kept as it stood, and
// what the publication placed (blobs left out: the snapshot's names lead to them).
std::vector<AnswerFile> answer_files(const std::filesystem::path& snapshot,
                                     const std::vector<cache::CheckedFile>& manifest_checked,
                                     const std::vector<StandingFile>& stood,
                                     const cache::PlacedSnapshot* placed);

// Blocking. The files the publication placed for a plan, as they stand now, for the marker's
// plan entries: each name that still holds the placed file.
std::vector<StandingFile> placed_plan_files(const std::filesystem::path& snapshot,
                                            const cache::PlacedSnapshot& placed);

}  // namespace tarn::staging
