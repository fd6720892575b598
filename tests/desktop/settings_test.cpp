/*
 * Checks how the settings become JSON text, how strictly that text is read back, and where loading
 * looks for it. The first tests work on strings alone, through settings_to_pretty_json and
 * parse_settings_file. The others build a temporary folder per case and go through load_settings
 * and save_settings, with SettingsPaths naming the private config folder and the server.json that
 * serves as the fallback. Loading gives a plain Settings even when both files are bad, while
 * saving reports failure in its status.
 */
#include "files/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.h"
#include "test_support/process.h"

namespace pemvo::desktop {
namespace {

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// next call reads them. Parent folders are not created here.
void put(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Settings, PrettyFormIsExact) {
  Settings s;
  s.api_url = "https://m.example";
  s.clipboard = true;
  s.server = "id.example:21116";
  // The quote, backslash and newline must come out escaped, while the Chinese character stays as
  // plain UTF-8.
  s.key = "a\"b\\c\n中";
  s.recent = {{"123", "桌機"}, {"456", ""}};
  EXPECT_EQ(settings_to_pretty_json(s),
            "{\n"
            "  \"api_url\": \"https://m.example\",\n"
            "  \"clipboard\": true,\n"
            "  \"server\": \"id.example:21116\",\n"
            "  \"relay\": \"\",\n"
            "  \"key\": \"a\\\"b\\\\c\\n中\",\n"
            "  \"force_relay\": false,\n"
            "  \"recent\": [\n"
            "    {\n"
            "      \"id\": \"123\",\n"
            "      \"name\": \"桌機\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"456\",\n"
            "      \"name\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(settings_to_pretty_json(Settings{}),
            "{\n  \"api_url\": \"\",\n  \"clipboard\": false,\n  \"server\": \"\",\n  \"relay\": \"\",\n"
            "  \"key\": \"\",\n  \"force_relay\": false,\n  \"recent\": []\n}");
}

TEST(Settings, StrictReader) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Absent and unknown members are fine, but null, a repeated key, a wrong type or anything after
  // the value refuses the whole text. A form feed is not JSON whitespace, so it fails where tab,
  // CR and LF pass.
  const Case cases[] = {
      {R"({})", true},
      {R"( {"server":"s","other":[1,{"x":null}]} )", true},
      {"\t\r\n{\"recent\":[{\"id\":\"1\"}]}\n", true},
      {R"(["u",true,"s"])", true},  // array form, trailing fields default
      {R"({"clipboard":null})", false},
      {R"({"server":"a","server":"b"})", false},
      {R"({"recent":[{"id":1}]})", false},
      {R"({}{})", false},
      {R"({} x)", false},
      {"\xEF\xBB\xBF{}", false},
      {"\f{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings_file(c.text).ok(), c.ok) << c.text;
  auto arr = parse_settings_file(R"(["u",true,"s"])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->api_url, "u");
  EXPECT_TRUE(arr->clipboard);
  EXPECT_EQ(arr->server, "s");
  auto nested = [](int arrays) {
    return R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(parse_settings_file(nested(127)).ok());  // 128 levels with the object
  EXPECT_FALSE(parse_settings_file(nested(128)).ok());
}

// settings.json, server.json beside the executable, or the defaults.
TEST(Settings, FallbackMatrix) {
  const std::string good = R"({"server":"from-settings"})";
  const std::string seed = R"({"server":"from-server","relay":"r"})";
  struct Case {
    const char* name;
    std::optional<std::string> settings, server;
    std::string want_server;
  };
  // The choice is made per file, not per member: a valid settings.json without "server" gives "",
  // although server.json has one. One bad member drops all of settings.json.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, ""},
      {"settings only", good, std::nullopt, "from-settings"},
      {"server only", std::nullopt, seed, "from-server"},
      {"settings wins, even without the key", R"({"relay":"x"})", seed, ""},
      {"invalid settings", "{", seed, "from-server"},
      {"null member", R"({"clipboard":null})", seed, "from-server"},
      {"not UTF-8", "{\"server\":\"\xff\"}", seed, "from-server"},
      {"both invalid", "{", "\xEF\xBB\xBF" + seed, ""},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    SettingsPaths paths{dir / "cfg" / "app", dir / "server.json"};
    // Without a settings text the config folder is not made either, so loading also meets a
    // missing folder.
    if (c.settings) {
      ASSERT_TRUE(base::create_private_dir(paths.config_dir).ok());
      put(paths.config_dir / "settings.json", *c.settings);
    }
    if (c.server) put(paths.server_json, *c.server);
    EXPECT_EQ(load_settings(paths).server, c.want_server) << c.name;
  }
}

TEST(Settings, SaveKeepsTwentyAndLoadsWhatWasSaved) {
  test_support::TempDir dir;
  SettingsPaths paths{dir / "cfg" / "app", dir / "server.json"};
  Settings s;
  s.server = "x";
  // Ids run from "0" to "24"; the save keeps the first twenty, so the last one loaded is "19".
  for (int i = 0; i < 25; ++i) s.recent.push_back({std::to_string(i), ""});
  ASSERT_TRUE(save_settings(paths, s).ok());
  struct stat sb {};
  ASSERT_EQ(::stat(paths.config_dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  Settings loaded = load_settings(paths);
  ASSERT_EQ(loaded.recent.size(), 20u);
  EXPECT_EQ(loaded.recent.back().id, "19");
  // A hand-edited file keeps all its entries on load.
  s.recent.resize(25);
  // Written around save_settings, so its limit of twenty does not apply.
  put(paths.config_dir / "settings.json", settings_to_pretty_json(s));
  EXPECT_EQ(load_settings(paths).recent.size(), 25u);
}

TEST(Settings, SaveFailureCarriesTheSystemText) {
  test_support::TempDir dir;
  // A regular file stands where a parent folder is needed, which makes creating the config folder
  // fail with "not a directory", even for root.
  put(dir / "file", "");
  SettingsPaths paths{dir / "file" / "app", dir / "server.json"};
  base::Status st = save_settings(paths, Settings{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), base::Error::from_code(std::make_error_code(std::errc::not_a_directory)).message());
}

}  // namespace
}  // namespace pemvo::desktop
