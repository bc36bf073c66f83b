/*
 * Runs one awaitable to its end on a runtime built for that call.
 */
#include "support/runtime_fixture.hpp"

namespace tarn::test {

void run_void(rt::Awaitable<void> aw, unsigned threads) {
  rt::Runtime runtime(threads, 4);
  runtime.block_on(std::move(aw));
}

}  // namespace tarn::test
