// The command line as a user meets it: argv + environment in, exit status,
// output fragments and the parsed value out.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_tree.h"
#include "test_support/process.h"

namespace pemvo::agent {
namespace {

using Vars = std::map<std::string, std::string>;

// Keeps the two output streams apart, because check() demands that a failed command line leaves
// stdout empty.
struct Parsed {
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

// `args` holds the words after the program name. The variables come only from `vars`, so a
// PEMVO_SERVER set on the machine that runs the tests cannot change a result.
Parsed parse(const std::vector<std::string>& args, const Vars& vars = {}) {
  std::ostringstream out, err;
  Env env = Env::fixed(vars);
  // The parse writes into both streams, so their text can be copied only after this call.
  Parsed p{parse_command_line(args, env, out, err), "", ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

// The fields are filled by position and the later ones have defaults, so a case may stop early:
// {{"tunnel", "--version"}, {}, 2} checks the status and what check() demands of each failure.
struct Case {
  std::vector<std::string> args;
  Vars env;
  int status;
  // Help and version cases leave this empty even though they end with 0, because they are judged
  // by their text and not by a command.
  std::optional<AgentCommand> value = {};  // checked when given
  std::vector<std::string> out_has = {};
  std::vector<std::string> err_has = {};
  // Plain substrings, as in the two lists above: "run" must not occur anywhere in the text, not
  // even inside a longer word.
  std::vector<std::string> out_lacks = {};
};

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Returns nothing so that the ASSERT below may be used. A fatal failure ends this case only, and
// the loop in the test goes on to the next one.
void check(const Case& c) {
  SCOPED_TRACE("args: [" + join(c.args) + "]");
  Parsed p = parse(c.args, c.env);
  EXPECT_EQ(p.outcome.exit_status, c.status) << "stdout:\n" << p.out << "\nstderr:\n" << p.err;
  // A value given for a case that expects a failure would be ignored.
  if (c.status == 0 && c.value) {
    ASSERT_TRUE(p.outcome.cli.has_value()) << p.out << p.err;
    // The commands are compared with == inside EXPECT_TRUE, and the message gives the parsed
    // command in words, so a mismatch can be read without printing the whole structure.
    EXPECT_TRUE(p.outcome.cli->command == *c.value) << "parsed " << command_words(p.outcome.cli->command);
  }
  // Because stdout must be empty here, a case with a status other than 0 has to put its expected
  // text in `err_has`.
  if (c.status != 0) {
    EXPECT_FALSE(p.outcome.cli.has_value());
    EXPECT_EQ(p.out, "") << "errors and usage-error help go to stderr only";
  }
  for (const auto& f : c.out_has) EXPECT_NE(p.out.find(f), std::string::npos) << "stdout lacks " << f << ":\n" << p.out;
  for (const auto& f : c.err_has) EXPECT_NE(p.err.find(f), std::string::npos) << "stderr lacks " << f << ":\n" << p.err;
  for (const auto& f : c.out_lacks) EXPECT_EQ(p.out.find(f), std::string::npos) << "stdout has " << f << ":\n" << p.out;
}

using namespace cmd;

// The remote-desktop host's system libraries and OpenSSL are opened on first
// use: a command that shows no screen, plays no sound and makes no TLS
// connection never maps them.
TEST(CommandLine, CommandsWithoutTheDesktopMapNoneOfItsLibraries) {
  // The key file does not exist, so the two vpn commands have nothing to work on. That does no
  // harm, as only the loader's trace is judged and the exit status is not looked at.
  const std::vector<std::vector<std::string>> commands = {{"--version"},
                                                          {"vpn", "status", "--state", "/nonexistent/vpn-keys.json"},
                                                          {"vpn", "ping", "p", "--state", "/nonexistent/vpn-keys.json"},
                                                          {"tunnel", "--help"}};
  // Names without a suffix: each is searched as "file=" plus the name, so "libssl" matches any
  // version of that library.
  const std::vector<std::string> on_first_use = {"libxcb",     "libpulse",      "libopenh264", "librav1e",
                                                 "libopus",    "libfontconfig", "libfreetype", "libsystemd",
                                                 "libqrencode", "libssl",       "libcrypto"};
  for (const auto& command : commands) {
    // Going through `env` sets LD_DEBUG for the started program alone. The loader then writes its
    // trace to stderr.
    std::vector<std::string> argv = {"env", "LD_DEBUG=files", PEMVO_AGENT_EXE};
    argv.insert(argv.end(), command.begin(), command.end());
    auto r = test_support::run_command(argv);
    ASSERT_TRUE(r.ok()) << r.error().report();
    // The loader names each file it opens: "file=libc.so.6 [0];  needed by ...".
    ASSERT_NE(r->err.find("file=libc.so.6"), std::string::npos) << command[0];
    // Finding nothing proves something only because libc was found in the same trace just before;
    // with tracing off, this loop would pass as well.
    for (const auto& name : on_first_use) EXPECT_EQ(r->err.find("file=" + name), std::string::npos) << name << " " << command[0];
  }
}

TEST(CommandLine, HelpVersionAndGroupsAlone) {
  // A group without a subcommand is a usage error, with status 2 and its help on stderr; --help
  // prints to stdout with status 0. The `run` and `worker` subcommands are left out of the help of
  // the two service groups, yet they still parse, as the value tests below show.
  const std::vector<Case> cases = {
      {{}, {}, 2, {}, {}, {"Usage: pemvo-agent [OPTIONS] SUBCOMMAND", "tunnel", "update"}},
      {{"--version"}, {}, 0, {}, {"pemvo-agent 0.1.0\n"}},
      {{"-V"}, {}, 0, {}, {"pemvo-agent 0.1.0\n"}},
      {{"--help"}, {}, 0, {}, {"Usage: pemvo-agent", "反向代理（把這台電腦上的服務發布到 pemvo 伺服器；規則在 dashboard 管理）。"}},
      {{"tunnel"}, {}, 2, {}, {}, {"Usage: pemvo-agent tunnel", "init", "run"}},
      {{"vpn"}, {}, 2, {}, {}, {"Usage: pemvo-agent vpn"}},
      {{"rd"}, {}, 2, {}, {}, {"Usage: pemvo-agent rd"}},
      {{"rd", "service"}, {}, 2, {}, {}, {"Usage: pemvo-agent rd service"}},
      {{"rd", "2fa"}, {}, 2, {}, {}, {"Usage: pemvo-agent rd 2fa", "enable", "disable"}},
      {{"service"}, {}, 2, {}, {}, {"Usage: pemvo-agent service"}},
      {{"vpn", "file"}, {}, 2, {}, {}, {"Usage: pemvo-agent vpn file", "cp", "get"}},
      // Version is on the root only.
      {{"tunnel", "--version"}, {}, 2},
      {{"service", "--help"}, {}, 0, {}, {"install", "uninstall", "status", "看服務狀態與設定檔位置。"}, {}, {"run", "Windows 服務管理員用"}},
      {{"rd", "service", "--help"}, {}, 0, {}, {"install", "uninstall", "status"}, {}, {"run", "worker"}},
      {{"tunnel", "run", "--help"}, {}, 0, {}, {"--config CONFIG", "[default: ./agent.toml]", "不驗證伺服器憑證（自簽憑證測試用）。"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(CommandLine, SubcommandsAreListedInRegistrationOrder) {
  // Each name is searched as a line start, two spaces, the name and a space, so a mention inside a
  // description does not count. The search goes on from the last hit, so a name listed too early
  // is not found and the result is false. Further entries between the names are not noticed.
  auto in_order = [](const std::string& text, std::vector<std::string> words) {
    size_t at = 0;
    for (const auto& w : words) {
      auto found = text.find("\n  " + w + " ", at);
      if (found == std::string::npos) return false;
      // One step past the newline is enough to keep the same line from matching twice, while the
      // newline before the next entry stays ahead.
      at = found + 1;
    }
    return true;
  };
  EXPECT_TRUE(in_order(parse({"--help"}).out, {"tunnel", "vpn", "rd", "service", "update"}));
  EXPECT_TRUE(in_order(parse({"vpn", "--help"}).out, {"up", "file", "ping", "status"}));
  EXPECT_TRUE(in_order(parse({"rd", "--help"}).out, {"service", "up", "id", "password", "approve", "2fa"}));
  // The trailing space in the search keeps "--tun" from matching the line of "--tun-name".
  EXPECT_TRUE(in_order(parse({"vpn", "up", "--help"}).out,
                       {"--server", "--auth-key", "--hostname", "--state", "--insecure", "--socks5",
                        "--allow-incoming", "--filedrop-dir", "--no-filedrop", "--tun", "--tun-name",
                        "--accept-routes"}));
}

TEST(CommandLine, TunnelServiceAndUpdateValues) {
  // The command line wins over the variable, and the variable over the default: --server cli:1
  // with PEMVO_SERVER=env:1 gives "cli:1". An option not given is nullopt, which differs from the
  // empty text that `--name=` gives. A flag takes no attached value, so even --insecure=true is
  // refused.
  const std::vector<Case> cases = {
      {{"tunnel", "init", "--server", "s:443", "--token", "t"}, {}, 0, TunnelCommand(TunnelInit{"s:443", "t", std::nullopt})},
      {{"tunnel", "init", "--server", "s"}, {}, 2, {}, {}, {"--token"}},
      {{"tunnel", "run"}, {}, 0, TunnelCommand(TunnelRun{"./agent.toml", std::nullopt, std::nullopt, std::nullopt, false})},
      {{"tunnel", "run"}, {{"PEMVO_AGENT_CONFIG", "/etc/a.toml"}}, 0, TunnelCommand(TunnelRun{"/etc/a.toml", {}, {}, {}, false})},
      {{"tunnel", "run", "-c", "x.toml"}, {{"PEMVO_AGENT_CONFIG", "/etc/a.toml"}}, 0, TunnelCommand(TunnelRun{"x.toml", {}, {}, {}, false})},
      {{"tunnel", "run", "--name", "n", "--insecure"}, {{"PEMVO_SERVER", "s:1"}, {"PEMVO_TOKEN", "tok"}}, 0,
       TunnelCommand(TunnelRun{"./agent.toml", "s:1", "tok", "n", true})},
      {{"tunnel", "run", "--server", "cli:1"}, {{"PEMVO_SERVER", "env:1"}}, 0, TunnelCommand(TunnelRun{"./agent.toml", "cli:1", {}, {}, false})},
      // A variable set to the empty text counts as absent.
      {{"tunnel", "run"}, {{"PEMVO_SERVER", ""}}, 0, TunnelCommand(TunnelRun{"./agent.toml", {}, {}, {}, false})},
      {{"tunnel", "run", "--insecure", "--insecure"}, {}, 2, {}, {}, {"'--insecure' cannot be used multiple times"}},
      {{"tunnel", "run", "--insecure=false"}, {}, 2, {}, {}, {"unexpected value 'false' for '--insecure'"}},
      {{"tunnel", "run", "--insecure=true"}, {}, 2},
      {{"tunnel", "run", "--server", "a", "--server", "b"}, {}, 2, {}, {}, {"cannot be used multiple times"}},
      // An empty attached value is an empty value, not the next word.
      {{"tunnel", "run", "--name=", "--insecure"}, {}, 0, TunnelCommand(TunnelRun{"./agent.toml", {}, {}, "", true})},
      {{"tunnel", "frob"}, {}, 2},
      {{"tunnel", "init", "--server", "s", "--token", "t", "vpn"}, {}, 2},
      {{"service", "install", "--server", "s:443", "--token", "t", "--allow", "a", "--allow", "b"}, {}, 0,
       ServiceCommand(ServiceInstall{"s:443", "t", std::nullopt, {"a", "b"}, false})},
      {{"service", "install"}, {{"PEMVO_SERVER", "s:443"}, {"PEMVO_TOKEN", "t"}}, 0,
       ServiceCommand(ServiceInstall{"s:443", "t", std::nullopt, {}, false})},
      {{"service", "install", "--token", "t"}, {}, 2, {}, {}, {"--server"}},
      {{"service", "run"}, {}, 0, ServiceCommand(ServiceRun{})},
      {{"service", "uninstall", "--purge"}, {}, 0, ServiceCommand(ServiceUninstall{true})},
      {{"update"}, {}, 0, AgentCommand(Update{std::nullopt, false})},
      {{"update", "-c", "x", "--check"}, {}, 0, AgentCommand(Update{Path("x"), true})},
  };
  for (const auto& c : cases) check(c);
}

TEST(CommandLine, RdValues) {
  // Supplies both required values, so the cases that use it can leave the options out. The case
  // with --key L= shows that one option replaces its own variable and leaves the other in force.
  const Vars rd_env = {{"PEMVO_RD_SERVER", "id.example"}, {"PEMVO_RD_KEY", "K="}};
  // A password comes either as a word or through --stdin: neither gives status 2, and so do both.
  // After "--" the word -x is a password, while without it -x is an unknown option. The byte \xff
  // alone is not valid UTF-8, so it is refused where text is expected but kept unchanged in a
  // path.
  const std::vector<Case> cases = {
      {{"rd", "up"}, {}, 2},
      {{"rd", "up"}, rd_env, 0, RdCommand(RdUp{"id.example", "K=", {}, {}})},
      {{"rd", "up", "--key", "L="}, rd_env, 0, RdCommand(RdUp{"id.example", "L=", {}, {}})},
      {{"rd", "service", "install"}, rd_env, 0, RdCommand(RdServiceCommand(RdServiceInstall{"id.example", "K=", {}, {}}))},
      {{"rd", "service", "run"}, {}, 0, RdCommand(RdServiceCommand(RdServiceRun{}))},
      {{"rd", "service", "worker", "--stop-event", "ev1"}, {}, 0, RdCommand(RdServiceCommand(RdServiceWorker{"ev1"}))},
      {{"rd", "service", "worker"}, {}, 2},
      {{"rd", "service", "uninstall"}, {}, 0, RdCommand(RdServiceCommand(RdServiceUninstall{false}))},
      {{"rd", "password"}, {}, 2, {}, {}, {"PASSWORD"}},
      {{"rd", "password", "secret", "--stdin"}, {}, 2},
      {{"rd", "password", "--stdin"}, {}, 0, RdCommand(RdPassword{std::nullopt, true, {}})},
      {{"rd", "password", "abc"}, {}, 0, RdCommand(RdPassword{"abc", false, {}})},
      {{"rd", "password", "--", "-x"}, {}, 0, RdCommand(RdPassword{"-x", false, {}})},
      {{"rd", "password", "-x"}, {}, 2},
      // An option never takes a following word that looks like an option.
      {{"rd", "password", "--state", "--stdin"}, {}, 2, {}, {}, {"a value is required for '--state <STATE>'"}},
      {{"rd", "password", "--state=--odd", "--stdin"}, {}, 0, RdCommand(RdPassword{std::nullopt, true, Path("--odd")})},
      {{"rd", "approve"}, {}, 2},
      {{"rd", "approve", "CLICK"}, {}, 0, RdCommand(RdApprove{"CLICK", {}})},
      {{"rd", "approve", "\xff"}, {}, 2, {}, {}, {"UTF-8"}},
      // A path is the system's bytes, not text.
      {{"rd", "id", "--state", "/tmp/\xff"}, {}, 0, RdCommand(RdId{Path("/tmp/\xff")})},
      {{"rd", "id", "--state", "a", "--state", "b"}, {}, 2},
      {{"rd", "2fa", "disable"}, {}, 0, RdCommand(TwoFaCommand(TwoFaDisable{}))},
  };
  for (const auto& c : cases) check(c);
}

TEST(CommandLine, VpnValues) {
  // --accept-routes is refused without --tun. The address for --socks5 is taken as written, so a
  // bad one is not caught at this stage. The ping count is 4 when not given, and "010" is decimal
  // 10, not octal 8. The largest count is 4294967295, the top of 32 bits; one more is refused, and
  // the message repeats the number.
  const std::vector<Case> cases = {
      {{"vpn", "up"}, {}, 2, {}, {}, {"--server"}},
      {{"vpn", "up"}, {{"PEMVO_VPN_SERVER", "https://c.example"}, {"PEMVO_AUTH_KEY", "ak"}}, 0,
       VpnCommand(VpnUp{"https://c.example", "ak", {}, {}, false, {}, false, {}, false, false, {}, false})},
      {{"vpn", "up", "--server", "https://cli.example"}, {{"PEMVO_VPN_SERVER", "https://env.example"}}, 0,
       VpnCommand(VpnUp{"https://cli.example", {}, {}, {}, false, {}, false, {}, false, false, {}, false})},
      {{"vpn", "up", "--server", "s", "--accept-routes"}, {}, 2, {}, {}, {"--tun"}},
      {{"vpn", "up", "--server", "s", "--accept-routes", "--tun", "--socks5", "not an address"}, {}, 0,
       VpnCommand(VpnUp{"s", {}, {}, {}, false, "not an address", false, {}, false, true, {}, true})},
      {{"vpn", "status"}, {}, 2},
      {{"vpn", "status", "--server", "s", "--insecure"}, {}, 0, VpnCommand(VpnStatus{"s", {}, true})},
      {{"vpn", "file", "cp", "a"}, {}, 2},
      {{"vpn", "file", "cp", "a", "b", "peer:"}, {}, 0, VpnCommand(VpnFileCommand(VpnFileCp{{"a", "b", "peer:"}, {}}))},
      {{"vpn", "file", "get", "/d"}, {}, 0, VpnCommand(VpnFileCommand(VpnFileGet{"/d", {}}))},
      {{"vpn", "ping", "p"}, {}, 0, VpnCommand(VpnPing{"p", 4, {}})},
      {{"vpn", "ping", "p", "-c", "0"}, {}, 0, VpnCommand(VpnPing{"p", 0, {}})},
      {{"vpn", "ping", "p", "-c", "010"}, {}, 0, VpnCommand(VpnPing{"p", 10, {}})},
      {{"vpn", "ping", "p", "-c5"}, {}, 0, VpnCommand(VpnPing{"p", 5, {}})},
      {{"vpn", "ping", "p", "--count", "4294967295"}, {}, 0, VpnCommand(VpnPing{"p", 4294967295u, {}})},
      {{"vpn", "ping", "p", "--count", "4294967296"}, {}, 2, {}, {}, {"4294967296"}},
      {{"vpn", "ping", "p", "-c", "0x10"}, {}, 2, {}, {}, {"0x10"}},
      {{"vpn", "ping", "p", "-c", "-1"}, {}, 2},
      {{"vpn", "ping", "p", "-c", "four"}, {}, 2},
      {{"vpn", "ping", "p", "-c", "1", "-c", "2"}, {}, 2},
      {{"vpn", "ping"}, {}, 2},
  };
  for (const auto& c : cases) check(c);
}

TEST(CommandLine, HelpNamesVariablesButNeverShowsSecrets) {
  // Both secret values contain the word SECRET, so one search finds either of them. The two server
  // addresses do not, as help is allowed to show them.
  const Vars env = {{"PEMVO_TOKEN", "tok-SECRET-1"},
                    {"PEMVO_AUTH_KEY", "auth-SECRET-2"},
                    {"PEMVO_SERVER", "srv.example:443"},
                    {"PEMVO_VPN_SERVER", "https://vpn.example"}};
  // Help is asked for with the variables set, because only then is there a value that could leak
  // into the text.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"tunnel", "run", "--help"}, {"service", "install", "--help"}, {"vpn", "up", "--help"},
           {"--help"}}) {
    SCOPED_TRACE(join(args));
    Parsed p = parse(args, env);
    EXPECT_EQ(p.outcome.exit_status, 0);
    EXPECT_EQ(p.out.find("SECRET"), std::string::npos) << p.out;
  }
  // For a secret the help gives just the name of the variable; the next check shows that an
  // ordinary variable has its current value printed after the name.
  EXPECT_NE(parse({"tunnel", "run", "--help"}, env).out.find("[env: PEMVO_TOKEN]"), std::string::npos);
  EXPECT_NE(parse({"tunnel", "run", "--help"}, env).out.find("[env: PEMVO_SERVER=srv.example:443]"), std::string::npos);
  EXPECT_NE(parse({"vpn", "up", "--help"}, env).out.find("[env: PEMVO_AUTH_KEY]"), std::string::npos);
  EXPECT_NE(parse({"vpn", "up", "--help"}, env).out.find("[env: PEMVO_VPN_SERVER=https://vpn.example]"), std::string::npos);
  // Our own refusals never echo the secret either.
  Parsed bad = parse({"tunnel", "run", "--insecure=yes"}, env);
  EXPECT_EQ(bad.err.find("SECRET"), std::string::npos);
}

TEST(ReadCli, GuardsAgainstATreeThatLetsAMissingValueThrough) {
  // The parser refuses `rd up` without server and key; with those checks
  // lifted, reading reports the first missing field only.
  CliTree tree = build_cli(Env::fixed({}));
  // Both pointers lead into the tree built above, so the changes below affect the very tree that
  // is parsed and then read.
  CLI::App* up = tree.root().get_subcommand("rd")->get_subcommand("up");
  up->get_option("--server")->required(false);
  up->get_option("--key")->required(false);
  // CLI11 takes a vector of arguments in reverse order, so this is the command line `rd up`.
  tree.root().parse(std::vector<std::string>{"up", "rd"});
  // Reads the result that the parse left in the tree, so it has to come after it.
  auto cli = read_cli(tree);
  ASSERT_FALSE(cli.ok());
  // The key is missing too, but the full message is compared and names only the server: reading
  // stops at the first gap.
  EXPECT_EQ(cli.error().message(), "the following required argument was not provided: server");
}

TEST(ReadCli, DecimalCounts) {
  // A leading zero is only a digit here and does not switch to octal.
  EXPECT_EQ(parse_decimal_u32("010"), 10u);
  EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
  // 4294967296 is one past the 32-bit range, and the number of twenty nines does not fit in 64
  // bits either, so a wider type that wraps round would be caught too. Signs and spaces are
  // refused even where the value would fit, as in "+1" and "-0". The empty text gives nullopt, not
  // 0.
  for (const char* bad : {"", "4294967296", "99999999999999999999", "0x10", "+1", "-0", " 1", "1 "}) {
    EXPECT_EQ(parse_decimal_u32(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace pemvo::agent
