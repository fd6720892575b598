/*
 * Describes each command and argument once in a tree of `Node` values laid beside the CLI11
 * application, then uses that tree to parse a command line into a `Cli`. `parse_command_line`
 * drives it: it builds the tree from the environment, answers a group given alone, checks and
 * rewrites the words, lets CLI11 parse them, and has `read_cli` collect the values. CLI11 never
 * learns of environment values or defaults except as help text; the `Reader` applies them
 * afterwards. Argument ids and kinds used when reading must match those used when building, or the
 * process aborts.
 */
#include "cli_tree.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <ostream>

#include "base/unicode.h"
#include "version.h"

namespace pemvo::agent {

namespace {

// The kind decides how `Builder::arg` sets up and checks an option, and which `Reader` method may
// read it.
enum class Kind {
  Text,      // one Unicode string
  Path,      // one path, kept as the system's bytes
  Flag,      // no value; true when given
  U32,       // one decimal number 0..4294967295
  TextList,  // repeatable option, or a positional taking several values
};

// Serves the message printed when an argument is read as a kind it was not built with.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Path: return "path";
    case Kind::Flag: return "flag";
    case Kind::U32: return "unsigned 32-bit number";
    case Kind::TextList: return "list of texts";
  }
  return "?";
}

// What the `add_` functions say about one argument. `env` and `default_value` are borrowed
// pointers, so they need to stay valid until `Builder::arg` has run; string literals do.
struct ArgSpec {
  std::string id;
  std::string names;  // CLI11 names ("--server", "-c,--count"); empty: positional
  std::string value_name;
  Kind kind = Kind::Text;
  bool required = false;
  const char* env = nullptr;
  bool secret = false;  // the variable's value never appears in help
  const char* default_value = nullptr;
  std::string help;
  // `vpn file cp` sets 2, for at least one file and the receiver.
  int min_values = 1;  // positional lists only
};

// What stays of an `ArgSpec` once the option exists. `opt` belongs to the CLI11 application and is
// valid as long as that lives; the strings are copies, so the tree does not depend on the
// environment object later.
struct ArgInfo {
  std::string id;
  Kind kind;
  CLI::Option* opt;
  std::optional<std::string> env_value;
  std::optional<std::string> default_value;
};

// One command or group. The pointers do not own anything: `app` belongs to CLI11, and `parent` and
// `children` point into `Impl::nodes`.
struct Node {
  CLI::App* app = nullptr;
  Node* parent = nullptr;
  // True for the root and for commands that need a sub-command after them; given alone, these
  // print their help.
  bool group = false;
  std::vector<ArgInfo> args;
  std::vector<Node*> children;
};

}  // namespace

struct CliTree::Impl {
  std::unique_ptr<CLI::App> root_app;
  // A deque because `push_back` leaves existing elements where they are. `by_app`, `parent` and
  // `children` hold addresses of nodes, which a growing vector would invalidate.
  std::deque<Node> nodes;
  std::map<const CLI::App*, Node*> by_app;

  // The root is the front element because `Builder::root` runs before any group or leaf is added.
  Node& root() { return nodes.front(); }
  // Throws `std::out_of_range` for an application that was not registered through
  // `Builder::remember`.
  Node& node_of(const CLI::App* app) { return *by_app.at(app); }
};

CliTree::CliTree(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CliTree::CliTree(CliTree&&) noexcept = default;
CliTree& CliTree::operator=(CliTree&&) noexcept = default;
// Defaulted here, where `Impl` is complete; the header only declares it, and `unique_ptr` needs
// the full type to delete it.
CliTree::~CliTree() = default;
CLI::App& CliTree::root() { return *impl_->root_app; }

// Signs, spaces, hexadecimal prefixes and an empty text all give `nullopt`; "0010" gives 10.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so `v` is at most 4294967295 before the next multiplication and
    // the 64-bit sum cannot overflow. "4294967295" passes, while "4294967296" is refused at its
    // last digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

namespace {

// The name used in messages: the last of the listed names, so "-c,--count" gives "--count", or the
// value name for a positional, which has no option name.
std::string usage_name(const ArgSpec& spec) {
  if (spec.names.empty()) return spec.value_name;
  auto comma = spec.names.rfind(',');
  return comma == std::string::npos ? spec.names : spec.names.substr(comma + 1);
}

// Builds the tree node by node; keeps what reading and our own checks need.
class Builder {
 public:
  // Both references are borrowed: the builder is meant to live only while the tree is being built.
  Builder(CliTree::Impl& impl, const Env& env) : impl_(impl), env_(env) {}

  // Has to be the first call, since the first node stored is taken as the root. The root counts as
  // a group.
  Node* root(std::unique_ptr<CLI::App> app) {
    impl_.root_app = std::move(app);
    return remember(impl_.root_app.get(), nullptr, true);
  }

  Node* group(Node* parent, const std::string& word, const std::string& about) {
    Node* n = remember(parent->app->add_subcommand(word, about), parent, true);
    // Exactly one sub-command must follow a group; CLI11 reports a parse error otherwise.
    n->app->require_subcommand(1);
    return n;
  }

  Node* leaf(Node* parent, const std::string& word, const std::string& about, bool hidden = false) {
    Node* n = remember(parent->app->add_subcommand(word, about), parent, false);
    // An empty group name makes CLI11 leave the command out of help; it still parses when given.
    if (hidden) n->app->group("");
    return n;
  }

  // Registers the option with CLI11 and records it in the node for the reader and for
  // `check_option_words`. The help text gets the default and the environment variable appended in
  // brackets.
  CLI::Option* arg(Node* node, ArgSpec spec) {
    std::string desc = spec.help;
    auto append = [&desc](const std::string& s) {
      if (!desc.empty()) desc += ' ';
      desc += s;
    };
    std::optional<std::string> env_value;
    // Read once, at build time. A later change of the variable has no effect on this tree.
    if (spec.env != nullptr) env_value = env_.get_non_empty(spec.env);
    if (spec.default_value != nullptr) append(std::string("[default: ") + spec.default_value + "]");
    if (spec.env != nullptr) {
      // A secret shows just its variable name: a token set in the environment appears as "[env:
      // PEMVO_TOKEN]", while an ordinary variable is followed by "=" and its value.
      if (env_value && !spec.secret) {
        append(std::string("[env: ") + spec.env + "=" + *env_value + "]");
      } else {
        append(std::string("[env: ") + spec.env + "]");
      }
    }

    CLI::App* app = node->app;
    CLI::Option* opt = nullptr;
    const bool positional = spec.names.empty();
    if (spec.kind == Kind::Flag) {
      const std::string& d = desc;
      opt = app->add_flag(spec.names, d);
      // A repeated flag is an error instead of being counted.
      opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    } else {
      // The callback is empty because nothing is bound to a variable here: CLI11 just stores the
      // words, and `Reader` fetches them from the option. A positional is registered under its id,
      // as it has no dashed name.
      opt = app->add_option(positional ? spec.id : spec.names, CLI::callback_t{}, desc, false);
      opt->type_name(spec.value_name);
      opt->type_size(1);
      if (positional && spec.kind == Kind::TextList) {
        // One positional takes many words, from `min_values` up to CLI11's own maximum. With the
        // minimum of 2, `vpn file cp a.txt` fails and `vpn file cp a.txt pc:` passes.
        opt->expected(spec.min_values, CLI::detail::expected_max_vector_size);
        opt->allow_extra_args(true);
      } else {
        // Each occurrence takes exactly one word, also for a list, so `--allow` cannot swallow the
        // words after it. A list grows by repeating: `--allow a --allow b` gives a and b.
        opt->expected(1);
        opt->multi_option_policy(spec.kind == Kind::TextList ? CLI::MultiOptionPolicy::TakeAll
                                                             : CLI::MultiOptionPolicy::Throw);
      }
      // `Path` gets no check, because its bytes are kept as the system gave them and need not be
      // UTF-8.
      if (spec.kind == Kind::Text || spec.kind == Kind::TextList) {
        std::string shown = positional ? spec.value_name : usage_name(spec);
        opt->check(CLI::Validator(
            [shown](std::string& v) -> std::string {
              // To CLI11 an empty string from a validator means the value is accepted; other text
              // becomes the error.
              if (base::is_valid_utf8(v)) return {};
              return "invalid UTF-8 was detected in the value of " + shown;
            },
            ""));
      } else if (spec.kind == Kind::U32) {
        // Gives messages such as "invalid value 'x' for '--count <COUNT>'".
        std::string shown = usage_name(spec) + " <" + spec.value_name + ">";
        opt->check(CLI::Validator(
            [shown](std::string& v) -> std::string {
              if (parse_decimal_u32(v)) return {};
              return "invalid value '" + v + "' for '" + shown +
                     "': expected a decimal number from 0 to 4294967295";
            },
            ""));
      }
    }
    // A value from the environment already satisfies the requirement. CLI11 does not know about it
    // and would refuse the command line, so the option is made required only when the variable
    // gave nothing.
    if (spec.required && !env_value) opt->required();

    std::optional<std::string> default_value;
    if (spec.default_value != nullptr) default_value = spec.default_value;
    // The environment value and the default are kept apart from CLI11, so `opt->results()` holds
    // command-line words alone and `Reader::take` can settle the precedence.
    node->args.push_back(ArgInfo{spec.id, spec.kind, opt, std::move(env_value), default_value});
    return opt;
  }

 private:
  // Stores the node and links it in all three directions: by application, to its parent, and from
  // the parent. `group`, `leaf` and `root` all pass through here, so each registered application
  // can be found by `node_of`.
  Node* remember(CLI::App* app, Node* parent, bool is_group) {
    impl_.nodes.push_back(Node{app, parent, is_group, {}, {}});
    Node* n = &impl_.nodes.back();
    impl_.by_app[app] = n;
    if (parent != nullptr) parent->children.push_back(n);
    return n;
  }

  CliTree::Impl& impl_;
  const Env& env_;
};

// Start of most specs; empty `names` makes the argument positional. The other helpers wrap or
// adjust the result, so they can be nested, as in `required(with_env(text(...), var))`.
ArgSpec text(std::string id, std::string names, std::string value_name, std::string help = {}) {
  ArgSpec s;
  s.id = std::move(id);
  s.names = std::move(names);
  s.value_name = std::move(value_name);
  s.kind = Kind::Text;
  s.help = std::move(help);
  return s;
}
ArgSpec required(ArgSpec s) {
  s.required = true;
  return s;
}
// Keeps the pointer `var` without copying the name. Pass `secret` for values that must not be
// printed by help.
ArgSpec with_env(ArgSpec s, const char* var, bool secret = false) {
  s.env = var;
  s.secret = secret;
  return s;
}
ArgSpec path(std::string id, std::string names, std::string value_name, std::string help = {}) {
  ArgSpec s = text(std::move(id), std::move(names), std::move(value_name), std::move(help));
  s.kind = Kind::Path;
  return s;
}
ArgSpec flag(std::string id, std::string names, std::string help = {}) {
  ArgSpec s;
  s.id = std::move(id);
  s.names = std::move(names);
  s.kind = Kind::Flag;
  s.help = std::move(help);
  return s;
}
// The same `--state` option for every command that has one, so its id and names stay alike and
// only the help differs.
ArgSpec state_arg(std::string help = {}) {
  return path("state", "--state", "STATE", std::move(help));
}

constexpr const char* kInsecureHelp = "不驗證伺服器憑證（自簽憑證測試用）。";

void add_tunnel(Builder& b, Node* root) {
  Node* tunnel =
      b.group(root, "tunnel", "反向代理（把這台電腦上的服務發布到 pemvo 伺服器；規則在 dashboard 管理）。");

  Node* init = b.leaf(tunnel, "init", "印出設定檔（TOML）到 stdout。");
  b.arg(init, required(text("server", "--server", "SERVER")));
  b.arg(init, required(text("token", "--token", "TOKEN")));
  b.arg(init, text("name", "--name", "NAME"));

  Node* run = b.leaf(tunnel, "run",
                     "連上伺服器並常駐（Ctrl-C 結束）。有 `--server` 與 `--token` 就不讀設定檔。");
  ArgSpec config = with_env(path("config", "-c,--config", "CONFIG"), "PEMVO_AGENT_CONFIG");
  // With this default the config path always has a value, which is why `read_tunnel` can read it
  // with `path` and not `opt_path`.
  config.default_value = "./agent.toml";
  b.arg(run, config);
  b.arg(run, with_env(text("server", "--server", "SERVER"), "PEMVO_SERVER"));
  // Marked secret, so help names the variable without printing the token.
  b.arg(run, with_env(text("token", "--token", "TOKEN"), "PEMVO_TOKEN", true));
  b.arg(run, text("name", "--name", "NAME"));
  b.arg(run, flag("insecure", "--insecure", kInsecureHelp));
}

void add_vpn(Builder& b, Node* root) {
  Node* vpn = b.group(root, "vpn",
                      "加入 pemvo 的 VPN（網狀 VPN 控制協定）：直接打洞加 DERP 中繼、存取政策，"
                      "還有不需要虛擬網卡的 SOCKS5 代理。");

  Node* up = b.leaf(vpn, "up",
                    "加入並持續收更新（Ctrl-C 結束）。沒給 --auth-key 就印出核准網址，等管理者核准。");
  b.arg(up, required(with_env(text("server", "--server", "SERVER", "控制伺服器，例 https://vpn.example.com"),
                              "PEMVO_VPN_SERVER")));
  b.arg(up, with_env(text("auth_key", "--auth-key", "AUTH_KEY",
                          "dashboard「金鑰」產生的 vpn 註冊金鑰（`pvk_…`）；也可以用環境變數 PEMVO_AUTH_KEY"),
                     "PEMVO_AUTH_KEY", true));
  b.arg(up, text("hostname", "--hostname", "HOSTNAME", "在 VPN 裡的名稱；預設＝電腦名稱"));
  b.arg(up, state_arg("金鑰檔（machine／node／disco 金鑰）；預設跟服務設定檔放一起"));
  b.arg(up, flag("insecure", "--insecure"));
  b.arg(up, text("socks5", "--socks5", "位址:埠",
                 "開 SOCKS5 代理（例 127.0.0.1:1055）：瀏覽器、curl、ssh 經它就能連 VPN 裡的節點（不需要系統管理員）"));
  b.arg(up, flag("allow_incoming", "--allow-incoming",
                 "允許別的節點連到這台本機（127.0.0.1）上的服務：連這台 VPN 位址的埠 X → 本機的埠 X（存取政策仍然有效）"));
  b.arg(up, path("filedrop_dir", "--filedrop-dir", "資料夾",
                 "Filedrop 收到的檔案放哪裡；預設＝金鑰檔旁邊的 filedrop 資料夾（`vpn file get` 取出）"));
  b.arg(up, flag("no_filedrop", "--no-filedrop", "不收 Filedrop 的檔案（也不在 VPN 裡宣告 PeerAPI）"));
  // Kept because `--accept-routes` below refers to this option.
  CLI::Option* tun =
      b.arg(up, flag("tun", "--tun", "建立系統虛擬網卡（需要管理員／root；Windows 需官方 wintun.dll）"));
  b.arg(up, text("tun_name", "--tun-name", "TUN_NAME", "虛擬網卡名稱（macOS 預設 utun，其他平台 pemvo）"));
  // `needs` makes CLI11 refuse `--accept-routes` unless `--tun` is given too.
  b.arg(up, flag("accept_routes", "--accept-routes", "也安裝已核准的子網路路由（不安裝預設路由）"))
      ->needs(tun);

  Node* file = b.group(vpn, "file",
                       "Filedrop：在自己的裝置之間傳檔（相容網狀 VPN 的官方 App 也收得到）。"
                       "要先在這台跑著 `vpn up`。");
  Node* cp = b.leaf(file, "cp",
                    "傳檔：`pemvo-agent vpn file cp 報告.pdf 照片.jpg office-pc:`"
                    "（最後一個是對方的名稱或 VPN 位址）。 斷線了再執行一次，會從斷掉的地方接著傳。");
  ArgSpec args = text("args", "", "檔案… 對方:");
  args.kind = Kind::TextList;
  // At least one file plus the receiver, which comes last.
  args.min_values = 2;
  b.arg(cp, required(args));
  b.arg(cp, state_arg());
  Node* get = b.leaf(file, "get",
                     "把收到的檔案搬到資料夾（同名、內容不同另存「名稱 (1)」；內容一樣不重複存）。");
  b.arg(get, required(path("dir", "", "DIR")));
  b.arg(get, state_arg());

  Node* ping = b.leaf(vpn, "ping",
                      "從這台 ping 另一個節點（名稱或 VPN 位址）。要先在這台跑著 `vpn up`（或服務）。");
  b.arg(ping, required(text("peer", "", "PEER",
                            "對方的名稱（例 office-pc、office-pc.mesh.example.com）或 VPN 位址")));
  ArgSpec count;
  count.id = "count";
  count.names = "-c,--count";
  count.value_name = "COUNT";
  count.kind = Kind::U32;
  // Written as text because a default takes the same path as a typed value: `Reader::u32` parses
  // it.
  count.default_value = "4";
  b.arg(ping, count);
  b.arg(ping, state_arg());

  Node* status = b.leaf(vpn, "status",
                        "印一次狀態：自己的位址、看得到的節點、DNS；這台有在跑 `vpn up` 時也顯示資料面（握手、流量）。");
  b.arg(status, required(with_env(text("server", "--server", "SERVER"), "PEMVO_VPN_SERVER")));
  b.arg(status, state_arg());
  b.arg(status, flag("insecure", "--insecure"));
}

void add_rd(Builder& b, Node* root) {
  Node* rd = b.group(root, "rd",
                     "遠端桌面被控端：控制端用這台的 ID 連進來，可看畫面、用鍵盤滑鼠、同步剪貼簿、傳檔。");

  Node* service = b.group(rd, "service", "安裝／移除 Windows 被控端服務（登入畫面、UAC、Ctrl+Alt+Del）。");
  Node* install = b.leaf(service, "install", "");
  b.arg(install, required(with_env(text("server", "--server", "SERVER"), "PEMVO_RD_SERVER")));
  b.arg(install, required(with_env(text("key", "--key", "KEY"), "PEMVO_RD_KEY")));
  b.arg(install, state_arg());
  b.arg(install, text("hostname", "--hostname", "HOSTNAME"));
  Node* uninstall = b.leaf(service, "uninstall", "");
  b.arg(uninstall, flag("purge", "--purge"));
  b.leaf(service, "status", "");
  // Hidden from help, as is `worker` below, but both still parse when they are given.
  b.leaf(service, "run", "", true);
  Node* worker = b.leaf(service, "worker", "", true);
  b.arg(worker, required(text("stop_event", "--stop-event", "STOP_EVENT")));

  Node* up = b.leaf(rd, "up", "登記 ID、等連線（Ctrl-C 結束）。");
  b.arg(up, required(with_env(
                text("server", "--server", "SERVER", "ID 伺服器，例 rd.example.com（埠預設 21116）"),
                "PEMVO_RD_SERVER")));
  b.arg(up, required(with_env(
                text("key", "--key", "KEY", "ID 伺服器的 Key（`pemvo-server init` 印出來的公鑰）"),
                "PEMVO_RD_KEY")));
  b.arg(up, state_arg("身分檔（ID、簽章金鑰、密碼）；預設跟服務設定檔放一起"));
  b.arg(up, text("hostname", "--hostname", "HOSTNAME", "對方看到的電腦名稱；預設＝電腦名稱"));

  Node* id = b.leaf(rd, "id", "印這台的遠端桌面 ID 與固定密碼。");
  b.arg(id, state_arg());

  Node* password = b.leaf(rd, "password", "改固定密碼（至少 6 個字）。");
  // Not marked required, since the password may come from standard input instead; the callback
  // below covers the case where neither is given.
  CLI::Option* pw = b.arg(password, text("password", "", "PASSWORD"));
  CLI::Option* from_stdin =
      b.arg(password, flag("stdin", "--stdin", "從標準輸入讀取密碼，避免留在命令列與 shell 歷史。"));
  b.arg(password, state_arg());
  // CLI11 applies the exclusion in both directions, so PASSWORD together with `--stdin` is a parse
  // error in either order.
  from_stdin->excludes(pw);
  // Required unless --stdin: CLI11 has no such relation, so the command checks
  // it once parsing (and any --help) is done.
  password->app->callback([pw, from_stdin] {
    // The captured option pointers belong to the same application as the callback, so they live as
    // long as it does.
    if (pw->count() == 0 && from_stdin->count() == 0) {
      // This is a CLI11 parse error, so `parse_command_line` prints it and returns status 2 like
      // the others.
      throw CLI::RequiredError("the following required argument was not provided: PASSWORD",
                               CLI::ExitCodes::RequiredError);
    }
  });

  Node* approve = b.leaf(rd, "approve",
                         "接受連線的方式：password＝只用密碼（預設）、click＝只能在這台按「接受」、both＝兩者皆可。");
  b.arg(approve, required(text("mode", "", "MODE")));
  b.arg(approve, state_arg());

  Node* two_fa = b.group(rd, "2fa",
                         "兩步驟驗證：控制端輸入密碼後，還要輸入驗證器 App 上的 6 位數碼"
                         "（相容的官方控制端也支援）。");
  Node* enable = b.leaf(two_fa, "enable", "開啟：印 QR code 給驗證器 App 掃，輸入一次正確的碼確認。");
  b.arg(enable, state_arg());
  Node* disable = b.leaf(two_fa, "disable", "關閉。");
  b.arg(disable, state_arg());
}

void add_service(Builder& b, Node* root) {
  Node* service =
      b.group(root, "service", "系統服務：開機自動跑、掛了自動重啟（Linux systemd／Windows 服務／macOS launchd）。");

  Node* install =
      b.leaf(service, "install", "安裝並啟動（要 sudo／系統管理員）。再跑一次＝更新 token 或執行檔。");
  b.arg(install, required(with_env(
                     text("server", "--server", "SERVER", "伺服器位址，格式 host:port，例 pemvo.example.com:443"),
                     "PEMVO_SERVER")));
  b.arg(install, required(with_env(
                     text("token", "--token", "TOKEN",
                          "dashboard「金鑰 → tunnel agent」產生的 token（pat_…）；"
                          "也可以改用環境變數 PEMVO_TOKEN，免得 token 留在 shell 歷史"),
                     "PEMVO_TOKEN", true)));
  b.arg(install, text("name", "--name", "NAME", "dashboard 上顯示的名稱；預設＝電腦名稱。"));
  ArgSpec allow = text("allow", "--allow", "ALLOW", "只允許伺服器要求連這些目標（例 `127.0.0.1:*`），可重複。");
  // Changes the kind after `text` has set it, so that `--allow` may be repeated.
  allow.kind = Kind::TextList;
  b.arg(install, allow);
  b.arg(install, flag("insecure", "--insecure", kInsecureHelp));

  Node* uninstall = b.leaf(service, "uninstall", "停止並移除服務。");
  b.arg(uninstall, flag("purge", "--purge", "一併刪除設定檔（含 token）。"));
  b.leaf(service, "status", "看服務狀態與設定檔位置。");
  b.leaf(service, "run", "Windows 服務管理員用的進入點（不要手動執行）。", true);
}

// The one command that sits directly under the root, so `read_cli` reads it without descending
// further.
void add_update(Builder& b, Node* root) {
  Node* update =
      b.leaf(root, "update", "檢查並更新到伺服器上的版本（系統服務會自己每 6 小時檢查，這是手動版）。");
  // Has no default, unlike the config of `tunnel run`, so leaving it out reaches the handler as an
  // absent value.
  b.arg(update, path("config", "-c,--config", "CONFIG", "設定檔（預設＝系統服務的那一份）。"));
  b.arg(update, flag("check", "--check", "只看有沒有新版，不更新。"));
}

}  // namespace

// `env` is needed during this call alone, as the tree keeps copies of the values. Commands appear
// in the order the `add_` functions run.
CliTree build_cli(const Env& env) {
  auto impl = std::make_unique<CliTree::Impl>();
  Builder b(*impl, env);
  auto app = std::make_unique<CLI::App>(
      "Pemvo device-side daemon (reverse-tunnel client and VPN node with WireGuard over DERP; "
      "the remote-desktop host is a later addition)",
      "pemvo-agent");
  Node* root = b.root(std::move(app));
  add_tunnel(b, root);
  add_vpn(b, root);
  add_rd(b, root);
  add_service(b, root);
  add_update(b, root);
  root->app->require_subcommand(1);
  root->app->set_version_flag("-V,--version", std::string("pemvo-agent ") + kAgentVersion,
                              "Print version");
  return CliTree(std::move(impl));
}

// ---------------------------------------------------------------------------
// Reading the parse result

namespace {

// Carries a user-facing message out of the nested readers; `read_cli` catches it and turns it into
// a `base::Error`, so it does not leave that function.
struct ReadError {
  std::string message;
};

ReadError missing_argument(const std::string& id) {
  return {"the following required argument was not provided: " + id};
}

// Reads the arguments of one node by id. A missing value throws `ReadError`, which is the user's
// mistake; an unknown id or a wrong kind aborts, which is a mistake in this source.
class Reader {
 public:
  explicit Reader(Node& node) : node_(node) {}

  std::string text(const char* id) { return need(id, take(id, Kind::Text)); }
  std::optional<std::string> opt_text(const char* id) { return take(id, Kind::Text); }
  Path path(const char* id) { return Path(need(id, take(id, Kind::Path))); }
  std::optional<Path> opt_path(const char* id) {
    auto v = take(id, Kind::Path);
    if (!v) return std::nullopt;
    return Path(std::move(*v));
  }
  // Being given at all means true. A form such as `--insecure=false` does not get this far, as
  // `check_option_words` refuses it.
  bool flag(const char* id) {
    ArgInfo& a = arg(id, Kind::Flag);
    return a.opt->count() > 0;
  }
  std::uint32_t u32(const char* id) {
    auto v = need(id, take(id, Kind::U32));
    auto n = parse_decimal_u32(v);
    // Words from the command line were checked by the option's validator, but a default or an
    // environment value was not, so a bad one ends here.
    if (!n) defect(id, "the value '" + v + "' is not a decimal unsigned 32-bit number");
    return *n;
  }
  std::vector<std::string> list(const char* id) {
    ArgInfo& a = arg(id, Kind::TextList);
    // Command-line words only: `env` and `default_value` are not consulted for lists. An option
    // that was not given yields an empty vector.
    std::vector<std::string> out = a.opt->results();
    return out;
  }

 private:
  // Prints and aborts instead of returning an error, because no command line can put right a tree
  // and a reader that disagree.
  [[noreturn]] static void defect(const std::string& id, const std::string& why) {
    std::fprintf(stderr, "Mismatch between definition and access of `%s`. %s\n", id.c_str(),
                 why.c_str());
    std::abort();
  }

  // A linear search over the node's own arguments; those of a parent group are not looked at. Does
  // not return when nothing fits.
  ArgInfo& arg(const char* id, Kind kind) {
    for (ArgInfo& a : node_.args) {
      if (a.id == id) {
        if (a.kind != kind) {
          defect(id, std::string("Could not downcast to ") + kind_name(kind) + ", need to downcast to " +
                         kind_name(a.kind));
        }
        return a;
      }
    }
    defect(id, "No such argument on `" + node_.app->get_name() + "`");
  }

  // Command line first, then the environment variable, then the default.
  std::optional<std::string> take(const char* id, Kind kind) {
    ArgInfo& a = arg(id, kind);
    const auto& results = a.opt->results();
    // An option of a single-valued kind has at most one result, so the front is the whole value.
    // An empty word that was typed still counts as given and hides the environment value.
    if (!results.empty()) return results.front();
    if (a.env_value) return a.env_value;
    return a.default_value;
  }

  // Turns an absent value into the "required argument" error naming the id.
  static std::string need(const char* id, std::optional<std::string> v) {
    if (!v) throw missing_argument(id);
    return std::move(*v);
  }

  Node& node_;
};

// Follows the parse one level down. CLI11 lists the sub-commands that were given, and
// `require_subcommand(1)` allows just one, so the front is the choice.
Node& selected(CliTree::Impl& impl, Node& node) {
  auto subs = node.app->get_subcommands();
  if (subs.empty()) throw ReadError{"a subcommand is required but one was not provided"};
  return impl.node_of(subs.front());
}

// Reached when a command was added to the tree but not to the matching `read_` function.
[[noreturn]] void unrecognized(const Node& n) {
  throw ReadError{"the subcommand '" + n.app->get_name() + "' wasn't recognized"};
}

TunnelCommand read_tunnel(CliTree::Impl& impl, Node& n) {
  Node& s = selected(impl, n);
  Reader r(s);
  const std::string& w = s.app->get_name();
  if (w == "init") return cmd::TunnelInit{r.text("server"), r.text("token"), r.opt_text("name")};
  if (w == "run") {
    // Filled by position, so the order has to follow the fields of `TunnelRun`. Server, token and
    // name have the same type, and swapping them would still compile.
    return cmd::TunnelRun{r.path("config"), r.opt_text("server"), r.opt_text("token"),
                          r.opt_text("name"), r.flag("insecure")};
  }
  unrecognized(s);
}

VpnCommand read_vpn(CliTree::Impl& impl, Node& n) {
  Node& s = selected(impl, n);
  Reader r(s);
  const std::string& w = s.app->get_name();
  if (w == "up") {
    // Named fields: two values of one type cannot change places unnoticed.
    return cmd::VpnUp{.server = r.text("server"),
                      .auth_key = r.opt_text("auth_key"),
                      .hostname = r.opt_text("hostname"),
                      .state = r.opt_path("state"),
                      .insecure = r.flag("insecure"),
                      .socks5 = r.opt_text("socks5"),
                      .allow_incoming = r.flag("allow_incoming"),
                      .filedrop_dir = r.opt_path("filedrop_dir"),
                      .no_filedrop = r.flag("no_filedrop"),
                      .tun = r.flag("tun"),
                      .tun_name = r.opt_text("tun_name"),
                      .accept_routes = r.flag("accept_routes")};
  }
  // `file` is a group, so the node has no arguments of its own; a second `selected` finds the
  // command below it, with its own reader.
  if (w == "file") {
    Node& f = selected(impl, s);
    Reader fr(f);
    const std::string& fw = f.app->get_name();
    // Wrapped in the group's variant first, because the result nests: a file command inside a vpn
    // command.
    if (fw == "cp") return VpnFileCommand(cmd::VpnFileCp{fr.list("args"), fr.opt_path("state")});
    if (fw == "get") return VpnFileCommand(cmd::VpnFileGet{fr.path("dir"), fr.opt_path("state")});
    unrecognized(f);
  }
  if (w == "ping") return cmd::VpnPing{r.text("peer"), r.u32("count"), r.opt_path("state")};
  if (w == "status") {
    return cmd::VpnStatus{.server = r.text("server"), .state = r.opt_path("state"), .insecure = r.flag("insecure")};
  }
  unrecognized(s);
}

RdCommand read_rd(CliTree::Impl& impl, Node& n) {
  Node& s = selected(impl, n);
  Reader r(s);
  const std::string& w = s.app->get_name();
  // Same descent as for `vpn file`: the words and values come from the node below `service`, not
  // from `r`.
  if (w == "service") {
    Node& t = selected(impl, s);
    Reader tr(t);
    const std::string& tw = t.app->get_name();
    if (tw == "install") {
      // By position again: server and key are both plain strings, so their order matters.
      return RdServiceCommand(cmd::RdServiceInstall{tr.text("server"), tr.text("key"),
                                                    tr.opt_path("state"), tr.opt_text("hostname")});
    }
    if (tw == "uninstall") return RdServiceCommand(cmd::RdServiceUninstall{tr.flag("purge")});
    if (tw == "status") return RdServiceCommand(cmd::RdServiceStatus{});
    if (tw == "run") return RdServiceCommand(cmd::RdServiceRun{});
    if (tw == "worker") return RdServiceCommand(cmd::RdServiceWorker{tr.text("stop_event")});
    unrecognized(t);
  }
  if (w == "up") {
    return cmd::RdUp{.server = r.text("server"), .key = r.text("key"), .state = r.opt_path("state"),
                     .hostname = r.opt_text("hostname")};
  }
  if (w == "id") return cmd::RdId{r.opt_path("state")};
  if (w == "password") {
    // Password and `--stdin` are passed on as read; that exactly one of them was given was settled
    // during parsing.
    return cmd::RdPassword{r.opt_text("password"), r.flag("stdin"), r.opt_path("state")};
  }
  if (w == "approve") return cmd::RdApprove{r.text("mode"), r.opt_path("state")};
  if (w == "2fa") {
    Node& t = selected(impl, s);
    Reader tr(t);
    const std::string& tw = t.app->get_name();
    if (tw == "enable") return TwoFaCommand(cmd::TwoFaEnable{tr.opt_path("state")});
    if (tw == "disable") return TwoFaCommand(cmd::TwoFaDisable{tr.opt_path("state")});
    unrecognized(t);
  }
  unrecognized(s);
}

ServiceCommand read_service(CliTree::Impl& impl, Node& n) {
  Node& s = selected(impl, n);
  Reader r(s);
  const std::string& w = s.app->get_name();
  if (w == "install") {
    // `allow` is empty when the option was not given. The positions follow the fields of
    // `ServiceInstall`.
    return cmd::ServiceInstall{r.text("server"), r.text("token"), r.opt_text("name"), r.list("allow"),
                               r.flag("insecure")};
  }
  if (w == "uninstall") return cmd::ServiceUninstall{r.flag("purge")};
  if (w == "status") return cmd::ServiceStatus{};
  if (w == "run") return cmd::ServiceRun{};
  unrecognized(s);
}

}  // namespace

// Needs a tree that has been parsed successfully, since it follows the sub-commands CLI11
// selected. Each group has its own reader function, and an error from any depth arrives at the one
// catch below.
base::Result<Cli> read_cli(CliTree& tree) {
  CliTree::Impl& impl = tree.impl();
  try {
    Node& top = selected(impl, impl.root());
    const std::string& w = top.app->get_name();
    if (w == "tunnel") return Cli{read_tunnel(impl, top)};
    if (w == "vpn") return Cli{read_vpn(impl, top)};
    if (w == "rd") return Cli{read_rd(impl, top)};
    if (w == "service") return Cli{read_service(impl, top)};
    if (w == "update") {
      Reader r(top);
      return Cli{cmd::Update{r.opt_path("config"), r.flag("check")}};
    }
    unrecognized(top);
  } catch (const ReadError& e) {
    return base::Error(e.message);
  }
}

// ---------------------------------------------------------------------------
// Parsing with our own checks around CLI11

namespace {

// Compares the whole word exactly; gives null when no sub-command has that name.
const Node* child_named(const Node& n, const std::string& word) {
  for (const Node* c : n.children) {
    if (c->app->get_name() == word) return c;
  }
  return nullptr;
}

// The names above `n`, without its own, because CLI11's `help` adds that itself. For `vpn file`
// this gives "pemvo-agent vpn"; for the root it is empty.
std::string command_path(const Node& n) {
  std::string path;
  for (const Node* p = n.parent; p != nullptr; p = p->parent) {
    path = p->app->get_name() + (path.empty() ? "" : " " + path);
  }
  return path;
}

// `name` comes without its dashes. Null means the option is not one of ours at this node, for
// example `--help`.
const ArgInfo* find_long(const Node& n, const std::string& name) {
  for (const ArgInfo& a : n.args) {
    if (a.opt->check_lname(name)) return &a;
  }
  return nullptr;
}
const ArgInfo* find_short(const Node& n, const std::string& name) {
  for (const ArgInfo& a : n.args) {
    if (a.opt->check_sname(name)) return &a;
  }
  return nullptr;
}

// A lone "-" does not count, so it can be given as a value; "-5" does.
bool looks_like_option(const std::string& s) { return s.size() >= 2 && s[0] == '-'; }

// Repeats the option as the user wrote it, for example "-c <COUNT>" or "--count <COUNT>".
std::string shown_option(const std::string& written, const ArgInfo& a) {
  return written + " <" + a.opt->get_type_name() + ">";
}

// What CLI11 lets through but the tree refuses: a value attached to a flag
// (CLI11 reads `--insecure=false` as false), and an option followed by a
// separate word that begins with a hyphen (CLI11 takes it as the value, so
// `--state --stdin` would swallow the flag).
// Also rewrites `--name=` (an empty attached value) into `--name` and an
// empty word: CLI11 would otherwise take the next word as the value.
std::optional<std::string> check_option_words(const Node& root, std::vector<std::string>& args) {
  // The command whose options apply to the current word. It moves down with each sub-command word,
  // so `-c` means the config under `tunnel run` and the count under `vpn ping`.
  const Node* cur = &root;
  std::vector<const ArgInfo*> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    // A copy, because the insertion below can move the vector's elements while `a` is still in
    // use.
    const std::string a = args[i];
    // Everything after "--" is positional, so the option rules end here.
    if (a == "--") break;
    const ArgInfo* info = nullptr;
    std::string written;
    bool attached = false;
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      auto eq = a.find('=');
      // Without "=", `eq` is `npos` and `substr` yields the whole word.
      written = a.substr(0, eq);
      attached = eq != std::string::npos;
      info = find_long(*cur, written.substr(2));
      if (info != nullptr && info->kind == Kind::Flag && attached) {
        return "unexpected value '" + a.substr(eq + 1) + "' for '" + written +
               "' found; no more were expected";
      }
    } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      // A short option is one letter and the rest is its value: `-c5` gives "-c" with an attached
      // "5".
      written = a.substr(0, 2);
      attached = a.size() > 2;
      info = find_short(*cur, a.substr(1, 1));
    } else {
      // Either a sub-command to enter or a positional value, which is left alone. A leaf has no
      // children, so a positional there cannot be taken for a command.
      if (const Node* c = child_named(*cur, a)) cur = c;
      continue;
    }
    // Not in our tree, so CLI11 decides: it may be a help or version flag, or an error it reports
    // itself.
    if (info == nullptr) continue;
    if (info->kind != Kind::TextList) {
      // Compared by argument and not by spelling, so `-c 3 --count 4` is caught as a repeat. Lists
      // are exempt.
      if (std::find(seen.begin(), seen.end(), info) != seen.end()) {
        return "the argument '" + written + "' cannot be used multiple times";
      }
      seen.push_back(info);
    }
    if (info->kind == Kind::Flag) continue;
    if (attached) {
      // True for a bare `--name=`: "--name" has 6 characters and the word has 7. A value such as
      // `--name=a=` also ends in "=" but is longer, so it stays as written.
      if (a.back() == '=' && a.compare(0, 2, "--") == 0 && a.size() == written.size() + 1) {
        args[i] = written;
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
        // Steps over the empty word just inserted, which is the option's value.
        ++i;
      }
      continue;
    }
    // An option at the very end has no next word and is left for CLI11 to report. `--count -5` is
    // refused here, while the attached `--name=-x` was accepted above.
    if (i + 1 < args.size() && looks_like_option(args[i + 1])) {
      return "a value is required for '" + shown_option(written, *info) + "' but none was supplied";
    }
    ++i;  // the option's value
  }
  return std::nullopt;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args, const Env& env,
                                std::ostream& out, std::ostream& err) {
  // Has to outlive everything below: the nodes, the options and the parse result all live in it.
  CliTree tree = build_cli(env);
  CliTree::Impl& impl = tree.impl();
  CLI::App& root = tree.root();
  const char* hint = "\nFor more information, try '--help'.\n";

  // A command group given with nothing after it prints its help as a usage
  // error.
  const Node* cur = &impl.root();
  bool only_words = true;
  // Follows the words as far as they name sub-commands. `vpn file` ends on a group and prints its
  // help; `vpn file cp` ends on a leaf and goes on to the parser, which reports the missing
  // arguments.
  for (const std::string& a : args) {
    const Node* c = child_named(*cur, a);
    if (c == nullptr) {
      only_words = false;
      break;
    }
    cur = c;
  }
  // An empty command line also comes here, since the loop does not run and the root is a group.
  if (only_words && cur->group) {
    err << cur->app->help(command_path(*cur));
    return {std::nullopt, 2};
  }

  // A copy, because the check rewrites words such as `--name=`.
  std::vector<std::string> words = args;
  if (auto problem = check_option_words(impl.root(), words)) {
    err << "error: " << *problem << "\n" << hint;
    return {std::nullopt, 2};
  }

  // CLI11's vector overload of `parse` takes the words from the back, so they are handed over in
  // reverse.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    // Help and version requests arrive as exceptions derived from `ParseError`. Their handlers
    // must stay ahead of the general one, or `--help` would be printed as an error with status 2.
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Called on the root, but CLI11 passes it on to the selected sub-command, so `vpn up --help`
    // prints the help of `up`.
    out << root.help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    out << root.help("", CLI::AppFormatMode::All);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    // The exception's text is the version string set in `build_cli`.
    out << e.what() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n" << hint;
    return {std::nullopt, 2};
  }

  // Safe to call only now that parsing has succeeded; its errors are shown in the same form and
  // with the same status as CLI11's.
  auto cli = read_cli(tree);
  if (!cli.ok()) {
    err << "error: " << cli.error().message() << "\n" << hint;
    return {std::nullopt, 2};
  }
  return {std::move(cli).value(), 0};
}

}  // namespace pemvo::agent
