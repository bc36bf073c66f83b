/*
 * Turns a stored exception into text by rethrowing it.
 */
#include "cache/blocking_job.hpp"

namespace tarn::cache {

std::string exception_text(std::exception_ptr e) {
  try {
    // `e` must not be null here.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "panic";
}

}  // namespace tarn::cache
