// Panics: bugs, not errors. An exception escaping a task or a thread, or a failed
// TARN_ASSERT, is reported once through the process-wide panic hook and then printed as
// the standard panic message on standard error.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarn::core {

// Thrown by TARN_ASSERT and TARN_PANIC; carries where it was raised.
class Panic : public std::runtime_error {
 public:
  explicit Panic(std::string message, std::source_location where = std::source_location::current())
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// message: the panic text; location: "file:line", empty when unknown.
using PanicHook = std::function<void(std::string_view message, std::string_view location)>;

// Installs the hook that every later panic reaches before the standard message.
void set_panic_hook(PanicHook hook);
// The installed hook (empty when none), so that a new hook can chain to it.
PanicHook panic_hook();
// Reports a panic: the hook (if any), then the standard message on standard error.
void report_panic(std::string_view message, std::string_view location);
// Reports the exception currently being handled (call inside a catch block).
// fallback: the location to name when the exception carries none.
void report_current_exception(const std::source_location& fallback);
// "file:line" of a source location.
std::string location_text(const std::source_location& where);
// The message of the exception `e` holds, or `unknown` when it is no std::exception.
std::string exception_text(const std::exception_ptr& e, std::string_view unknown);

}  // namespace tarn::core

#define TARN_PANIC(msg) throw ::tarn::core::Panic((msg))
#define TARN_ASSERT(cond)                                               \
  do {                                                                  \
    if (!(cond)) throw ::tarn::core::Panic("assertion failed: " #cond); \
  } while (0)
