/*
 * Serves two commands on the node's file system: list the directories below a path, and create a
 * directory. Both take the path text from the payload, normalise it with validate, turn it into a
 * real path with resolve, and ask the browse policy about that path before acting. They ask again
 * about the canonical path, since symbolic links can change where a path leads. Browsing reports
 * refusals inside a normal reply, while mkdir returns a ModuleError. No state is kept between
 * calls.
 */
#include "modules/host/host_module.hpp"

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/util.hpp"
#include "engine/runtime_kind.hpp"
#include "hostfs/path_policy.hpp"

namespace tarn::modules::host {

namespace fs = std::filesystem;
using link::ModuleError;

namespace {

const std::vector<std::string_view> kCommands = {"cmd:host_mkdir", "cmd:host_browse"};

json::Value browse_scope() {
  json::Object o;
  o.emplace("root", kBrowseScopeRoot);
  o.emplace("reason", kBrowseScopeReason);
  return o;
}

// File names are bytes; replies are text. Each maximal invalid UTF-8 subpart becomes U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char c = b[i];
    std::size_t len = 0;
    // Allowed range of the second byte. Some lead bytes narrow it below; the later bytes always
    // use 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // 0xC0 and 0xC1 are left out because they could only start overlong forms; they fall through
      // with len 0.
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
      // would encode a surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
      // pass U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte or an impossible lead byte is replaced on its own, and decoding
    // resumes at the next byte.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Counts the bytes accepted so far, lead included. For E2 82 41 it stops at 2 of 3: one U+FFFD
    // stands for E2 82, and 41 is then read afresh as "A".
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char cc = b[i + k];
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (cc < l || cc > h) break;
      ++k;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

std::string text_of(const fs::path& p) {
  return lossy_utf8(p.native());
}

// A missing path, a path that is not a string and a payload that is not an object all give an
// empty text. host_browse then lists the root, while host_mkdir is refused by validate.
std::string path_text(const json::Value& payload) {
  if (payload.is_object()) {
    auto it = payload.get_object().find("path");
    if (it != payload.get_object().end() && it->value().is_string()) {
      return std::string(it->value().get_string());
    }
  }
  return {};
}

std::string os_text(const std::error_code& ec) {
  return core::IoError::from_error_code(ec).to_string();
}

// Absolute, no ".." component; returns the path with repeated separators and "." removed.
std::expected<fs::path, ModuleError> validate(std::string_view text) {
  // Trimming serves this test alone; the text itself is not trimmed, so spaces around a name given
  // to host_mkdir remain part of the path.
  if (core::trim(text).empty())
    return std::unexpected(ModuleError::bad_payload("path is required"));
  if (!text.starts_with('/')) {
    return std::unexpected(ModuleError::bad_payload("path must be absolute"));
  }
  fs::path normal("/");
  std::size_t i = 0;
  // Walks the text component by component: "/data//a/./b/" becomes "/data/a/b". Only a component
  // that is exactly ".." is refused; "a..b" is an ordinary name.
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view c = text.substr(i, j - i);
    if (c == "..") {
      return std::unexpected(ModuleError::failed("path traversal ('..') is not allowed"));
    }
    if (!c.empty() && c != ".") normal /= std::string(c);
    i = j + 1;
  }
  return normal;
}

// The canonical form of the nearest existing ancestor with the rest of the path below it.
std::expected<fs::path, std::string> resolve(const fs::path& path) {
  std::error_code ec;
  fs::path ancestor = path;
  for (;;) {
    // Climbs one level for each miss. A lookup that fails with an error counts as a miss too.
    if (fs::exists(ancestor, ec)) break;
    // Only the root is left and even that was not found; without this stop the loop would not end,
    // as the parent of "/" is "/".
    if (!ancestor.has_relative_path()) {
      return std::unexpected("path has no resolvable absolute ancestor");
    }
    ancestor = ancestor.parent_path();
  }
  fs::path canonical = fs::canonical(ancestor, ec);
  if (ec)
    return std::unexpected(fmt::format("cannot resolve {}: {}", text_of(ancestor), os_text(ec)));
  // If /srv/a/b is asked for, only /srv exists and it links to /mnt, the rest is "a/b" and the
  // result is /mnt/a/b.
  fs::path rest = path.lexically_relative(ancestor);
  if (rest.empty())
    return std::unexpected(fmt::format("cannot resolve candidate {}", text_of(path)));
  // The whole path exists; appending "." would leave a needless component in the result.
  if (rest == ".") return canonical;
  return canonical / rest;
}

// Null at the root, which has no parent to go up to.
json::Value parent_of(const fs::path& p) {
  if (!p.has_relative_path()) return nullptr;
  return json::Value(text_of(p.parent_path()));
}

json::Value refusal(std::string error) {
  json::Object o;
  o.emplace("error", std::move(error));
  o.emplace("scope", browse_scope());
  return o;
}

// Opens the directory for real instead of reading mode bits, so the answer holds for this process
// and its rights.
bool can_list(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  ::closedir(d);
  return true;
}

json::Value listing(const fs::path& path, bool exists, json::Array dirs,
                    const hostfs::BrowseVerdict& v) {
  json::Object o;
  o.emplace("path", text_of(path));
  o.emplace("exists", exists);
  o.emplace("parent", parent_of(path));
  o.emplace("dirs", std::move(dirs));
  o.emplace("scope", browse_scope());
  o.emplace("verdict", hostfs::to_string(v.verdict));
  o.emplace("reason", v.reason);
  return o;
}

}  // namespace

json::Value host_browse(const json::Value& payload) {
  std::string text(core::trim(path_text(payload)));
  // push_back rather than assigning "/": g++ 12 -O2 reports a bogus memcpy bound for the
  // assignment of a literal to this string.
  if (text.empty()) text.push_back('/');
  auto valid = validate(text);
  if (!valid) return refusal(valid.error().to_string());
  auto resolved = resolve(*valid);
  if (!resolved) return refusal(resolved.error());
  auto rv = hostfs::check_browse_policy(resolved->native());
  if (rv.verdict == hostfs::Verdict::Denied) return refusal(rv.reason);

  std::error_code ec;
  fs::path canonical = fs::canonical(*valid, ec);
  // The path cannot be resolved in full, for instance because it does not exist yet. The reply
  // then has exists false and no entries, but still carries the policy verdict for the resolved
  // path.
  if (ec) return listing(*resolved, false, {}, rv);
  auto cv = hostfs::check_browse_policy(canonical.native());
  if (cv.verdict == hostfs::Verdict::Denied) return refusal(cv.reason);

  fs::directory_iterator it(canonical, ec);
  if (ec) return refusal(fmt::format("cannot read directory: {}", os_text(ec)));

  struct Entry {
    std::string name;
    json::Object json;
  };
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A read error midway ends the listing, and the entries gathered so far are returned.
    if (ec) break;
    const std::string raw = it->path().filename().native();
    if (raw.starts_with('.') && raw != ".cache") continue;
    std::error_code eec;
    // Links are followed, so an entry has the name of the link but the path and verdict of its
    // target. Dangling links and anything that is not a directory are dropped on the next line.
    fs::path target = fs::canonical(it->path(), eec);
    if (eec || !fs::is_directory(target, eec) || eec) continue;
    auto v = hostfs::check_browse_policy(target.native());
    if (v.verdict == hostfs::Verdict::Denied) continue;
    Entry e{lossy_utf8(raw), {}};
    e.json.emplace("name", e.name);
    e.json.emplace("path", text_of(target));
    e.json.emplace("verdict", hostfs::to_string(v.verdict));
    e.json.emplace("reason", v.reason);
    // A directory that cannot be opened stays in the list, marked with an error.
    if (!can_list(target)) e.json.emplace("error", "permission denied");
    entries.push_back(std::move(e));
  }
  // Sorted by bytes, so "Zeta" comes before "alpha"; names that became equal through replacement
  // characters keep their order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
  json::Array dirs;
  dirs.reserve(entries.size());
  for (auto& e : entries) dirs.emplace_back(std::move(e.json));
  return listing(canonical, true, std::move(dirs), cv);
}

link::HandlerResult host_mkdir(const json::Value& payload) {
  const std::string text = path_text(payload);
  auto valid = validate(text);
  if (!valid) return std::unexpected(valid.error());
  auto resolved = resolve(*valid);
  if (!resolved) return std::unexpected(ModuleError::failed(resolved.error()));
  auto rv = hostfs::check_browse_policy(resolved->native());
  // Stricter than browsing, which refuses only Denied: here anything other than Selectable is
  // refused.
  if (rv.verdict != hostfs::Verdict::Selectable) {
    return std::unexpected(ModuleError::failed(rv.reason));
  }
  std::error_code ec;
  // A directory that is already there sets no error, so repeating the command succeeds.
  fs::create_directories(*resolved, ec);
  if (ec) {
    return std::unexpected(
        ModuleError::failed(fmt::format("cannot create {}: {}", text_of(*resolved), os_text(ec))));
  }
  fs::path canonical = fs::canonical(*resolved, ec);
  if (ec) {
    return std::unexpected(ModuleError::failed(
        fmt::format("created but cannot verify {}: {}", text_of(*resolved), os_text(ec))));
  }
  // A symbolic link in the part that was created may lead somewhere the policy refuses.
  auto cv = hostfs::check_browse_policy(canonical.native());
  if (cv.verdict != hostfs::Verdict::Selectable) {
    return std::unexpected(ModuleError::failed(cv.reason));
  }
  json::Object o;
  o.emplace("ok", true);
  o.emplace("path", text_of(canonical));
  o.emplace("exists", true);
  return json::Value(std::move(o));
}

HostModule::HostModule()
    : runtime_kind_([] { return std::string(engine::engine_runtime_kind()); }) {}

HostModule::HostModule(std::function<std::string()> runtime_kind)
    : runtime_kind_(std::move(runtime_kind)) {}

const std::vector<std::string_view>& HostModule::commands() const {
  return kCommands;
}

rt::Awaitable<link::HandlerResult> HostModule::handle(std::string_view command, json::Value payload,
                                                      const link::CommandContext&) {
  if (command == "cmd:host_browse") co_return host_browse(payload);
  if (command == "cmd:host_mkdir") co_return host_mkdir(payload);
  co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
}

link::ModuleStatus HostModule::status(const link::CommandContext&) const {
  // The runtime is asked on each call; an empty function skips the question and the module reports
  // itself available.
  if (runtime_kind_ && runtime_kind_() == engine::kRuntimeProcess) {
    return {kName, false, "host filesystem controls unavailable in process runtime"};
  }
  return {kName, true,
          fmt::format("fixed browse scope {}; system paths excluded", kBrowseScopeRoot)};
}

}  // namespace tarn::modules::host
