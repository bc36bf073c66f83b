// Runs a test's job on one NFS origin session: opened, used and closed on one runtime, so
// that the session never outlives the runtime its connections belong to.
#pragma once

#include "cache/origin/nfs/session.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::test {

template <class T, class F>
cache::OriginResult<T> with_session(manifest::SharedOrigin::Nfs origin, F job) {
  return run([&]() -> rt::Awaitable<cache::OriginResult<T>> {
    auto s = co_await cache::open_nfs_origin(origin);
    if (!s) co_return std::unexpected(s.error());
    auto out = co_await job(*s);
    co_await cache::close_nfs_origin(*s);
    co_return out;
  }());
}

}  // namespace tarn::test
