/*
 * Puts a rendered manifest in place of the installed one, or patches the installed one. Both paths
 * that write take the manifest lock before they read the installed file, so that reading, changing
 * and writing are one step for other holders of that lock. A merge starts from the installed
 * record and overwrites chosen members, while a reset archives the old file, writes the rendered
 * one unchanged and lists what was dropped. A patch goes through the JSON form of the manifest and
 * back through the decoder. Each result is validated before it is written, and failures come back
 * as finished texts for the caller to show.
 */
#include "manifest/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/fs.hpp"
#include "core/util.hpp"
#include "manifest/json_text.hpp"
#include "manifest/store.hpp"
#include "manifest/summary.hpp"
#include "manifest/worker_state.hpp"

namespace tarn::manifest {

namespace bj = boost::json;

namespace {

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// A failed write whose new manifest is nevertheless in place must say so.
std::string persist_error(const fs::path& manifest, const WriteManifestError& e) {
  // in_place separates a write that changed nothing from one that replaced the file and failed
  // afterwards. install_reset reads the same flag to choose how to undo.
  if (e.in_place) {
    return fmt::format(
        "cannot persist manifest at {}: {} (the new manifest is already in place; only the sync "
        "of its directory failed)",
        manifest.string(), e.to_string());
  }
  return fmt::format("cannot persist manifest at {}: {}", manifest.string(), e.to_string());
}

long long unix_secs_now() {
  const std::time_t t = std::time(nullptr);
  // std::time reports failure as -1, which becomes 0 here so that the archive name never carries a
  // negative number.
  return t < 0 ? 0 : static_cast<long long>(t);
}

bool is_rendered_key(std::string_view key) {
  return std::ranges::find(kRenderedKeys, key) != std::end(kRenderedKeys);
}

std::unexpected<std::string> lock_error(const fs::path& manifest, const core::IoError& e) {
  return fail(fmt::format("cannot lock the manifest at {}: {}", manifest.string(), e.to_string()));
}

std::expected<InstallOutcome, std::string> install_merge(const fs::path& manifest,
                                                         const Manifest& rendered,
                                                         const std::vector<std::string>& own_env) {
  // With no installed file the rendered manifest is written as it is, so it is the starting value.
  Manifest result = rendered;
  bool merged = false;
  auto installed = load_manifest(manifest);
  if (installed) {
    result = merge_manifests(std::move(*installed), rendered, own_env);
    // The caller has validated only the rendered manifest. The merge also keeps members of the
    // installed one, so the combination needs its own check before it is written.
    if (auto v = validate_manifest(result); !v) return fail(v.error());
    merged = true;
  } else if (!is_not_found(installed.error())) {
    // Only a missing file counts as a first installation. Any other load error stops here, before
    // the write, so that a damaged manifest is not replaced by one that lacks its settings.
    return fail(fmt::format(
        "existing manifest is unreadable at {} ({}); fix or remove it before reinstalling",
        manifest.string(), installed.error().to_string()));
  }
  if (auto w = write_manifest(result, manifest); !w)
    return fail(persist_error(manifest, w.error()));
  InstallOutcome out;
  out.result["ok"] = true;
  out.result["merged"] = merged;
  out.result["manifest"] = manifest_summary(result);
  return out;
}

// Keeps the previous manifest under the archive name. A second name for the same file is
// made first, so the manifest path never stands empty: a crash at any point leaves the
// previous (or the new) manifest in place. Where the file system has no hard links the
// file is moved instead.
struct Archived {
  // True when the manifest path still holds the previous file, false when that file was moved
  // away. install_reset needs this to undo a failed write.
  bool by_link = false;
};

std::expected<Archived, core::IoError> archive_previous(const fs::path& manifest,
                                                        const fs::path& archive) {
  if (::link(manifest.c_str(), archive.c_str()) == 0) return Archived{true};
  const int err = errno;
  // These errors mean that a hard link cannot be made here although a move may still succeed. Any
  // other error, such as ENOSPC, is returned with the manifest still at its path.
  if (err != EPERM && err != EXDEV && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK &&
      err != EEXIST) {
    return std::unexpected(core::IoError::from_errno(err));
  }
  // EEXIST here is a dangling symbolic link at the archive name, which a move replaces.
  if (::rename(manifest.c_str(), archive.c_str()) != 0) {
    return std::unexpected(core::last_io_error());
  }
  return Archived{false};
}

std::expected<InstallOutcome, std::string> install_reset(const fs::path& manifest,
                                                         const Manifest& rendered) {
  // The previous file is read as plain text and not decoded, so a reset also works on a manifest
  // that is broken JSON or that the decoder refuses.
  std::optional<std::string> previous;
  if (auto text = core::read_named_file(manifest, kManifestMaxBytes); text) {
    if (!core::is_valid_utf8(*text)) {
      return fail(
          fmt::format("cannot read {}: stream did not contain valid UTF-8", manifest.string()));
    }
    previous = std::move(*text);
  } else if (!is_not_found(text.error())) {
    return fail(fmt::format("cannot read {}: {}", manifest.string(), text.error().to_string()));
  }

  std::optional<fs::path> archive;
  std::optional<Archived> archived;
  std::vector<std::string> lost;
  if (previous) {
    archive = reset_archive_path(manifest, unix_secs_now());
    struct stat st {};
    // The name is exact only to the second, so two resets within one second would share it. An
    // existing archive is refused here because the rename fallback in archive_previous would
    // silently replace it.
    if (::stat(archive->c_str(), &st) == 0) {
      return fail(fmt::format("archive already exists: {}", archive->string()));
    }
    auto a = archive_previous(manifest, *archive);
    if (!a) {
      return fail(fmt::format("cannot archive {} as {}: {}", manifest.string(), archive->string(),
                              a.error().to_string()));
    }
    archived = *a;
    lost = reset_lost_list(*previous, rendered);
  }

  if (auto w = write_manifest(rendered, manifest); !w) {
    std::string text = persist_error(manifest, w.error());
    if (archived) {
      // The two undo paths are not interchangeable. While both names are links to one file, rename
      // does nothing and reports success, which would leave the archive name behind, hence the
      // unlink. In the other cases the rename brings the previous file back, either to the empty
      // path or over the new manifest.
      if (archived->by_link && !w.error().in_place) {
        // The previous manifest never left its place; drop the second name.
        ::unlink(archive->c_str());
      } else if (::rename(archive->c_str(), manifest.c_str()) != 0) {
        text += fmt::format("; the previous manifest remains at {}", archive->string());
      }
    }
    return fail(std::move(text));
  }

  InstallOutcome out;
  out.result["ok"] = true;
  out.result["reset"] = true;
  // The archive member is present in every successful reset reply, and is null when there was no
  // previous manifest.
  out.result["archive"] = archive ? bj::value(archive->string()) : bj::value(nullptr);
  bj::array lost_json;
  for (const auto& l : lost) lost_json.emplace_back(l);
  out.result["lost"] = std::move(lost_json);
  out.result["manifest"] = manifest_summary(rendered);
  out.operator_lines.push_back(
      archive ? fmt::format("previous manifest archived at {}", archive->string())
              : std::string("no previous manifest; the fresh one is written"));
  if (lost.empty()) {
    out.operator_lines.emplace_back("nothing from the previous manifest is lost");
  } else {
    std::string joined;
    for (const auto& l : lost) {
      if (!joined.empty()) joined += ", ";
      joined += l;
    }
    out.operator_lines.push_back(fmt::format(
        "NOT carried over (recover them from the archive, then set them again from the UI): {}",
        joined));
  }
  return out;
}

}  // namespace

// The archive sits in the manifest's own directory, so that linking and renaming normally stay
// within one file system.
fs::path reset_archive_path(const fs::path& manifest, long long unix_secs) {
  return manifest.parent_path() /
         fmt::format("{}.before-reset.{}", manifest_file_name(manifest), unix_secs);
}

// The installed manifest is the base, and what is not assigned here survives a reinstallation:
// container name, GPUs, restart policy, shared origin, LED program, peer serving, eviction and
// rental. A new Manifest member therefore keeps its installed value unless a line is added here.
Manifest merge_manifests(Manifest e, const Manifest& r, const std::vector<std::string>& own_env) {
  e.schema_version = r.schema_version;
  e.image = r.image;
  e.mode = r.mode;
  e.cluster = r.cluster;
  e.network_mode = r.network_mode;
  e.data_root = r.data_root;
  e.ports = r.ports;
  e.secrets_ref = r.secrets_ref;

  // If either side has no proxy the rendered side decides, which adds or removes it. If both have
  // one, only name and port are taken, so the installed drain timeout and env stay.
  if (!e.proxy || !r.proxy) {
    e.proxy = r.proxy;
  } else {
    e.proxy->container_name = r.proxy->container_name;
    e.proxy->listen_port = r.proxy->listen_port;
  }

  // Only the first rendered disk counts, and only the first installed one can be replaced.
  // Installed [/a, /b] with rendered [/c] gives [/c, /b]. With rendered [/a] the installed /a
  // entry stays whole, including its label and budget.
  if (!r.cache_disks.empty()) {
    const CacheDisk& first = r.cache_disks.front();
    if (e.cache_disks.empty()) {
      e.cache_disks.push_back(first);
    } else if (e.cache_disks.front().host_path != first.host_path) {
      e.cache_disks.front() = first;
    }
  }

  // Erasing comes first, so that a variable the installer owns but no longer renders disappears;
  // the other order would delete freshly rendered values. Installed {A=1, B=2}, own_env [A] and
  // rendered {C=3} give {B=2, C=3}.
  for (const auto& key : own_env) e.env.erase(key);
  for (const auto& [k, v] : r.env) e.env.insert_or_assign(k, v);
  return e;
}

std::vector<std::string> reset_lost_list(std::string_view previous_text, const Manifest& next) {
  boost::system::error_code ec;
  bj::value prev = bj::parse(previous_text, ec);
  if (ec || !prev.is_object()) return {std::string(kLostNotJson)};
  // Comparing in JSON form lets the keys be matched by their names in the file, including old keys
  // that Manifest has no member for.
  const bj::value next_value = manifest_to_value(next);
  const bj::object& now = next_value.get_object();
  std::vector<std::string> lost;
  for (const auto& [key, old] : prev.get_object()) {
    const bj::value* current = now.if_contains(key);
    // This test comes before the one for rendered keys, so a proxy that the new manifest holds as
    // null is reported although "proxy" is a rendered key.
    if (!current || current->is_null()) {
      // A member the previous file held as null carried nothing that could be lost.
      if (!old.is_null()) lost.emplace_back(key);
    } else if (!is_rendered_key(key) && *current != old) {
      lost.emplace_back(key);
    } else if ((key == "env" || key == "secretsRef") && old.is_object() && current->is_object()) {
      // Only missing names are reported, not changed values: env {A=1, B=2} replaced by {A=9}
      // yields just "env.B".
      for (const auto& [inner, v] : old.get_object()) {
        if (!current->get_object().contains(inner)) {
          lost.push_back(fmt::format("{}.{}", std::string_view(key), std::string_view(inner)));
        }
      }
    } else if (key == "cacheDisks") {
      const std::size_t new_len = current->is_array() ? current->get_array().size() : 0;
      const std::size_t old_len = old.is_array() ? old.get_array().size() : 0;
      // Entries are compared by position, so only those beyond the new length are lost. Three old
      // disks against one new disk report cacheDisks[1] and cacheDisks[2]. A value that is not an
      // array counts as length 0, so get_array below is reached only for a real array.
      for (std::size_t i = new_len; i < old_len; ++i) {
        const bj::value& entry = old.get_array()[i];
        std::string host = "?";
        if (entry.is_object()) {
          if (const auto* hp = entry.get_object().if_contains("hostPath"); hp && hp->is_string()) {
            host = std::string(hp->get_string());
          }
        }
        lost.push_back(fmt::format("cacheDisks[{}] ({})", i, host));
      }
    }
  }
  return lost;
}

std::expected<InstallOutcome, std::string> install_manifest_at(
    const fs::path& manifest, const fs::path& rendered_path, bool reset,
    const std::vector<std::string>& own_env) {
  auto rendered = load_manifest(rendered_path);
  if (!rendered) {
    return fail(fmt::format("cannot read the rendered manifest {}: {}", rendered_path.string(),
                            rendered.error().to_string()));
  }
  // The rendered file is loaded and checked before the lock is taken, so bad input fails without
  // touching the installed manifest or waiting for other writers.
  if (auto v = validate_manifest(*rendered); !v) return fail(v.error());
  auto lock = lock_manifest(manifest);
  if (!lock) return lock_error(manifest, lock.error());
  // own_env has no part in a reset, because no installed variables are kept.
  if (reset) return install_reset(manifest, *rendered);
  return install_merge(manifest, *rendered, own_env);
}

std::expected<InstallOutcome, std::string> install_manifest(
    const fs::path& rendered, bool reset, const std::vector<std::string>& own_env) {
  return install_manifest_at(manifest_path(), rendered, reset, own_env);
}

std::expected<void, std::string> patch_manifest(Manifest& m, const bj::value& patch) {
  if (!patch.is_object()) return fail("patch must be a JSON object");
  const bj::object& members = patch.get_object();
  if (members.contains("secretsRef")) return fail("secretsRef cannot be modified via patch");
  // The patch is applied to the JSON form, so its keys are the file's names and the decoder below
  // checks the types of the patched values.
  bj::value current = manifest_to_value(m);
  if (!current.is_object()) return fail("internal: manifest did not serialize to an object");
  bj::object& obj = current.get_object();
  for (const auto& [key, value] : members) {
    bj::value* existing = obj.if_contains(key);
    // Objects merge one level deep, and a null removes the inner key. The env {A=1, B=2} patched
    // with {"env": {"A": null, "C": "3"}} becomes {B=2, C=3}. An object nested deeper is replaced
    // whole.
    if (existing && existing->is_object() && value.is_object()) {
      bj::object& inner = existing->get_object();
      for (const auto& [k, v] : value.get_object()) {
        if (v.is_null()) {
          inner.erase(k);
        } else {
          inner[k] = v;
        }
      }
    } else {
      // Everything else replaces the member whole, so a patch of cacheDisks must carry the full
      // list. A null at this level is stored as null and left to the decoder to judge.
      obj[key] = value;
    }
  }
  auto next = decode_manifest_value(current);
  if (!next) return fail(next.error().message);
  if (auto v = validate_manifest(*next); !v) return fail(v.error());
  // m is assigned only after decoding and validation have both succeeded.
  m = std::move(*next);
  return {};
}

std::expected<bj::object, std::string> run_manifest_patch(
    const fs::path& manifest, const bj::value& patch,
    const LocalModelsFolder& local_models_folder) {
  // The lock comes before the load, so that the patch is applied to the current file and no other
  // lock holder's change is overwritten.
  auto lock = lock_manifest(manifest);
  if (!lock) return lock_error(manifest, lock.error());
  auto m = load_manifest(manifest);
  if (!m) {
    if (is_not_found(m.error())) {
      return fail(fmt::format("no manifest to patch at {} ({}); it is written locally at install",
                              manifest.string(), m.error().to_string()));
    }
    return fail(fmt::format(
        "manifest is unreadable at {} ({}); regenerate it explicitly with: tarn install "
        "--reset-manifest",
        manifest.string(), m.error().to_string()));
  }
  if (auto p = patch_manifest(*m, patch); !p) return fail(p.error());
  if (auto w = write_manifest(*m, manifest); !w) return fail(persist_error(manifest, w.error()));

  // The manifest lock is held here; the worker-state lock nests inside it.
  std::optional<std::string> local;
  // A failed read of the worker state is not an error here; the folder is then resolved as if none
  // had been recorded.
  if (auto l = read_local_models_path(manifest); l) local = std::move(*l);
  // This runs after the manifest write, so a failure here leaves the patched manifest in place,
  // and the error text says so.
  if (auto s = save_local_models_path(manifest, local_models_folder(*m, local)); !s) {
    return fail(
        fmt::format("manifest persisted but local worker state could not save models path: {}",
                    s.error().to_string()));
  }
  bj::object reply;
  reply["ok"] = true;
  reply["manifest"] = manifest_summary(*m);
  return reply;
}

bool declares_app_container(const Manifest& m) {
  return !core::trim(m.image).empty();
}

}  // namespace tarn::manifest
