// Structured logging: one event per message with a level, a target and named fields,
// written to standard error as one text line or one JSON line.
//
//   log::info("modules::led", "durable LED effects replayed", {{"count", n}});
//   log::warn("worker", "could not save local models folder", {{"error", e.to_string()}});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarn::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// The program's root target, used by start-up and the command line. Every target lies below
// it: code names a target from the root down ("modules::led") and the logger writes and
// filters it as "tarnwell_worker::modules::led", so one directive for the root covers all.
inline constexpr std::string_view kRootPrefix = "tarnwell_worker::";
inline constexpr std::string_view kRoot = kRootPrefix.substr(0, kRootPrefix.size() - 2);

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

// A span: a name and fields that every event logged inside it carries ("command" with the
// command's cmd, request_id and correlation_id). A span belongs to the work it was opened
// for, not to a thread: the runtime enters it around every step of a task spawned in it
// (rt::spawn_in_span) and around every blocking job such a task hands out.
struct Span {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Enters a span on this thread until the scope ends (the one entered before comes back).
class SpanScope {
 public:
  explicit SpanScope(std::shared_ptr<const Span> span);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  std::shared_ptr<const Span> span_;
  const Span* previous_;
};

// The span this thread runs inside now, if any.
std::shared_ptr<const Span> current_span();

// Reads TARN_LOG (filter) and TARN_LOG_FORMAT and installs the process-wide logger.
void init_logging();

// The filter of TARN_LOG: comma-separated directives, each a bare level ("debug"), a target
// ("tarnwell_worker::modules::led", meaning trace) or "target=level"; levels are off, error,
// warn, info, debug, trace (any case) or 0-5. The most specific matching target directive
// decides; a full target (the root in front) starts with a directive's target to match it.
// An event no directive matches is dropped, so a filter without directives lets nothing
// through.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: the default for every target
    int min_level;       // lowest Level (as int) that passes; 5 = off
  };

  // The single directive "info".
  static Filter info();
  // Strict: nothing when any directive fails to parse. Empty pieces are skipped.
  static std::optional<Filter> parse(std::string_view text);
  // The variable's value (nullptr when unset): unset, not UTF-8 or not parsable → "info".
  static Filter from_env_value(const char* value);

  // `target` as the code names it (below the root, or the root itself).
  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

enum class Format { Text, Json };
// TARN_LOG_FORMAT's value (nullptr when unset): "json" after trimming, in any case → Json.
Format format_from_env_value(const char* value);

struct Output {
  Filter filter = Filter::info();
  Format format = Format::Text;
  int fd = 2;           // standard error
  bool colour = false;  // ANSI colours in text lines
};
// Replaces the process-wide logger (init_logging builds its Output from the environment).
void install_logger(Output out);

}  // namespace tarn::log
