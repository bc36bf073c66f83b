#include "core/log.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tarn::log {
namespace {

struct Logger {
  Level min_level = Level::Info;
  bool json = false;
};

Logger& logger() {
  static Logger l;
  return l;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void append_value(std::string& out, const Field::Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
        } else if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

}  // namespace

bool enabled(Level level, std::string_view) {
  return static_cast<int>(level) >= static_cast<int>(logger().min_level);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  std::string line;
  const auto now = std::chrono::system_clock::now();
  fmt::format_to(std::back_inserter(line), "{:%Y-%m-%dT%H:%M:%S}Z {:>5} {}: {}",
                 std::chrono::floor<std::chrono::microseconds>(now), level_name(level), target,
                 message);
  for (const Field& f : fields) {
    if (std::holds_alternative<std::monostate>(f.value)) continue;
    line += ' ';
    line += f.key;
    line += '=';
    append_value(line, f.value);
  }
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void init_logging() {}

}  // namespace tarn::log
