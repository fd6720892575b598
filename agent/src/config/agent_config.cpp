/*
 * Builds, writes and reads the agent's configuration record. Loading reads the file as UTF-8,
 * scans its raw lines for retired `[[proxy]]` blocks, and only then hands the text to the parser.
 * The parser starts from a fully defaulted record and overwrites a field for each key it meets, so
 * a short file still yields a complete record. Errors pass upward as results, and the loader adds
 * the path to read and parse failures because the parser sees only text.
 */
#include "config/agent_config.h"

#include <fmt/format.h>

#include <array>

#include "base/fs.h"
#include "base/unicode.h"
#include "config/env.h"
#include "config/paths.h"
#include "config/toml_reader.h"
#include "rd_host/identity.h"

namespace pemvo::agent {
namespace {

// Used only for the error text. The reader and the writer each spell the keys out themselves, so a
// new key has to be added in all three places.
constexpr std::array<std::string_view, 8> kKeys = {
    "server", "token", "name", "sni", "insecure", "relay_host", "allow_targets", "auto_update"};

// Gives "one of `server`, `token`, ..." with the separator placed before every key except the
// first.
std::string expected_keys() {
  std::string out = "one of ";
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", kKeys[i]);
  }
  return out;
}

}  // namespace

// Each call makes a new signal, while copies of the returned record share that one through the
// pointer. `tunnel_shared` stays null here.
AgentConfig agent_config_default_named(std::string name) {
  AgentConfig c;
  c.server = std::string(kDefaultServer);
  c.name = std::move(name);
  c.auto_update = true;
  c.update_signal = std::make_shared<UpdateSignal>();
  return c;
}

namespace {
std::string device_name() { return host_name(); }
}  // namespace

AgentConfig agent_config_default() { return agent_config_default_named(device_name()); }

base::Result<AgentConfig> parse_agent_config(std::string_view text) {
  return parse_agent_config(text, device_name());
}

base::Result<std::string> agent_config_to_toml(const AgentConfig& c) {
  std::string out;
  out += "server = " + toml_string(c.server) + "\n";
  out += "token = " + toml_string(c.token) + "\n";
  out += "name = " + toml_string(c.name) + "\n";
  out += "sni = " + toml_string(c.sni) + "\n";
  // The explicit std::string is needed because a literal plus the conditional's result would be
  // adding two character pointers.
  out += std::string("insecure = ") + (c.insecure ? "true" : "false") + "\n";
  out += "relay_host = " + toml_string(c.relay_host) + "\n";
  out += "allow_targets = ";
  // No targets give `[]`, one gives `["a"]` on a single line, and two or more go one per line. The
  // comma after the last item is legal in a TOML array.
  if (c.allow_targets.empty()) {
    out += "[]\n";
  } else if (c.allow_targets.size() == 1) {
    out += "[" + toml_string(c.allow_targets[0]) + "]\n";
  } else {
    out += "[\n";
    for (const auto& t : c.allow_targets) out += "    " + toml_string(t) + ",\n";
    out += "]\n";
  }
  out += std::string("auto_update = ") + (c.auto_update ? "true" : "false") + "\n";
  return out;
}

base::Result<AgentConfig> parse_agent_config(std::string_view text, std::string default_name) {
  PEMVO_TRY(TomlRoot root, parse_toml_root(text));
  AgentConfig c = agent_config_default_named(std::move(default_name));
  // On a type mismatch the target is left untouched, and the error is built from the whole source
  // text as well as the value.
  auto want_string = [&](const TomlValue& v, std::string& into) -> base::Status {
    if (v.kind != TomlValue::Kind::String)
      return base::Error(toml_invalid_type(text, v, "a string"));
    into = v.text;
    return {};
  };
  auto want_bool = [&](const TomlValue& v, bool& into) -> base::Status {
    if (v.kind != TomlValue::Kind::Boolean)
      return base::Error(toml_invalid_type(text, v, "a boolean"));
    into = v.boolean;
    return {};
  };
  for (const TomlEntry& e : root.entries) {
    const std::string& k = e.key;
    if (k == "server") {
      PEMVO_CHECK(want_string(e.value, c.server));
    } else if (k == "token") {
      PEMVO_CHECK(want_string(e.value, c.token));
    } else if (k == "name") {
      PEMVO_CHECK(want_string(e.value, c.name));
    } else if (k == "sni") {
      PEMVO_CHECK(want_string(e.value, c.sni));
    } else if (k == "insecure") {
      PEMVO_CHECK(want_bool(e.value, c.insecure));
    } else if (k == "relay_host") {
      PEMVO_CHECK(want_string(e.value, c.relay_host));
    } else if (k == "allow_targets") {
      if (e.value.kind != TomlValue::Kind::Array)
        return base::Error(toml_invalid_type(text, e.value, "a sequence"));
      // Filled separately and moved in only once every item has proved to be a string. The file's
      // list replaces the default rather than adding to it.
      std::vector<std::string> list;
      list.reserve(e.value.items.size());
      for (const TomlValue& item : e.value.items) {
        std::string s;
        PEMVO_CHECK(want_string(item, s));
        list.push_back(std::move(s));
      }
      c.allow_targets = std::move(list);
    } else if (k == "auto_update") {
      PEMVO_CHECK(want_bool(e.value, c.auto_update));
    } else {
      // The key's begin and end positions refer to `text`, so this must be the same text that was
      // parsed above.
      return base::Error(toml_error_text(
          text, e.key_begin, e.key_end,
          fmt::format("unknown field `{}`, expected {}", k, expected_keys())));
    }
  }
  return c;
}

base::Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto data = base::read_file(path);
  if (!data.ok()) {
    // The caller adds its own context; only the system's message goes under it.
    const base::Error& e = data.error();
    // Rebuilding the error from its code drops the wording added by the file reader. An error
    // without a code is passed on whole.
    return e.code() ? base::Error::from_code(e.code()) : e;
  }
  if (!base::is_valid_utf8(*data)) return base::Error("stream did not contain valid UTF-8");
  return data;
}

base::Result<AgentConfig> load_agent_config(const std::filesystem::path& path) {
  return load_agent_config(path, device_name());
}

base::Result<AgentConfig> load_agent_config(const std::filesystem::path& path,
                                            std::string default_name) {
  auto text = read_utf8_file(path);
  if (!text.ok()) return std::move(text).error().context(fmt::format("讀取 {}", path.string()));
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // With no newline left, `nl` is npos and substr takes the remainder, so an unterminated last
    // line is checked too.
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trimming both ends cannot change whether the line starts with the mark.
    if (rd_host::trim_unicode_ws(line).starts_with("[[proxy]]"))
      return base::Error(fmt::format(
          "{} 裡的 [[proxy]] 已不支援：要發布哪些主機名／埠請改到 dashboard「反向代理」設定，然後把這些區塊刪掉",
          path.string()));
    // Must come before the advance: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto parsed = parse_agent_config(*text, std::move(default_name));
  if (!parsed.ok()) return std::move(parsed).error().context(fmt::format("解析 {}", path.string()));
  return parsed;
}

}  // namespace pemvo::agent
