/*
 * Pins down which file names the file drop accepts, how they are percent-encoded, and how a
 * finished file finds a free name in its target directory. The text tests run tables of input and
 * expected output. The storing tests use a temporary directory where the source lies outside the
 * target `to`. Both halves meet in candidate_name: index 0 is the name itself, later indexes add "
 * (i)", and unique_file_name goes through them until one is free or already holds the same bytes.
 * On success the source is gone from its old place; on failure it stays, so no content is lost.
 */
#include "filedrop/names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "test_support/process.h"
#include "test_files.h"

namespace pemvo::filedrop {
namespace {
using test::write;
using test::read;
namespace fs = std::filesystem;

TEST(FiledropNames, NameRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The limit counts bytes, so 255 passes and 256 fails. Device names match in any case and with
  // any extension, while ".partial" matches only in lower case and only at the end. "CON .txt"
  // passes because the part before the dot is "CON " with a space. The literal "a\xc2\xa0" "b" is
  // split because a hex escape would otherwise take the b as another digit.
  const Case cases[] = {
      {"", false},          {std::string(256, 'a'), false}, {std::string(255, 'a'), true},
      {".", false},         {"..", false},                  {"x.partial", false},
      {".partial", false},  {"x.PARTIAL", true},            {"x.partial.txt", true},
      {".hidden", true},    {" name", false},               {"name ", false},
      {"name.", false},     {"con", false},                 {"Con.txt", false},
      {"aux.tar.gz", false}, {"com1", false},               {"LPT9.log", false},
      {"COM0", true},       {"LPT10", true},                {"CONX", true},
      {"con_", true},       {"CON .txt", true},             {"a\tb", false},
      {"a\x7f", false},     {"a\xc2\x85", false},           {"a\xc2\xa0" "b", true},
      {"報告", true},       {"a/b", false},                 {"a\\b", false},
      {"a:b", false},       {"a*b", false},                 {"a?b", false},
      {"a|b", false},       {"a\"b", false},                {"a<b>", false},
      {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(filedrop_name_ok(c.name), c.ok) << c.name;
}

// A plus sign is encoded going out and left alone coming in, so it never turns into a space.
// Encoding writes upper-case hex, decoding takes both cases, and a cut-off or non-hex escape gives
// nullopt instead of being passed through as text.
TEST(FiledropNames, PercentEncodingBothWays) {
  EXPECT_EQ(percent_encode_name("~a-b_c.d"), "~a-b_c.d");
  EXPECT_EQ(percent_encode_name("a+b"), "a%2Bb");
  EXPECT_EQ(percent_encode_name("a b.txt"), "a%20b.txt");
  EXPECT_EQ(percent_encode_name("報告.pdf"), "%E5%A0%B1%E5%91%8A.pdf");
  EXPECT_EQ(percent_encode_name("\x01"), "%01");
  EXPECT_EQ(percent_decode_name("a%20b.txt"), "a b.txt");
  EXPECT_EQ(percent_decode_name("a+b.txt"), "a+b.txt");
  EXPECT_EQ(percent_decode_name("%e5%a0%b1.txt"), "報.txt");
  EXPECT_EQ(percent_decode_name("%4"), std::nullopt);
  EXPECT_EQ(percent_decode_name("%zz"), std::nullopt);
  EXPECT_EQ(percent_decode_name("%FF"), std::nullopt);  // not UTF-8
}

// The number goes before the first dot that is not the leading one, so "report.tar.gz" keeps
// ".tar.gz" whole and ".bashrc" counts as having no extension.
TEST(FiledropNames, CandidateNames) {
  EXPECT_EQ(candidate_name("report.tar.gz", 1), "report (1).tar.gz");
  EXPECT_EQ(candidate_name(".env.local", 1), ".env (1).local");
  EXPECT_EQ(candidate_name(".bashrc", 2), ".bashrc (2)");
  EXPECT_EQ(candidate_name("README", 999), "README (999)");
  EXPECT_EQ(candidate_name("a.txt", 0), "a.txt");
}

TEST(FiledropNames, CandidatesOfLongNamesKeepTheirExtensionAndFitInAName) {
  const std::string han = "報";  // three bytes
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    int i;
    std::string candidate;
  };
  // The suffix must fit within 255 bytes without splitting a character. 83 three-byte characters
  // plus ".pdf" are 253 bytes; " (1)" would make 257, so one whole character goes and 254 remain.
  // In the "r." case the stem has nothing to spare, so the extension loses a character instead: 6
  // + 83 * 3 = 255.
  const Case cases[] = {
      {times("a", 251) + ".txt", 1, times("a", 247) + " (1).txt"},
      {times("a", 251) + ".txt", 999, times("a", 245) + " (999).txt"},
      {times(han, 83) + ".pdf", 1, times(han, 82) + " (1).pdf"},
      {times(han, 84) + "ab", 7, times(han, 83) + " (7)"},
      {times("x", 255), 10, times("x", 250) + " (10)"},
      {"r." + times(han, 84), 1, "r (1)." + times(han, 83)},
      {times("a", 200) + ".tar.gz", 3, times("a", 200) + " (3).tar.gz"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(filedrop_name_ok(c.name)) << c.name;
    EXPECT_EQ(candidate_name(c.name, c.i), c.candidate) << c.name << " " << c.i;
  }
}

TEST(FiledropNames, ALongNameThatIsTakenIsStoredUnderAShorterOne) {
  test_support::TempDir dir;
  const fs::path to = dir / "to";
  fs::create_directory(to);
  // 200 + 6 + 45 + 4 = 255 bytes, so the name is valid but has no room for a suffix. Adding the
  // four bytes of " (1)" costs four of the trailing n's, which leaves 41.
  const std::string name = std::string(200, 'n') + "報告" + std::string(45, 'n') + ".txt";
  ASSERT_EQ(name.size(), 255u);
  write(to / name, "taken");
  write(dir / "src", "mine");
  auto r = unique_file_name(dir / "src", to, name);
  ASSERT_TRUE(r.ok()) << r.error().report();
  EXPECT_EQ(r->path, to / (std::string(200, 'n') + "報告" + std::string(41, 'n') + " (1).txt"));
  EXPECT_EQ(read(r->path), "mine");
  EXPECT_EQ(read(to / name), "taken");
  EXPECT_FALSE(fs::exists(dir / "src"));
}

TEST(FiledropNames, UniqueNameNeverOverwrites) {
  test_support::TempDir dir;
  const fs::path to = dir / "to";
  fs::create_directory(to);
  write(to / "a.txt", "other");
  write(to / "a (1).txt", "other 1");
  write(dir / "src", "mine!");  // same size as "other", different bytes
  // a.txt and "a (1).txt" are both taken by other bytes, so index 2 is the first free one. Equal
  // size alone must not count as a duplicate.
  auto r = unique_file_name(dir / "src", to, "a.txt");
  ASSERT_TRUE(r.ok()) << r.error().report();
  EXPECT_EQ(r->path, to / "a (2).txt");
  EXPECT_FALSE(r->duplicate);
  EXPECT_EQ(read(to / "a (2).txt"), "mine!");
  EXPECT_EQ(read(to / "a.txt"), "other");
  EXPECT_FALSE(fs::exists(dir / "src"));

  write(dir / "again", "other");  // identical to a.txt
  r = unique_file_name(dir / "again", to, "a.txt");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, to / "a.txt");
  EXPECT_TRUE(r->duplicate);
  EXPECT_FALSE(fs::exists(dir / "again"));
  // The count shows that the duplicate added no fourth file, which the returned path alone would
  // not prove.
  EXPECT_EQ(std::distance(fs::directory_iterator(to), fs::directory_iterator()), 3);
}

TEST(FiledropNames, UniqueNameGivesUpAfterAThousand) {
  test_support::TempDir dir;
  const fs::path to = dir / "to";
  fs::create_directory(to);
  // Fills indexes 0 to 999, where 0 is the plain "name". Each file has its own text and none
  // equals "new", so the search can't end early on a duplicate.
  for (int i = 0; i < 1000; ++i) write(to / candidate_name("name", i), "taken " + std::to_string(i));
  write(dir / "src", "new");
  auto r = unique_file_name(dir / "src", to, "name");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "同名的檔案太多");
  EXPECT_EQ(read(dir / "src"), "new");
}

TEST(FiledropNames, RacingWritersKeepEveryFile) {
  test_support::TempDir dir;
  const fs::path to = dir / "to";
  fs::create_directory(to);
  constexpr int kWriters = 8;
  // The contents must differ, or a writer could rightly be answered with a duplicate and the count
  // at the end would fall short.
  for (int i = 0; i < kWriters; ++i) write(dir / ("src" + std::to_string(i)), "content " + std::to_string(i));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(unique_file_name(dir / ("src" + std::to_string(i)), to, "a.txt").ok()); });
  for (auto& t : threads) t.join();
  std::set<std::string> contents;
  // Counts distinct contents rather than files: had one writer replaced another's file, its text
  // would be missing from the set.
  for (const auto& e : fs::directory_iterator(to)) contents.insert(read(e.path()));
  EXPECT_EQ(contents.size(), static_cast<size_t>(kWriters));
}

TEST(FiledropNames, FormatSize) {
  // The unit is chosen before rounding: 1048575 / 1024 is 1023.999, which stays in KiB and prints
  // as "1024.0 KiB".
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},         {1023, "1023 B"},           {1024, "1.0 KiB"},          {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"}, {1073741824, "1.0 GiB"}, {5368709120, "5.0 GiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_size(n), text) << n;
}

TEST(FiledropNames, Sha256OfAFileMatchesTheTool) {
  test_support::TempDir dir;
  std::string data(300000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  write(dir / "f", data);
  auto digest = sha256_file(dir / "f");
  ASSERT_TRUE(digest.ok());
  auto tool = test_support::run_command({"sha256sum", (dir / "f").string()});
  ASSERT_TRUE(tool.ok());
  std::string hex;
  for (auto b : *digest) hex += fmt::format("{:02x}", b);
  // sha256sum prints the 64 hex digits first and the file name after them. The two-digit format
  // above keeps leading zeros, without which the strings would differ.
  EXPECT_EQ(tool->out.substr(0, 64), hex);
  EXPECT_FALSE(sha256_file(dir / "missing").ok());
}

}  // namespace
}  // namespace pemvo::filedrop
