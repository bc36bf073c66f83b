// Import staging directories: imports build a repository (or the files to add to one) in a
// sibling of its destination and move the result into place at the end. One destination and
// suffix always name the same directory, so a later attempt finds what an earlier one left;
// an identity file beside it says which resumable copy it holds. The small filesystem steps
// every import path shares live here too. None of them follows a symbolic link: a link that
// stands where a directory or file of ours belongs is removed as itself, never entered.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cache/publish.hpp"
#include "import/operation.hpp"

namespace tarn::import {

inline constexpr std::string_view kSelectedFilesIdentity = "selected-files-v1";
inline constexpr std::string_view kImportTempInfix = ".tarn-import-";

// ".{D's name}.tarn-import-{suffix}" beside D.
std::expected<std::filesystem::path, ModelImportError> import_temp_name(
    const std::filesystem::path& dest, std::string_view suffix);
// "{S's name}.identity" beside S.
std::expected<std::filesystem::path, ModelImportError> import_staging_identity_path(
    const std::filesystem::path& staging);

// "{S's name}.moved-from" beside S: the folder a move renames into S, recorded and synced
// before the rename and removed once S was published or the folder put back. While it names
// a folder and S exists, S holds the user's only copy: nothing resets it.
std::expected<std::filesystem::path, ModelImportError> import_staging_source_record_path(
    const std::filesystem::path& staging);
std::expected<void, ModelImportError> record_moved_source(const std::filesystem::path& staging,
                                                          const std::filesystem::path& source);
// The recorded folder, when the record is there.
std::optional<std::filesystem::path> read_moved_source(const std::filesystem::path& staging);
// Removes the record (and syncs its directory); failures are left for the next attempt.
void forget_moved_source(const std::filesystem::path& staging);
// The suffix S was named with (a revision or a content root), when its name has one.
std::optional<std::string> import_staging_suffix(const std::filesystem::path& staging);
// Whether the folder a record names as moved from `source` really is in S: S holds the
// snapshot folder of its suffix, or the folder is gone from `source`. A move cut short
// between its record and its rename leaves neither, and its record is stale.
bool moved_folder_present(const std::filesystem::path& staging,
                          const std::filesystem::path& source);
// The record of a move whose S is gone (published, or put back) and whose removal a crash
// cut short.
void forget_finished_move(const std::filesystem::path& staging);
// S has an identity file: it holds a resumable copy, never a moved folder.
bool holds_resumable_copy(const std::filesystem::path& staging);
// Puts the folder a move placed at `moved` (S itself, or a directory inside it) back at
// `source`, then forgets the record. Nothing happens to anything when `source` is taken or
// `moved` is gone; the answer says whether the folder is back.
std::expected<bool, ModelImportError> restore_moved_source(const std::filesystem::path& staging,
                                                           const std::filesystem::path& moved,
                                                           const std::filesystem::path& source,
                                                           cache::FsOps& ops);

// restore_moved_source after `failure`; a failure to put the folder back is added to its
// text after `what`.
std::expected<bool, ModelImportError> restore_after_failed_publication(
    const ModelImportError& failure, std::string_view what, const std::filesystem::path& staging,
    const std::filesystem::path& moved, const std::filesystem::path& source, cache::FsOps& ops);

// Removes S and its identity file; refused while S holds a moved folder (a stale record is
// forgotten first).
std::expected<void, ModelImportError> reset_import_staging(const std::filesystem::path& staging);
// Keeps S only when its identity file holds exactly `identity`; otherwise starts it afresh.
std::expected<void, ModelImportError> create_import_staging(const std::filesystem::path& staging,
                                                            std::string_view identity);

// Deletes whatever stands at the path (a directory with its tree, a link as itself).
std::expected<void, ModelImportError> remove_stale_entry(const std::filesystem::path& path);
// Makes the path a real directory, replacing anything else standing there.
std::expected<void, ModelImportError> ensure_import_directory(const std::filesystem::path& path);
// Real directories for the root and each parent component of `relative`, which must be made
// of plain names only.
std::expected<void, ModelImportError> ensure_import_parents(const std::filesystem::path& root,
                                                            const std::filesystem::path& relative);
// What an earlier attempt left of a move source after publishing its content.
std::expected<void, ModelImportError> remove_source_after_move(const std::filesystem::path& source,
                                                               const ImportOperation& op);

}  // namespace tarn::import
