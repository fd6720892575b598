// The PeerAPI's HTTP/1.1 side: one coroutine per connection, requests one
// after another; uploads go to disk piece by piece on the disk workers.
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_write.h"
#include "base/log.h"
#include "filedrop/blocks.h"
#include "filedrop/names.h"
#include "filedrop/receiver.h"
#include "http_io.h"
#include "platform/disk_file.h"

namespace pemvo::filedrop {
namespace fs = std::filesystem;
using detail::RequestReader;

namespace {

constexpr const char* kTarget = "pemvo_filedrop";
constexpr const char* kNodeTarget = "pemvo_agent::vpn";
constexpr std::string_view kPutPrefix = "/v0/put/";

// Content-length counts the bytes of `body`, not its characters, so multi-byte text stays
// correctly framed and the next answer on the same connection starts where the client expects it.
// No connection header is written, even when serve closes afterwards.
std::string response(int status, std::string_view content_type, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\ncontent-type: {}\r\ncontent-length: {}\r\n\r\n{}",
                     detail::status_line_text(status), content_type, body.size(), body);
}

// The added newline is part of the counted body: "invalid filename" goes out with content-length
// 17.
std::string text_response(int status, std::string_view text) {
  return response(status, "text/plain; charset=utf-8", fmt::format("{}\n", text));
}

std::string json_response(std::string_view body) { return response(200, "application/json", body); }

// What handling a request came to: the answer, and whether its body has
// been read completely (else the rest is read and dropped, or the
// connection is closed when nothing can be said about the rest).
struct Reply {
  std::string bytes;
  bool body_read = false;
  bool close = false;
};

// The path of the request target without its query; "/" when it has none.
std::string_view target_path(std::string_view target) {
  if (!target.starts_with('/')) {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return "/";
    const size_t slash = target.find('/', scheme + 3);
    if (slash == std::string_view::npos) return "/";
    target.remove_prefix(slash);
  }
  return target.substr(0, target.find('?'));
}

// The name is judged after decoding, so an escape such as %2F is checked as the character it
// stands for. Both failures give nullopt, which the callers answer with 400.
std::optional<std::string> decoded_name(std::string_view rest) {
  auto name = percent_decode_name(rest);
  if (!name || !filedrop_name_ok(*name)) return std::nullopt;
  return name;
}

std::string partial_list_json(const std::vector<std::string>& names) {
  std::string out;
  base::json::Writer w(out);
  w.begin_array();
  for (const std::string& n : names) w.string(n);
  w.end_array();
  return out;
}

// Answers the requests of one caller on one stream. It borrows the stream, so it must not outlive
// it, and it does not write the final answers itself: handle returns a Reply, which serve writes.
class Connection {
 public:
  Connection(rd_relay::PipeStream& stream, FiledropSender sender, std::shared_ptr<FiledropReceiver> receiver)
      : stream_(stream), sender_(std::move(sender)), receiver_(std::move(receiver)) {}

  // Kept across requests, because a read may take in bytes beyond the current request; a buffer
  // per request would lose the start of the next one.
  boost::beast::flat_buffer buf;

  base::Task<Reply> handle(RequestReader& req) {
    const std::string_view path = target_path(req.target);
    if (!path.starts_with(kPutPrefix)) co_return Reply{text_response(404, "這台的 PeerAPI 只有 Filedrop（/v0/put/）")};
    // Copied out of req.target, since checksums and upload are coroutines that take the string by
    // value and keep it across their suspensions.
    const std::string rest(path.substr(kPutPrefix.size()));
    if (req.method == detail::http::verb::get) {
      if (rest.empty())
        co_return Reply{json_response(partial_list_json(list_partials(receiver_->folder(), sender_.id)))};
      co_return co_await checksums(rest);
    }
    if (req.method == detail::http::verb::put) co_return co_await upload(req, rest);
    co_return Reply{text_response(405, "expected method GET or PUT")};
  }

 private:
  base::Task<Reply> checksums(std::string rest) {
    auto name = decoded_name(rest);
    if (!name) co_return Reply{text_response(400, "invalid filename")};
    fs::path path = partial_path(receiver_->folder(), sender_.id, *name);
    auto job = [path] { return file_block_checksums(path); };
    auto blocks = co_await receiver_->workers().run(std::move(job));
    if (!blocks.ok()) co_return Reply{text_response(500, blocks.error().message())};
    std::string body;
    // The body is the block lines one after another, not a JSON array, although it is sent as
    // application/json. The client parses it with parse_block_checksums.
    for (const BlockChecksum& b : *blocks) body += block_checksum_line(b);
    co_return Reply{json_response(body)};
  }

  // Opened partial file: its length before this upload, already cut at the
  // offset when it was long enough.
  struct OpenedPartial {
    std::shared_ptr<platform::DiskFile> file;
    std::uint64_t length = 0;
  };

  // Checks the name, range and claim before touching the disk, then opens the partial, takes the
  // body and moves the result into place. Answers given before the body go through refused_upload,
  // which leaves body_read false so that serve deals with the unread rest.
  base::Task<Reply> upload(RequestReader& req, std::string rest) {
    auto name_found = decoded_name(rest);
    if (!name_found) co_return refused_upload(req, text_response(400, "invalid filename"));
    const std::string name = *name_found;
    std::uint64_t offset = 0;
    if (req.range) {
      auto start = parse_range_start(*req.range);
      if (!start) co_return refused_upload(req, text_response(400, "invalid Range header"));
      offset = *start;
    }
    const auto started = base::SystemClock::instance().steady_now();
    const fs::path partial = partial_path(receiver_->folder(), sender_.id, name);
    // Held across every suspension below, so a second upload to the same partial gets 409 instead
    // of writing into this one. The early returns leave its release to the end of the coroutine.
    auto claim = receiver_->claim_partial(partial);
    if (!claim) co_return refused_upload(req, text_response(409, "同一個檔案正在傳"));

    auto open_job = [partial, offset]() -> base::Result<OpenedPartial> {
      PEMVO_TRY(auto file, platform::DiskFile::open_update(partial));
      // The length is taken before the cut, because the caller compares it with the offset. With
      // 1000 bytes on disk and offset 600 the file is cut to 600 and the upload goes on; with 400
      // bytes nothing is cut and the request is refused. Without a Range header the offset is 0
      // and the file starts empty.
      PEMVO_TRY(std::uint64_t length, file.size());
      // Bytes past the offset came from an earlier, different attempt.
      if (length >= offset) PEMVO_CHECK(file.truncate(offset));
      return OpenedPartial{std::make_shared<platform::DiskFile>(std::move(file)), length};
    };
    auto opened = co_await receiver_->workers().run(std::move(open_job));
    if (!opened.ok()) co_return refused_upload(req, text_response(500, opened.error().message()));
    // Writing past the end would leave a gap in the file that no upload had filled.
    if (opened->length < offset)
      co_return refused_upload(req, text_response(400, fmt::format("續傳位置超過已收到的 {} bytes", opened->length)));
    auto file = opened->file;

    // Sent only once the claim is held and the file is open, so a client that waits for it does
    // not send a body that would be refused.
    if (req.expect_continue) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto sent = co_await detail::write_all(stream_, kContinue);
      // The stream can no longer be written, so there is no answer to give: empty bytes and close.
      if (!sent.ok()) co_return Reply{"", true, true};
    }
    std::uint64_t total = offset;
    // Each round takes what has been parsed, writes it, and only then asks whether the body is
    // done, so the last piece is not lost and an empty body ends without a read. With offset 600
    // and pieces of 100 and 50 bytes, the writes go to 600 and 700 and total ends at 750.
    for (;;) {
      // Body bytes may have come with the head already.
      std::string piece = req.take_body();
      if (!piece.empty()) {
        const std::uint64_t at = total;
        total += piece.size();
        // Awaited before the next read, so a slow disk slows the reading down and pieces do not
        // pile up in memory.
        auto written = co_await write_piece(file, at, std::move(piece));
        if (!written.ok()) co_return Reply{text_response(500, written.error().message())};
      }
      if (req.is_done()) break;
      auto piece_read = co_await detail::read_body_piece(stream_, buf, req);
      if (!piece_read.ok()) {
        // Keep what arrived before the body broke off (a bad chunk header
        // may follow good data in the same read).
        std::string rest = req.take_body();
        if (!rest.empty()) {
          auto kept = co_await write_piece(file, total, std::move(rest));
          if (!kept.ok()) co_return Reply{text_response(500, kept.error().message()), true, true};
        }
        const std::string why = fmt::format("對方中途斷了：{}", piece_read.error().message());
        PEMVO_INFO(kTarget, "Filedrop：傳到一半斷了（收到的部分留著，下次續傳）", {"name", name},
                   {"from", sender_.name}, {"error", why});
        // Once the body has broken off, the start of a next request cannot be found, so the
        // connection closes after the answer.
        co_return Reply{text_response(400, why), true, true};
      }
    }

    const fs::path folder = receiver_->folder();
    auto place_job = [file, partial, folder, name]() -> base::Result<UniqueName> {
      // Sync and close come before unique_file_name, and a failure of either skips it, so the file
      // gets its final name only after its data was flushed.
      PEMVO_CHECK(file->sync());
      PEMVO_CHECK(file->close());
      return unique_file_name(partial, folder, name);
    };
    auto placed = co_await receiver_->workers().run(std::move(place_job));
    // Released only after the placing job has ended; earlier, another upload of the same name
    // could open the partial while it is being placed.
    claim.reset();
    if (!placed.ok()) co_return Reply{text_response(500, placed.error().message()), true};
    const float secs = std::chrono::duration<float>(base::SystemClock::instance().steady_now() - started).count();
    // `size` is the whole file, the resumed part included; the bytes of this request are size
    // minus resumed_from.
    PEMVO_INFO(kTarget, "Filedrop：收到檔案", {"file", placed->path.string()}, {"size", total},
               {"from", sender_.name}, {"resumed_from", offset}, {"secs", secs}, {"duplicate", placed->duplicate});
    co_return Reply{json_response("{}\n"), true};
  }

  // Writes one piece of a body at `at` on the disk workers.
  base::Task<base::Status> write_piece(std::shared_ptr<platform::DiskFile> file, std::uint64_t at, std::string piece) {
    // The job owns the bytes and a share of the file, so both stay alive on the worker thread
    // until the write is over.
    auto job = [file, at, piece = std::move(piece)]() -> base::Status {
      return file->write_at(at, std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    };
    co_return co_await receiver_->workers().run(std::move(job));
  }

  // An upload answered before its body: a client waiting for "100 Continue"
  // may never send the body, so that connection is closed after the answer.
  static Reply refused_upload(const RequestReader& req, std::string bytes) {
    // Without the Expect header the connection survives a refusal: serve reads and drops the body,
    // then takes the next request.
    return Reply{std::move(bytes), false, req.expect_continue && !req.is_done()};
  }

  rd_relay::PipeStream& stream_;
  const FiledropSender sender_;
  std::shared_ptr<FiledropReceiver> receiver_;
};

// Reads the rest of a body that nobody wants.
base::Task<base::Status> drop_body(rd_relay::PipeStream& stream, boost::beast::flat_buffer& buf, RequestReader& req) {
  while (!req.is_done()) {
    PEMVO_CO_CHECK(co_await detail::read_body_piece(stream, buf, req));
    // Without this the unwanted body would gather in memory.
    req.body.clear();
  }
  co_return base::ok_status();
}

// Serves requests until the connection ends; the reason when it ended badly.
base::Task<base::Status> serve(rd_relay::PipeStream& stream, CallerVerdict verdict,
                               std::shared_ptr<FiledropReceiver> receiver, FiledropTiming timing) {
  // Both pointers look into `verdict`, which lives in this coroutine's frame as long as the loop
  // runs.
  const auto* sender = std::get_if<FiledropSender>(&verdict);
  const auto* refusal = std::get_if<std::string>(&verdict);
  // For a refused caller the sender is an empty one that is not used: handle is not called, and
  // conn only lends its buffer.
  Connection conn(stream, sender ? *sender : FiledropSender{}, receiver);
  for (;;) {
    RequestReader req;
    auto read = detail::read_head(stream, conn.buf, req);
    // The limit covers the wait for the head, idle time between requests included, but not the
    // body.
    auto head = co_await base::with_timeout(timing.head_limit, std::move(read));
    // Three outcomes are told apart: an empty optional is the timeout, an error is a failed read,
    // and false is a connection that ended before another request, which counts as a good end.
    if (!head) co_return base::Error("等待請求標頭逾時");
    if (!head->ok()) co_return std::move(*head).error();
    if (!**head) co_return base::ok_status();
    Reply reply;
    if (refusal) {
      reply = Reply{text_response(403, *refusal), false, req.expect_continue && !req.is_done()};
    } else {
      reply = co_await conn.handle(req);
    }
    PEMVO_CO_CHECK(co_await detail::write_all(stream, reply.bytes));
    if (reply.close) co_return base::ok_status();
    // Must run before the next read_head, which would otherwise take the leftover body for a
    // request. It comes after the answer, so the client need not finish sending to learn of a
    // refusal.
    if (!reply.body_read) PEMVO_CO_CHECK(co_await drop_body(stream, conn.buf, req));
    if (!req.keep_alive()) co_return base::ok_status();
  }
}

}  // namespace

base::Task<void> peerapi_serve_conn(std::unique_ptr<rd_relay::PipeStream> conn, CallerVerdict verdict,
                                    std::shared_ptr<FiledropReceiver> receiver, FiledropTiming timing) {
  // serve gets only a reference; `conn` stays owned here until the write side has been shut down,
  // whether serving ended well or badly.
  auto served = co_await serve(*conn, std::move(verdict), std::move(receiver), timing);
  if (!served.ok()) PEMVO_DEBUG(kNodeTarget, "Filedrop 連線結束", {"error", served.error().message()});
  (void)co_await conn->shutdown_write();
}

}  // namespace pemvo::filedrop
