/*
 * Carries the local channel's line protocol over a stream socket. A client connects, writes one
 * JSON request line, then copies reply lines to an output stream until the other end closes,
 * picking the exit code out of a specially marked line. The node's side reads the request line
 * here under a deadline and a length limit; turning it into a request is done elsewhere.
 */
#include "vpn_node/ipc.h"

#include <unistd.h>

#include <charconv>
#include <type_traits>
#include <variant>
#include <ostream>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.h"
#include "base/clock.h"
#include "base/json_write.h"
#include "base/unicode.h"
#include "platform/local_channel.h"
#include "vpn_node/instance.h"

namespace pemvo::vpn_node {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReplyTooLong = "本機通道的回應太長";

base::Error io_error(const boost::system::error_code& ec, std::string what) {
  return base::Error(ec.message()).context(std::move(what));
}

}  // namespace

std::string write_ipc_request(const IpcRequest& request) {
  std::string out;
  out.reserve(128);
  base::json::Writer w(out);
  w.begin_object();
  std::visit(
      [&w](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, IpcStatus>) {
          w.member("cmd", "status");
        } else if constexpr (std::is_same_v<R, IpcPing>) {
          w.member("cmd", "ping").member("peer", r.peer).member("count", r.count);
        } else if constexpr (std::is_same_v<R, IpcFileSend>) {
          // The last branch takes whatever type is left, so a new request type needs a branch of
          // its own or it would be written as file_dir.
          w.member("cmd", "file_send").member("peer", r.peer);
        } else {
          w.member("cmd", "file_dir");
        }
      },
      request);
  w.end_object();
  return out;
}

asio::awaitable<std::optional<IpcPipe>> ipc_connect(Path key_file, IpcClientTiming timing) {
  const auto path = vpn_channel_path(key_file);
  if (!path.ok()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    const auto c = platform::connect_local_channel(*path);
    if (c.kind == platform::LocalChannelConnect::Kind::connected) {
      IpcPipe pipe(ex);
      boost::system::error_code ec;
      pipe.assign(asio::local::stream_protocol(), c.fd, ec);
      // The pipe owns the descriptor only once assign has succeeded, so on failure it must be
      // closed by hand.
      if (ec) {
        ::close(c.fd);
        co_return std::nullopt;
      }
      co_return std::optional<IpcPipe>(std::move(pipe));
    }
    // Neither connected nor absent counts as busy and is tried again: with busy_retries at 2 there
    // are three attempts and two waits.
    if (c.kind == platform::LocalChannelConnect::Kind::absent || attempt >= timing.busy_retries) {
      co_return std::nullopt;
    }
    asio::steady_timer timer(ex, timing.busy_retry_delay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
  }
}

// Reads byte by byte so that nothing after the line feed is taken from the pipe; what follows is
// left for the next read. An end of stream also ends the line, so a peer that closes at once
// yields an empty string, not an error.
asio::awaitable<base::Result<std::string>> ipc_read_reply(IpcPipe& pipe) {
  std::string line;
  for (;;) {
    char c = 0;
    boost::system::error_code ec;
    const size_t n =
        co_await pipe.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) co_return io_error(ec, "read local channel");
    if (n == 0) continue;
    if (c == '\n') break;
    if (line.size() + 1 > kMaxIpcReplyLine) co_return base::Error(std::string(kReplyTooLong));
    line.push_back(c);
  }
  co_return base::lossy_utf8(line);
}

// Anything that is not entirely a number in int32 range gives 1: empty text, "12x" and
// "2147483648" all do. The plus sign is removed by hand because from_chars does not accept one, so
// "+5" gives 5.
int32_t parse_ipc_exit_code(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+-1" is no number.
    if (!text.empty() && text.front() == '-') return 1;
  }
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 1;
  return v;
}

asio::awaitable<base::Result<int32_t>> ipc_exchange(IpcPipe& pipe, IpcRequest request, std::ostream& out) {
  std::string line = write_ipc_request(request);
  line.push_back('\n');
  boost::system::error_code ec;
  co_await asio::async_write(pipe, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return io_error(ec, "write local channel");

  // Stays 1 when the stream ends without an exit code line; if several arrive, the last one
  // counts.
  int32_t code = 1;
  std::string buf;
  char chunk[4096];
  bool ended = false;
  while (!ended) {
    const size_t n =
        co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      ended = true;
    } else if (ec) {
      co_return io_error(ec, "read local channel");
    }
    buf.append(chunk, n);
    size_t start = 0;
    // Handles each complete line and keeps the rest for the next read: after "ab\ncd", "ab" is
    // printed and "cd" waits. UTF-8 is checked on whole lines, so a character split between two
    // reads does no harm.
    for (;;) {
      size_t nl = buf.find('\n', start);
      // The last line may end with the stream instead of a line feed.
      if (nl == std::string::npos && !(ended && start < buf.size())) break;
      if (nl == std::string::npos) nl = buf.size();
      std::string_view l(buf.data() + start, nl - start);
      // When the last line has no line feed, nl + 1 would lie past the end of the buffer, and the
      // erase below would throw.
      start = std::min(nl + 1, buf.size());
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (!base::is_valid_utf8(l)) co_return base::Error("stream did not contain valid UTF-8").context("read local channel");
      // A leading NUL byte marks the exit code line, which is not printed. Reading goes on after
      // it until the stream ends.
      if (!l.empty() && l.front() == '\0') {
        code = parse_ipc_exit_code(l.substr(1));
      } else {
        out << l << '\n';
      }
      if (start >= buf.size()) break;
    }
    buf.erase(0, start);
  }
  out.flush();
  co_return code;
}

asio::awaitable<std::optional<IpcRequestLine>> read_ipc_request_line(IpcPipe& pipe,
                                                                    std::chrono::milliseconds limit) {
  // One deadline covers the whole line, so a client that sends it in small pieces gets no extra
  // time.
  const auto deadline = base::SystemClock::instance().steady_now() + limit;
  std::string buf;
  char chunk[4096];
  for (;;) {
    boost::system::error_code ec;
    auto got = co_await base::with_deadline(deadline, pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec)));
    if (!got) co_return std::nullopt;
    if (ec == asio::error::eof && !buf.empty()) {
      // The last line may end with the stream instead of a line feed.
      IpcRequestLine out;
      out.line = std::move(buf);
      co_return out;
    }
    if (ec) co_return std::nullopt;
    const size_t n = *got;
    buf.append(chunk, n);
    // Only the new bytes are searched, since the earlier ones held no line feed: with 5 bytes kept
    // and 3 read, the search starts at 5.
    const size_t nl = buf.find('\n', buf.size() - n);
    if (nl != std::string::npos) {
      if (nl > kMaxIpcRequestLine) co_return std::nullopt;
      IpcRequestLine out;
      // Bytes already read past the line feed cannot go back into the pipe, so they are handed to
      // the caller.
      out.after = buf.substr(nl + 1);
      buf.resize(nl);
      out.line = std::move(buf);
      co_return out;
    }
    if (buf.size() > kMaxIpcRequestLine) co_return std::nullopt;
  }
}

asio::awaitable<base::Result<IpcOutcome>> ipc_call(Path key_file, IpcRequest request, std::ostream& out) {
  auto pipe = co_await ipc_connect(key_file);
  // Every reason for having no connection ends up here, including a missing channel folder and a
  // node that stayed busy; errors after connecting are returned as errors.
  if (!pipe) co_return IpcOutcome(NoNode{});
  auto code = co_await ipc_exchange(*pipe, std::move(request), out);
  if (!code.ok()) co_return std::move(code).error();
  co_return IpcOutcome(static_cast<int>(*code));
}

}  // namespace pemvo::vpn_node
