/*
 * Sends one file to a peer in two exchanges on the same stream: a GET asks for the checksums of
 * the blocks the peer already holds, and a PUT carries the bytes from the first offset that still
 * has to be sent. The first answer must be read to its end before the PUT is written, since both
 * share the stream and the read buffer. File access runs as jobs on the disk workers while the
 * coroutine waits, one chunk at a time, and progress is reported after each chunk is written.
 */
#include "filedrop/sender.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/unicode.h"
#include "filedrop/blocks.h"
#include "filedrop/names.h"
#include "http_io.h"
#include "platform/disk_file.h"

namespace pemvo::filedrop {
namespace fs = std::filesystem;

namespace {

// Upper bound of one disk read, and so of the file data held in memory at once.
constexpr std::size_t kSendChunk = 262144;

struct Answer {
  int status = 0;
  std::string body;
  bool over_cap = false;  // the body was longer than the cap and was dropped
};

// Reads one answer; a body past `cap` is read on and dropped piece by
// piece, so the connection stays usable and memory stays flat.
base::Task<base::Result<Answer>> read_answer(rd_relay::PipeStream& stream, boost::beast::flat_buffer& buf,
                                             std::uint64_t cap) {
  detail::ResponseReader reader;
  PEMVO_CO_TRY(bool got, co_await detail::read_head(stream, buf, reader));
  if (!got) co_return base::Error("對方沒有回應就關了連線");
  Answer answer;
  answer.status = reader.status;
  for (;;) {
    std::string piece = reader.take_body();
    // Tested before appending: with a cap of 100 and 90 bytes held, a piece of 20 drops the whole
    // body, while a piece of 10 still fits. Nothing is kept of an oversized body, so callers don't
    // mistake a cut one for a complete one.
    if (!answer.over_cap && answer.body.size() + piece.size() > cap) {
      answer.over_cap = true;
      answer.body = std::string();
    }
    if (!answer.over_cap) answer.body += piece;
    if (reader.is_done()) break;
    PEMVO_CO_CHECK(co_await detail::read_body_piece(stream, buf, reader));
  }
  co_return answer;
}

std::string answer_text(const Answer& a) {
  std::string text = base::to_valid_utf8(a.body);
  // Taking unsigned char matters: std::isspace is undefined for negative values, which bytes of
  // UTF-8 text can be where char is signed.
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  // base() points just past the last non-space character. For text that was all spaces the string
  // is already empty, and this erases nothing.
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  return text;
}

class Progress {
 public:
  Progress(std::ostream& out, std::string name, std::uint64_t total, std::chrono::milliseconds interval)
      : out_(out), name_(std::move(name)), total_(total), interval_(interval) {}

  void sent(std::uint64_t counter) {
    const auto now = base::SystemClock::instance().steady_now();
    // The first chunk always shows, the last one too.
    if (shown_any_ && now - last_ < interval_ && counter < total_) return;
    shown_any_ = true;
    last_ = now;
    // The product is formed in 128 bits because counter * 100 can overflow 64 for huge counts. It
    // rounds down, so 3 of 8 gives 37, and an empty file counts as 100 without dividing by zero.
    const auto percent = total_ == 0 ? 100 : static_cast<unsigned>(static_cast<unsigned __int128>(counter) * 100 / total_);
    // The carriage return redraws the same line, and the trailing spaces cover what a slightly
    // longer previous text left behind.
    out_ << fmt::format("\r{}  {:>3}%  {} / {}   ", name_, percent, format_size(counter), format_size(total_));
    out_.flush();
  }

 private:
  std::ostream& out_;
  std::string name_;
  std::uint64_t total_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_;
  bool shown_any_ = false;
};

}  // namespace

// Allows 128 bytes per block, with one block more for a partial last one: two and a half blocks
// give 3 * 128 = 384, an empty file 128.
std::uint64_t block_list_cap(std::uint64_t size) { return (size / kBlockSize + 1) * 128; }

base::Task<base::Result<SentFile>> send_file(rd_relay::PipeStream& stream, fs::path path, std::string name,
                                             std::string host, DiskWorkers& workers, std::ostream& progress_out,
                                             FiledropTiming timing) {
  if (!filedrop_name_ok(name))
    co_return base::Error(fmt::format("檔名「{}」對方不收：不能有路徑與 :*?\"<>| 等字元、不能以點或空白結尾，也不能是 CON、NUL 這類保留名", name));
  auto size_job = [path]() -> base::Result<std::uint64_t> {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return base::Error::from_code(ec);
    return static_cast<std::uint64_t>(size);
  };
  PEMVO_CO_TRY(const std::uint64_t total, co_await workers.run(std::move(size_job)));
  const std::string target = fmt::format("/v0/put/{}", percent_encode_name(name));
  boost::beast::flat_buffer buf;

  const std::string get = fmt::format("GET {} HTTP/1.1\r\nhost: {}\r\n\r\n", target, host);
  PEMVO_CO_CHECK(co_await detail::write_all(stream, get));
  PEMVO_CO_TRY(Answer listed, co_await read_answer(stream, buf, block_list_cap(total)));
  if (listed.status == 403) co_return base::Error(fmt::format("對方不收：{}", answer_text(listed)));
  std::vector<BlockChecksum> blocks;
  // Apart from 403, an unusable answer does not end the transfer; it only leaves the block list
  // empty.
  if (listed.status == 200 && !listed.over_cap) blocks = parse_block_checksums(listed.body);
  listed = Answer();

  auto offset_job = [path, blocks = std::move(blocks)]() { return resume_offset(path, blocks); };
  PEMVO_CO_TRY(std::uint64_t offset, co_await workers.run(std::move(offset_job)));
  // The file may have grown since its size was taken. An offset above total would make total -
  // offset wrap around to a huge content-length.
  offset = std::min(offset, total);
  auto open_job = [path]() -> base::Result<std::shared_ptr<platform::DiskFile>> {
    PEMVO_TRY(auto file, platform::DiskFile::open_read(path));
    return std::make_shared<platform::DiskFile>(std::move(file));
  };
  PEMVO_CO_TRY(auto file, co_await workers.run(std::move(open_job)));

  // The length is that of the remainder: for 1000 bytes with 600 already there, content-length is
  // 400 and the range "bytes=600-". When nothing remains, the PUT still goes out with length 0, so
  // the peer can finish the file.
  std::string put = fmt::format("PUT {} HTTP/1.1\r\nhost: {}\r\ncontent-length: {}\r\n", target, host, total - offset);
  if (offset != 0) put += fmt::format("range: bytes={}-\r\n", offset);
  put += "\r\n";
  PEMVO_CO_CHECK(co_await detail::write_all(stream, put));
  Progress shown(progress_out, name, total, timing.progress_interval);
  for (std::uint64_t at = offset; at < total;) {
    // With 300000 bytes left, the first read asks for 262144 and the next for 37856. Bytes added
    // to the file after the size was taken are not sent, as the announced length is fixed.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kSendChunk, total - at));
    auto read_job = [file, at, want]() -> base::Result<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> chunk(want);
      PEMVO_TRY(std::size_t n, file->read_at(at, chunk));
      // A short read is fine: only the bytes obtained are sent, and `at` moves on by that number.
      chunk.resize(n);
      return chunk;
    };
    PEMVO_CO_TRY(std::vector<std::uint8_t> chunk, co_await workers.run(std::move(read_job)));
    // A file that shrank meanwhile: the peer sees the body end early and
    // keeps what came as its partial file.
    if (chunk.empty()) co_return base::Error("檔案在傳送中變短了");
    const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    PEMVO_CO_CHECK(co_await detail::write_all(stream, bytes));
    at += chunk.size();
    shown.sent(at);
  }
  // Writing the whole body proves nothing about its storage; only a 200 here makes the transfer a
  // success.
  PEMVO_CO_TRY(Answer done, co_await read_answer(stream, buf, kMaxAnswerBody));
  switch (done.status) {
    case 200:
      co_return SentFile{total, offset};
    case 409:
      co_return base::Error(fmt::format("對方那邊衝突：{}", answer_text(done)));
    case 403:
      co_return base::Error(fmt::format("對方不收：{}", answer_text(done)));
    default:
      co_return base::Error(fmt::format("對方回 {}：{}", detail::status_line_text(done.status), answer_text(done)));
  }
}

}  // namespace pemvo::filedrop
