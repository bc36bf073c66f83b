// Awaitable access to the GPU backend for code that runs as a task: every call goes to the
// blocking pool, so a slow driver never stalls the runtime's scheduler threads.
//
//   auto details = co_await gpu::blocking(ctx.gpu, [](const gpu::GpuBackend& g) {
//     return g.details();
//   });
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "core/rt.hpp"
#include "gpu/backend.hpp"

namespace tarn::gpu {

// The management library's calls: when the driver stops answering, every later call waits
// behind the stuck one, so at most this many of them hold a thread; the rest queue on none.
inline const rt::DetachedLane* driver_lane() {
  static const rt::DetachedLane lane(8);
  return &lane;
}

// Runs fn(backend) on a detached thread of the driver lane and resumes the task with its
// result. The shared handle keeps the backend alive for the duration of the call. A driver
// call may hang (a GPU that fell off the bus): an aborted caller goes at once and the call
// runs on alone, so fn owns whatever it reads.
template <class F>
auto blocking(std::shared_ptr<const GpuBackend> backend, F fn)
    -> rt::Awaitable<std::invoke_result_t<F&, const GpuBackend&>> {
  // A named callable, not a temporary inside the co_await: g++ 12 may destroy temporaries
  // of a co_await expression twice.
  auto call = [backend = std::move(backend), fn = std::move(fn)]() mutable { return fn(*backend); };
  co_return co_await rt::spawn_blocking_detached(driver_lane(), std::move(call));
}

}  // namespace tarn::gpu
