/*
 * These tests drive both ends of a file transfer as plain state machines, with no network or disk.
 * ControllerTransfer takes user calls and peer messages one at a time and answers each with an
 * Output, whose messages go to the peer and whose events go to the local side. Its upload order is
 * upload, on_send_confirm, chunk until an empty one, then on_done; a download runs download,
 * on_digest, on_block until an empty one, then on_done. The host side is covered through its name,
 * path and block checks and through HostSendJob, which turns confirmations into the next step for
 * a list of files.
 */
#include "rd_core/file_transfer.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "rd_core/crypto.h"

namespace pemvo::rd_core::ft {
namespace {

// EXPECT_LT only records a failure, so the checked at() and std::get are what stop a bad read:
// they throw on a short list or another alternative. The reference points into out, so when out is
// a temporary it may be used only within the same full expression.
template <typename T>
const T& msg(const Output& out, size_t i) {
  EXPECT_LT(i, out.messages.size());
  return std::get<T>(out.messages.at(i));
}
template <typename T>
const T& ev(const Output& out, size_t i) {
  EXPECT_LT(i, out.events.size());
  return std::get<T>(out.events.at(i));
}
// Returns the first error's text, and an empty string when there is no ErrorEvent, so comparing it
// with a constant also proves that an error was raised.
std::string error_text(const Output& out) {
  for (const auto& e : out.events)
    if (auto* err = std::get_if<ErrorEvent>(&e)) return err->message;
  return "";
}
// Looks only at the last message, so a Cancel followed by something else would not count.
bool sent_cancel(const Output& out) {
  return !out.messages.empty() && std::holds_alternative<Cancel>(out.messages.back());
}

// Sets only the id and the member; the file number and offset keep their defaults, which the
// upload tests rely on being taken as block 0.
SendConfirm confirm_from_start(int32_t id) {
  SendConfirm c;
  c.id = id;
  c.member = SendConfirm::Member::OffsetBlk;
  return c;
}

TEST(ControllerTransfer, UploadFlow) {
  ControllerTransfer t;
  Output out = t.upload(2, "/tmp/in", "a.txt", 10);
  ASSERT_EQ(out.messages.size(), 2u);
  const auto& recv = msg<ReceiveRequest>(out, 0);
  EXPECT_EQ(recv.id, 2);
  EXPECT_EQ(recv.files.size(), 1u);
  EXPECT_EQ(recv.files[0].name, "a.txt");
  EXPECT_EQ(recv.total_size, 10u);
  const auto& digest = msg<Digest>(out, 1);
  EXPECT_EQ(digest.file_size, 10u);
  EXPECT_TRUE(digest.is_upload);

  // Chunks before the host confirmed are ignored.
  EXPECT_TRUE(t.chunk(2, encode_base64(Bytes(4, 1))).messages.empty());
  out = t.on_send_confirm(confirm_from_start(2));
  EXPECT_EQ(ev<ReadyEvent>(out, 0).id, 2);

  // These three refusals must leave the upload running and untouched: the next good chunk still
  // gets block number 0 and a transferred count of 6.
  EXPECT_EQ(error_text(t.chunk(2, encode_base64(Bytes(11, 1)))), kBadChunk);  // beyond size
  EXPECT_EQ(error_text(t.chunk(2, "not base64")), kBadChunk);
  // An empty chunk means end of file, so it is refused while 0 of the 10 bytes have been sent.
  EXPECT_EQ(error_text(t.chunk(2, "")), kChunkEarlyEnd);

  out = t.chunk(2, encode_base64(Bytes(6, 1)));
  EXPECT_EQ(msg<Block>(out, 0).blk_id, 0u);
  EXPECT_EQ(ev<ProgressEvent>(out, 0).transferred, 6u);
  out = t.chunk(2, encode_base64(Bytes(4, 1)));
  EXPECT_EQ(msg<Block>(out, 0).blk_id, 1u);
  // 6 + 4 bytes reach the declared 10, so the end is now accepted. It becomes an empty block with
  // the next number, 2, followed by Done, and the transfer stays in Finishing until the peer's own
  // Done arrives.
  out = t.chunk(2, "");
  ASSERT_EQ(out.messages.size(), 2u);
  EXPECT_TRUE(msg<Block>(out, 0).data.empty());
  EXPECT_EQ(msg<Block>(out, 0).blk_id, 2u);
  EXPECT_EQ(msg<Done>(out, 1).id, 2);
  EXPECT_EQ(t.phase(), ControllerTransfer::Phase::Finishing);

  out = t.on_done({2, 0});
  EXPECT_EQ(ev<DoneEvent>(out, 0).id, 2);
  EXPECT_EQ(t.phase(), ControllerTransfer::Phase::Idle);
}

// The limits at their edges: the largest file, the longest chunk text, a
// second confirmation, and chunks once the last one has gone.
TEST(ControllerTransfer, UploadLimitsAtTheirEdges) {
  ControllerTransfer t;
  // Two dots inside a longer name are fine; only the whole names "." and ".." are refused.
  EXPECT_EQ(t.upload(1, "/", "a..b", kMaxFileSize).messages.size(), 2u);
  EXPECT_EQ(ev<ReadyEvent>(t.on_send_confirm(confirm_from_start(1)), 0).id, 1);
  EXPECT_TRUE(t.on_send_confirm(confirm_from_start(1)).events.empty());  // already ready

  const std::string longest = encode_base64(Bytes(kUploadChunkBytes, 7));
  ASSERT_EQ(longest.size(), kUploadChunkChars);
  EXPECT_EQ(error_text(t.chunk(1, longest + "A")), kBadChunk);
  // 174,764 characters that decode to one byte more than a chunk may hold.
  std::string over = encode_base64(Bytes(kUploadChunkBytes + 1, 7));
  over.resize(kUploadChunkChars);
  EXPECT_EQ(error_text(t.chunk(1, over)), kBadChunk);
  Output out = t.chunk(1, longest);
  EXPECT_EQ(msg<Block>(out, 0).data.size(), kUploadChunkBytes);
  EXPECT_TRUE(t.chunk(2, longest).events.empty());  // another transfer: nothing at all

  // A file of 0 bytes is one empty chunk; nothing is taken after it.
  ControllerTransfer empty;
  empty.upload(3, "/", "e", 0);
  empty.on_send_confirm(confirm_from_start(3));
  out = empty.chunk(3, "");
  ASSERT_EQ(out.messages.size(), 2u);
  EXPECT_TRUE(msg<Block>(out, 0).data.empty());
  EXPECT_EQ(msg<Done>(out, 1).id, 3);
  EXPECT_EQ(ev<ProgressEvent>(out, 0).total, 0u);
  EXPECT_TRUE(empty.chunk(3, "").messages.empty());
  EXPECT_TRUE(empty.chunk(3, "").events.empty());
}

TEST(ControllerTransfer, UploadRefusals) {
  ControllerTransfer t;
  // The explicit length 3 keeps the zero byte in the last name; built from the bare literal it
  // would be just "a", a valid name.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:", std::string("a\0b", 3)}) {
    EXPECT_EQ(error_text(t.upload(1, "/", name, 1)), kBadUpload) << name;
  }
  EXPECT_EQ(error_text(t.upload(1, "/", "big", kMaxFileSize + 1)), kBadUpload);
  // Id 0 is refused even though nothing is running. The next line shows that none of the refusals
  // so far left a transfer behind.
  EXPECT_EQ(error_text(t.upload(0, "/", "a", 1)), kTransferBusy);
  EXPECT_TRUE(t.upload(1, "/", "a", 1).events.empty());
  EXPECT_EQ(error_text(t.download(3, "/x")), kTransferBusy);

  // A confirmation that does not start at block 0 ends the upload.
  SendConfirm skip;
  skip.id = 1;
  skip.member = SendConfirm::Member::Skip;
  skip.skip = true;
  Output out = t.on_send_confirm(skip);
  EXPECT_EQ(error_text(out), kNotFromStart);
  EXPECT_TRUE(sent_cancel(out));
  EXPECT_EQ(t.phase(), ControllerTransfer::Phase::Idle);
}

TEST(ControllerTransfer, DownloadFlow) {
  ControllerTransfer t;
  Output out = t.download(7, "/f");
  EXPECT_EQ(msg<SendRequest>(out, 0).id, 7);
  // The listing alone is not answered; the confirmation goes out only once the digest arrives.
  EXPECT_TRUE(t.on_directory({7, "/f", {Entry{4, "", false, 5, 0}}}).messages.empty());
  out = t.on_digest({7, 0, 0, 5, false});
  const auto& confirm = msg<SendConfirm>(out, 0);
  EXPECT_EQ(confirm.member, SendConfirm::Member::OffsetBlk);
  EXPECT_EQ(confirm.offset_blk, 0u);

  // Blocks for another transfer are ignored.
  EXPECT_TRUE(t.on_block({8, 0, {1}, false, 0}).events.empty());
  out = t.on_block({7, 0, {'a', 'b'}, false, 0});
  EXPECT_EQ(ev<ChunkEvent>(out, 0).data, "YWI=");
  EXPECT_EQ(ev<ProgressEvent>(out, 1).transferred, 2u);
  Bytes rest = {'c', 'd', 'e'};
  Bytes compressed(ZSTD_compressBound(3));
  // ZSTD_compressBound gives the worst-case size, so the buffer is cut to the length actually
  // written before it is sent.
  compressed.resize(ZSTD_compress(compressed.data(), compressed.size(), rest.data(), 3, 1));
  out = t.on_block({7, 0, compressed, true, 1});
  EXPECT_EQ(ev<ChunkEvent>(out, 0).data, "Y2Rl");
  // The empty block 2 ends the file: 2 + 3 bytes match the digest's 5. It yields no ChunkEvent, so
  // progress is at index 0 here.
  out = t.on_block({7, 0, {}, false, 2});
  EXPECT_EQ(ev<ProgressEvent>(out, 0).transferred, 5u);
  EXPECT_EQ(t.phase(), ControllerTransfer::Phase::Finishing);
  out = t.on_done({7, 0});
  EXPECT_EQ(ev<DoneEvent>(out, 0).id, 7);
  EXPECT_EQ(t.phase(), ControllerTransfer::Phase::Idle);
}

TEST(ControllerTransfer, DownloadFailures) {
  struct Case {
    const char* what;
    std::function<Output(ControllerTransfer&)> step;
    std::string_view text;
  } cases[] = {
      {"two entries",
       [](ControllerTransfer& t) {
         return t.on_directory({1, "/", {Entry{4, "", false, 1, 0}, Entry{4, "", false, 1, 0}}});
       },
       kNotOneFile},
      {"named entry",
       [](ControllerTransfer& t) { return t.on_directory({1, "/", {Entry{4, "a", false, 1, 0}}}); },
       kNotOneFile},
      {"too big",
       [](ControllerTransfer& t) {
         return t.on_directory({1, "/", {Entry{4, "", false, kMaxFileSize + 1, 0}}});
       },
       kNotOneFile},
      {"digest file 1", [](ControllerTransfer& t) { return t.on_digest({1, 1, 0, 1, false}); },
       kBadDigest},
      {"block out of order",
       [](ControllerTransfer& t) {
         t.on_digest({1, 0, 0, 4, false});
         return t.on_block({1, 0, {1}, false, 1});
       },
       kBlockOrder},
      {"block too long",
       [](ControllerTransfer& t) {
         // The largest file size is declared so that the block's own length is what breaks a
         // limit, not the bytes left in the file.
         t.on_digest({1, 0, 0, kMaxFileSize, false});
         return t.on_block({1, 0, Bytes(kMaxDownloadBlock + 1), false, 0});
       },
       kBlockOrder},
      {"past the size",
       [](ControllerTransfer& t) {
         t.on_digest({1, 0, 0, 1, false});
         return t.on_block({1, 0, {1, 2}, false, 0});
       },
       kBadBlockSize},
      {"not zstd",
       [](ControllerTransfer& t) {
         // With 10 bytes declared, the two bytes would fit, so the refusal comes from failing to
         // decompress them.
         t.on_digest({1, 0, 0, 10, false});
         return t.on_block({1, 0, {1, 2}, true, 0});
       },
       kBadBlockSize},
      {"done before the end block",
       [](ControllerTransfer& t) {
         t.on_digest({1, 0, 0, 1, false});
         // The one declared byte has arrived, yet Done is still refused because the empty end
         // block has not.
         t.on_block({1, 0, {1}, false, 0});
         return t.on_done({1, 0});
       },
       kIncomplete},
  };
  for (const auto& c : cases) {
    ControllerTransfer t;
    t.download(1, "/");
    Output out = c.step(t);
    EXPECT_EQ(error_text(out), c.text) << c.what;
    EXPECT_TRUE(sent_cancel(out)) << c.what;
    EXPECT_EQ(t.phase(), ControllerTransfer::Phase::Idle) << c.what;
  }
}

TEST(ControllerTransfer, ListingsErrorsAndCancel) {
  ControllerTransfer t;
  Directory dir{0, "/home", {}};
  // Even positions get type 2 and odd ones type 4, which the listing reports as directory and not
  // directory. The count exceeds the limit, so the listing is cut to kMaxListingEntries instead of
  // being refused.
  for (int i = 0; i < 20001; ++i) dir.entries.push_back(Entry{i % 2 ? 4 : 2, "e", false, 1, 0});
  Output out = t.on_directory(dir);
  const auto& listing = ev<DirectoryEvent>(out, 0);
  EXPECT_EQ(listing.entries.size(), kMaxListingEntries);
  EXPECT_TRUE(listing.entries[0].directory);
  EXPECT_FALSE(listing.entries[1].directory);

  t.download(4, "/x");
  // An error for another id is still reported but leaves the running transfer active. One for its
  // own id ends it, and no Cancel is sent back.
  out = t.on_error({9, "other", 0});
  EXPECT_EQ(error_text(out), "other");
  EXPECT_EQ(t.phase(), ControllerTransfer::Phase::Active);
  out = t.on_error({4, "拒絕存取", 0});
  EXPECT_EQ(error_text(out), "拒絕存取");
  EXPECT_TRUE(out.messages.empty());
  EXPECT_EQ(t.phase(), ControllerTransfer::Phase::Idle);

  t.download(5, "/x");
  EXPECT_TRUE(t.cancel(6).messages.empty());
  EXPECT_EQ(msg<Cancel>(t.cancel(5), 0).id, 5);
  EXPECT_EQ(t.phase(), ControllerTransfer::Phase::Idle);
}

TEST(HostTransfer, Checks) {
  EXPECT_TRUE(check_new_name("b.txt").ok());
  for (std::string_view bad : {"", "a/b", "a\\b"}) {
    auto st = check_new_name(bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), kRenameHasPath);
  }

  // An empty name means that the target path is itself the file, so nothing is appended to it.
  std::vector<Entry> files = {Entry{0, "a.txt", false, 1, 0}, Entry{0, "", false, 1, 0}};
  EXPECT_EQ(*upload_target("/tmp/in", files, 0), "/tmp/in/a.txt");
  EXPECT_EQ(*upload_target("/tmp/in", files, 1), "/tmp/in");
  for (int32_t n : {2, -1}) {
    auto r = upload_target("/tmp/in", files, n);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kNoSuchFileNum);
  }

  // A long run of one byte packs into very little data, so this checks that the limit applies to
  // the unpacked size, not to what was received.
  Bytes big(kMaxDownloadBlock + 1, 'z');
  Bytes z(ZSTD_compressBound(big.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), big.data(), big.size(), 1));
  auto r = upload_block_bytes(z, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kCannotDecompress);
  EXPECT_EQ(*upload_block_bytes(Bytes{1, 2}, false), (Bytes{1, 2}));
}

TEST(HostTransfer, SendJobConfirmations) {
  HostSendJob job(3, 2);
  SendConfirm c;
  c.id = 3;
  c.file_num = 1;  // not the current file
  EXPECT_EQ(job.on_confirm(c).kind, HostSendJob::Confirmed::Kind::Ignore);
  c.file_num = 0;
  c.member = SendConfirm::Member::OffsetBlk;
  // Offsets are confirmed in blocks and returned in bytes, so 2 becomes 2 * kBlockSize. Opening
  // does not move the job on: the skip below still applies to file 0.
  c.offset_blk = 2;
  auto r = job.on_confirm(c);
  EXPECT_EQ(r.kind, HostSendJob::Confirmed::Kind::Open);
  EXPECT_EQ(r.offset, 2 * kBlockSize);
  c.member = SendConfirm::Member::Skip;
  c.skip = true;
  r = job.on_confirm(c);
  EXPECT_EQ(r.kind, HostSendJob::Confirmed::Kind::NextFile);
  EXPECT_EQ(r.file_num, 1);
  c.file_num = 1;
  r = job.on_confirm(c);
  EXPECT_EQ(r.kind, HostSendJob::Confirmed::Kind::Finished);
  EXPECT_EQ(r.file_num, 1);
  // offset_blk still holds 2 from before; the result is 0 because the member set is Skip, so the
  // stale offset must not be read.
  c.skip = false;  // skip false: start at 0
  EXPECT_EQ(job.on_confirm(c).offset, 0u);
  EXPECT_FALSE(job.advance());
}

}  // namespace
}  // namespace pemvo::rd_core::ft
