/*
 * Runs file transfers in both directions by passing protocol messages in and checking the replies
 * and the files on disk. In a download, the request queues a job and returns a listing and a
 * digest, a confirm opens the file, and repeated calls of send_file_blocks give its blocks, an
 * empty block and then the next digest or a done. In an upload, the request registers the names, a
 * digest opens a .part file, blocks are appended and an empty block puts the file in place.
 * FileTransfers carries the jobs from call to call, so the order of the messages matters. Plain
 * file operations such as rename, create, remove and list are answered at once.
 */
#include "rd_host/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support/process.h"

namespace pemvo::rd_host {
namespace {

namespace rp = rd_proto;
namespace fs = std::filesystem;
using test_support::TempDir;

// The stream is a temporary that closes at the end of the statement, so the content can be read
// back as soon as this returns.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A missing file gives an empty string just as an empty file does, so tests that care about the
// difference check fs::exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The i / 251 term keeps the bytes from repeating every 256, so a block from the wrong place is
// noticed. Byte 0 is 0, while byte 131072, the start of the second block, is 10: the product
// contributes 0 and 131072 / 251 is 522, whose low byte is 10.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Returns a static empty response when the message is of another kind, so the test records a
// failure without dereferencing null here. Otherwise the result refers into m, which must outlive
// it.
const rp::FileResponse& response(const rp::Message& m) {
  EXPECT_TRUE(m.has_file_response());
  static const rp::FileResponse empty;
  return m.has_file_response() ? *m.file_response() : empty;
}

rp::FileAction send_request(int32_t id, const std::string& path, bool hidden = false) {
  rp::FileAction a;
  auto& s = a.mutable_send();
  s.id = id;
  s.path = path;
  s.include_hidden = hidden;
  return a;
}

// The offset counts blocks of 131072 bytes, not bytes. An empty optional leaves the field out of
// the message, which is not the same as sending 0 or false.
rp::FileAction confirm(int32_t id, int32_t file_num, std::optional<uint32_t> offset, std::optional<bool> skip = {}) {
  rp::FileAction a;
  auto& c = a.mutable_send_confirm();
  c.id = id;
  c.file_num = file_num;
  if (offset) c.set_offset_blk(*offset);
  if (skip) c.set_skip(*skip);
  return a;
}

// Collects every message send_file_blocks gives until no job has an open file.
std::vector<rp::Message> drain(FileTransfers& t) {
  std::vector<rp::Message> out;
  // The guard ends the loop after 1000 calls, so a job that never finishes fails the test instead
  // of hanging it.
  for (int guard = 0; t.sending() && guard < 1000; ++guard) {
    for (auto& m : send_file_blocks(t)) out.push_back(std::move(m));
  }
  return out;
}

// Follows one file from request to done: 300000 bytes are two full blocks of 131072 and a rest of
// 37856.
TEST(FileDownload, BlocksOfAThreeHundredThousandByteFile) {
  TempDir dir;
  const std::string content = pattern(300000);
  write_file(dir / "big.bin", content);
  FileTransfers t;
  auto first = handle_file_action(t, send_request(7, (dir / "big.bin").string()));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(response(first[0]).has_dir());
  const auto& listing = *response(first[0]).dir();
  EXPECT_EQ(listing.id, 7);
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, "");  // the path itself
  EXPECT_EQ(listing.entries[0].size, 300000u);
  ASSERT_TRUE(response(first[1]).has_digest());
  EXPECT_EQ(response(first[1]).digest()->file_size, 300000u);
  // Nothing is sent until the controller has confirmed the file.
  EXPECT_FALSE(t.sending());

  EXPECT_TRUE(handle_file_action(t, confirm(7, 0, 0)).empty());
  auto blocks = drain(t);
  // Three blocks with data, the empty block that ends the file, and the done message.
  ASSERT_EQ(blocks.size(), 5u);
  const size_t sizes[] = {131072, 131072, 37856, 0};
  std::string received;
  for (uint32_t i = 0; i < 4; ++i) {
    const auto* b = response(blocks[i]).block();
    ASSERT_NE(b, nullptr) << i;
    EXPECT_EQ(b->blk_id, i);
    EXPECT_EQ(b->data.size(), sizes[i]);
    EXPECT_FALSE(b->compressed);
    received += std::string(b->data.view());
  }
  EXPECT_EQ(received, content);
  ASSERT_TRUE(response(blocks[4]).has_done());
  EXPECT_EQ(response(blocks[4]).done()->id, 7);
  EXPECT_EQ(response(blocks[4]).done()->file_num, 0);
  EXPECT_TRUE(t.send_jobs.empty());
}

// Two jobs are queued, and the second must wait although it is confirmed before the first.
TEST(FileDownload, OffsetSkipAndOrderOfJobs) {
  TempDir dir;
  write_file(dir / "f" / "a.bin", pattern(400000));
  write_file(dir / "f" / "b.bin", pattern(10));
  write_file(dir / "g.bin", pattern(5));
  FileTransfers t;
  auto first = handle_file_action(t, send_request(1, (dir / "f").string()));
  ASSERT_EQ(first.size(), 2u);
  // A copy, since the entries are needed to tell which file has number 0. A folder listing comes
  // in no fixed order, so the test handles both cases below.
  const auto entries = response(first[0]).dir()->entries;
  ASSERT_EQ(entries.size(), 2u);
  // A second job queued behind the first.
  ASSERT_EQ(handle_file_action(t, send_request(2, (dir / "g.bin").string())).size(), 2u);
  // A confirm with neither offset nor skip also opens the file from its start; the five bytes of
  // g.bin arrive at the end without another confirm.
  EXPECT_TRUE(handle_file_action(t, confirm(2, 0, {})).empty());

  const size_t big = entries[0].name == "a.bin" ? 0 : 1;
  if (big == 0) {
    // Offset 3 starts at byte 393,216 with blk_id 3.
    EXPECT_TRUE(handle_file_action(t, confirm(1, 0, 3)).empty());
    auto m = send_file_blocks(t);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(response(m[0]).block()->id, 1);  // the first job in queue order is served first
    EXPECT_EQ(response(m[0]).block()->blk_id, 3u);
    // The block starts at 3 * 131072 = 393216, so 6784 of the 400000 bytes are left.
    EXPECT_EQ(std::string(response(m[0]).block()->data.view()), pattern(400000).substr(393216));
    m = send_file_blocks(t);
    ASSERT_EQ(m.size(), 2u);  // empty block, then the digest of file 1
    EXPECT_EQ(response(m[0]).block()->blk_id, 4u);
    EXPECT_TRUE(response(m[0]).block()->data.empty());
    ASSERT_TRUE(response(m[1]).has_digest());
    EXPECT_EQ(response(m[1]).digest()->file_num, 1);
  } else {
    // b.bin came first: skip it to reach a.bin.
    auto m = handle_file_action(t, confirm(1, 0, {}, true));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(response(m[0]).digest()->file_num, 1);
  }
  // A confirm for another file than the current one, or a negative one, is ignored.
  EXPECT_TRUE(handle_file_action(t, confirm(1, 0, 0)).empty());
  EXPECT_TRUE(handle_file_action(t, confirm(1, -1, 0)).empty());
  // Skip on the last file ends the job with the last index.
  auto m = handle_file_action(t, confirm(1, 1, {}, true));
  ASSERT_EQ(m.size(), 1u);
  ASSERT_TRUE(response(m[0]).has_done());
  EXPECT_EQ(response(m[0]).done()->file_num, 1);
  // Now the second job gets its turn.
  auto rest = drain(t);
  // The five bytes, the empty block and the done message.
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(response(rest[0]).block()->id, 2);
  EXPECT_EQ(response(rest[0]).block()->data.size(), 5u);
}

TEST(FileDownload, EmptyFolderEmptyFileAndMissingPath) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  write_file(dir / "zero", "");
  FileTransfers t;
  auto m = handle_file_action(t, send_request(3, (dir / "empty").string()));
  // With no file to confirm, the done message follows the listing at once and the job does not
  // stay queued.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(response(m[0]).dir()->entries.empty());
  ASSERT_TRUE(response(m[1]).has_done());
  EXPECT_TRUE(t.send_jobs.empty());

  handle_file_action(t, send_request(4, (dir / "zero").string()));
  handle_file_action(t, confirm(4, 0, 0));
  auto blocks = drain(t);
  // A file of zero bytes has no data block; the empty block that ends it is therefore number 0.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(response(blocks[0]).block()->data.empty());
  EXPECT_EQ(response(blocks[0]).block()->blk_id, 0u);
  EXPECT_TRUE(response(blocks[1]).has_done());

  m = handle_file_action(t, send_request(5, (dir / "nope").string()));
  // The error takes the place of both the listing and the digest.
  ASSERT_EQ(m.size(), 1u);
  ASSERT_TRUE(response(m[0]).has_error());
  EXPECT_EQ(response(m[0]).error()->error, "No such file or directory (os error 2)");

  // Two requests with one id queue two jobs; a cancel removes both.
  handle_file_action(t, send_request(9, (dir / "zero").string()));
  handle_file_action(t, send_request(9, (dir / "zero").string()));
  EXPECT_EQ(t.send_jobs.size(), 2u);
  rp::FileAction cancel;
  cancel.mutable_cancel().id = 9;
  EXPECT_TRUE(handle_file_action(t, cancel).empty());
  EXPECT_TRUE(t.send_jobs.empty());
}

// Announces the next file of an upload; file_num is the index into the names given in the receive
// request.
rp::FileResponse digest(int32_t id, int32_t file_num) {
  rp::FileResponse r;
  auto& d = r.mutable_digest();
  d.id = id;
  d.file_num = file_num;
  d.is_upload = true;
  return r;
}

// Empty data is what ends a file, so a test must not pass an empty string for an ordinary block.
rp::FileResponse block(int32_t id, int32_t file_num, const std::string& data, bool compressed = false) {
  rp::FileResponse r;
  auto& b = r.mutable_block();
  b.id = id;
  b.file_num = file_num;
  b.data = rp::Bytes::copy_of(std::string_view(data));
  b.compressed = compressed;
  return r;
}

// The position of a name in the list becomes its file number. Just the name is filled in; sizes
// and times keep their defaults.
rp::FileAction receive_request(int32_t id, const std::string& path, std::vector<std::string> names) {
  rp::FileAction a;
  auto& r = a.mutable_receive();
  r.id = id;
  r.path = path;
  for (auto& n : names) {
    rp::FileEntry e;
    e.name = n;
    r.files.push_back(std::move(e));
  }
  return a;
}

// The controller sends names with backslashes, which must become folders below the target path.
TEST(FileUpload, LandsThroughPartFileWithBackslashNames) {
  TempDir dir;
  write_file(dir / "sub" / "a.txt", "old");  // replaced only at the empty block
  FileTransfers t;
  EXPECT_TRUE(handle_file_action(t, receive_request(11, dir.path().string(), {"sub\\a.txt", "new\\deep\\b.txt"})).empty());

  auto m = receive_file_block(t, digest(11, 0));
  ASSERT_EQ(m.size(), 1u);
  ASSERT_TRUE(m[0].has_file_action());
  const auto* c = m[0].file_action()->send_confirm();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->id, 11);
  EXPECT_EQ(c->file_num, 0);
  // The upload is asked to start at block 0, although a file of that name already exists.
  EXPECT_EQ(c->offset_blk(), std::optional<uint32_t>(0));
  EXPECT_TRUE(fs::exists(dir / "sub" / "a.txt.part"));

  EXPECT_TRUE(receive_file_block(t, block(11, 0, "hello ")).empty());
  // A block for another file number is dropped.
  EXPECT_TRUE(receive_file_block(t, block(11, 1, "XXX")).empty());
  EXPECT_TRUE(receive_file_block(t, block(11, 0, "world")).empty());
  // The old file stays whole while the data collects beside it, so an upload that breaks off does
  // not damage it.
  EXPECT_EQ(read_file(dir / "sub" / "a.txt"), "old");
  EXPECT_EQ(read_file(dir / "sub" / "a.txt.part"), "hello world");
  EXPECT_TRUE(receive_file_block(t, block(11, 0, "")).empty());
  EXPECT_EQ(read_file(dir / "sub" / "a.txt"), "hello world");
  EXPECT_FALSE(fs::exists(dir / "sub" / "a.txt.part"));

  // Missing parents are created; a compressed block is decoded.
  ASSERT_EQ(receive_file_block(t, digest(11, 1)).size(), 1u);
  // Exactly 1 MiB, the largest decoded size that is still accepted.
  const std::string plain = pattern(1048576);
  // ZSTD_compressBound gives room for the worst case; the string is then cut to the size
  // ZSTD_compress returns.
  std::string packed(ZSTD_compressBound(plain.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 3));
  EXPECT_TRUE(receive_file_block(t, block(11, 1, packed, true)).empty());
  // One byte over 1 MiB decoded is refused and the job goes on.
  const std::string over = pattern(1048577);
  std::string packed_over(ZSTD_compressBound(over.size()), '\0');
  packed_over.resize(ZSTD_compress(packed_over.data(), packed_over.size(), over.data(), over.size(), 3));
  m = receive_file_block(t, block(11, 1, packed_over, true));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(response(m[0]).error()->error, "解不開壓縮的資料");
  EXPECT_TRUE(receive_file_block(t, block(11, 1, "")).empty());
  // Equal to the first block alone, so the refused one left nothing in the file.
  EXPECT_EQ(read_file(dir / "new" / "deep" / "b.txt"), plain);

  // A file number outside the list.
  m = receive_file_block(t, digest(11, 2));
  // Two names were given, so 2 is the first number outside the list.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(response(m[0]).error()->error, "沒有這個檔案編號");

  rp::FileResponse done;
  done.mutable_done().id = 11;
  done.mutable_done().file_num = 1;
  m = receive_file_block(t, done);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(response(m[0]).done()->id, 11);
  EXPECT_TRUE(t.receive_jobs.empty());
  // Done for an id without a job is still answered.
  done.mutable_done().id = 99;
  EXPECT_EQ(receive_file_block(t, done).size(), 1u);
}

// A partial file is deleted only while its job still has it open; finished files and those left
// behind by a later digest stay.
TEST(FileUpload, CancelAndSessionEndDeleteThePartialFile) {
  TempDir dir;
  {
    // Lives in an inner block so that its destructor has run before the last checks.
    FileTransfers t;
    handle_file_action(t, receive_request(1, dir.path().string(), {"x.bin", "y.bin"}));
    receive_file_block(t, digest(1, 0));
    receive_file_block(t, block(1, 0, "abc"));
    receive_file_block(t, block(1, 0, ""));
    receive_file_block(t, digest(1, 1));
    receive_file_block(t, block(1, 1, "def"));
    ASSERT_TRUE(fs::exists(dir / "y.bin.part"));
    rp::FileAction cancel;
    cancel.mutable_cancel().id = 1;
    handle_file_action(t, cancel);
    EXPECT_FALSE(fs::exists(dir / "y.bin.part"));
    EXPECT_EQ(read_file(dir / "x.bin"), "abc");  // completed earlier: stays

    // A digest while the previous file is unfinished leaves that partial file.
    handle_file_action(t, receive_request(2, dir.path().string(), {"p.bin", "q.bin"}));
    receive_file_block(t, digest(2, 0));
    receive_file_block(t, block(2, 0, "half"));
    receive_file_block(t, digest(2, 1));
    EXPECT_EQ(read_file(dir / "p.bin.part"), "half");
    ASSERT_TRUE(fs::exists(dir / "q.bin.part"));
  }
  // The session's state went away with q.bin still open.
  EXPECT_FALSE(fs::exists(dir / "q.bin.part"));
  EXPECT_TRUE(fs::exists(dir / "p.bin.part"));
}

// The new name is a bare name within the same folder, while path is the full path of the entry to
// rename.
rp::FileAction rename_action(const std::string& path, const std::string& new_name) {
  rp::FileAction a;
  auto& r = a.mutable_rename();
  r.id = 5;
  r.path = path;
  r.new_name = new_name;
  return a;
}

TEST(FileActions, RenameCreateAndRemove) {
  TempDir dir;
  write_file(dir / "one.txt", "1");
  FileTransfers t;
  // Both separators are refused, since names from the controller use the backslash; an empty name
  // gets the same answer.
  for (std::string bad : {"x/y", "x\\y", ""}) {
    auto m = handle_file_action(t, rename_action((dir / "one.txt").string(), bad));
    ASSERT_EQ(m.size(), 1u) << bad;
    EXPECT_EQ(response(m[0]).error()->error, "新名字不能有路徑");
    EXPECT_EQ(response(m[0]).error()->file_num, 0);
  }
  EXPECT_TRUE(fs::exists(dir / "one.txt"));
  // The controller's separator works for the path.
  std::string wire_path = (dir / "one.txt").string();
  std::replace(wire_path.begin(), wire_path.end(), '/', '\\');
  auto m = handle_file_action(t, rename_action(wire_path, "two.txt"));
  ASSERT_TRUE(response(m[0]).has_done());
  EXPECT_EQ(read_file(dir / "two.txt"), "1");

  rp::FileAction create;
  create.mutable_create().id = 6;
  create.mutable_create().path = (dir / "c" / "d" / "e").string();
  EXPECT_TRUE(response(handle_file_action(t, create)[0]).has_done());
  EXPECT_TRUE(response(handle_file_action(t, create)[0]).has_done());  // existing: no error
  write_file(dir / "c" / "d" / "f.txt", "x");

  rp::FileAction rmdir;
  rmdir.mutable_remove_dir().id = 7;
  rmdir.mutable_remove_dir().path = (dir / "c").string();
  // Even with this flag a folder that still holds a file is refused and the file stays.
  rmdir.mutable_remove_dir().recursive = true;
  m = handle_file_action(t, rmdir);
  ASSERT_TRUE(response(m[0]).has_error());
  EXPECT_EQ(response(m[0]).error()->error, "Directory not empty (os error 39)");
  EXPECT_TRUE(fs::exists(dir / "c" / "d" / "f.txt"));

  rp::FileAction rm;
  rm.mutable_remove_file().id = 8;
  rm.mutable_remove_file().file_num = 3;
  rm.mutable_remove_file().path = (dir / "c" / "d" / "f.txt").string();
  m = handle_file_action(t, rm);
  ASSERT_TRUE(response(m[0]).has_done());
  // The file number of the request comes back in the reply.
  EXPECT_EQ(response(m[0]).done()->file_num, 3);
  // With f.txt gone, c holds nothing but folders, and the same request now removes the whole tree.
  EXPECT_TRUE(response(handle_file_action(t, rmdir)[0]).has_done());
  EXPECT_FALSE(fs::exists(dir / "c"));
}

// The tree mixes hidden entries, a link to a file and a link to nothing, to show what a single
// listing and a recursive walk leave out.
TEST(FileActions, ListingsHiddenLinksAndWalk) {
  TempDir dir;
  write_file(dir / "root" / "a" / "d.txt", "dd");
  write_file(dir / "root" / "a" / "b" / "c.txt", "c");
  write_file(dir / "root" / ".secret", "s");
  write_file(dir / "root" / "plain", "p");
  fs::create_symlink(dir / "missing", dir / "root" / "dangling");
  fs::create_symlink(dir / "root" / "plain", dir / "root" / "link");
  fs::create_directories(dir / "root" / ".hid");
  write_file(dir / "root" / ".hid" / "in.txt", "h");

  FileTransfers t;
  rp::FileAction read;
  read.mutable_read_dir().path = (dir / "root").string();
  auto m = handle_file_action(t, read);
  ASSERT_TRUE(response(m[0]).has_dir());
  EXPECT_EQ(response(m[0]).dir()->id, 0);
  std::map<std::string, rp::FileType> seen;
  // Collected in a map because the order of a folder listing is not fixed.
  for (const auto& e : response(m[0]).dir()->entries) seen[e.name] = e.entry_type;
  EXPECT_EQ(seen, (std::map<std::string, rp::FileType>{
                      {"a", rp::FileType::kDir}, {"plain", rp::FileType::kFile}, {"link", rp::FileType::kFileLink}}));
  read.mutable_read_dir().include_hidden = true;
  // The three entries from before plus .secret and .hid. The dangling link is left out here too.
  EXPECT_EQ(response(handle_file_action(t, read)[0]).dir()->entries.size(), 5u);

  // Walk: names joined with "\", folders not listed, hidden folders not entered.
  rp::FileAction all;
  all.mutable_all_files().id = 4;
  all.mutable_all_files().path = (dir / "root" / "a").string();
  m = handle_file_action(t, all);
  std::vector<std::string> names;
  for (const auto& e : response(m[0]).dir()->entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b\\c.txt", "d.txt"}));
  all.mutable_all_files().path = (dir / "root").string();
  names.clear();
  m = handle_file_action(t, all);
  for (const auto& e : response(m[0]).dir()->entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  // The link to a file is listed like a file, while .secret, the contents of .hid and the dangling
  // link are missing.
  EXPECT_EQ(names, (std::vector<std::string>{"a\\b\\c.txt", "a\\d.txt", "link", "plain"}));

  // An empty path is the home folder; the reply names it.
  const char* old_home = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer from getenv; after that old_home
  // is just tested for null.
  const std::string saved = old_home ? old_home : "";
  const char* old_profile = std::getenv("USERPROFILE");
  // Checked before HOME is changed, so a failure here returns with the environment untouched.
  ASSERT_EQ(old_profile, nullptr);
  setenv("HOME", (dir / "root" / "a").c_str(), 1);
  rp::FileAction home;
  // Selecting the action without setting a field leaves the path empty.
  home.mutable_read_dir();
  m = handle_file_action(t, home);
  EXPECT_EQ(response(m[0]).dir()->path, (dir / "root" / "a").string());
  unsetenv("HOME");
  EXPECT_EQ(home_folder(), "/");
  // The environment belongs to the whole process, so later tests must find HOME as it was; if it
  // was unset before, it stays unset.
  if (old_home) setenv("HOME", saved.c_str(), 1);

  rp::FileAction empty_dirs;
  empty_dirs.mutable_read_empty_dirs().path = "x\\y";
  m = handle_file_action(t, empty_dirs);
  ASSERT_TRUE(response(m[0]).has_empty_dirs());
  // The path comes back exactly as sent, with its backslash.
  EXPECT_EQ(response(m[0]).empty_dirs()->path, "x\\y");
  // An action with nothing selected gets no reply.
  EXPECT_TRUE(handle_file_action(t, rp::FileAction{}).empty());
}

}  // namespace
}  // namespace pemvo::rd_host
