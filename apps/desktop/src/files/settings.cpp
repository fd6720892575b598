/*
 * Turns settings into JSON and back, and moves them between disk and memory. Loading makes sure of
 * the configuration folder, reads the file, checks its UTF-8 and parses it; a failure at any of
 * these steps moves on to the administrator's file and then to the defaults. Saving trims the
 * recent list and writes the pretty form. Both output forms go through write_settings, whose
 * member names have to agree with those in the readers.
 */
#include "files/settings.h"

#include "base/fs.h"
#include "base/json_write.h"
#include "base/unicode.h"

namespace pemvo::desktop {

namespace json = base::json;

bool read_value(json::Reader& r, Recent& v) {
  // The table is a function-local static: built on the first call, with initialization that is
  // thread-safe, and shared by later calls.
  static const json::Record<Recent> rec("struct Recent", {
                                                             json::member<&Recent::id>("id"),
                                                             json::member<&Recent::name>("name"),
                                                         });
  return rec.read(r, v);
}

bool read_value(json::Reader& r, Settings& v) {
  // A name that differs from the one in write_settings would go unnoticed: the saved key would be
  // skipped as unknown and the field would keep its default on the next load.
  static const json::Record<Settings> rec("struct Settings",
                                          {
                                              json::member<&Settings::api_url>("api_url"),
                                              json::member<&Settings::clipboard>("clipboard"),
                                              json::member<&Settings::server>("server"),
                                              json::member<&Settings::relay>("relay"),
                                              json::member<&Settings::key>("key"),
                                              json::member<&Settings::force_relay>("force_relay"),
                                              json::member<&Settings::recent>("recent"),
                                          });
  return rec.read(r, v);
}

// Reads the `opts` argument of rd_connect. Flags the page leaves out stay false, so
// {"peer_id":"42","h264":true} offers neither vp9 nor av1.
bool read_value(json::Reader& r, ConnectOpts& v) {
  static const json::Record<ConnectOpts> rec("struct ConnectOpts",
                                             {
                                                 json::member<&ConnectOpts::server>("server"),
                                                 json::member<&ConnectOpts::relay>("relay"),
                                                 json::member<&ConnectOpts::key>("key"),
                                                 json::member<&ConnectOpts::force_relay>("force_relay"),
                                                 json::member<&ConnectOpts::peer_id>("peer_id"),
                                                 json::member<&ConnectOpts::password>("password"),
                                                 json::member<&ConnectOpts::h264>("h264"),
                                                 json::member<&ConnectOpts::vp9>("vp9"),
                                                 json::member<&ConnectOpts::av1>("av1"),
                                             });
  return rec.read(r, v);
}

base::Result<Settings> parse_settings_file(std::string_view text) {
  // The reader's own white space is exactly blank, tab, line feed and
  // carriage return, so a byte-order mark or any other character is refused.
  Settings s;
  json::ReaderOptions options;
  options.max_depth = 128;
  options.skip_counts_depth = true;  // unknown members count too
  base::Status st = json::parse(text, [&](json::Reader& r) { return read_value(r, s); }, options);
  // Fields read before the failure are dropped with `s`, so a caller gets a complete parse or an
  // error, not a mixture.
  if (!st.ok()) return std::move(st).error();
  return s;
}

namespace {

void write_settings(json::Writer& w, const Settings& s) {
  w.begin_object();
  w.member("api_url", s.api_url);
  w.member("clipboard", s.clipboard);
  w.member("server", s.server);
  w.member("relay", s.relay);
  w.member("key", s.key);
  w.member("force_relay", s.force_relay);
  // Written even when there are no peers, as an array without elements.
  w.key("recent").begin_array();
  for (const Recent& r : s.recent) {
    w.begin_object().member("id", r.id).member("name", r.name).end_object();
  }
  w.end_array();
  w.end_object();
}

// The system's text alone, as the page shows it.
base::Error system_text(const base::Error& e) {
  // An error with a code is rebuilt from the code alone, which drops any other text it carried;
  // one without a code has nothing to rebuild from and passes unchanged.
  return e.code() ? base::Error::from_code(e.code()) : e;
}

base::Result<std::filesystem::path> settings_path(const SettingsPaths& paths) {
  // Runs for loading as well as saving, so the first load already creates the folder.
  base::Status st = base::create_private_dir(paths.config_dir);
  if (!st.ok()) return system_text(st.error());
  return paths.config_dir / "settings.json";
}

base::Result<Settings> read_settings_file(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text.ok()) return std::move(text).error();
  // Covers the whole text before parsing, so a bad byte refuses the file even inside a member that
  // the parser would skip.
  if (!base::is_valid_utf8(*text)) return base::Error("stream did not contain valid UTF-8");
  return parse_settings_file(*text);
}

}  // namespace

std::string settings_to_pretty_json(const Settings& s) {
  std::string out;
  json::Writer w(out, json::Writer::Style::pretty);
  write_settings(w, s);
  return out;
}

std::string settings_to_json(const Settings& s) {
  std::string out;
  json::Writer w(out);
  write_settings(w, s);
  return out;
}

Settings load_settings(const SettingsPaths& paths) {
  // A missing folder, an unreadable file and malformed JSON are treated alike, and the reason is
  // not reported.
  if (auto path = settings_path(paths); path.ok()) {
    if (auto s = read_settings_file(*path); s.ok()) return std::move(*s);
  }
  // The files are alternatives and are not merged. If settings.json parses but holds only
  // "server", the other fields take their built-in defaults, not the values in server.json.
  if (auto s = read_settings_file(paths.server_json); s.ok()) return std::move(*s);
  return Settings{};
}

base::Status save_settings(const SettingsPaths& paths, Settings settings) {
  // The list is cut at the end, so callers put the peers to keep first: of 23 entries the last 3
  // go. `settings` is a copy, so the caller's own list keeps its length.
  if (settings.recent.size() > kMaxRecent) settings.recent.resize(kMaxRecent);
  auto path = settings_path(paths);
  if (!path.ok()) return std::move(path).error();
  base::Status st = base::write_file_atomic(*path, settings_to_pretty_json(settings));
  if (!st.ok()) return system_text(st.error());
  return base::ok_status();
}

}  // namespace pemvo::desktop
