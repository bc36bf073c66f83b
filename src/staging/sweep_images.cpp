/*
 * Removes engine images that no container uses and whose last use is at or before a cutoff. The
 * container list comes first and yields the set of references and ids in use; the image list is
 * then filtered against it into candidates that carry every name a use marker may have. A blocking
 * task reads the markers' times, and the loop at the end decides, removes and cleans up one image
 * at a time. If either list cannot be read, nothing is removed and a zero count is returned.
 */
#include "staging/sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

#include "core/compiler.hpp"
#include "core/log.hpp"
#include "core/saturating.hpp"
#include "core/util.hpp"
#include "docker/client.hpp"
#include "docker/image_ref.hpp"
#include "docker/images.hpp"
#include "staging/image.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

namespace {

// Whatever makes stat fail counts as no marker, so the caller goes on to the other names and in
// the end to the creation time.
std::optional<std::int64_t> image_marker_mtime_secs(const fs::path& marker) {
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// An image the sweep may remove: the tag it is removed by, and every name a use marker of it
// may be kept under.
struct IdleImage {
  std::string tag;
  std::optional<std::string> id;
  std::vector<std::string> names;
  std::int64_t created = 0;
  std::uint64_t size = 0;
  std::optional<std::int64_t> marked;  // the newest of its markers
};

// Keeps the first occurrence and its order, so that no marker path is looked up or unlinked twice
// for one image.
void add_name(std::vector<std::string>& names, std::string name) {
  if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
}

// Adds the references earlier LAN pulls recorded for each image, then reads the newest use
// marker of each. Blocking.
std::vector<IdleImage> read_image_markers(const fs::path& runtime_dir,
                                          std::vector<IdleImage> images) {
  const auto aliases = alias_references_by_image(runtime_dir);
  for (IdleImage& image : images) {
    // Aliases are keyed by image id, so an image without one gains no names here; its own names
    // are still looked up below.
    if (!image.id) continue;
    if (auto it = aliases.find(*image.id); it != aliases.end()) {
      for (const std::string& reference : it->second) add_name(image.names, reference);
    }
  }
  for (IdleImage& image : images) {
    for (const std::string& name : image.names) {
      const auto t = image_marker_mtime_secs(docker::image_use_marker_path(runtime_dir, name));
      // The newest marker wins: with markers at 100 and 250, marked ends as 250 in whichever order
      // they are read.
      if (t && (!image.marked || *t > *image.marked)) image.marked = t;
    }
  }
  return images;
}

// The result of unlink is ignored because most spellings never had a marker, and a missing file is
// already the wanted state.
void remove_image_markers(const fs::path& runtime_dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    ::unlink(docker::image_use_marker_path(runtime_dir, name).c_str());
  }
}

// A missing key, a null or a value that is no array gives an empty list, and elements that are no
// strings are skipped.
std::vector<std::string> string_list(const json::Object& o, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* list = o.if_contains(key); list && list->is_array()) {
    for (const json::Value& v : list->get_array()) {
      if (v.is_string()) out.emplace_back(v.get_string());
    }
  }
  return out;
}

std::optional<std::string> image_text_field(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::int64_t image_int_field(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  if (v && v->is_int64()) return v->get_int64();
  if (v && v->is_uint64()) {
    // Clamped before the cast, since a value above the int64 maximum would otherwise turn
    // negative.
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(v->get_uint64(), std::numeric_limits<std::int64_t>::max()));
  }
  return 0;
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<SweepCount, health::CommandError>> sweep_idle_images(
    std::uint32_t days, const SweepContext& ctx) {
  auto docker = docker::connect_docker();
  if (!docker) co_return std::unexpected(health::CommandError::unavailable(docker.error()));
  // Taken once, before the first await, so that every image is judged against the same moment
  // however long the listing and the removals take.
  const std::int64_t cutoff = sweep_cutoff(ctx.now(), days);

  auto containers = co_await docker->list_containers(true);
  // Going on without this list would leave the used set empty, and every image would then look
  // unused.
  if (!containers || !containers->is_array()) {
    const std::string error = containers ? "not a list" : containers.error().text;
    log::warn(kSweepLogTarget, "cannot list containers for the age sweep — removing nothing",
              {{"error", error}});
    co_return SweepCount{};
  }
  std::set<std::string> used;
  for (const json::Value& c : containers->get_array()) {
    if (!c.is_object()) continue;
    // References and ids share one set, so a container protects its image by either: one match on
    // the id or on any tag is enough below.
    for (std::string_view key : {"Image", "ImageID"}) {
      if (auto v = image_text_field(c.get_object(), key)) used.insert(std::move(*v));
    }
  }

  auto images = co_await docker->list_images();
  if (!images || !images->is_array()) {
    const std::string error = images ? "not a list" : images.error().text;
    log::warn(kSweepLogTarget, "cannot list images for the age sweep", {{"error", error}});
    co_return SweepCount{};
  }
  std::vector<IdleImage> idle;
  for (const json::Value& item : images->get_array()) {
    if (!item.is_object()) continue;
    const json::Object& image = item.get_object();
    const std::vector<std::string> tags = string_list(image, "RepoTags");
    std::optional<std::string> id = image_text_field(image, "Id");
    if (id && used.contains(*id)) continue;
    if (std::ranges::any_of(tags, [&](const std::string& t) { return used.contains(t); })) continue;
    auto tag = std::ranges::find_if(
        tags, [](const std::string& t) { return docker::is_real_image_tag(t); });
    // Removal goes by tag, so an image without a real one is left alone.
    if (tag == tags.end()) continue;
    // A staging marks the reference as written, the tag the engine lists and the id; earlier
    // versions marked only the reference, which may be any spelling of a tag or digest.
    IdleImage entry{.tag = *tag, .id = id};
    if (id) add_name(entry.names, *id);
    for (const std::string& listed : tags) {
      if (!docker::is_real_image_tag(listed)) continue;
      for (std::string& name : docker::reference_spellings(listed)) add_name(entry.names, name);
    }
    for (const std::string& digest : string_list(image, "RepoDigests")) {
      for (std::string& name : docker::reference_spellings(digest)) add_name(entry.names, name);
    }
    entry.created = image_int_field(image, "Created");
    // A negative size becomes 0 before the unsigned cast; -1 would otherwise read as
    // 18446744073709551615 and saturate the freed total.
    entry.size =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, image_int_field(image, "Size")));
    idle.push_back(std::move(entry));
  }
  // The task owns its copy of the path and the list itself, as it runs away from this coroutine.
  // It is mutable so that the list can be moved on; idle is filled again from the result.
  auto read = [dir = ctx.runtime_dir, idle = std::move(idle)]() mutable {
    return read_image_markers(dir, std::move(idle));
  };
  idle = co_await rt::spawn_blocking(std::move(read));

  SweepCount count;
  for (const IdleImage& image : idle) {
    // With a cutoff of 1000, an image created at 200 and marked at 1500 stays, while the same
    // image without a marker goes. A last use of exactly 1000 goes too.
    const std::int64_t last_use = image.marked ? *image.marked : image.created;
    if (last_use > cutoff) continue;
    auto removed = co_await docker::remove_image(*docker, image.tag);
    // A failed removal is not counted and keeps its markers, so the image's last use is still
    // known to a later sweep.
    if (!removed) {
      log::warn(kSweepLogTarget, "could not remove image",
                {{"image", image.tag}, {"error", removed.error().text}});
      continue;
    }
    ++count.removed;
    count.freed_bytes = core::saturating_add(count.freed_bytes, image.size);
    auto forget = [dir = ctx.runtime_dir, names = image.names] {
      remove_image_markers(dir, names);
    };
    co_await rt::spawn_blocking(std::move(forget));
    log::info(kSweepLogTarget, "removed an unused engine image",
              {{"image", image.tag}, {"days", days}, {"by_marker", image.marked.has_value()}});
  }
  // Reported once after the loop rather than per image, and only if something was removed and a
  // callback is set.
  if (count.removed > 0 && ctx.report_images) {
    auto report = ctx.report_images();
    co_await std::move(report);
  }
  co_return count;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
