#include "selfupdate/binary_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "selfupdate/unique_fd.hpp"

namespace tarn::selfupdate {
namespace {

constexpr std::string_view kSwapLog = "selfupdate";
constexpr std::string_view kDeletedSuffix = " (deleted)";

fs::path with_extension(const fs::path& exe, const char* ext) {
  fs::path p = exe;
  p.replace_extension(ext);
  return p;
}

fs::path directory_of(const fs::path& exe) {
  return exe.has_parent_path() ? exe.parent_path() : fs::path(".");
}

SwapStepHook& step_hook() {
  static SwapStepHook hook;
  return hook;
}

// The error a test's hook makes the step fail with, if any.
std::optional<core::IoError> hooked_failure(SwapStep step, const fs::path& p) {
  if (!step_hook()) return std::nullopt;
  const int e = step_hook()(step, p);
  if (e == 0) return std::nullopt;
  return core::IoError::from_errno(e);
}

std::expected<void, core::IoError> sync_fd(int fd, SwapStep step, const fs::path& p) {
  if (auto e = hooked_failure(step, p)) return std::unexpected(std::move(*e));
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(core::last_io_error());
  }
  return {};
}

std::expected<void, core::IoError> sync_path(const fs::path& p, SwapStep step) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(core::last_io_error());
  return sync_fd(fd.get(), step, p);
}

std::expected<void, core::IoError> rename_over(const fs::path& from, const fs::path& to) {
  if (auto e = hooked_failure(SwapStep::Rename, to)) return std::unexpected(std::move(*e));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(core::last_io_error());
  return {};
}

// The temporary the rollback copy is written to before it is renamed over E.bak. One fixed
// name: a swap killed while writing it leaves it behind, and the next swap starts it again.
fs::path backup_temporary_path(const fs::path& exe) {
  fs::path p = rollback_copy_path(exe);
  p += ".tmp";
  return p;
}

// Copies E's bytes into `out`; the kernel copies them where it can.
std::expected<void, core::IoError> copy_bytes(int in, int out) {
  bool kernel_copy = true;
  for (;;) {
    ssize_t n = 0;
    if (kernel_copy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;  // plain reads and writes from where it stopped
        continue;
      }
    } else {
      char buf[65536];
      n = ::read(in, buf, sizeof buf);
      if (n > 0) {
        if (auto w = core::write_all(out, std::string_view(buf, n)); !w) {
          return std::unexpected(w.error());
        }
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::last_io_error());
    }
    if (n == 0) return {};
  }
}

// Copies E to B with E's permission bits: it is the only runnable build left once E is
// replaced, and a crash-loop rollback may rename it over E at any later start. So B is
// never written in place: the copy goes to a synced temporary that is renamed over B, and
// the directory is synced, so B is a whole build (the previous copy or this one) at every
// instant, also when the process is killed halfway.
std::expected<void, core::IoError> copy_executable(const fs::path& from, const fs::path& to,
                                                   const fs::path& tmp) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(core::last_io_error());
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return std::unexpected(core::last_io_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(core::IoError::from_errno(EINVAL));
  const mode_t mode = st.st_mode & 07777;
  // A temporary left by a killed swap is replaced, never written through (it may be a link).
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(core::last_io_error());
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return std::unexpected(core::last_io_error());
  auto fail = [&](core::IoError e) {
    out.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto e = hooked_failure(SwapStep::CopyBackup, tmp)) return fail(std::move(*e));
  if (auto c = copy_bytes(in.get(), out.get()); !c) return fail(c.error());
  if (::fchmod(out.get(), mode) != 0) return fail(core::last_io_error());
  if (auto s = sync_fd(out.get(), SwapStep::SyncBackup, tmp); !s) return fail(s.error());
  out.reset();
  if (auto e = hooked_failure(SwapStep::RenameBackup, to)) return fail(std::move(*e));
  if (::rename(tmp.c_str(), to.c_str()) != 0) return fail(core::last_io_error());
  return sync_path(directory_of(to), SwapStep::SyncBackupDirectory);
}

}  // namespace

std::string strip_deleted_suffix(std::string text) {
  if (text.size() >= 10 && text.ends_with(kDeletedSuffix)) {
    text.resize(text.size() - kDeletedSuffix.size());
  }
  return text;
}

std::expected<fs::path, core::IoError> current_exe_path() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return std::unexpected(core::last_io_error());
  return fs::path(strip_deleted_suffix(std::string(buf, static_cast<std::size_t>(n))));
}

fs::path staged_executable_path(const fs::path& exe) {
  return with_extension(exe, ".new");
}

fs::path rollback_copy_path(const fs::path& exe) {
  return with_extension(exe, ".bak");
}

void set_swap_step_hook(SwapStepHook hook) {
  step_hook() = std::move(hook);
}

std::expected<void, std::string> swap_worker_binary(const fs::path& exe, std::string_view bytes,
                                                    const BeforeSwap& before_rename) {
  const fs::path staged = staged_executable_path(exe);
  const fs::path backup = rollback_copy_path(exe);
  auto fail_removing_staged = [&](std::string text) {
    ::unlink(staged.c_str());
    return std::unexpected(std::move(text));
  };

  {
    UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (!fd) {
      return std::unexpected(
          fmt::format("cannot stage new binary: {}", core::last_io_error().to_string()));
    }
    if (auto w = core::write_all(fd.get(), bytes); !w) {
      return std::unexpected(fmt::format("cannot stage new binary: {}", w.error().to_string()));
    }
  }
  if (::chmod(staged.c_str(), 0755) != 0) {
    return fail_removing_staged(
        fmt::format("cannot chmod new binary: {}", core::last_io_error().to_string()));
  }
  if (auto s = sync_path(staged, SwapStep::SyncStaged); !s) {
    return fail_removing_staged(fmt::format("cannot flush new binary: {}", s.error().to_string()));
  }
  if (auto c = copy_executable(exe, backup, backup_temporary_path(exe)); !c) {
    return fail_removing_staged(fmt::format("cannot create rollback backup {}: {}", backup.string(),
                                            c.error().to_string()));
  }
  if (before_rename) {
    if (auto ready = before_rename(); !ready) return fail_removing_staged(std::move(ready.error()));
  }
  if (auto r = rename_over(staged, exe); !r) {
    return fail_removing_staged(fmt::format("cannot swap binary: {}", r.error().to_string()));
  }
  if (auto s = sync_path(directory_of(exe), SwapStep::SyncDirectory); !s) {
    (void)restore_rollback_backup(exe);
    return std::unexpected(
        fmt::format("cannot flush the swapped binary's directory: {}", s.error().to_string()));
  }
  return {};
}

std::expected<void, std::string> restore_rollback_backup(const fs::path& exe) {
  const fs::path backup = rollback_copy_path(exe);
  struct stat st;
  if (::lstat(backup.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return std::unexpected(fmt::format("rollback backup {} is missing", backup.string()));
    }
    return std::unexpected(
        fmt::format("restore rollback backup: {}", core::last_io_error().to_string()));
  }
  // Only a whole build may take E's place: anything else would leave the node without a
  // runnable executable, where E at least is the build that runs now.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        fmt::format("rollback backup {} is not a regular file", backup.string()));
  }
  if (st.st_size == 0) {
    return std::unexpected(fmt::format("rollback backup {} is empty", backup.string()));
  }
  if (::rename(backup.c_str(), exe.c_str()) != 0) {
    return std::unexpected(
        fmt::format("restore rollback backup: {}", core::last_io_error().to_string()));
  }
  if (auto s = sync_path(directory_of(exe), SwapStep::SyncDirectory); !s) {
    log::warn(kSwapLog, "restored rollback backup, but cannot flush its directory",
              {{"error", s.error().to_string()}});
  }
  return {};
}

}  // namespace tarn::selfupdate
