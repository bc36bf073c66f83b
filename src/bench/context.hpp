// What a benchmark session needs of the session that ordered it. The bench module fills it
// from the command's context, so this area never depends on the link.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/event_sink.hpp"

namespace tarn::gpu {
class GpuBackend;
}

namespace tarn::bench {

struct BenchContext {
  std::string node_id;
  // Null drops every event.
  core::EventSinkPtr events;
  std::filesystem::path runtime_dir;
  std::shared_ptr<gpu::GpuBackend> gpu;
  // For the release endpoint the harness and corpora are fetched from.
  std::vector<std::string> controller_urls;
  // This worker's build id: no harness older than it is run.
  std::string build_id;
};

}  // namespace tarn::bench
