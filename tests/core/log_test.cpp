/*
 * Checks the logger from filter text to written line: which levels and targets pass, which format
 * is chosen, and what a line looks like. The filter and format tests call the parsers directly,
 * while the output tests install a logger on a temporary file and read it back. The installed
 * logger belongs to the whole process, so a test that replaces it must put a default one back
 * before its file is closed. The last test goes through the environment and standard error
 * instead.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace tarn::log {
namespace {

// Sends the process's log to a temporary file for the life of the fixture.
class LogCapture {
 public:
  explicit LogCapture(Format format = Format::Text, Filter filter = Filter::info(),
                      bool colour = false)
      : file_(std::tmpfile()) {
    install_logger(Output{std::move(filter), format, ::fileno(file_), colour});
  }
  ~LogCapture() {
    // The default logger goes in before the file is closed, or the old one would be left with a
    // dead descriptor.
    install_logger(Output{});
    std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread takes its own offset and leaves the file position alone, so reading does not disturb
    // where the logger writes next.
    while ((n = ::pread(::fileno(file_), buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
};

// One question to a filter: does an event of this level and target pass under this text?
struct FilterCase {
  const char* text;  // nullptr: TARN_LOG unset
  Level level;
  std::string_view target;
  bool passes;
};

TEST(LogFilter, ParsesStrictlyAndFallsBackToInfoAsAWhole) {
  // The most specific directive decides, even when it is stricter: with modules=debug and
  // modules::led=warn, an Info event from modules::led is dropped while Debug from modules::hwctl
  // passes. A target without a level lets even Trace through, and targets no directive covers are
  // silent.
  const std::initializer_list<FilterCase> cases = {
      {nullptr, Level::Info, kRoot, true},
      {nullptr, Level::Debug, kRoot, false},
      {"debug", Level::Debug, kRoot, true},
      {"DEBUG", Level::Trace, kRoot, false},
      {"warn,tarnwell_worker::modules::led=trace", Level::Trace, "modules::led", true},
      {"warn,tarnwell_worker::modules::led=trace", Level::Info, kRoot, false},
      {"warn,tarnwell_worker::modules::led=trace", Level::Warn, kRoot, true},
      {"error,tarnwell_worker::modules=debug,tarnwell_worker::modules::led=warn", Level::Info,
       "modules::led", false},
      {"error,tarnwell_worker::modules=debug,tarnwell_worker::modules::led=warn", Level::Debug,
       "modules::hwctl", true},
      {"tarnwell_worker::modules::led", Level::Trace, "modules::led", true},
      {"tarnwell_worker::modules::led", Level::Error, kRoot, false},
      {" info , tarnwell_worker::xid_journal=4 ", Level::Debug, "xid_journal", true},
      // The root's directive covers every target, however the code names it.
      {"warn,tarnwell_worker=debug", Level::Debug, "docker", true},
      {"warn,tarnwell_worker=debug", Level::Debug, "tarnwell_worker::selfupdate", true},
      {"warn,tarnwell_worker=debug", Level::Debug, kRoot, true},
      // Targets are matched with the root in front: a directive without it names none.
      {"warn,modules::led=trace", Level::Debug, "modules::led", false},
      {"0", Level::Error, kRoot, false},
      {"off", Level::Error, kRoot, false},
      // One bad directive discards the whole text: the good ones do not apply either.
      {"debug,modules::led=loud", Level::Debug, kRoot, false},
      {"debug,modules::led=loud", Level::Info, kRoot, true},
      {"trace,a=b=c", Level::Trace, kRoot, false},
      {"trace,[span]=debug", Level::Debug, kRoot, false},
      {"trace,=debug", Level::Info, kRoot, true},
      {"\xff", Level::Info, kRoot, true},
      // The empty text gives no directive, and no directive lets nothing through.
      {"", Level::Error, kRoot, false},
      {",,", Level::Error, kRoot, false},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "<unset>");
    SCOPED_TRACE(static_cast<int>(c.level));
    EXPECT_EQ(Filter::from_env_value(c.text).enabled(c.level, c.target), c.passes);
  }
}

TEST(LogFilter, ReportsWhichTextsParse) {
  EXPECT_TRUE(Filter::parse("info,modules::led=debug").has_value());
  EXPECT_EQ(Filter::parse("info,modules::led=debug")->directives().size(), 2u);
  EXPECT_FALSE(Filter::parse("info,modules::led=debug,x=y").has_value());
  // The empty text parses successfully with no directives, so it silences the log and does not
  // trigger the fallback to info.
  EXPECT_TRUE(Filter::parse("")->directives().empty());
}

TEST(LogFormat, JsonOnlyForTheWordJsonInAnyCaseWithBlanks) {
  struct Case {
    const char* value;
    Format format;
  };
  // Blanks around the word are dropped, then the whole word must match, so a mere prefix such as
  // in jsonl stays Text.
  for (const Case& c : std::initializer_list<Case>{{" JSON ", Format::Json},
                                                   {"json", Format::Json},
                                                   {"\tJson\n", Format::Json},
                                                   {"jsonl", Format::Text},
                                                   {"json-lines", Format::Text},
                                                   {"", Format::Text},
                                                   {"text", Format::Text},
                                                   {nullptr, Format::Text}}) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    EXPECT_EQ(format_from_env_value(c.value), c.format);
  }
}

TEST(LogOutput, JsonLineCarriesTimeLevelTargetMessageAndTypedFields) {
  LogCapture cap(Format::Json);
  // A field whose optional is empty is left out of the line altogether, not written as null.
  std::optional<int> absent;
  info("modules::led", "effect applied",
       {{"gpu", 3}, {"name", "rainbow"}, {"ok", true}, {"ratio", 0.5}, {"skipped", absent}});
  debug("modules::led", "filtered out");
  const std::string out = cap.text();
  // One newline proves that the debug event was dropped and that the record takes a single line.
  // The newline is cut off before parsing.
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  auto v = json::parse(out.substr(0, out.size() - 1));
  ASSERT_TRUE(v.has_value()) << out;
  const auto& o = v->as_object();
  EXPECT_TRUE(o.at("timestamp").is_string());
  EXPECT_EQ(o.at("level"), "INFO");
  // The root name is put in front of the short target given to info.
  EXPECT_EQ(o.at("target"), "tarnwell_worker::modules::led");
  const auto& f = o.at("fields").as_object();
  EXPECT_EQ(f.at("message"), "effect applied");
  EXPECT_EQ(f.at("gpu"), 3);
  EXPECT_EQ(f.at("name"), "rainbow");
  EXPECT_EQ(f.at("ok"), true);
  EXPECT_EQ(f.at("ratio"), 0.5);
  EXPECT_FALSE(f.contains("skipped"));
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(LogOutput, TextLineIsOneLineAndColouredOnlyWhenAsked) {
  {
    LogCapture cap(Format::Text);
    // Line breaks in the message and in a field value must come out as a backslash and an n, so
    // one event cannot look like two.
    warn(kRoot, "two\nlines", {{"error", "disk\nfull"}, {"count", 2u}});
    const std::string out = cap.text();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(" WARN tarnwell_worker: two\\nlines error=disk\\nfull count=2\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
  }
  {
    LogCapture cap(Format::Text, Filter::info(), /*colour=*/true);
    error(kRoot, "bad");
    EXPECT_NE(cap.text().find("\x1b["), std::string::npos);
  }
}

// init_logging reads the environment and writes to standard error.
class StderrCapture {
 public:
  // Keeps a duplicate of the real standard error, then points descriptor 2 at the temporary file,
  // so output written by descriptor is caught too.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  void restore() {
    // The destructor calls this again after a test has done so; -1 marks the descriptor as already
    // put back.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Reads the temporary file itself, so it still works after restore.
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(::fileno(file_), buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

TEST(InitLogging, EmptyFilterSilencesAndJsonFormatApplies) {
  ::setenv("TARN_LOG_FORMAT", " JSON ", 1);
  ::setenv("TARN_LOG", "", 1);
  std::string silent;
  {
    StderrCapture cap;
    // TARN_LOG is set but empty here, which mutes even errors. Once it is unset below, a second
    // init_logging reads the environment again and info applies.
    init_logging();
    error(kRoot, "not shown");
    cap.restore();
    silent = cap.text();
  }
  ::unsetenv("TARN_LOG");
  std::string shown;
  {
    StderrCapture cap;
    init_logging();
    info(kRoot, "shown", {{"k", "v"}});
    debug(kRoot, "dropped");
    cap.restore();
    shown = cap.text();
  }
  ::unsetenv("TARN_LOG_FORMAT");
  // init_logging leaves its logger installed, so the default one is put back for later tests.
  install_logger(Output{});
  EXPECT_EQ(silent, "");
  // The whole capture is parsed as one value, so a debug line that slipped through would make this
  // fail.
  auto v = json::parse(shown);
  ASSERT_TRUE(v.has_value()) << shown;
  EXPECT_EQ(v->as_object().at("fields").as_object().at("message"), "shown");
}

}  // namespace
}  // namespace tarn::log
