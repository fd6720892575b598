/*
 * Covers the parts a resumed transfer is built from: checksums of 65,536-byte blocks, the offset
 * up to which two copies agree, the Range header and the naming of partial files. The receiver
 * describes its partial file with one JSON line per block, the sender parses these and passes them
 * to resume_offset with its local file, and the result goes back as the Range start. The tests use
 * small real files in temporary folders.
 */
#include "filedrop/blocks.h"

#include <gtest/gtest.h>

#include <fstream>

#include "filedrop/receiver.h"
#include "test_support/process.h"
#include "test_files.h"

namespace pemvo::filedrop {
namespace {
using test::pattern;
using test::write;
namespace fs = std::filesystem;

TEST(FiledropBlocks, ChecksumsPerBlock) {
  test_support::TempDir dir;
  write(dir / "one", pattern(65536));
  write(dir / "two", pattern(65537));
  auto one = file_block_checksums(dir / "one");
  auto two = file_block_checksums(dir / "two");
  ASSERT_TRUE(one.ok() && two.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].size, 65536u);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].size, 1u);
  // Both files begin with the same 65,536 bytes, so their first blocks must agree in digest and
  // size.
  EXPECT_EQ((*one)[0], (*two)[0]);
  // A missing file gives an empty list, not an error: nothing has been received yet.
  EXPECT_TRUE(file_block_checksums(dir / "missing")->empty());
  const std::string line = block_checksum_line((*two)[1]);
  EXPECT_EQ(line, R"({"checksum":")" + (*two)[1].checksum + R"(","algo":"sha256","size":1})" "\n");
  // The blank line is skipped, but parsing ends at "not json": the valid line after it would
  // otherwise make a third block.
  EXPECT_EQ(parse_block_checksums(block_checksum_line((*two)[0]) + "\n" + line + "not json\n" + line), *two);
}

TEST(FiledropBlocks, ResumeOffset) {
  test_support::TempDir dir;
  // Five full blocks and one of 10 bytes, 327,690 in all.
  const std::string data = pattern(5 * 65536 + 10);
  write(dir / "local", data);
  write(dir / "peer", data);
  auto blocks = *file_block_checksums(dir / "peer");
  ASSERT_EQ(blocks.size(), 6u);
  // Each row changes a copy, so the rows do not affect one another.
  auto mutate = [&](auto fn) {
    auto copy = blocks;
    fn(copy);
    return copy;
  };
  const std::uint64_t kAll = data.size();
  struct Case {
    const char* what;
    std::vector<BlockChecksum> list;
    std::uint64_t want;
  };
  // Blocks are accepted in order until the first that is unusable, and the offset is the sum of
  // the sizes before it. A bad third block gives 2 * 65,536 = 131,072, even though the later ones
  // match. An extra block beyond the end of the file takes nothing away.
  const Case cases[] = {
      {"all match", blocks, kAll},
      {"empty list", {}, 0},
      {"upper-case digest", mutate([](auto& l) { for (char& c : l[0].checksum) c = static_cast<char>(toupper(c)); }), kAll},
      {"mismatch at block 3", mutate([](auto& l) { l[2].checksum[0] ^= 1; }), 2 * 65536},
      {"algo not sha256", mutate([](auto& l) { l[1].algo = "SHA256"; }), 65536},
      {"size 0", mutate([](auto& l) { l[1].size = 0; }), 65536},
      {"size 65537", mutate([](auto& l) { l[0].size = 65537; }), 0},
      {"past the file's end", mutate([](auto& l) { l.push_back(l[0]); }), kAll},
  };
  for (const Case& c : cases) {
    auto got = resume_offset(dir / "local", c.list);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // Here the missing file is the source itself, so this is an error.
  EXPECT_FALSE(resume_offset(dir / "missing", blocks).ok());
}

TEST(FiledropBlocks, RangeHeader) {
  // Only an open range, "N-", is a resume. The largest 64-bit number still fits, and one more is
  // refused instead of wrapping round to 0.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {" bytes=10- ", 10}, {"bytes=+10-", 10},  {"bytes= 10 -", 10},     {"bytes=0-", 0},
      {"bytes=18446744073709551615-", UINT64_MAX}, {"bytes=18446744073709551616-", std::nullopt},
      {"bytes=10-20", std::nullopt}, {"bytes=-5", std::nullopt}, {"bytes=-", std::nullopt},
      {"items=10-", std::nullopt},   {"Bytes=10-", std::nullopt}, {"bytes=+-", std::nullopt},
      {"bytes=1\x01-", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(parse_range_start(value), want) << value;
}

TEST(FiledropFolder, PartialNamesAndListings) {
  test_support::TempDir dir;
  EXPECT_EQ(partial_path(dir.path(), "nA", "a.txt"), dir / "a.txt.nA.partial");
  // With ".nA.partial" added, 250 bytes become 261, more than the usual 255 for a file name, so a
  // fixed-length name of 32 characters plus ".partial" takes its place.
  const std::string long_name(250, 'x');
  const fs::path hashed = partial_path(dir.path(), "nA", long_name);
  EXPECT_EQ(hashed.filename().string().size(), 32u + 8u);
  // The name must be the same on each call, or a resume would not find the earlier data; it also
  // depends on the sender, so two senders never share a partial file.
  EXPECT_EQ(hashed, partial_path(dir.path(), "nA", long_name));
  EXPECT_NE(hashed, partial_path(dir.path(), "nB", long_name));

  write(dir / "b.txt.nA.partial", "1");
  write(dir / "a.txt.nA.partial", "1");
  write(dir / "c.txt.nB.partial", "1");
  write(dir / "B.txt", "12");
  write(dir / "a.txt", "1");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "a.txt", dir / "link.txt");
  // Only this sender's files are listed, sorted and without their suffix.
  EXPECT_EQ(list_partials(dir.path(), "nA"), (std::vector<std::string>{"a.txt", "b.txt"}));
  // Partial files, the folder and the symbolic link are left out. The order is by bytes, so "B"
  // comes before "a".
  EXPECT_EQ(list_received_files(dir.path()), (std::vector<ReceivedFile>{{"B.txt", 2}, {"a.txt", 1}}));
  EXPECT_TRUE(list_received_files(dir / "missing").empty());
}

}  // namespace
}  // namespace pemvo::filedrop
