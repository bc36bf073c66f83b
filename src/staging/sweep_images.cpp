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
#include "docker/images.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

namespace {

std::optional<std::int64_t> image_marker_mtime_secs(const fs::path& marker) {
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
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
  const std::int64_t cutoff = sweep_cutoff(ctx.now(), days);

  auto containers = co_await docker->list_containers(true);
  if (!containers || !containers->is_array()) {
    const std::string error = containers ? "not a list" : containers.error().text;
    log::warn(kSweepLogTarget, "cannot list containers for the age sweep — removing nothing",
              {{"error", error}});
    co_return SweepCount{};
  }
  std::set<std::string> used;
  for (const json::Value& c : containers->get_array()) {
    if (!c.is_object()) continue;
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
  SweepCount count;
  for (const json::Value& item : images->get_array()) {
    if (!item.is_object()) continue;
    const json::Object& image = item.get_object();
    std::vector<std::string> tags;
    if (const json::Value* t = image.if_contains("RepoTags"); t && t->is_array()) {
      for (const json::Value& tag : t->get_array()) {
        if (tag.is_string()) tags.emplace_back(tag.get_string());
      }
    }
    const std::optional<std::string> id = image_text_field(image, "Id");
    if (id && used.contains(*id)) continue;
    if (std::ranges::any_of(tags, [&](const std::string& t) { return used.contains(t); })) continue;
    auto tag = std::ranges::find_if(
        tags, [](const std::string& t) { return docker::is_real_image_tag(t); });
    if (tag == tags.end()) continue;
    const fs::path marker = docker::image_use_marker_path(ctx.runtime_dir, *tag);
    const std::optional<std::int64_t> marked = image_marker_mtime_secs(marker);
    const std::int64_t last_use = marked ? *marked : image_int_field(image, "Created");
    if (last_use > cutoff) continue;
    auto removed = co_await docker::remove_image(*docker, *tag);
    if (!removed) {
      log::warn(kSweepLogTarget, "could not remove image",
                {{"image", *tag}, {"error", removed.error().text}});
      continue;
    }
    ++count.removed;
    count.freed_bytes = core::saturating_add(
        count.freed_bytes,
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, image_int_field(image, "Size"))));
    ::unlink(marker.c_str());
    log::info(kSweepLogTarget, "removed an unused engine image",
              {{"image", *tag}, {"days", days}, {"by_marker", marked.has_value()}});
  }
  if (count.removed > 0 && ctx.report_images) {
    auto report = ctx.report_images();
    co_await std::move(report);
  }
  co_return count;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
