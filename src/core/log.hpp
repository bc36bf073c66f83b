// Structured logging: one event per message with a level, a target and named fields,
// written to standard error as one text line or one JSON line.
//
//   log::info("modules::led", "durable LED effects replayed", {{"count", n}});
//   log::warn("worker", "could not save local models folder", {{"error", e.to_string()}});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tarn::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// The program's root target, used by start-up and the command line.
inline constexpr std::string_view kRoot = "tarnwell_worker";

struct Field {
  using Value = std::variant<std::monostate, std::string_view, std::string, std::int64_t,
                             std::uint64_t, double, bool>;

  template <class T>
  Field(std::string_view k, const T& v) : key(k), value(convert(v)) {}

  std::string_view key;
  Value value;  // monostate: an absent optional, left out of the line

 private:
  template <class T>
  static Value convert(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<double>(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string_view(v);
    } else if constexpr (requires {
                           v.has_value();
                           *v;
                         }) {
      if (!v.has_value()) return std::monostate{};
      return convert(*v);
    } else {
      static_assert(
          requires { v.to_string(); }, "log field needs a text, number or to_string()");
      return v.to_string();
    }
  }
};

using Fields = std::initializer_list<Field>;

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);
// Formats and writes one event (a single write to standard error) if it passes the filter.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) {
  event(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, Fields f = {}) {
  event(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, Fields f = {}) {
  event(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, Fields f = {}) {
  event(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, Fields f = {}) {
  event(Level::Error, t, m, f);
}

// Reads TARN_LOG (filter) and TARN_LOG_FORMAT and installs the process-wide logger.
void init_logging();

}  // namespace tarn::log
