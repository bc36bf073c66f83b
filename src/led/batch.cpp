/*
 * Applies one LED effect to several GPUs and reports on each card separately. One set of threads
 * opens the controllers, a second set waits at a barrier and applies the effect, and the calling
 * thread then saves what succeeded and builds the reply. The stages share vectors indexed by
 * position in `targets`, with each thread writing only its own slot, and joining the threads
 * between stages makes those slots readable without a lock.
 */
#include "led/batch.hpp"

#include <barrier>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "led/durable.hpp"
#include "led/session.hpp"

namespace tarn::led {

namespace {

// Takes the index as a JSON value so that a record can also carry null in its place.
json::Object failed_record(json::Value gpu, const std::string& error) {
  json::Object o;
  o["gpuIndex"] = std::move(gpu);
  o["ok"] = false;
  o["error"] = error;
  return o;
}

using Prepared = std::expected<rgb::RgbControllerPtr, LedError>;

}  // namespace

json::Value apply_led_effect_batch(const LedState& state,
                                   const std::vector<std::pair<std::uint32_t, LedTarget>>& targets,
                                   const EffectRequest& request,
                                   const std::filesystem::path& manifest,
                                   const BatchThreadStarter& start_thread) {
  // Held until the function returns, so opening, applying and saving form one unit towards other
  // users of the hardware lock.
  auto hardware = state.hardware->lock();
  // If an index is listed twice, emplace keeps the first target.
  std::map<std::uint32_t, LedTarget> by_index;
  for (const auto& [gpu, target] : targets) by_index.emplace(gpu, target);

  // Preparation: one thread per GPU opens its controller.
  std::vector<std::optional<Prepared>> prepared(targets.size());
  {
    // The inner scope matters: the jthreads join at its closing brace, so every slot of `prepared`
    // is settled before it is read below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          const auto& [gpu, target] = targets[i];
          // A GPU with a locate in progress is refused. The sessions guard is a temporary that
          // ends with this condition, so the controller is not opened while holding it.
          if (state.sessions->lock()->locates.contains(gpu)) {
            prepared[i] = std::unexpected(located_refusal(gpu));
            return;
          }
          auto c = open_gpu_rgb_controller(*state.platform, target.pci_bdf);
          prepared[i] = c ? Prepared(std::move(*c))
                          : Prepared(std::unexpected(rgb_error_to_module_error(c.error())));
        } catch (...) {
          // An exception leaving a thread would end the process, so it becomes this card's error.
          prepared[i] = std::unexpected(LedError::plain("LED preparation task panicked"));
        }
      });
    }
  }

  std::vector<json::Object> results(targets.size());
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // There are two layers to test: an empty optional means no outcome was recorded, an unexpected
    // value means that opening failed.
    if (!prepared[i] || !*prepared[i]) {
      const LedError e =
          prepared[i] ? prepared[i]->error() : LedError::plain("LED preparation task panicked");
      results[i] = failed_record(targets[i].first, e.to_string());
    } else {
      ready.push_back(i);
    }
  }

  // Apply: the prepared cards wait for each other, then change together.
  {
    // Counts only the ready cards: with five targets of which two failed, three arrivals release
    // it. It is declared before the threads so that they are joined before it is destroyed.
    std::barrier sync(static_cast<std::ptrdiff_t>(std::max<std::size_t>(ready.size(), 1)));
    std::vector<std::jthread> threads;
    for (std::size_t k = 0; k < ready.size(); ++k) {
      const std::size_t i = ready[k];
      std::function<void()> body = [&, i] {
        rgb::RgbControllerPtr controller = std::move(**prepared[i]);
        try {
          // Nothing that can throw may be placed before this arrival, since a thread that left
          // early would keep the others waiting.
          sync.arrive_and_wait();
          const std::uint32_t gpu = targets[i].first;
          auto r = apply_effect_to_controller(*state.sessions, gpu, *controller, request);
          if (r) {
            json::Object o;
            o["gpuIndex"] = gpu;
            o["ok"] = true;
            results[i] = std::move(o);
          } else {
            results[i] = failed_record(gpu, r.error().to_string());
          }
        } catch (...) {
          results[i] = failed_record(nullptr, "LED effect task panicked");
        }
      };
      try {
        threads.push_back(start_thread ? start_thread(std::move(body))
                                       : std::jthread(std::move(body)));
      } catch (const std::system_error& e) {
        // The threads already started wait at the barrier for these ones: without dropping
        // them, joining the started threads would wait forever, holding the hardware lock.
        log::warn("led", "could not start an LED effect thread",
                  {{"error", std::string_view(e.what())}});
        // Starts at k, the thread that just failed. With four ready cards and a failure at k = 2,
        // two drops join the two running threads' arrivals and complete the count of four.
        for (std::size_t rest = k; rest < ready.size(); ++rest) {
          results[ready[rest]] =
              failed_record(targets[ready[rest]].first, std::string(kEffectThreadNotStarted));
          sync.arrive_and_drop();
        }
        break;
      }
    }
  }

  std::vector<AppliedLedEffect> applied;
  for (const auto& r : results) {
    if (!r.at("ok").as_bool() || !r.at("gpuIndex").is_number()) continue;
    const auto gpu = static_cast<std::uint32_t>(r.at("gpuIndex").to_number<std::uint64_t>());
    if (auto it = by_index.find(gpu); it != by_index.end()) {
      applied.push_back({it->second, request});
    }
  }
  std::optional<std::string> save_error;
  if (!applied.empty()) {
    // A failed save leaves the cards' `ok` untouched, because the hardware has already changed.
    if (auto saved = save_durable_led_effects(manifest, applied); !saved)
      save_error = saved.error();
  }

  json::Object reply;
  // True even if every card failed; the outcome of each is in `results`.
  reply["ok"] = true;
  reply["intent"] = "effect_batch";
  reply["effect"] = request.effect;
  json::Array records;
  for (auto& r : results) {
    const bool ok = r.at("ok").as_bool();
    r["applied"] = ok;
    // Needs both the card's success and the save. When no card succeeded there is no save error,
    // so the reply's own `durable` is true while each record says false.
    r["durable"] = ok && !save_error;
    records.emplace_back(std::move(r));
  }
  reply["results"] = std::move(records);
  reply["durable"] = !save_error;
  if (save_error) {
    reply["persistenceError"] = *save_error;
    log::warn("led", "LED effects applied but local state could not be saved",
              {{"error", *save_error}});
  }
  return reply;
}

}  // namespace tarn::led
