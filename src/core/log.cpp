/*
 * Writes log events that pass a filter as single lines of text or JSON to a file descriptor.
 * init_logging builds an Output from the environment and install_logger publishes it through an
 * atomic shared pointer; until then a default Output is in force. An event loads that pointer
 * once, asks its Filter, formats the line and writes it. SpanScope sets and restores the span
 * entered on the current thread, and both formats add that span to the line.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "core/json.hpp"
#include "core/util.hpp"

namespace tarn::log {
namespace {

// Lies above the 4 to 0 that the digits 1 to 5 map to, so as a minimum it holds back those levels.
constexpr int kOff = 5;

// A local static is built on first use, so code that logs during static initialisation still finds
// it ready.
std::shared_ptr<const Output>& default_output() {
  static auto out = std::make_shared<const Output>();
  return out;
}

// Swapped whole by install_logger; every event reads one consistent snapshot.
std::atomic<std::shared_ptr<const Output>>& current() {
  static std::atomic<std::shared_ptr<const Output>> cur{default_output()};
  return cur;
}

// The span entered on this thread, kept alive by the SpanScope that entered it.
thread_local const Span* entered_span = nullptr;
// Must change together with entered_span: it holds the reference that keeps the raw pointer valid.
thread_local std::shared_ptr<const Span> entered_span_owner;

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

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

// Touches A to Z alone, so the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The lowest level that passes, or kOff.
std::optional<int> parse_level(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    // 0 is off, 1 error ... 5 trace.
    const int n = text[0] - '0';
    // Turns the scale round: 1 becomes 4, 3 becomes 2 and 5 becomes 0. The named levels below go
    // through the same comparison, so both scales have to agree.
    return n == 0 ? kOff : 5 - n;
  }
  const std::string l = lower_ascii(text);
  if (l == "off") return kOff;
  if (l == "error") return static_cast<int>(Level::Error);
  if (l == "warn") return static_cast<int>(Level::Warn);
  if (l == "info") return static_cast<int>(Level::Info);
  if (l == "debug") return static_cast<int>(Level::Debug);
  if (l == "trace") return static_cast<int>(Level::Trace);
  // Not yet an error for a bare word, which parse_directive then tries as a target.
  return std::nullopt;
}

// A target as written (below the root) with the root in front, matched and written without
// joining the two until an event is really written.
struct FullTarget {
  std::string_view head;  // kRootPrefix, or empty when the target names the root already
  std::string_view tail;

  bool starts_with(std::string_view prefix) const {
    // A prefix no longer than the head is settled by the head alone.
    if (prefix.size() <= head.size()) return head.starts_with(prefix);
    // With head "a::" and tail "net::io", the prefix "a::net" starts with the head, and its
    // remainder "net" is looked for in the tail.
    return prefix.starts_with(head) && tail.starts_with(prefix.substr(head.size()));
  }
  std::size_t size() const { return head.size() + tail.size(); }
  std::string text() const {
    std::string t;
    t.reserve(size());
    t += head;
    t += tail;
    return t;
  }
};

// An empty target stands for the root itself. The result holds views, so it must not outlive the
// characters of `target`.
FullTarget full_target(std::string_view target) {
  if (target.empty()) return {{}, kRoot};
  if (target == kRoot || target.starts_with(kRootPrefix)) return {{}, target};
  return {kRootPrefix, target};
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<Filter::Directive> parse_directive(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    // The level is tried first, so a bare "warn" or "2" applies to every target; another valid
    // word becomes a target with minimum 0.
    if (auto lvl = parse_level(piece)) return Filter::Directive{"", *lvl};
    if (valid_target(piece)) return Filter::Directive{std::string(piece), 0};
    return std::nullopt;
  }
  const std::string_view target = piece.substr(0, eq);
  // The split is at the first '=', so a second one ends up in the level text and makes the
  // directive fail, as does an empty level.
  const std::string_view level = piece.substr(eq + 1);
  if (!valid_target(target)) return std::nullopt;
  auto lvl = parse_level(level);
  if (!lvl) return std::nullopt;
  return Filter::Directive{std::string(target), *lvl};
}

// Keeps a text line one line: control characters are escaped.
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    // Unsigned, because a plain char may be negative and bytes of UTF-8 text would then count as
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      // An escape byte becomes the four visible characters \x1b, so logged text cannot set
      // terminal colours.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
    } else {
      out += c;
    }
  }
}

void append_text_value(std::string& out, const Field::Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
        } else if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, std::string_view> ||
                             std::is_same_v<X, std::string>) {
          append_escaped(out, x);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

json::Value json_value(const Field::Value& v) {
  return std::visit(
      [](const auto& x) -> json::Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<X, std::string_view>) {
          return json::Value(boost::json::string_view(x.data(), x.size()));
        } else if constexpr (std::is_same_v<X, double>) {
          // JSON has no number for these, so they go out as strings such as "inf" or "nan".
          if (!std::isfinite(x)) return json::Value(fmt::format("{}", x));
          return x;
        } else {
          return json::Value(x);
        }
      },
      v);
}

std::string timestamp() {
  // Cutting to microseconds fixes the fraction at six digits. The system clock counts in UTC,
  // which the Z in the format states.
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

// Builds time, level, span, target, message and fields in that order, as in "INFO job{id=7}:
// target: message key=value" after the time. The colour codes go around the parts, so without
// colour the same text remains.
std::string text_line(const Output& out, Level level, std::string_view target,
                      std::string_view message, Fields fields) {
  std::string line = timestamp();
  line += ' ';
  const std::string_view name = level_name(level);
  if (out.colour) line += level_colour(level);
  // Padded to the width of the longest names, so INFO and WARN get a leading space and the columns
  // line up.
  fmt::format_to(std::back_inserter(line), "{:>5}", name);
  if (out.colour) line += "\x1b[0m";
  line += ' ';
  if (out.colour) line += "\x1b[2m";
  if (const Span* span = entered_span) {
    append_escaped(line, span->name);
    line += '{';
    bool first = true;
    for (const auto& [key, value] : span->fields) {
      if (!first) line += ' ';
      first = false;
      line += key;
      line += '=';
      // Wrapped as a string view so that span values take the escaping branch, like event strings.
      append_text_value(line, Field::Value(std::string_view(value)));
    }
    line += "}: ";
  }
  append_escaped(line, target);
  line += ':';
  if (out.colour) line += "\x1b[0m";
  line += ' ';
  append_escaped(line, message);
  for (const Field& f : fields) {
    // A field without a value is left out whole, key included.
    if (std::holds_alternative<std::monostate>(f.value)) continue;
    line += ' ';
    if (out.colour) line += "\x1b[3m";
    line += f.key;
    if (out.colour) line += "\x1b[0m";
    line += '=';
    append_text_value(line, f.value);
  }
  line += '\n';
  return line;
}

std::string json_line(Level level, std::string_view target, std::string_view message,
                      Fields fields) {
  json::Object o;
  o.emplace("timestamp", timestamp());
  o.emplace("level", level_name(level));
  o.emplace("target", target);
  json::Object f;
  f.emplace("message", message);
  for (const Field& field : fields) {
    if (std::holds_alternative<std::monostate>(field.value)) continue;
    // Indexing replaces an existing entry, so the later of two fields with the same key wins;
    // emplace would keep the first.
    f[field.key] = json_value(field.value);
  }
  o.emplace("fields", std::move(f));
  if (const Span* span = entered_span) {
    json::Object sp;
    sp.emplace("name", span->name);
    for (const auto& [key, value] : span->fields) sp[key] = value;
    o.emplace("span", std::move(sp));
  }
  std::string line = json::write(o);
  line += '\n';
  return line;
}

// A write may take only part of the text, so the loop drops what was accepted and goes on. An
// interrupted call is repeated; on another error the rest of the line is given up and the caller
// is not told.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Filter Filter::info() {
  Filter f;
  // The empty target is a prefix of every target, so this one directive covers them all.
  f.directives_.push_back({"", static_cast<int>(Level::Info)});
  return f;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  // For "a,b" the pieces start at 0 and 2, then start becomes 4, past the size of 3, and the loop
  // ends. Empty pieces are skipped; a text with nothing else gives a Filter without directives,
  // which lets nothing pass.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = core::trim(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    auto d = parse_directive(piece);
    if (!d) return std::nullopt;
    f.directives_.push_back(std::move(*d));
  }
  return f;
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr || !core::is_valid_utf8(value)) return info();
  // A bad directive discards the whole text, silently: logging is not up yet to say so.
  return parse(value).value_or(info());
}

// The longest matching directive decides, whatever its place in the list, and of two equally long
// ones the later wins. Directives are compared with the full target, root included. With "warn"
// and a longer match at debug, a debug event passes, even though "warn" alone would stop it.
bool Filter::enabled(Level level, std::string_view target) const {
  const FullTarget full = full_target(target);
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!full.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && static_cast<int>(level) >= best->min_level;
}

Format format_from_env_value(const char* value) {
  if (value == nullptr || !core::is_valid_utf8(value)) return Format::Text;
  // Only "json", in any case and with space around it, selects JSON; another word falls back to
  // text.
  return lower_ascii(core::trim(value)) == "json" ? Format::Json : Format::Text;
}

// An event already running keeps its reference to the old Output, which is freed when the last
// such event ends.
void install_logger(Output out) {
  current().store(std::make_shared<const Output>(std::move(out)));
}

// Loads the pointer separately from event, which checks again, so the answer may differ if a
// logger is installed in between.
bool enabled(Level level, std::string_view target) {
  return current().load()->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  const std::shared_ptr<const Output> out = current().load();
  if (!out->filter.enabled(level, target)) return;
  const std::string full = full_target(target).text();
  const std::string line = out->format == Format::Json
                               ? json_line(level, full, message, fields)
                               : text_line(*out, level, full, message, fields);
  // The line goes out with its newline in one buffer, thus in one write unless the descriptor
  // takes only part of it.
  write_all(out->fd, line);
}

SpanScope::SpanScope(std::shared_ptr<const Span> span)
    : span_(std::move(span)), previous_(entered_span) {
  // Has to come before the swap, after which span_ holds the outer span. A null span is allowed
  // and hides the outer one while the scope lasts.
  entered_span = span_.get();
  std::swap(entered_span_owner, span_);  // span_ now keeps the one entered before
}

// Undoes the constructor, so scopes must end in reverse order of entry and on the thread that
// opened them. The swap hands this scope's span back to span_, which then releases it.
SpanScope::~SpanScope() {
  entered_span = previous_;
  std::swap(entered_span_owner, span_);
}

// Returns a shared reference, so the span can be passed to another thread and entered there with
// its own SpanScope.
std::shared_ptr<const Span> current_span() {
  return entered_span_owner;
}

void init_logging() {
  Output out;
  out.filter = Filter::from_env_value(std::getenv("TARN_LOG"));
  out.format = format_from_env_value(std::getenv("TARN_LOG_FORMAT"));
  out.fd = STDERR_FILENO;
  // Colour needs both the text format and a terminal, so redirected output and JSON lines carry no
  // escape codes.
  out.colour = out.format == Format::Text && ::isatty(STDERR_FILENO) == 1;
  install_logger(std::move(out));
}

}  // namespace tarn::log
