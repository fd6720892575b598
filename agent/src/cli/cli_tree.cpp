/*
 * Declares the agent's command line on top of CLI11 and turns argument words into a typed command,
 * or into printed text and an exit status. Builder records a Node per command and an ArgInfo per
 * argument, and hands out typed handles that each leaf's `read` closure captures.
 * parse_command_line answers a bare group itself, checks and rewrites the words, lets CLI11 parse
 * them, then has read_cli walk to the chosen leaf and run its closure. Environment values are
 * captured while the tree is built, so a tree belongs to one environment.
 */
#include "cli/cli_tree.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <ostream>

#include "base/unicode.h"
#include "version.h"

namespace pemvo::agent {

namespace {

// The kind selects the CLI11 settings and validators in declare. In check_option_words it also
// decides whether an option consumes a following word (not Flag) and whether it may be repeated
// (only TextList).
enum class Kind {
  Text,      // one Unicode string
  Path,      // one path, kept as the system's bytes
  Flag,      // no value; true when given
  U32,       // one decimal number 0..4294967295
  TextList,  // repeatable option, or a positional taking several values
};

// What a command states about one argument. declare consumes it and copies what must last into an
// ArgInfo, so the raw `env` and `default_value` pointers are not needed after that call.
struct ArgSpec {
  std::string id;  // the name a positional shows in messages
  std::string names;  // CLI11 names ("--server", "-c,--count"); empty: positional
  std::string value_name;
  Kind kind = Kind::Text;
  bool required = false;
  const char* env = nullptr;
  bool secret = false;  // the variable's value never appears in help
  const char* default_value = nullptr;
  std::string help;
  int min_values = 1;  // positional lists only
};
// A declaration whose handle type says how its value is read.
template <class Handle>
struct Spec : ArgSpec {};

// What remains of an argument after its declaration. `opt` is owned by the CLI11 app, so an entry
// is usable only as long as the tree. CLI11 knows the two fallback values merely as help text;
// ArgHandle::value applies them.
struct ArgInfo {
  std::string id;
  Kind kind;
  CLI::Option* opt;
  std::optional<std::string> env_value;
  std::optional<std::string> default_value;
};

// The parse result is read back through handles bound when each argument is
// declared; nothing is looked up by name afterwards.
struct ReadError {
  // Thrown by handles and by the walk in read_cli, which catches it and returns it as a
  // base::Error.
  std::string message;
};

// A copyable pointer to an ArgInfo inside its node's deque, cheap to capture by value. It reads
// meaningful values only after CLI11 has parsed, and must not outlive the tree.
class ArgHandle {
 public:
  explicit ArgHandle(const ArgInfo& info) : info_(&info) {}
  CLI::Option* option() const { return info_->opt; }

 protected:
  // Command line first, then the environment variable, then the default.
  std::optional<std::string> value() const {
    // Example for `tunnel run`: with PEMVO_AGENT_CONFIG=/etc/a.toml and no `-c`, the results are
    // empty and /etc/a.toml wins over the default ./agent.toml; with `-c b.toml` the result is
    // b.toml.
    const auto& results = info_->opt->results();
    if (!results.empty()) return results.front();
    if (info_->env_value) return info_->env_value;
    return info_->default_value;
  }
  std::string need() const {
    // A required argument has a value by now, from the words or from its variable. The throw
    // covers an argument read through operator() that was declared with neither `required` nor a
    // default.
    auto v = value();
    if (!v) throw ReadError{"the following required argument was not provided: " + info_->id};
    return std::move(*v);
  }
  const ArgInfo* info_;
};

struct TextArg : ArgHandle {
  using ArgHandle::ArgHandle;
  static constexpr Kind kind = Kind::Text;
  std::string operator()() const { return need(); }
  // Empty when no source supplied a value, which lets the command tell "not given" from an empty
  // string.
  std::optional<std::string> optional() const { return value(); }
};
struct PathArg : ArgHandle {
  using ArgHandle::ArgHandle;
  static constexpr Kind kind = Kind::Path;
  Path operator()() const { return Path(need()); }
  std::optional<Path> optional() const {
    auto v = value();
    if (!v) return std::nullopt;
    return Path(std::move(*v));
  }
};
struct FlagArg : ArgHandle {
  using ArgHandle::ArgHandle;
  static constexpr Kind kind = Kind::Flag;
  // Looks only at the command line: unlike the value handles, a flag takes nothing from an
  // environment variable or a default.
  bool operator()() const { return info_->opt->count() > 0; }
};
struct CountArg : ArgHandle {
  using ArgHandle::ArgHandle;
  static constexpr Kind kind = Kind::U32;
  std::uint32_t operator()() const {
    const std::string v = need();
    // The validator set in declare sees command-line words only. Parsing again here also covers a
    // value that came from a variable or from the default, such as "4" for ping.
    auto n = parse_decimal_u32(v);
    if (!n) throw ReadError{"invalid value '" + v + "' for '" + info_->id + "'"};
    return *n;
  }
};
struct ListArg : ArgHandle {
  using ArgHandle::ArgHandle;
  static constexpr Kind kind = Kind::TextList;
  // All values in command-line order, or an empty vector when none were given. Variables and
  // defaults are not consulted.
  std::vector<std::string> operator()() const { return info_->opt->results(); }
};

// One command of the tree, beside its CLI11 app. `group` is true for the root and for commands
// that need a sub-command; `read` is set on leaves. `parent` is null for the root.
struct Node {
  CLI::App* app = nullptr;
  Node* parent = nullptr;
  bool group = false;
  std::deque<ArgInfo> args;  // a deque: handles keep pointing at their entry
  std::vector<Node*> children;
  // A leaf's command value from its handles.
  std::function<AgentCommand()> read;
};

}  // namespace

// Owns everything that the raw pointers refer to. `nodes` is a deque because parent, children and
// by_app hold Node pointers that must survive later additions. The root has to be the first node
// added, since root() is simply the front.
struct CliTree::Impl {
  std::unique_ptr<CLI::App> root_app;
  std::deque<Node> nodes;
  std::map<const CLI::App*, Node*> by_app;

  Node& root() { return nodes.front(); }
  Node& node_of(const CLI::App* app) { return *by_app.at(app); }
};

CliTree::CliTree(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving a tree moves only the pointer to Impl, so handles and node pointers stay valid. These
// members are defined here because unique_ptr needs the complete Impl to destroy it.
CliTree::CliTree(CliTree&&) noexcept = default;
CliTree& CliTree::operator=(CliTree&&) noexcept = default;
CliTree::~CliTree() = default;
CLI::App& CliTree::root() { return *impl_->root_app; }

// Accepts ASCII digits alone: no sign, space or prefix, and not an empty string. Leading zeros
// pass, so "007" gives 7.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit also keeps the 64-bit sum from overflowing: `v` is at most
    // 4294967295 before a step, hence at most 42949672959 after it. "4294967295" passes and
    // "4294967296" is refused at its last digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

namespace {

// The name to show in messages: the last of the comma-separated names, so "-c,--count" gives
// "--count". A positional has no names and shows its value name.
std::string usage_name(const ArgSpec& spec) {
  if (spec.names.empty()) return spec.value_name;
  auto comma = spec.names.rfind(',');
  return comma == std::string::npos ? spec.names : spec.names.substr(comma + 1);
}

// Builds the tree node by node; keeps what reading and our own checks need.
class Builder {
 public:
  // Holds references to both arguments, so it must not outlive them; build_cli uses it as a local
  // while filling the Impl.
  Builder(CliTree::Impl& impl, const Env& env) : impl_(impl), env_(env) {}

  Node* root(std::unique_ptr<CLI::App> app) {
    impl_.root_app = std::move(app);
    return remember(impl_.root_app.get(), nullptr, true);
  }

  Node* group(Node* parent, const std::string& word, const std::string& about) {
    Node* n = remember(parent->app->add_subcommand(word, about), parent, true);
    // Exactly one sub-command must follow a group, which is what lets read_cli follow a single
    // path down.
    n->app->require_subcommand(1);
    return n;
  }

  Node* leaf(Node* parent, const std::string& word, const std::string& about, bool hidden = false) {
    Node* n = remember(parent->app->add_subcommand(word, about), parent, false);
    // CLI11 leaves a command with an empty group name out of the help, yet still parses it.
    if (hidden) n->app->group("");
    return n;
  }

  template <class Handle>
  Handle arg(Node* node, Spec<Handle> spec) {
    // The handle type overrides any kind in the spec, so the way a value is parsed cannot disagree
    // with the way it is read back.
    spec.kind = Handle::kind;
    return Handle(declare(node, std::move(spec)));
  }

  // Runs `read` for the leaf's value once it is the command given.
  void reads(Node* leaf, std::function<AgentCommand()> read) { leaf->read = std::move(read); }

 private:
  // Adds the argument to CLI11 and records it in the node. The returned reference goes into the
  // handle, so it must stay valid while more arguments are declared.
  const ArgInfo& declare(Node* node, ArgSpec spec) {
    std::string desc = spec.help;
    auto append = [&desc](const std::string& s) {
      if (!desc.empty()) desc += ' ';
      desc += s;
    };
    std::optional<std::string> env_value;
    if (spec.env != nullptr) env_value = env_.get_non_empty(spec.env);
    if (spec.default_value != nullptr) append(std::string("[default: ") + spec.default_value + "]");
    if (spec.env != nullptr) {
      // A secret variable is listed by name only. With PEMVO_SERVER=a:443 set the help shows
      // "[env: PEMVO_SERVER=a:443]", while a set PEMVO_TOKEN still shows "[env: PEMVO_TOKEN]".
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
      // The const matters: CLI11 takes a const string as the description, but a mutable one as the
      // variable to store the flag in, which here would be a local that is gone by the time of
      // parsing.
      const std::string& d = desc;
      opt = app->add_flag(spec.names, d);
      opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    } else {
      // The empty callback binds no variable, because values are read later from the option's
      // results. A positional has no names, so its id serves as the CLI11 name.
      opt = app->add_option(positional ? spec.id : spec.names, CLI::callback_t{}, desc, false);
      opt->type_name(spec.value_name);
      opt->type_size(1);
      if (positional && spec.kind == Kind::TextList) {
        // A positional list takes from min_values words up to CLI11's maximum. `vpn file cp` asks
        // for 2, so `cp a.pdf pc:` parses and `cp a.pdf` is an error.
        opt->expected(spec.min_values, CLI::detail::expected_max_vector_size);
        opt->allow_extra_args(true);
      } else {
        // One word per occurrence, so an option never swallows the words behind its value.
        // `--allow a --allow b` collects both; for the other kinds a repeat is an error.
        opt->expected(1);
        opt->multi_option_policy(spec.kind == Kind::TextList ? CLI::MultiOptionPolicy::TakeAll
                                                             : CLI::MultiOptionPolicy::Throw);
      }
      // Paths get no such check, since they are kept as the system's bytes and need not be UTF-8.
      if (spec.kind == Kind::Text || spec.kind == Kind::TextList) {
        std::string shown = positional ? spec.value_name : usage_name(spec);
        // A CLI11 validator accepts by returning an empty string and refuses by returning the
        // message. The empty description leaves the type name as it is, so shown_option prints
        // just the value name.
        opt->check(CLI::Validator(
            [shown](std::string& v) -> std::string {
              if (base::is_valid_utf8(v)) return {};
              return "invalid UTF-8 was detected in the value of " + shown;
            },
            ""));
      } else if (spec.kind == Kind::U32) {
        // For ping's count this is "--count <COUNT>", so a bad word reads "invalid value 'x' for
        // '--count <COUNT>': expected a decimal number from 0 to 4294967295".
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
    // CLI11 does not know about the variable, so it would refuse a command line that relies on it.
    // When the variable supplies a value the option is left optional, and ArgHandle::value fills
    // it in.
    if (spec.required && !env_value) opt->required();

    std::optional<std::string> default_value;
    if (spec.default_value != nullptr) default_value = spec.default_value;
    // push_back on a deque keeps references to existing elements valid; with a vector, handles
    // given out earlier would dangle.
    node->args.push_back(ArgInfo{spec.id, spec.kind, opt, std::move(env_value), default_value});
    return node->args.back();
  }

  // Registers a command for both directions of travel: `children` lets the word checks go down by
  // name, and `by_app` leads from the sub-command that CLI11 selected back to our node.
  Node* remember(CLI::App* app, Node* parent, bool is_group) {
    impl_.nodes.push_back(Node{app, parent, is_group, {}, {}, {}});
    Node* n = &impl_.nodes.back();
    impl_.by_app[app] = n;
    if (parent != nullptr) parent->children.push_back(n);
    return n;
  }

  CliTree::Impl& impl_;
  const Env& env_;
};

template <class Handle>
Spec<Handle> spec(std::string id, std::string names, std::string value_name, std::string help) {
  // The kind is still the default here; Builder::arg sets it from the handle type. required and
  // with_env take the spec by value and return the changed copy, so they can be nested in either
  // order.
  Spec<Handle> s;
  s.id = std::move(id);
  s.names = std::move(names);
  s.value_name = std::move(value_name);
  s.help = std::move(help);
  return s;
}
Spec<TextArg> text(std::string id, std::string names, std::string value_name, std::string help = {}) {
  return spec<TextArg>(std::move(id), std::move(names), std::move(value_name), std::move(help));
}
Spec<PathArg> path(std::string id, std::string names, std::string value_name, std::string help = {}) {
  return spec<PathArg>(std::move(id), std::move(names), std::move(value_name), std::move(help));
}
Spec<ListArg> list(std::string id, std::string names, std::string value_name, std::string help = {}) {
  return spec<ListArg>(std::move(id), std::move(names), std::move(value_name), std::move(help));
}
Spec<CountArg> count(std::string id, std::string names, std::string value_name, std::string help = {}) {
  return spec<CountArg>(std::move(id), std::move(names), std::move(value_name), std::move(help));
}
Spec<FlagArg> flag(std::string id, std::string names, std::string help = {}) {
  return spec<FlagArg>(std::move(id), std::move(names), {}, std::move(help));
}
template <class Handle>
Spec<Handle> required(Spec<Handle> s) {
  s.required = true;
  return s;
}
template <class Handle>
Spec<Handle> with_env(Spec<Handle> s, const char* var, bool secret = false) {
  s.env = var;
  s.secret = secret;
  return s;
}
Spec<PathArg> state_arg(std::string help = {}) { return path("state", "--state", "STATE", std::move(help)); }

// The command values wrapped into their groups.
AgentCommand as_tunnel(TunnelCommand c) { return AgentCommand(std::move(c)); }
AgentCommand as_vpn(VpnCommand c) { return AgentCommand(std::move(c)); }
// Wraps one variant level at a time: VpnFileCp converts to VpnFileCommand at the call, then goes
// into VpnCommand and AgentCommand. Group order must match the variants in cli.h, which words_of
// unwraps again.
AgentCommand as_vpn_file(VpnFileCommand c) { return as_vpn(VpnCommand(std::move(c))); }
AgentCommand as_rd(RdCommand c) { return AgentCommand(std::move(c)); }
AgentCommand as_rd_service(RdServiceCommand c) { return as_rd(RdCommand(std::move(c))); }
AgentCommand as_two_fa(TwoFaCommand c) { return as_rd(RdCommand(std::move(c))); }
AgentCommand as_service(ServiceCommand c) { return AgentCommand(std::move(c)); }

constexpr const char* kInsecureHelp = "不驗證伺服器憑證（自簽憑證測試用）。";

void add_tunnel(Builder& b, Node* root) {
  Node* tunnel =
      b.group(root, "tunnel", "反向代理（把這台電腦上的服務發布到 pemvo 伺服器；規則在 dashboard 管理）。");

  Node* init = b.leaf(tunnel, "init", "印出設定檔（TOML）到 stdout。");
  {
    auto server = b.arg(init, required(text("server", "--server", "SERVER")));
    auto token = b.arg(init, required(text("token", "--token", "TOKEN")));
    auto name = b.arg(init, text("name", "--name", "NAME"));
    // The closure copies the handles, not their values, so it outlives this block and reads the
    // results only when read_cli calls it. That happens for the chosen leaf alone, after parsing.
    b.reads(init, [=] {
      return as_tunnel(cmd::TunnelInit{.server = server(), .token = token(), .name = name.optional()});
    });
  }

  Node* run = b.leaf(tunnel, "run",
                     "連上伺服器並常駐（Ctrl-C 結束）。有 `--server` 與 `--token` 就不讀設定檔。");
  {
    auto config_spec = with_env(path("config", "-c,--config", "CONFIG"), "PEMVO_AGENT_CONFIG");
    // Since a default exists, config() has a value in every case, and the command cannot tell from
    // it whether a path was given.
    config_spec.default_value = "./agent.toml";
    auto config = b.arg(run, config_spec);
    // Server and token are not required here, unlike for `init`: when neither words nor variables
    // supply them, the command receives empty optionals.
    auto server = b.arg(run, with_env(text("server", "--server", "SERVER"), "PEMVO_SERVER"));
    auto token = b.arg(run, with_env(text("token", "--token", "TOKEN"), "PEMVO_TOKEN", true));
    auto name = b.arg(run, text("name", "--name", "NAME"));
    auto insecure = b.arg(run, flag("insecure", "--insecure", kInsecureHelp));
    b.reads(run, [=] {
      return as_tunnel(cmd::TunnelRun{.config = config(),
                                      .server = server.optional(),
                                      .token = token.optional(),
                                      .name = name.optional(),
                                      .insecure = insecure()});
    });
  }
}

void add_vpn(Builder& b, Node* root) {
  Node* vpn = b.group(root, "vpn",
                      "加入 pemvo 的 VPN（網狀 VPN 控制協定）：直接打洞加 DERP 中繼、存取政策，"
                      "還有不需要虛擬網卡的 SOCKS5 代理。");

  Node* up = b.leaf(vpn, "up",
                    "加入並持續收更新（Ctrl-C 結束）。沒給 --auth-key 就印出核准網址，等管理者核准。");
  {
    auto server = b.arg(up, required(with_env(
                                text("server", "--server", "SERVER", "控制伺服器，例 https://vpn.example.com"),
                                "PEMVO_VPN_SERVER")));
    auto auth_key = b.arg(
        up, with_env(text("auth_key", "--auth-key", "AUTH_KEY",
                          "dashboard「金鑰」產生的 vpn 註冊金鑰（`pvk_…`）；也可以用環境變數 PEMVO_AUTH_KEY"),
                     "PEMVO_AUTH_KEY", true));
    auto hostname = b.arg(up, text("hostname", "--hostname", "HOSTNAME", "在 VPN 裡的名稱；預設＝電腦名稱"));
    auto state = b.arg(up, state_arg("金鑰檔（machine／node／disco 金鑰）；預設跟服務設定檔放一起"));
    auto insecure = b.arg(up, flag("insecure", "--insecure"));
    auto socks5 = b.arg(
        up, text("socks5", "--socks5", "位址:埠",
                 "開 SOCKS5 代理（例 127.0.0.1:1055）：瀏覽器、curl、ssh 經它就能連 VPN 裡的節點（不需要系統管理員）"));
    auto allow_incoming = b.arg(
        up, flag("allow_incoming", "--allow-incoming",
                 "允許別的節點連到這台本機（127.0.0.1）上的服務：連這台 VPN 位址的埠 X → 本機的埠 X（存取政策仍然有效）"));
    auto filedrop_dir = b.arg(
        up, path("filedrop_dir", "--filedrop-dir", "資料夾",
                 "Filedrop 收到的檔案放哪裡；預設＝金鑰檔旁邊的 filedrop 資料夾（`vpn file get` 取出）"));
    auto no_filedrop =
        b.arg(up, flag("no_filedrop", "--no-filedrop", "不收 Filedrop 的檔案（也不在 VPN 裡宣告 PeerAPI）"));
    auto tun = b.arg(up, flag("tun", "--tun", "建立系統虛擬網卡（需要管理員／root；Windows 需官方 wintun.dll）"));
    auto tun_name =
        b.arg(up, text("tun_name", "--tun-name", "TUN_NAME", "虛擬網卡名稱（macOS 預設 utun，其他平台 pemvo）"));
    auto accept_routes =
        b.arg(up, flag("accept_routes", "--accept-routes", "也安裝已核准的子網路路由（不安裝預設路由）"));
    // CLI11 refuses --accept-routes without --tun during the parse, so a VpnUp with accept_routes
    // set also has tun set.
    accept_routes.option()->needs(tun.option());
    b.reads(up, [=] {
      return as_vpn(cmd::VpnUp{.server = server(),
                               .auth_key = auth_key.optional(),
                               .hostname = hostname.optional(),
                               .state = state.optional(),
                               .insecure = insecure(),
                               .socks5 = socks5.optional(),
                               .allow_incoming = allow_incoming(),
                               .filedrop_dir = filedrop_dir.optional(),
                               .no_filedrop = no_filedrop(),
                               .tun = tun(),
                               .tun_name = tun_name.optional(),
                               .accept_routes = accept_routes()});
    });
  }

  Node* file = b.group(vpn, "file",
                       "Filedrop：在自己的裝置之間傳檔（相容網狀 VPN 的官方 App 也收得到）。"
                       "要先在這台跑著 `vpn up`。");
  Node* cp = b.leaf(file, "cp",
                    "傳檔：`pemvo-agent vpn file cp 報告.pdf 照片.jpg office-pc:`"
                    "（最後一個是對方的名稱或 VPN 位址）。 斷線了再執行一次，會從斷掉的地方接著傳。");
  {
    auto args_spec = list("args", "", "檔案… 對方:");
    // At least one file and the peer. Both stay in one list, and it is left to the command to take
    // the last word as the peer.
    args_spec.min_values = 2;
    auto args = b.arg(cp, required(args_spec));
    auto state = b.arg(cp, state_arg());
    b.reads(cp, [=] { return as_vpn_file(cmd::VpnFileCp{.args = args(), .state = state.optional()}); });
  }
  Node* get = b.leaf(file, "get",
                     "把收到的檔案搬到資料夾（同名、內容不同另存「名稱 (1)」；內容一樣不重複存）。");
  {
    auto dir = b.arg(get, required(path("dir", "", "DIR")));
    auto state = b.arg(get, state_arg());
    b.reads(get, [=] { return as_vpn_file(cmd::VpnFileGet{.dir = dir(), .state = state.optional()}); });
  }

  Node* ping = b.leaf(vpn, "ping",
                      "從這台 ping 另一個節點（名稱或 VPN 位址）。要先在這台跑著 `vpn up`（或服務）。");
  {
    auto peer = b.arg(ping, required(text("peer", "", "PEER",
                                          "對方的名稱（例 office-pc、office-pc.mesh.example.com）或 VPN 位址")));
    auto count_spec = count("count", "-c,--count", "COUNT");
    // Given as text because a default follows the same route as a typed word, through CountArg and
    // parse_decimal_u32. It equals the initial value of VpnPing::count.
    count_spec.default_value = "4";
    auto times = b.arg(ping, count_spec);
    auto state = b.arg(ping, state_arg());
    b.reads(ping, [=] {
      return as_vpn(cmd::VpnPing{.peer = peer(), .count = times(), .state = state.optional()});
    });
  }

  Node* status = b.leaf(vpn, "status",
                        "印一次狀態：自己的位址、看得到的節點、DNS；這台有在跑 `vpn up` 時也顯示資料面（握手、流量）。");
  {
    // Takes the same variable as `vpn up`, so with PEMVO_VPN_SERVER set neither command needs
    // --server.
    auto server = b.arg(status, required(with_env(text("server", "--server", "SERVER"), "PEMVO_VPN_SERVER")));
    auto state = b.arg(status, state_arg());
    auto insecure = b.arg(status, flag("insecure", "--insecure"));
    b.reads(status, [=] {
      return as_vpn(cmd::VpnStatus{.server = server(), .state = state.optional(), .insecure = insecure()});
    });
  }
}

void add_rd(Builder& b, Node* root) {
  Node* rd = b.group(root, "rd",
                     "遠端桌面被控端：控制端用這台的 ID 連進來，可看畫面、用鍵盤滑鼠、同步剪貼簿、傳檔。");

  Node* service = b.group(rd, "service", "安裝／移除 Windows 被控端服務（登入畫面、UAC、Ctrl+Alt+Del）。");
  Node* install = b.leaf(service, "install", "");
  {
    auto server = b.arg(install, required(with_env(text("server", "--server", "SERVER"), "PEMVO_RD_SERVER")));
    auto key = b.arg(install, required(with_env(text("key", "--key", "KEY"), "PEMVO_RD_KEY")));
    auto state = b.arg(install, state_arg());
    auto hostname = b.arg(install, text("hostname", "--hostname", "HOSTNAME"));
    b.reads(install, [=] {
      return as_rd_service(cmd::RdServiceInstall{
          .server = server(), .key = key(), .state = state.optional(), .hostname = hostname.optional()});
    });
  }
  Node* uninstall = b.leaf(service, "uninstall", "");
  {
    auto purge = b.arg(uninstall, flag("purge", "--purge"));
    b.reads(uninstall, [=] { return as_rd_service(cmd::RdServiceUninstall{.purge = purge()}); });
  }
  b.reads(b.leaf(service, "status", ""), [] { return as_rd_service(cmd::RdServiceStatus{}); });
  b.reads(b.leaf(service, "run", "", true), [] { return as_rd_service(cmd::RdServiceRun{}); });
  // Hidden like `run` above, but it still counts as a child in the word checks and in parsing, and
  // it is refused without --stop-event.
  Node* worker = b.leaf(service, "worker", "", true);
  {
    auto stop_event = b.arg(worker, required(text("stop_event", "--stop-event", "STOP_EVENT")));
    b.reads(worker, [=] { return as_rd_service(cmd::RdServiceWorker{.stop_event = stop_event()}); });
  }

  Node* up = b.leaf(rd, "up", "登記 ID、等連線（Ctrl-C 結束）。");
  {
    auto server = b.arg(up, required(with_env(
                                text("server", "--server", "SERVER", "ID 伺服器，例 rd.example.com（埠預設 21116）"),
                                "PEMVO_RD_SERVER")));
    // The key is declared without the secret mark, so the help shows the value of PEMVO_RD_KEY
    // when it is set.
    auto key = b.arg(up, required(with_env(
                             text("key", "--key", "KEY", "ID 伺服器的 Key（`pemvo-server init` 印出來的公鑰）"),
                             "PEMVO_RD_KEY")));
    auto state = b.arg(up, state_arg("身分檔（ID、簽章金鑰、密碼）；預設跟服務設定檔放一起"));
    auto hostname = b.arg(up, text("hostname", "--hostname", "HOSTNAME", "對方看到的電腦名稱；預設＝電腦名稱"));
    b.reads(up, [=] {
      return as_rd(cmd::RdUp{
          .server = server(), .key = key(), .state = state.optional(), .hostname = hostname.optional()});
    });
  }

  Node* id = b.leaf(rd, "id", "印這台的遠端桌面 ID 與固定密碼。");
  {
    auto state = b.arg(id, state_arg());
    b.reads(id, [=] { return as_rd(cmd::RdId{.state = state.optional()}); });
  }

  Node* password = b.leaf(rd, "password", "改固定密碼（至少 6 個字）。");
  {
    // Not marked required, because CLI11 would then refuse `rd password --stdin`. The exclusion
    // below and the callback after it together leave exactly one source for the password.
    auto pw = b.arg(password, text("password", "", "PASSWORD"));
    auto from_stdin =
        b.arg(password, flag("stdin", "--stdin", "從標準輸入讀取密碼，避免留在命令列與 shell 歷史。"));
    auto state = b.arg(password, state_arg());
    from_stdin.option()->excludes(pw.option());
    // Required unless --stdin: CLI11 has no such relation, so the command
    // checks it once parsing (and any --help) is done.
    password->app->callback([pw = pw.option(), from_stdin = from_stdin.option()] {
      // This runs inside root.parse, so the exception reaches the ParseError handler in
      // parse_command_line and ends with status 2. The lambda keeps the option pointers, which the
      // tree owns.
      if (pw->count() == 0 && from_stdin->count() == 0) {
        // The constructor with an exit code takes the whole message; the one with a single string
        // would append its own wording.
        throw CLI::RequiredError("the following required argument was not provided: PASSWORD",
                                 CLI::ExitCodes::RequiredError);
      }
    });
    b.reads(password, [=] {
      return as_rd(cmd::RdPassword{.password = pw.optional(), .use_stdin = from_stdin(), .state = state.optional()});
    });
  }

  Node* approve = b.leaf(rd, "approve",
                         "接受連線的方式：password＝只用密碼（預設）、click＝只能在這台按「接受」、both＝兩者皆可。");
  {
    auto mode = b.arg(approve, required(text("mode", "", "MODE")));
    auto state = b.arg(approve, state_arg());
    b.reads(approve, [=] { return as_rd(cmd::RdApprove{.mode = mode(), .state = state.optional()}); });
  }

  Node* two_fa = b.group(rd, "2fa",
                         "兩步驟驗證：控制端輸入密碼後，還要輸入驗證器 App 上的 6 位數碼"
                         "（相容的官方控制端也支援）。");
  Node* enable = b.leaf(two_fa, "enable", "開啟：印 QR code 給驗證器 App 掃，輸入一次正確的碼確認。");
  {
    auto state = b.arg(enable, state_arg());
    b.reads(enable, [=] { return as_two_fa(cmd::TwoFaEnable{.state = state.optional()}); });
  }
  Node* disable = b.leaf(two_fa, "disable", "關閉。");
  {
    auto state = b.arg(disable, state_arg());
    b.reads(disable, [=] { return as_two_fa(cmd::TwoFaDisable{.state = state.optional()}); });
  }
}

void add_service(Builder& b, Node* root) {
  Node* service =
      b.group(root, "service", "系統服務：開機自動跑、掛了自動重啟（Linux systemd／Windows 服務／macOS launchd）。");

  Node* install =
      b.leaf(service, "install", "安裝並啟動（要 sudo／系統管理員）。再跑一次＝更新 token 或執行檔。");
  {
    auto server = b.arg(install, required(with_env(
                                     text("server", "--server", "SERVER",
                                          "伺服器位址，格式 host:port，例 pemvo.example.com:443"),
                                     "PEMVO_SERVER")));
    // Must be supplied by the option or the variable, and the variable's value stays out of the
    // help.
    auto token = b.arg(install, required(with_env(
                                    text("token", "--token", "TOKEN",
                                         "dashboard「金鑰 → tunnel agent」產生的 token（pat_…）；"
                                         "也可以改用環境變數 PEMVO_TOKEN，免得 token 留在 shell 歷史"),
                                    "PEMVO_TOKEN", true)));
    auto name = b.arg(install, text("name", "--name", "NAME", "dashboard 上顯示的名稱；預設＝電腦名稱。"));
    // As a named list it takes one target per occurrence; without any --allow the command gets an
    // empty vector.
    auto allow = b.arg(install, list("allow", "--allow", "ALLOW",
                                     "只允許伺服器要求連這些目標（例 `127.0.0.1:*`），可重複。"));
    auto insecure = b.arg(install, flag("insecure", "--insecure", kInsecureHelp));
    b.reads(install, [=] {
      return as_service(cmd::ServiceInstall{.server = server(),
                                            .token = token(),
                                            .name = name.optional(),
                                            .allow = allow(),
                                            .insecure = insecure()});
    });
  }

  Node* uninstall = b.leaf(service, "uninstall", "停止並移除服務。");
  {
    auto purge = b.arg(uninstall, flag("purge", "--purge", "一併刪除設定檔（含 token）。"));
    b.reads(uninstall, [=] { return as_service(cmd::ServiceUninstall{.purge = purge()}); });
  }
  // A leaf without arguments needs no handles, so it is declared and given its reader in one
  // statement.
  b.reads(b.leaf(service, "status", "看服務狀態與設定檔位置。"), [] { return as_service(cmd::ServiceStatus{}); });
  b.reads(b.leaf(service, "run", "Windows 服務管理員用的進入點（不要手動執行）。", true),
          [] { return as_service(cmd::ServiceRun{}); });
}

void add_update(Builder& b, Node* root) {
  Node* update =
      b.leaf(root, "update", "檢查並更新到伺服器上的版本（系統服務會自己每 6 小時檢查，這是手動版）。");
  auto config = b.arg(update, path("config", "-c,--config", "CONFIG", "設定檔（預設＝系統服務的那一份）。"));
  auto check = b.arg(update, flag("check", "--check", "只看有沒有新版，不更新。"));
  // `update` is a leaf directly below the root, so its record goes into AgentCommand without a
  // group variant between them.
  b.reads(update, [=] { return AgentCommand(cmd::Update{.config = config.optional(), .check = check()}); });
}

}  // namespace

CliTree build_cli(const Env& env) {
  auto impl = std::make_unique<CliTree::Impl>();
  Builder b(*impl, env);
  auto app = std::make_unique<CLI::App>(
      "Pemvo device-side daemon (reverse-tunnel client and VPN node with WireGuard over DERP; "
      "the remote-desktop host is a later addition)",
      "pemvo-agent");
  // The root must come first: the add functions hang their commands on it, and Impl::root()
  // returns the first node.
  Node* root = b.root(std::move(app));
  add_tunnel(b, root);
  add_vpn(b, root);
  add_rd(b, root);
  add_service(b, root);
  add_update(b, root);
  // Builder::group sets this for its own nodes, but Builder::root does not, so the root gets it
  // here.
  root->app->require_subcommand(1);
  // CLI11 reports this flag by throwing CallForVersion, which parse_command_line prints to `out`
  // with status 0.
  root->app->set_version_flag("-V,--version", std::string("pemvo-agent ") + kAgentVersion,
                              "Print version");
  return CliTree(std::move(impl));
}

// ---------------------------------------------------------------------------
// Reading the parse result

namespace {

Node& selected(CliTree::Impl& impl, Node& node) {
  // Without a filter CLI11 returns the sub-commands that were matched in the parse. Each level
  // requires exactly one, so the front one is the choice.
  auto subs = node.app->get_subcommands();
  if (subs.empty()) throw ReadError{"a subcommand is required but one was not provided"};
  return impl.node_of(subs.front());
}

}  // namespace

base::Result<Cli> read_cli(CliTree& tree) {
  CliTree::Impl& impl = tree.impl();
  try {
    // Only meaningful after root().parse has succeeded on this same tree. For `vpn file cp` the
    // walk goes root, vpn, file, cp and stops there because cp is not a group.
    Node* n = &selected(impl, impl.root());
    while (n->group) n = &selected(impl, *n);
    // Calling an empty std::function would throw std::bad_function_call, which the handler below
    // does not catch.
    if (!n->read) throw ReadError{"the subcommand '" + n->app->get_name() + "' wasn't recognized"};
    return Cli{n->read()};
  } catch (const ReadError& e) {
    return base::Error(e.message);
  }
}

// ---------------------------------------------------------------------------
// Parsing with our own checks around CLI11

namespace {

const Node* child_named(const Node& n, const std::string& word) {
  for (const Node* c : n.children) {
    if (c->app->get_name() == word) return c;
  }
  return nullptr;
}

// The words before the command's own name, for use as the help prefix: for `file` the loop yields
// "vpn", then "pemvo-agent vpn". The root has no parent and gives an empty string.
std::string command_path(const Node& n) {
  std::string path;
  for (const Node* p = n.parent; p != nullptr; p = p->parent) {
    path = p->app->get_name() + (path.empty() ? "" : " " + path);
  }
  return path;
}

const ArgInfo* find_long(const Node& n, const std::string& name) {
  for (const ArgInfo& a : n.args) {
    // CLI11 compares names without their hyphens, so callers strip them. The built-in --help and
    // --version are not in `args`; they come back as null and are left to CLI11.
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

// A lone "-" is an ordinary value, but "-5" counts as an option, so `--count -5` is reported as a
// missing value.
bool looks_like_option(const std::string& s) { return s.size() >= 2 && s[0] == '-'; }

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
  // Follows the words down the tree, because an option is looked up only among those of the
  // command reached so far.
  const Node* cur = &root;
  std::vector<const ArgInfo*> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string a = args[i];
    // Words after "--" are positional for CLI11, so hyphens there mean nothing.
    if (a == "--") break;
    const ArgInfo* info = nullptr;
    std::string written;
    bool attached = false;
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      auto eq = a.find('=');
      // Without a "=" `eq` is npos and the whole word is taken; "--state=x" gives "--state" with a
      // value attached.
      written = a.substr(0, eq);
      attached = eq != std::string::npos;
      info = find_long(*cur, written.substr(2));
      if (info != nullptr && info->kind == Kind::Flag && attached) {
        return "unexpected value '" + a.substr(eq + 1) + "' for '" + written +
               "' found; no more were expected";
      }
    } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      // A short option is two characters and the rest is its value: "-c8" gives "-c" with "8"
      // attached.
      written = a.substr(0, 2);
      attached = a.size() > 2;
      info = find_short(*cur, a.substr(1, 1));
    } else {
      // A word that names no child is a positional value and leaves the level as it is, so in `vpn
      // file get file` the last word is a folder.
      if (const Node* c = child_named(*cur, a)) cur = c;
      continue;
    }
    // Unknown options are passed over, and CLI11 reports them during the parse.
    if (info == nullptr) continue;
    if (info->kind != Kind::TextList) {
      // Comparing entries rather than spellings catches `-c 1 --count 2` as a repeat too.
      if (std::find(seen.begin(), seen.end(), info) != seen.end()) {
        return "the argument '" + written + "' cannot be used multiple times";
      }
      seen.push_back(info);
    }
    if (info->kind == Kind::Flag) continue;
    if (attached) {
      // Matches an empty value only: "--name=" has 7 characters against 6 in "--name". It becomes
      // "--name" and "", and the extra step of `i` lands on the inserted word so that it is not
      // examined as a word of its own.
      if (a.back() == '=' && a.compare(0, 2, "--") == 0 && a.size() == written.size() + 1) {
        args[i] = written;
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
        ++i;
      }
      continue;
    }
    // An option at the very end has no next word to test; CLI11 reports its missing value.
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
  CliTree tree = build_cli(env);
  CliTree::Impl& impl = tree.impl();
  CLI::App& root = tree.root();
  const char* hint = "\nFor more information, try '--help'.\n";

  // A command group given with nothing after it prints its help as a usage
  // error.
  const Node* cur = &impl.root();
  // With no arguments the loop does not run and the root's own help is shown. `vpn file` stops at
  // a group and prints its help; `vpn status` ends at a leaf and `vpn --help` contains a word that
  // is no command, so both go on to the parser.
  bool only_words = true;
  for (const std::string& a : args) {
    const Node* c = child_named(*cur, a);
    if (c == nullptr) {
      only_words = false;
      break;
    }
    cur = c;
  }
  if (only_words && cur->group) {
    err << cur->app->help(command_path(*cur));
    return {std::nullopt, 2};
  }

  // A copy, because check_option_words may split a word and `args` is const. It has to run before
  // CLI11, which would accept some of the forms it refuses.
  std::vector<std::string> words = args;
  if (auto problem = check_option_words(impl.root(), words)) {
    err << "error: " << *problem << "\n" << hint;
    return {std::nullopt, 2};
  }

  // CLI11's vector overload takes the words last first and consumes them from the back, so `vpn
  // up` is passed as {"up", "vpn"}.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CLI11 hands the request on to the sub-command already parsed, so `vpn up --help` prints the
    // help of `up` although the root is asked.
    out << root.help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    out << root.help("", CLI::AppFormatMode::All);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    // This handler must stay last: the help and version exceptions derive from ParseError and
    // would otherwise end here with status 2. CLI11's own exit codes are not used.
    err << "error: " << e.what() << "\n" << hint;
    return {std::nullopt, 2};
  }

  // Errors raised while the handles are read come out in the same form and with the same status as
  // parse errors.
  auto cli = read_cli(tree);
  if (!cli.ok()) {
    err << "error: " << cli.error().message() << "\n" << hint;
    return {std::nullopt, 2};
  }
  return {std::move(cli).value(), 0};
}

}  // namespace pemvo::agent
