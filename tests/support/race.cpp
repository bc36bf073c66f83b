#include "support/race.hpp"

namespace tarn::test {

rt::Awaitable<bool> finishes_within(rt::Clock::duration limit, rt::Awaitable<void> aw) {
  co_return co_await rt::timeout(limit, std::move(aw));
}

}  // namespace tarn::test
