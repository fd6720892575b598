/*
 * Turns the service's start values into TOML text and back. Writer and parser spell the four key
 * names separately, so a renamed key must change in both. Parsing takes two passes: the first
 * walks the entries and fills optional slots, the second walks the slots in a fixed order and
 * stops at the first gap.
 */
#include "config/rd_service_config.h"

#include <fmt/format.h>

#include <optional>

#include "base/unicode.h"
#include "config/env.h"
#include "config/toml_reader.h"

namespace pemvo::agent {
base::Result<std::string> rd_service_config_to_toml(const Config& c) {
  const std::string& state = c.state.native();
  if (!base::is_valid_utf8(state)) return base::Error("path contains invalid UTF-8 characters");
  std::string out;
  out += "server = " + toml_string(c.server) + "\n";
  out += "key = " + toml_string(c.key) + "\n";
  out += "state = " + toml_string(state) + "\n";
  out += "hostname = " + toml_string(c.hostname) + "\n";
  return out;
}

base::Result<Config> parse_rd_service_config(std::string_view text) {
  PEMVO_TRY(TomlRoot root, parse_toml_root(text));
  std::optional<std::string> server, key, state, hostname;
  // A wrong type is reported before a missing key: a text holding only `key = 5` fails on the
  // integer, not on the absent server.
  for (const TomlEntry& e : root.entries) {
    std::optional<std::string>* slot = e.key == "server"     ? &server
                                       : e.key == "key"      ? &key
                                       : e.key == "state"    ? &state
                                       : e.key == "hostname" ? &hostname
                                                             : nullptr;
    if (!slot) continue;  // other keys are skipped with their values
    if (e.value.kind != TomlValue::Kind::String)
      return base::Error(toml_invalid_type(text, e.value, "a string"));
    *slot = e.value.text;
  }
  const std::pair<const char*, std::optional<std::string>*> order[] = {
      {"server", &server}, {"key", &key}, {"state", &state}, {"hostname", &hostname}};
  // Optionals keep absent apart from empty: `key = ""` passes, a text without the key does not.
  // After this loop the dereferences below are valid.
  for (auto& [name, slot] : order)
    if (!slot->has_value())
      return base::Error(
          toml_document_error_text(text, fmt::format("missing field `{}`", name)));
  Config c;
  c.server = std::move(*server);
  c.key = std::move(*key);
  c.state = std::filesystem::path(std::move(*state));
  c.hostname = std::move(*hostname);
  return c;
}

}  // namespace pemvo::agent
