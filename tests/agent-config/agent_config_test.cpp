/*
 * Pins the TOML form of two configuration records, the agent's and the remote-desktop service's,
 * in both directions. Written text is compared with golden files and read back by Python's tomllib
 * as well as by the project's own parsers. Rejected input is checked down to the quoted line, the
 * carets and the order of the error chain. Two further tests cover the update signal that copies
 * of an AgentConfig share. The sample functions must stay in step with the golden files, since the
 * writers' output is compared byte for byte.
 */
#include "config/agent_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/async.h"
#include "config/rd_service_config.h"
#include "config/toml_reader.h"
#include "test_util.h"

namespace pemvo::agent {
namespace {

using testing::golden;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The tail of each unknown-field message below. Names and order are both compared, so a new agent
// key has to be added here as well as to the key count in IndependentReaderAgrees.
constexpr const char* kExpectedKeys =
    "expected one of `server`, `token`, `name`, `sni`, `insecure`, `relay_host`, "
    "`allow_targets`, `auto_update`";

// Only the token and the targets differ from the defaults for "dev1", so a changed default also
// shows up as a mismatch with agent.toml.
AgentConfig sample() {
  AgentConfig c = agent_config_default_named("dev1");
  c.token = "tok-123";
  c.allow_targets = {"127.0.0.1:*", "db.lan:5432"};
  return c;
}

TEST(AgentConfigWrite, MatchesGoldenFile) {
  auto text = agent_config_to_toml(sample());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, read_file(golden("agent.toml")));
}

TEST(AgentConfigWrite, ListFormsAndStringForms) {
  AgentConfig c = agent_config_default_named("dev");
  auto text = agent_config_to_toml(c);
  ASSERT_TRUE(text.ok());
  // The line breaks inside the searched text pin a whole line, so a list spread over several lines
  // would not match. The ends_with check below also fixes auto_update as the last key.
  EXPECT_NE(text->find("\nallow_targets = []\n"), std::string::npos);
  EXPECT_TRUE(text->ends_with("\nauto_update = true\n"));
  c.allow_targets = {"*:22"};
  c.name = "C:\\Users\\x";
  c.sni = "a\tb";
  c.relay_host = "it's";
  text = agent_config_to_toml(c);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\nallow_targets = [\"*:22\"]\n"), std::string::npos);
  // A backslash switches the writer to a literal string, which needs no escaping. The lone tab and
  // the lone apostrophe below stay in double quotes.
  EXPECT_NE(text->find("\nname = 'C:\\Users\\x'\n"), std::string::npos);
  EXPECT_NE(text->find("\nsni = \"a\\tb\"\n"), std::string::npos);
  EXPECT_NE(text->find("\nrelay_host = \"it's\"\n"), std::string::npos);
}

// The expected form depends on the content. Text without a backslash or double quote goes in
// double quotes, with control characters escaped. A backslash or double quote selects single
// quotes, and an apostrophe or line break on top of that selects triple single quotes. With a line
// break, an extra one follows the opening quotes, because TOML drops the first. Text ending in an
// apostrophe would run into the closing quotes, so that case falls back to double quotes with
// escapes.
TEST(TomlString, Forms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {"C:\\dir\\f", "'C:\\dir\\f'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \\", "'''it's \\'''"},
      {"line\nbreak \\", "'''\nline\nbreak \\'''"},
      {"ends with '\\'", "\"ends with '\\\\'\""},
      {"bell\x07", "\"bell\\u0007\""},
      {"cr\r\n", "\"cr\\r\\n\""},
      {"中文", "\"中文\""},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_string(c.in), c.out) << c.in;
}

// Every file we write must read back, by an independent reader, to the values
// we meant.
TEST(AgentConfigWrite, IndependentReaderAgrees) {
  TempDir dir;
  std::vector<std::string> tricky = {"",          "plain",         "tab\there",   "C:\\dir\\f",
                                     "say \"hi\"", "it's \\",      "'lead \\",   "line\nbreak \\",
                                     "ends '",    "bell\x07 \x7f", "cr\r\n\"x\"", "中文 ✓",
                                     "a'''b\\",   "\"\"\"",        "\\\\server\\share"};
  // Shifting the index sends each string through all four text fields. At i = 0 the name is empty,
  // the token is "plain", the sni holds the tab and the relay host is the C: path. The modulo
  // wraps the last rounds back to the start of the list.
  for (size_t i = 0; i < tricky.size(); ++i) {
    AgentConfig c = agent_config_default_named(tricky[i]);
    c.token = tricky[(i + 1) % tricky.size()];
    c.sni = tricky[(i + 2) % tricky.size()];
    c.relay_host = tricky[(i + 3) % tricky.size()];
    // The remainders become booleans: insecure is true for odd i, and auto_update is false when i
    // is a multiple of 3.
    c.insecure = i % 2;
    c.auto_update = i % 3;
    // List length cycles through 0, 1, 2 and 3, so the empty, single and longer forms are all
    // written.
    for (size_t k = 0; k < i % 4; ++k) c.allow_targets.push_back(tricky[(i + k) % tricky.size()]);
    auto text = agent_config_to_toml(c);
    ASSERT_TRUE(text.ok());
    auto file = dir / ("c" + std::to_string(i) + ".toml");
    write_file(file, *text);
    int status = 0;
    std::string out = testing::run_capture(
        "/usr/bin/python3 -c 'import sys,tomllib,json; "
        "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' " +
            file.string(),
        &status);
    ASSERT_EQ(status, 0) << *text;
    auto j = nlohmann::json::parse(out);
    // Comparing fields one by one would not notice an extra key, so the count is checked too.
    EXPECT_EQ(j.size(), 8u);
    EXPECT_EQ(j["server"], c.server);
    EXPECT_EQ(j["token"], c.token);
    EXPECT_EQ(j["name"], c.name) << *text;
    EXPECT_EQ(j["sni"], c.sni);
    EXPECT_EQ(j["insecure"], c.insecure);
    EXPECT_EQ(j["relay_host"], c.relay_host);
    EXPECT_EQ(j["allow_targets"], c.allow_targets);
    EXPECT_EQ(j["auto_update"], c.auto_update);

    // And our own reader gives the same record back.
    auto back = parse_agent_config(*text, "unused");
    // The second argument is the fallback name. At i = 0 the file holds an empty name, and that
    // must come back as written, not as "unused".
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->name, c.name);
    EXPECT_EQ(back->token, c.token);
    EXPECT_EQ(back->allow_targets, c.allow_targets);
  }
}

TEST(AgentConfigRead, DefaultsForAbsentKeys) {
  // An empty document is valid: the server comes from kDefaultServer and the name from the second
  // argument.
  auto empty = parse_agent_config("", "host-a");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->server, kDefaultServer);
  EXPECT_EQ(empty->token, "");
  EXPECT_EQ(empty->name, "host-a");
  EXPECT_TRUE(empty->auto_update);
  EXPECT_FALSE(empty->insecure);
  EXPECT_TRUE(empty->allow_targets.empty());
  // The signal has no key in the file, yet a parsed config must carry one, because users of the
  // record call it through the pointer.
  EXPECT_NE(empty->update_signal, nullptr);

  auto token_only = parse_agent_config("token = \"t\"\n", "host-a");
  ASSERT_TRUE(token_only.ok());
  EXPECT_EQ(token_only->token, "t");
  EXPECT_EQ(token_only->server, kDefaultServer);

  // CRLF line ends must work between keys and inside an array, and the trailing comma must not add
  // an element.
  auto crlf = parse_agent_config("server = \"s:1\"\r\nsni = \"\"\r\nallow_targets = [\r\n  \"a:1\",\r\n]\r\n", "h");
  ASSERT_TRUE(crlf.ok()) << crlf.error().message();
  EXPECT_EQ(crlf->server, "s:1");
  EXPECT_EQ(crlf->allow_targets, std::vector<std::string>{"a:1"});
}

// Messages are compared whole. Columns count from 1 and the carets span the faulty token: in the
// second case "insecure = " takes 11 characters, so the value starts at column 12 and gets five
// carets, quotes included. An unknown key is marked at the key, a wrong type at the value, and an
// unknown table at the name inside its brackets, hence column 2 for [proxy]. The quoted line
// leaves out the carriage return of a CRLF file.
TEST(AgentConfigRead, ErrorMessages) {
  struct Case {
    const char* text;
    std::string message;
  } cases[] = {
      {"Server = \"x\"\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | Server = \"x\"\n"
       "  | ^^^^^^\n"
       "unknown field `Server`, " + std::string(kExpectedKeys)},
      {"token = \"t\"\ninsecure = \"yes\"\n",
       "TOML parse error at line 2, column 12\n"
       "  |\n"
       "2 | insecure = \"yes\"\n"
       "  |            ^^^^^\n"
       "invalid type: string \"yes\", expected a boolean"},
      {"allow_targets = \"127.0.0.1:*\"\r\n",
       "TOML parse error at line 1, column 17\n"
       "  |\n"
       "1 | allow_targets = \"127.0.0.1:*\"\n"
       "  |                 ^^^^^^^^^^^^^\n"
       "invalid type: string \"127.0.0.1:*\", expected a sequence"},
      {"allow_targets = [\"a:1\", 22]\n",
       "TOML parse error at line 1, column 25\n"
       "  |\n"
       "1 | allow_targets = [\"a:1\", 22]\n"
       "  |                         ^^\n"
       "invalid type: integer `22`, expected a string"},
      {"name = 1.5\n",
       "TOML parse error at line 1, column 8\n"
       "  |\n"
       "1 | name = 1.5\n"
       "  |        ^^^\n"
       "invalid type: floating point `1.5`, expected a string"},
      {"proxy = 1\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | proxy = 1\n"
       "  | ^^^^^\n"
       "unknown field `proxy`, " + std::string(kExpectedKeys)},
      {"token = \"t\"\n\n[proxy]\nport = 1\n",
       "TOML parse error at line 3, column 2\n"
       "  |\n"
       "3 | [proxy]\n"
       "  |  ^^^^^\n"
       "unknown field `proxy`, " + std::string(kExpectedKeys)},
      // The first fault in the file is reported, whatever the keys' order.
      {"zzz = 1\naaa = 2\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | zzz = 1\n"
       "  | ^^^\n"
       "unknown field `zzz`, " + std::string(kExpectedKeys)},
      {"auto_update = 1\nname = 2\n",
       "TOML parse error at line 1, column 15\n"
       "  |\n"
       "1 | auto_update = 1\n"
       "  |               ^\n"
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = parse_agent_config(c.text, "h");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(AgentConfigRead, SyntaxErrorsNameTheirPlace) {
  // Only the opening of the message is pinned, so the wording of the syntax fault itself stays
  // free to change.
  for (const char* text : {"server = \"a\"\nserver = \"b\"\n", "token = \n", "x = [1,\n", "[(", "[[ (]]",
                           "[=", "token = \"\xff\"\n"}) {
    auto r = parse_agent_config(text, "h");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().message().starts_with("TOML parse error at line ")) << r.error().message();
  }
  auto dup = parse_agent_config("server = \"a\"\nserver = \"b\"\n", "h");
  EXPECT_TRUE(dup.error().message().starts_with("TOML parse error at line 2, column"));
  EXPECT_NE(dup.error().message().find("\n2 | server = \"b\"\n"), std::string::npos);
}

// The TOML library's white-space table has no answer for U+00A1..U+0499,
// U+2C5E..U+3057 and U+FB26..U+FEFE (found by fuzzing); the reader makes it
// answer "not white space". Wherever the library tests a character, such a
// code point must then read exactly like a classified character of the same
// kind in its place (一 for bare-key characters, U+2010 for the others),
// whatever the outcome; inside string values and comments it is ordinary
// text.
TEST(AgentConfigRead, UnclassifiableCodePoints) {
  const std::string bare_stand_in = "\xE4\xB8\x80";   // U+4E00
  const std::string other_stand_in = "\xE2\x80\x90";  // U+2010
  struct Case {
    std::string before, code_point, after;
    bool bare_key_char;
  };
  const Case cases[] = {
      {"name = \"a\" ", "\xCE\xA9", "\n", true},                       // between tokens
      {"0", "\xEF\xBB\x9F", "", true},                                 // right after a token
      {"[ ", "\xE3\x81\x82", "]\n", true},                             // after [
      {"", "\xE2\xB1\x9E", " = 1\n", true},                            // key start
      {"name.b", "\xD2\x99", " = 1\n", true},                          // inside a bare key
      {"token = 't'\nname =", "\xE3\x81\x97", "\n", true},             // after =
      {"x = [1, {a = 2}, ", "\xC2\xA1", "]\n", false},                 // array element
      {"name = ", "\xC2\xA1", "\n", false},                            // value start
      {"x = 1\"", "\xCE\xA9", "\"\n", true},                           // a quote in a number
      {"x = 2020-01-01 1\"", "\xCE\xA9", "\"\n", true},                // ... in a date-time
      {"x = 2020-01-01 1\n\"", "\xCE\xA9", "\"\n", true},              // ... past a line end
      // A multi-line basic string: right after a backslash, and over the
      // white space and line breaks a line-ending backslash trims.
      {"name = \"\"\"a\\", "\xEF\xAC\xA6", "\"\"\"\n", true},
      {"name = \"\"\"a\\ \t", "\xEF\xBB\xBE", "\n\"\"\"\n", true},
      {"name = \"\"\"a\\\n ", "\xEF\xAC\xA6", "\"\"\"\n", true},
      {"name = \"\"\"\na\\  \n\n \t\xE3\x80\x80", "\xCE\xA9", "\"\"\"\n", true},
  };
  for (const auto& c : cases) {
    const std::string& stand_in = c.bare_key_char ? bare_stand_in : other_stand_in;
    const std::string text = c.before + c.code_point + c.after;
    SCOPED_TRACE(text);
    // What the stand-in gives, with the character put back in its place.
    auto restored = [&](std::string s) {
      for (size_t at; (at = s.find(stand_in)) != std::string::npos;)
        s.replace(at, stand_in.size(), c.code_point);
      return s;
    };
    auto got = parse_agent_config(text, "h");
    auto like = parse_agent_config(c.before + stand_in + c.after, "h");
    // Both texts must share one outcome before their names or messages can be compared. The byte
    // lengths may differ, as Ω takes two bytes and 一 three, so a column counted in bytes beyond
    // that character would show up as a difference.
    ASSERT_EQ(got.ok(), like.ok());
    if (got.ok()) {
      EXPECT_EQ(got->name, restored(like->name));
    } else {
      EXPECT_EQ(got.error().message(), restored(like.error().message()));
    }
  }

  struct Legal {
    const char* text;
    const char* name;
  };
  // These must parse, and the name must come out exactly. In the triple single-quoted entry the
  // first line break is dropped but the backslash stays, since literal strings have no escapes. In
  // the last entry five quotes end the string: three close it and two belong to the value, giving
  // Ω followed by two quotes.
  const Legal legal[] = {
      {"name = \"\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1 \xEF\xBC\xA1\xEF\xBC\xA2 \xEF\xB9\x8F\"\n",
       "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1 \xEF\xBC\xA1\xEF\xBC\xA2 \xEF\xB9\x8F"},
      {"name = \"\xEF\xBB\xBF\xEF\xAC\xA5\"\n", "\xEF\xBB\xBF\xEF\xAC\xA5"},
      {"# \xCE\xA9 \xE3\x81\x82 \xEF\xB9\x8F\nname = '\xE3\x81\x82' # \xEF\xB9\x8F\n",
       "\xE3\x81\x82"},
      {"name = \"a\\\"\xCE\xA9\\u00e9\"\n", "a\"\xCE\xA9\xC3\xA9"},
      // Trimming stops at the first other character; a lone quote ends it too.
      {"name = \"\"\"\xCE\xA9 \\\n   a\xEF\xB9\x8F \\\n \"\xE3\x81\x82\"\"\"\n",
       "\xCE\xA9 a\xEF\xB9\x8F \"\xE3\x81\x82"},
      {"name = '''\n\xCE\xA9\\\n \xEF\xB9\x8F'''\n", "\xCE\xA9\\\n \xEF\xB9\x8F"},
      {"name = \"\"\"\xCE\xA9\"\"\"\"\" # \xCE\xA9\n", "\xCE\xA9\"\""},
  };
  for (const auto& c : legal) {
    auto r = parse_agent_config(c.text, "h");
    ASSERT_TRUE(r.ok()) << c.text << "\n" << r.error().message();
    EXPECT_EQ(r->name, c.name) << c.text;
  }
}

TEST(AgentConfigLoad, ContextAndRetiredTables) {
  TempDir dir;
  auto path = dir / "agent.toml";

  // message() is the outermost context and chain()[1] the cause beneath it. A missing file gives
  // the read context first, then the system's text for ENOENT.
  auto missing = load_agent_config(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain().size(), 2u);
  EXPECT_EQ(missing.error().message(), "讀取 " + path.string());
  EXPECT_EQ(missing.error().chain()[1], base::Error::from_errno(ENOENT).message());

  // Bad UTF-8 counts as a failure to read, not to parse, so it carries the read context and no
  // line or column. Passed straight to parse_agent_config, the same bytes give a placed parse
  // error, as SyntaxErrorsNameTheirPlace shows.
  write_file(path, "token = \"\xff\"\n");
  auto bad_utf8 = load_agent_config(path);
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().message(), "讀取 " + path.string());
  EXPECT_EQ(bad_utf8.error().chain()[1], "stream did not contain valid UTF-8");

  const std::string retired = path.string() +
                              " 裡的 [[proxy]] 已不支援：要發布哪些主機名／埠請改到 dashboard「反向代理」設定，然後把這些區塊刪掉";
  // The check for retired tables looks at lines, not at parsed TOML. The third text is valid TOML
  // with [[proxy]] inside a string and is still refused, and the fourth is caught behind an
  // ideographic space, which TOML does not accept as white space. The chain has this one entry,
  // with the path inside the message.
  for (const char* text : {"token = \"t\"\n  [[proxy]]\nport = 1\n", "[[proxy]]\r\nport = 1\r\n",
                           "token = '''\n[[proxy]]\n'''\n",
                           "\t\u3000[[proxy]] # after any white space\n"}) {
    write_file(path, text);
    auto r = load_agent_config(path);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{retired}) << text;
  }

  // A commented-out block passes, because its line starts with # and not with the brackets.
  write_file(path, "# [[proxy]]\r\ntoken = \"t\"\r\n");
  auto comment = load_agent_config(path);
  ASSERT_TRUE(comment.ok()) << comment.error().report();
  EXPECT_EQ(comment->token, "t");

  // Here the file was read and the parser refused it, so the context changes to the parse wording
  // and the parser's message becomes the cause.
  write_file(path, "Server = 1\n");
  auto unknown = load_agent_config(path);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "解析 " + path.string());
  EXPECT_TRUE(unknown.error().chain()[1].ends_with("unknown field `Server`, " +
                                                   std::string(kExpectedKeys)));

  // A directory exists but cannot be read as a file. Only the context is pinned, as the cause is
  // left to the system.
  std::filesystem::create_directory(dir / "folder");
  auto folder = load_agent_config(dir / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "讀取 " + (dir / "folder").string());
}

// Copying the config copies a pointer to one signal, so a raise through one copy is seen by the
// other. take() uses up the permit, which is why the second call gives false.
TEST(AgentConfig, CopiesShareTheUpdateSignal) {
  AgentConfig a = agent_config_default_named("x");
  AgentConfig b = a;
  a.update_signal->raise();
  EXPECT_TRUE(b.update_signal->take());
  EXPECT_FALSE(b.update_signal->take());
}

// The update task awaits the signal: a raise from another thread wakes it, a
// raise before the wait is kept, and a wait that loses to a timer keeps the
// permit for the next one.
TEST(AgentConfig, TheUpdateTaskAwaitsTheSignal) {
  using namespace std::chrono_literals;
  auto signal = std::make_shared<UpdateSignal>();
  base::Runtime rt;
  // The captures live in the lambda object, not in the coroutine, and that object lasts until this
  // full statement ends. The task must therefore finish inside block_on.
  rt.block_on([&]() -> base::Task<void> {
    // The short sleep lets the wait below normally start first, so the raise has to wake a
    // suspended task. The thread holds its own pointer to the signal.
    std::thread raiser([signal] {
      std::this_thread::sleep_for(5ms);
      signal->raise();
    });
    // Ten seconds only bounds a hang. A working signal ends the wait after about 5 ms.
    auto woke = co_await base::with_timeout(10s, signal->wait());
    raiser.join();
    EXPECT_TRUE(woke);
    // The wait that woke has consumed the permit, so none may be left over.
    EXPECT_FALSE(signal->take());

    signal->raise();
    for (int i = 0; i < 200; ++i) {
      // One permit is in play throughout. Index 1 means the wait won and took it, so it is raised
      // again for the next round; index 0 means the timer won and the permit must still be there.
      // Were a losing wait to swallow it, no later round could bring it back and the final take()
      // would fail.
      auto r = co_await base::select(base::sleep_for(0ms), signal->wait());
      if (r.index() == 1) signal->raise();
    }
    EXPECT_TRUE(signal->take()) << "the permit outlived every lost wait";
  }());
}

// --- rd-service.toml -------------------------------------------------------

Config rd_sample() {
  // The values are given by position as server, key, state and hostname. They must match
  // rd-service.toml, which several tests below read.
  return Config{"id.example.net", "OeVuKk5nlHiXp+APNn0Y3pC1Iwpwn44JGqrQCsWqmBw=",
                "C:\\ProgramData\\pemvo\\rd-identity.json", "desk-7"};
}

TEST(RdServiceConfig, WritesGoldenAndReadsBack) {
  auto text = rd_service_config_to_toml(rd_sample());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, read_file(golden("rd-service.toml")));
  auto back = parse_rd_service_config(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->state, rd_sample().state);
  EXPECT_EQ(back->key, rd_sample().key);

  // An empty hostname is still written out as the last line, not left out, and reads back as
  // empty.
  Config empty_host = rd_sample();
  empty_host.hostname = "";
  text = rd_service_config_to_toml(empty_host);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->ends_with("\nhostname = \"\"\n"));
  EXPECT_EQ(parse_rd_service_config(*text)->hostname, "");

  // The golden file itself goes to tomllib here, which shows that the expected text is valid TOML
  // and not merely what the writer happens to produce.
  TempDir dir;
  write_file(dir / "rd.toml", read_file(golden("rd-service.toml")));
  int status = 0;
  std::string out = testing::run_capture(
      "/usr/bin/python3 -c 'import sys,tomllib,json; "
      "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' " + (dir / "rd.toml").string(),
      &status);
  ASSERT_EQ(status, 0);
  auto j = nlohmann::json::parse(out);
  // Whole objects are compared, so a missing or an extra key fails as well as a wrong value.
  EXPECT_EQ(j, (nlohmann::json{{"server", "id.example.net"},
                               {"key", rd_sample().key},
                               {"state", rd_sample().state.string()},
                               {"hostname", "desk-7"}}));
}

TEST(RdServiceConfig, PathNotUtf8CannotBeWritten) {
  Config c = rd_sample();
  // The byte 0xFF cannot occur in UTF-8, while a POSIX path may hold it. TOML has to be UTF-8, so
  // the writer must report an error and not emit a file that no reader accepts.
  c.state = std::filesystem::path(std::string("/tmp/\xff.json"));
  auto text = rd_service_config_to_toml(c);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().chain(), std::vector<std::string>{"path contains invalid UTF-8 characters"});
}

TEST(RdServiceConfig, ReaderRules) {
  const std::string four = read_file(golden("rd-service.toml"));
  // Unlike the agent's reader, this one ignores unknown keys and tables, whatever their type.
  // "Server" is such a key too, since names are case-sensitive, and it must not disturb the real
  // server value.
  for (const std::string extra : {"note = \"x\"\n", "n = 5\n", "Server = 1\n", "\n[proxy]\nport = 1\n",
                                  "\n[[proxy]]\nport = 1\n", "list = [1, \"a\"]\n"}) {
    auto r = parse_rd_service_config(four + extra);
    ASSERT_TRUE(r.ok()) << extra << r.error().message();
    EXPECT_EQ(r->hostname, "desk-7");
  }
  struct Case {
    std::string text, message;
  } cases[] = {
      {"",
       "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `server`"},
      {"server = \"s\"\nstate = \"/x\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | server = \"s\"\n  | ^^^^^^^^^^^^\n"
       "missing field `key`"},
      {"Server = \"s\"\nkey = \"k\"\nstate = \"/x\"\nhostname = \"h\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | Server = \"s\"\n  | ^^^^^^^^^^^^\n"
       "missing field `server`"},
      {"server = \"s\"\nkey = \"k\"\nstate = \"/x\"\nhostname = 7\n",
       "TOML parse error at line 4, column 12\n  |\n4 | hostname = 7\n  |            ^\n"
       "invalid type: integer `7`, expected a string"},
      {"server = \"s\"\nkey = \"k\"\nstate = true\nhostname = \"h\"\n",
       "TOML parse error at line 3, column 9\n  |\n3 | state = true\n  |         ^^^^\n"
       "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = parse_rd_service_config(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.message}) << c.text;
  }
  auto dup = parse_rd_service_config(four + "key = \"again\"\n");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().message().starts_with("TOML parse error at line 5"));
}

}  // namespace
}  // namespace pemvo::agent
