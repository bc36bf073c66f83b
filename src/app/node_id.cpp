#include "app/node_id.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

namespace tarn::app {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class Existing { Missing, Usable, Refused };

// Writes the id into a file that does not exist yet. O_EXCL never follows a symbolic link
// and fails when anything (a link planted in /tmp included) already has the name.
void create_node_id_file(const std::filesystem::path& path, const std::string& id) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  (void)::fchmod(fd.get(), 0600);
  (void)core::write_all(fd.get(), id);
}

// Rewrites a file that exists and passed the private-file checks but held no id.
void rewrite_node_id_file(const std::filesystem::path& path, const std::string& id) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return;
  // Checked again on the open descriptor: the name may have been swapped since the read.
  if (!core::check_private_fd(fd.get(), path)) return;
  if (::ftruncate(fd.get(), 0) != 0) return;
  (void)core::write_all(fd.get(), id);
}

}  // namespace

std::filesystem::path node_id_file_path() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && core::is_valid_utf8(home)) {
    return std::filesystem::path(std::string(home) + "/" + kNodeIdFileName);
  }
  return std::filesystem::path("/tmp") / kNodeIdFileName;
}

std::string settle_node_id_file(const std::filesystem::path& path) {
  Existing existing = Existing::Usable;
  auto content = core::read_private_file(path);
  if (content) {
    if (core::is_valid_utf8(*content)) {
      std::string_view id = core::trim(*content);
      if (!id.empty()) return std::string(id);
    }
  } else if (content.error().os_error() == ENOENT) {
    existing = Existing::Missing;
  } else {
    // A symbolic link, a hard link, another user's file or an unreadable one: neither
    // read through nor written; this run uses a fresh id.
    existing = Existing::Refused;
    log::warn(log::kRoot, "node-id file refused; using a fresh id for this run",
              {{"path", path.string()}, {"error", content.error().to_string()}});
  }

  std::string id = core::new_uuid_v4();
  if (existing == Existing::Missing) {
    create_node_id_file(path, id);
  } else if (existing == Existing::Usable) {
    rewrite_node_id_file(path, id);
  }
  return id;
}

std::string settle_node_id() {
  if (auto id = core::env_nonempty("NODE_ID")) return std::move(*id);
  return settle_node_id_file(node_id_file_path());
}

}  // namespace tarn::app
