/*
 * Turns the metadata text of a private model into a record and decides whether that record may be
 * believed. Parsing settles only the shape (keys, types, duplicates); validation then ties the
 * record to one repository and revision and checks the names, sizes and digests it declares. Both
 * the local reader and the listing check run validation first and compare files afterwards, so the
 * paths they look up have already passed it. No model file is opened or hashed here: on disk or in
 * a listing, a file is matched by path and size.
 */
#include "cache/private_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/util.hpp"

namespace tarn::cache {

namespace {

constexpr std::uint64_t kBelow53 = 1ull << 53;
constexpr std::uint64_t kMaxArchitectureValue = 2147483647;
constexpr std::string_view kPrivatePathLabel = "private manifest file path";

// A null value and a missing key both leave the field empty; an unknown key, or a value that is
// neither null nor an unsigned integer, fails the whole object. Ranges are left to
// architecture_ok.
std::expected<PrivateModelArchitecture, std::string> architecture_from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected("architecture must be an object");
  PrivateModelArchitecture a;
  const std::pair<std::string_view, std::optional<std::uint64_t>*> keys[] = {
      {"hiddenSize", &a.hidden_size},
      {"numHiddenLayers", &a.num_hidden_layers},
      {"numAttentionHeads", &a.num_attention_heads},
      {"numKeyValueHeads", &a.num_key_value_heads},
      {"maxPositionEmbeddings", &a.max_position_embeddings}};
  for (const auto& [key, value] : v.as_object()) {
    auto known = std::find_if(std::begin(keys), std::end(keys),
                              [&](const auto& k) { return k.first == std::string_view(key); });
    if (known == std::end(keys)) return std::unexpected("unknown architecture key");
    auto n = json::as_u64(value);
    if (!value.is_null() && !n) return std::unexpected("architecture values must be unsigned");
    *known->second = n;
  }
  return a;
}

// One to 64 characters, lower case only, beginning and ending with a letter or digit. "model-1.5"
// passes; "-model", "a--b", "a..b" and "Model" do not. The empty test must come first, as front()
// and back() need a character.
bool slug_ok(std::string_view slug) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (slug.empty() || slug.size() > 64) return false;
  if (!alnum(slug.front()) || !alnum(slug.back())) return false;
  if (slug.find("--") != slug.npos || slug.find("..") != slug.npos) return false;
  return std::all_of(slug.begin(), slug.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Looks at the start of each path component: "a/.tarn.x/b" matches, "a/b.tarn.x" does not. For the
// last component end is npos, and substr cuts the oversized length to what is left.
bool has_tarn_component(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find('/', start);
    if (path.substr(start, end - start).starts_with(".tarn.")) return true;
    if (end == path.npos) return false;
    start = end + 1;
  }
}

// An absent value passes; one that is given must lie between 1 and 2147483647, both included, so 0
// fails.
bool architecture_ok(const PrivateModelArchitecture& a) {
  for (const auto* v : {&a.hidden_size, &a.num_hidden_layers, &a.num_attention_heads,
                        &a.num_key_value_heads, &a.max_position_embeddings}) {
    if (*v && (**v < 1 || **v > kMaxArchitectureValue)) return false;
  }
  return true;
}

json::Value optional_u64(const std::optional<std::uint64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// Reads the file through one descriptor opened without following a link and without
// blocking on a FIFO, so the checks and the read concern the same file.
std::optional<std::string> read_metadata_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxPrivateModelFileBytes) {
    return std::nullopt;
  }
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // The file may grow after the check; nothing beyond the limit is read.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The file became shorter after the check; the text is cut to what was read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  char extra = 0;
  // A file that filled the whole limit may have grown since fstat; one more readable byte shows it
  // is over the limit and refuses it.
  if (got == kMaxPrivateModelFileBytes && ::read(fd, &extra, 1) > 0) return std::nullopt;
  return text;
}

}  // namespace

json::Value PrivateModelMetadata::to_json() const {
  // The qualifier is needed: inside this member the plain name would find the member itself, which
  // takes no argument.
  return cache::to_json(manifest);
}

// Checks shape, not meaning: a record with version 2 parses and is turned down later by
// validate_private_model. The four pointers lead into the parsed value `v`, which must outlive
// their use.
std::expected<PrivateModelRecord, std::string> parse_private_model_file(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  const json::Value *version, *handle, *architecture, *manifest;
  if (v->is_array()) {
    const auto& a = v->as_array();
    if (a.size() != 4) return std::unexpected("expected four values");
    version = &a[0];
    handle = &a[1];
    architecture = &a[2];
    manifest = &a[3];
  } else if (v->is_object()) {
    // The raw text is searched, because the loop below sees only the members the parsed object
    // kept.
    if (json::find_duplicate_member(text)) return std::unexpected("duplicate key");
    const auto& o = v->as_object();
    for (const auto& [key, value] : o) {
      const std::string_view k = key;
      if (k != "version" && k != "handle" && k != "architecture" && k != "manifest") {
        return std::unexpected("unknown key");
      }
    }
    version = o.if_contains("version");
    handle = o.if_contains("handle");
    architecture = o.if_contains("architecture");
    manifest = o.if_contains("manifest");
    if (!version || !handle || !architecture || !manifest) {
      return std::unexpected("missing key");
    }
  } else {
    return std::unexpected("expected an object");
  }
  PrivateModelRecord r;
  auto ver = json::as_u64(*version);
  if (!ver || !handle->is_string()) return std::unexpected("bad version or handle");
  r.version = *ver;
  r.handle = std::string(handle->as_string());
  auto arch = architecture_from_json(*architecture);
  if (!arch) return std::unexpected(arch.error());
  r.architecture = *arch;
  auto m = weights_manifest_from_json(*manifest);
  if (!m) return std::unexpected(m.error());
  r.manifest.manifest = std::move(*m);
  return r;
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The revision must equal the manifest's root digest and be 64 hex digits, which also makes it a
// plain directory name for read_private_model. Sizes must stay below 2^53, up to which a double
// holds every integer exactly.
bool validate_private_model(const PrivateModelRecord& r, std::string_view repo_id,
                            std::string_view revision) {
  if (r.version != 1 || r.handle != repo_id) return false;
  if (!repo_id.starts_with(kPrivateRepoPrefix) ||
      !slug_ok(repo_id.substr(kPrivateRepoPrefix.size()))) {
    return false;
  }
  const WeightsManifest& m = r.manifest.manifest;
  if (m.version != 1 || m.files.empty() || m.files.size() > kMaxMarkerFiles ||
      m.root_sha256 != revision || !is_sha256_hex(revision) || !m.is_consistent() ||
      m.total_size >= kBelow53) {
    return false;
  }
  if (!architecture_ok(r.architecture)) return false;
  std::unordered_set<std::string_view> seen;
  seen.reserve(m.files.size());
  for (const auto& f : m.files) {
    // check_canonical_relative_path returns a reason when it refuses the path, so a result that is
    // set means failure. The insert fails on a path already seen, which turns down a manifest that
    // lists one file twice.
    if (core::check_canonical_relative_path(f.path, kPrivatePathLabel) ||
        has_tarn_component(f.path) || !is_sha256_hex(f.sha256) || f.size >= kBelow53 ||
        !seen.insert(f.path).second) {
      return false;
    }
  }
  return true;
}

std::optional<PrivateModelRecord> read_private_model(const fs::path& repo_dir,
                                                     std::string_view repo_id,
                                                     std::string_view revision) {
  // The order matters: the revision and the file paths are joined to the repository's path only
  // after validation has passed.
  auto text = read_metadata_text(repo_dir / kPrivateModelFile);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  auto r = parse_private_model_file(*text);
  if (!r || !validate_private_model(*r, repo_id, revision)) return std::nullopt;
  std::error_code ec;
  const fs::path repo = fs::canonical(repo_dir, ec);
  if (ec || !fs::is_directory(repo, ec)) return std::nullopt;
  const fs::path snapshot = repo_dir / "snapshots" / std::string(revision);
  if (!fs::is_directory(snapshot, ec)) return std::nullopt;
  for (const auto& f : r->manifest.manifest.files) {
    const fs::path p = fs::canonical(snapshot / f.path, ec);
    if (ec) return std::nullopt;
    // Every file must resolve inside the repository: the file vouches for nothing else.
    auto [repo_end, p_it] = std::mismatch(repo.begin(), repo.end(), p.begin(), p.end());
    if (repo_end != repo.end()) return std::nullopt;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != f.size) {
      return std::nullopt;
    }
  }
  return std::move(*r);
}

// Each manifest file must be listed with its declared size; listed files the manifest does not
// name are ignored. The map's keys are views into `listing`, which must stay unchanged while the
// map is used.
bool check_private_model_file(const PrivateModelRecord& r, std::string_view repo_id,
                              std::string_view revision,
                              const std::vector<std::pair<std::string, std::uint64_t>>& listing) {
  if (!validate_private_model(r, repo_id, revision)) return false;
  // Up to 100,000 files on each side, under the inventory lock: one pass over each.
  std::unordered_map<std::string_view, std::uint64_t> sizes;
  sizes.reserve(listing.size());
  for (const auto& [path, size] : listing) sizes.emplace(path, size);  // the first of a name
  for (const auto& f : r.manifest.manifest.files) {
    auto it = sizes.find(f.path);
    if (it == sizes.end() || it->second != f.size) return false;
  }
  return true;
}

// Absent architecture values are written as null, so the five keys are present in every row; the
// key names are the ones architecture_from_json accepts.
json::Value private_model_to_json(const PrivateModelRecord& r) {
  json::Object o;
  o["version"] = r.version;
  o["handle"] = r.handle;
  o["manifest"] = r.manifest.to_json();
  json::Object a;
  a["numAttentionHeads"] = optional_u64(r.architecture.num_attention_heads);
  a["numKeyValueHeads"] = optional_u64(r.architecture.num_key_value_heads);
  a["maxPositionEmbeddings"] = optional_u64(r.architecture.max_position_embeddings);
  a["hiddenSize"] = optional_u64(r.architecture.hidden_size);
  a["numHiddenLayers"] = optional_u64(r.architecture.num_hidden_layers);
  o["architecture"] = std::move(a);
  return o;
}

}  // namespace tarn::cache
