// Replacing the worker's executable in place while the old process still runs from it,
// with the previous executable kept beside it as the rollback copy.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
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

// Run once the rollback copy is safe and just before the new executable takes E's place; its
// error text fails the swap with E untouched.
using BeforeSwap = std::function<std::expected<void, std::string>()>;

// Stages the bytes as E.new (0755, synced), copies E to E.bak (through a synced temporary
// renamed over E.bak, then the directory synced: E.bak is whole at every instant), runs
// `before_rename`,
// renames E.new over E and syncs the directory. A failure before the rename leaves E
// untouched and no staged file; a failure to sync the directory puts the rollback copy back.
std::expected<void, std::string> swap_worker_binary(const fs::path& exe, std::string_view bytes,
                                                    const BeforeSwap& before_rename = {});

// Renames E.bak over E (consuming the rollback copy) and syncs the directory. Only a
// regular, non-empty E.bak is renamed; otherwise E stays and the error says why.
std::expected<void, std::string> restore_rollback_backup(const fs::path& exe);

// The steps of a swap that decide what survives a power loss, as a test observes them.
enum class SwapStep {
  SyncStaged,           // fsync of E.new
  CopyBackup,           // E's bytes about to be copied into the rollback copy's temporary
  SyncBackup,           // fsync of that temporary
  RenameBackup,         // the temporary renamed over E.bak (the path is E.bak)
  SyncBackupDirectory,  // fsync of E's directory after that rename
  Rename,               // E.new renamed over E (the path is E)
  SyncDirectory,        // fsync of E's directory, also after a restore
};
// Called before each step with the file it concerns: 0 lets the step run, an errno fails it
// as the system call would have. Process-wide; an empty hook (the default) observes nothing.
using SwapStepHook = std::function<int(SwapStep, const fs::path&)>;
void set_swap_step_hook(SwapStepHook hook);

}  // namespace tarn::selfupdate
