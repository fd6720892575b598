/*
 * Checks the logger from the text of one line up to two processes sharing a file. An event passes
 * a Filter, which weighs its level against its target, then becomes one line through format_line
 * and goes to a sink; the tests look at each stage alone and joined up. LogFolder and EnvVar undo
 * their changes to the disk and the environment when their scope ends, while log::install acts on
 * the whole process and succeeds once.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace pemvo::base;
using log::Filter;
using log::Level;

namespace {

// Declare it before the sinks that write into it: locals are destroyed in reverse order, so the
// files are let go before the folder is removed.
struct LogFolder {
  fs::path path;
  LogFolder() {
    std::string tmpl = (fs::temp_directory_path() / "pemvo-log-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~LogFolder() { fs::remove_all(path); }
};

// Sets a variable for one scope, or unsets it when value is null, which is not the same as setting
// it to "". The old value is copied because a later setenv may invalidate the pointer from getenv.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ftruncate extends the empty file with zero bytes, so ten mebibytes need not be written. A failed
// ASSERT leaves this helper, not the test that called it.
void make_file_of_size(const fs::path& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

}  // namespace

TEST(LogFormat, LineMatchesTheFixedLayout) {
  std::vector<log::Field> fields = {{"peer", "1.2.3.4:5"}, {"rtt_ms", 42}};
  // 2025-03-01T08:00:00.123456Z
  std::string line = log::format_line(1740816000123456, Level::Info, "已連線", fields, false);
  // The first argument is microseconds since 1970, and the level is padded to five characters: two
  // spaces before INFO, one before ERROR.
  EXPECT_EQ(line, "2025-03-01T08:00:00.123456Z  INFO 已連線 peer=1.2.3.4:5 rtt_ms=42\n");
  EXPECT_EQ(log::format_line(5, Level::Error, "x", {}, false), "1970-01-01T00:00:00.000005Z ERROR x\n");

  std::string coloured = log::format_line(0, Level::Warn, "m", fields, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("rtt_ms\x1b[0m=42"), std::string::npos);

  // Live lines through a logger, including an error chain field.
  log::Capture cap("info");
  // The context goes in front of the cause, giving connect: refused. The target decides about
  // filtering and does not appear in the line.
  PEMVO_WARN("rd_host::session", "註冊失敗", {"error", Error("refused").context("connect")}, {"secs", 2});
  PEMVO_INFO("pemvo_agent", "plain");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  WARN 註冊失敗 error=connect: refused secs=2$)");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(^\S{27}  INFO plain$)"))) << lines[1];
}

// What a peer chose (a name, an id, an error text) can neither start a new
// line nor reach the terminal as a control; the rest of the text stays as it
// was, Chinese included.
TEST(LogFormat, MessageAndFieldValuesAreEscapedOntoOneLine) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Bob\n2025-03-01T08:00:00.000000Z  INFO forged", "Bob\\n2025-03-01T08:00:00.000000Z  INFO forged"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"del\x7f c1\u0085\u009b", "del\\u{7f} c1\\u{85}\\u{9b}"},
      {"evil\u202Egpj.exe", "evil\\u{202e}gpj.exe"},
      {"\u061C\u200E\u200F\u202A\u2066\u2069\u2028\u2029",
       "\\u{61c}\\u{200e}\\u{200f}\\u{202a}\\u{2066}\\u{2069}\\u{2028}\\u{2029}"},
      // A lone 0x9B byte is CSI to an 8-bit terminal; an overlong line feed
      // is not decoded into one.
      {"a\x9b" "2J", "a\\x{9b}2J"},
      {"a\xC0\x8A" "b", "a\\x{c0}\\x{8a}b"},
      {"名字 C:\\Pemvo\\x é", "名字 C:\\Pemvo\\x é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::vector<log::Field> fields = {{"peer", c.in}};
    // Colour is on to show that the formatter's own escape codes stay real while those inside the
    // text are escaped.
    EXPECT_EQ(log::format_line(0, Level::Info, c.in, fields, true),
              "1970-01-01T00:00:00.000000Z \x1b[32m INFO\x1b[0m " + c.out + " \x1b[3mpeer\x1b[0m=" + c.out + "\n");
  }
}

TEST(LogFilter, DirectivesTable) {
  // The most specific matching target decides, wherever it stands in the list; for equal targets
  // the later directive wins. A target matches whole :: parts, so rd_host does not cover rd_hostx,
  // which falls back to warn. With no match and no default level, errors alone pass, as with the
  // empty filter.
  struct Case {
    const char* expr;
    const char* target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      {"info", "a", Level::Info, true},
      {"info", "a", Level::Debug, false},
      {"DEBUG", "a::b", Level::Debug, true},
      {"warn,rd_host=trace", "rd_host::session", Level::Trace, true},
      {"warn,rd_host=trace", "rd_host", Level::Debug, true},
      {"warn,rd_host=trace", "rd_hostx", Level::Info, false},
      {"warn,rd_host=trace", "other", Level::Warn, true},
      {"rd_host=off,info", "rd_host::x", Level::Error, false},
      {"rd_host::session=debug,rd_host=error", "rd_host::session::inner", Level::Debug, true},
      {"rd_host::session=debug,rd_host=error", "rd_host::other", Level::Warn, false},
      {"rd_host=error,rd_host=debug", "rd_host", Level::Debug, true},
      {" info , ,", "a", Level::Info, true},
      {"", "a", Level::Warn, false},
      {"", "a", Level::Error, true},
      {"pemvo_wg::meshsock=trace", "pemvo_wg", Level::Info, false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.expr);
    ASSERT_TRUE(f) << c.expr;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.expr << " " << c.target << " " << int(c.level);
  }
  for (const char* bad : {"loud", "a=loud", "=info", "a:b=info", "a::=info", "info,x y=debug", "a=info=debug"})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogFilter, EnvironmentFallsBackToInfoSilently) {
  const char* values[] = {nullptr, "not a filter!!", "debug=", "\xff\xfe", "deb\xc3ug"};
  for (const char* v : values) {
    EnvVar env("PEMVO_LOG", v);
    Filter f = Filter::from_env();
    EXPECT_TRUE(f.enabled(Level::Info, "pemvo_agent")) << (v ? v : "(unset)");
    EXPECT_TRUE(f.enabled(Level::Error, "pemvo_agent"));
    EXPECT_FALSE(f.enabled(Level::Debug, "pemvo_agent")) << (v ? v : "(unset)");
  }
  EnvVar env("PEMVO_LOG", "debug");
  EXPECT_TRUE(Filter::from_env().enabled(Level::Debug, "x"));
}

TEST(LogCallsite, DisabledEventsEvaluateNothingAndCachesFollowLoggerChanges) {
  int evaluated = 0;
  auto field = [&] { ++evaluated; return 7; };
  auto message = [&] { ++evaluated; return std::string("m"); };
  // One lambda keeps this a single call site, so every run below meets whatever that site cached
  // under the previous logger.
  auto site = [&] { PEMVO_DEBUG("pemvo_agent::vpn", message(), {"n", field()}); };

  log::Capture outer("info");
  site();
  site();
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(outer.lines().empty());
  {
    log::Capture inner("info,pemvo_agent=debug");
    site();
    // 2 is one call for the message and one for the field; the two disabled runs before added
    // nothing.
    EXPECT_EQ(evaluated, 2);
    ASSERT_EQ(inner.lines().size(), 1u);
    EXPECT_TRUE(inner.contains("m n=7"));
  }
  site();  // back to the outer filter
  EXPECT_EQ(evaluated, 2);
  EXPECT_TRUE(outer.lines().empty());
}

TEST(LogGlobal, SecondInstallFails) {
  LogFolder dir;
  auto sink = log::open_file_sink(dir.path / "x.log");
  ASSERT_TRUE(sink);
  EXPECT_TRUE(log::install(Filter::info(), *sink).ok());
  PEMVO_INFO("t", "to the file");
  PEMVO_DEBUG("t", "filtered");
  EXPECT_FALSE(log::install(Filter::info(), log::console_sink(false)).ok());
  // The file is read while the installed sink is still in use, so a line must reach it when
  // logged, not on close.
  std::string text = read_all(dir.path / "x.log");
  EXPECT_NE(text.find(" INFO to the file\n"), std::string::npos);
  EXPECT_EQ(text.find("filtered"), std::string::npos);
}

TEST(LogSinks, ConsoleColourFollowsNoColor) {
  {
    EnvVar env("NO_COLOR", "1");
    EXPECT_FALSE(log::console_sink()->colour());
  }
  {
    // Set but empty counts as not set, so colour stays on.
    EnvVar env("NO_COLOR", "");
    EXPECT_TRUE(log::console_sink()->colour());
  }
  {
    EnvVar env("NO_COLOR", nullptr);
    EXPECT_TRUE(log::console_sink()->colour());
  }
  LogFolder dir;
  EnvVar env("NO_COLOR", nullptr);
  auto file = log::open_file_sink(dir.path / "agent.log");
  ASSERT_TRUE(file);
  log::Logger logger(Filter::info(), *file);
  logger.log(Level::Error, "t", "boom", std::vector<log::Field>{{"k", "v"}});
  file->reset();
  std::string text = read_all(dir.path / "agent.log");
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "files never carry escapes";
  EXPECT_NE(text.find("ERROR boom k=v\n"), std::string::npos);
}

TEST(LogSinks, StartUpRotationIsStrictlyAboveTenMebibytes) {
  LogFolder dir;
  const fs::path log = dir.path / "rd-service.log";
  const fs::path old = dir.path / "rd-service.log.old";

  // Exactly the limit: appended to, not moved.
  make_file_of_size(log, 10'485'760);
  {
    auto s = log::open_file_sink(log);
    ASSERT_TRUE(s);
    (*s)->write_line("x\n");
  }
  EXPECT_FALSE(fs::exists(old));
  // The limit is 10 * 1024 * 1024 = 10485760 bytes and is compared on opening: the two bytes
  // written afterwards exceed it without a move.
  EXPECT_EQ(fs::file_size(log), 10'485'762u);

  // One byte more: moved aside, replacing an older .old, and a fresh file.
  make_file_of_size(log, 10'485'761);
  { std::ofstream(old) << "older"; }
  {
    auto s = log::open_file_sink(log);
    ASSERT_TRUE(s);
    (*s)->write_line("fresh\n");
  }
  EXPECT_EQ(fs::file_size(old), 10'485'761u);
  EXPECT_EQ(read_all(log), "fresh\n");
}

TEST(LogSinks, MissingFolderIsNotCreatedAndFallsBackToConsole) {
  LogFolder dir;
  const fs::path missing = dir.path / "Pemvo";
  EXPECT_FALSE(log::open_file_sink(missing / "agent.log"));
  auto sink = log::file_sink_or_console(missing / "agent.log");
  ASSERT_TRUE(sink);
  EXPECT_FALSE(fs::exists(missing));
}

TEST(LogSinks, TwoProcessesAppendingNeverTearLines) {
  LogFolder dir;
  const fs::path log = dir.path / "rd-service.log";
  constexpr int kLines = 4000;
  pid_t kids[2];
  // Each child opens the file itself after the fork, so the two share no file position and rely on
  // appending to avoid overwriting each other.
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    // The child leaves through _exit on both paths, so it never returns into the test runner or
    // runs the parent's exit handlers.
    if (kids[k] == 0) {
      auto s = log::open_file_sink(log);
      if (!s) ::_exit(3);
      // Long lines so that a split write would show.
      std::string pad(300, char('a' + k));
      for (int i = 0; i < kLines; ++i) {
        std::vector<log::Field> f = {{"proc", k}, {"i", i}, {"pad", pad}};
        (*s)->write_line(log::format_line(0, Level::Info, "line", f, false));
      }
      ::_exit(0);
    }
  }
  for (pid_t p : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream in(read_all(log));
  // The padding must be 300 times one letter, so a line with the other process's bytes mixed in
  // does not match.
  std::regex re(R"(^1970-01-01T00:00:00\.000000Z  INFO line proc=([01]) i=(\d+) pad=(a{300}|b{300})$)");
  std::map<int, int> next;  // each process's lines arrive whole and in order
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << "torn line: " << line.substr(0, 80);
    int proc = std::stoi(m[1]);
    EXPECT_EQ(m[3].str()[0], char('a' + proc));
    // A new map entry starts at 0, so each process has to count 0, 1, 2 and so on without a gap or
    // a repeat.
    EXPECT_EQ(std::stoi(m[2]), next[proc]++);
    ++total;
  }
  EXPECT_EQ(total, 2 * kLines);
}
