// The user's connection settings (settings.json in the per-user
// configuration folder, seeded by an administrator's server.json beside the
// executable) and the options the page passes to start a session.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace pemvo::desktop {

struct Recent {
  std::string id;
  std::string name;
  bool operator==(const Recent&) const = default;
};

struct Settings {
  std::string api_url;
  bool clipboard = false;
  std::string server;
  std::string relay;
  std::string key;
  bool force_relay = false;
  std::vector<Recent> recent;
  bool operator==(const Settings&) const = default;
};

struct ConnectOpts {
  std::string server;
  std::string relay;
  std::string key;
  bool force_relay = false;
  std::string peer_id;
  std::string password;
  bool h264 = false;
  bool vp9 = false;
  bool av1 = false;
};

// Strict readers: every key optional, unknown keys skipped, duplicates and
// values of the wrong type (null too) refused, array form accepted.
bool read_value(base::json::Reader& r, Recent& v);
bool read_value(base::json::Reader& r, Settings& v);
bool read_value(base::json::Reader& r, ConnectOpts& v);

// The most recent peers the writer keeps.
inline constexpr size_t kMaxRecent = 20;

// A whole settings file: one value with only blank, tab, line feed or
// carriage return around it, at most 128 levels deep.
base::Result<Settings> parse_settings_file(std::string_view text);
// Pretty form, keys in their fixed order, no final line break.
std::string settings_to_pretty_json(const Settings& s);
std::string settings_to_json(const Settings& s);

// Where the two files live.
struct SettingsPaths {
  std::filesystem::path config_dir;   // created before every use
  std::filesystem::path server_json;  // beside the executable; only read
};

// settings.json, else server.json, else the defaults; never fails.
Settings load_settings(const SettingsPaths& paths);
// Keeps the first kMaxRecent peers and replaces settings.json atomically.
// Errors carry the system's text only.
base::Status save_settings(const SettingsPaths& paths, Settings settings);

}  // namespace pemvo::desktop
