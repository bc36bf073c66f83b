/*
 * Keeps one process-wide hook behind a mutex and gives it each reported panic before the standard
 * message is written. An exception being handled is first reduced to text and a location, then
 * takes that same path. An exception thrown by the hook is swallowed, so the message still
 * follows.
 */
#include "core/panic.hpp"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace tarn::core {
namespace {

std::mutex& panic_hook_mutex() {
  static std::mutex m;
  return m;
}
PanicHook& hook_slot() {
  static PanicHook h;
  return h;
}

std::string thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(panic_hook_mutex());
  hook_slot() = std::move(hook);
}

PanicHook panic_hook() {
  std::lock_guard lock(panic_hook_mutex());
  return hook_slot();
}

std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}", where.file_name(), where.line());
}

void report_panic(std::string_view message, std::string_view location) {
  PanicHook hook;
  {
    std::lock_guard lock(panic_hook_mutex());
    // Copied so that the hook runs unlocked: one that calls panic_hook() or set_panic_hook() would
    // otherwise deadlock on this non-recursive mutex.
    hook = hook_slot();
  }
  if (hook) {
    try {
      hook(message, location);
    } catch (...) {
      // A failing hook must not turn one panic into two.
    }
  }
  std::string line =
      location.empty()
          ? fmt::format("thread '{}' panicked:\n{}\n", thread_name(), message)
          : fmt::format("thread '{}' panicked at {}:\n{}\n", thread_name(), location, message);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void report_current_exception(const std::source_location& fallback) {
  try {
    // With no exception being handled, a bare throw ends in std::terminate.
    throw;
  } catch (const Panic& p) {
    // Panic derives from std::exception, so it is caught first to keep its own location.
    report_panic(p.what(), location_text(p.where()));
  } catch (const std::exception& e) {
    report_panic(e.what(), location_text(fallback));
  } catch (...) {
    report_panic("panic", location_text(fallback));
  }
}

std::string exception_text(const std::exception_ptr& e, std::string_view unknown) {
  try {
    // `e` must not be null here.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return std::string(unknown);
}

}  // namespace tarn::core
