// Replacing the worker's executable in place while the old process still runs from it,
// with the previous executable kept beside it as the rollback copy.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarn::selfupdate {

namespace fs = std::filesystem;

// The running executable as the kernel reports it for "/proc/self/exe", without the
// " (deleted)" it shows once the file was replaced.
std::expected<fs::path, core::IoError> current_exe_path();
// The same clean-up on a link text (only a text of at least 10 bytes loses the suffix).
std::string strip_deleted_suffix(std::string text);

// E with its extension set to "new" / "bak": a dot and the word appended when the file
// name has no extension, an existing extension replaced.
fs::path staged_executable_path(const fs::path& exe);
fs::path rollback_copy_path(const fs::path& exe);

// Stages the bytes as E.new (0755, synced), copies E to E.bak, renames E.new over E and
// syncs the directory. A failure before the rename leaves E untouched and no staged file;
// a failure to sync the directory puts the rollback copy back.
std::expected<void, std::string> swap_worker_binary(const fs::path& exe, std::string_view bytes);

// Renames E.bak over E (consuming the rollback copy) and syncs the directory.
std::expected<void, std::string> restore_rollback_backup(const fs::path& exe);

}  // namespace tarn::selfupdate
