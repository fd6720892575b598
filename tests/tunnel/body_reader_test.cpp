// Bodies read behind a parsed head when their bytes come in pieces: a piece
// may end inside a chunk-size line, and a small destination fills before
// what is buffered is used up. Each answer is read once by the general
// parser alone and once as the ingress reads answers (a plain head in one
// pass, the general parser for the rest).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>
#include <vector>

#include "beast_fields.h"

namespace asio = boost::asio;
using pemvo::tunnel::BodyReader;
using pemvo::tunnel::HeadParser;
using pemvo::tunnel::MessageHead;

namespace {

struct Outcome {
  bool plain = false;
  bool finished = false;
  boost::system::error_code ec;
  std::string body;
};

asio::awaitable<void> read_answer(asio::local::stream_protocol::socket& in, size_t piece, bool plain_first,
                                  Outcome& out) {
  boost::beast::flat_buffer buffer;
  MessageHead head;
  std::optional<HeadParser<false>> parser;
  pemvo::tunnel::PlainAnswer plain;
  bool is_plain = false;
  if (plain_first) {
    out.ec = co_await pemvo::tunnel::read_answer_head(in, buffer, plain, is_plain, parser, head, false);
  } else {
    out.ec = co_await pemvo::tunnel::read_final_answer_head(in, buffer, parser, head, false);
  }
  if (out.ec) co_return;
  out.plain = is_plain;
  if (is_plain) buffer.consume(plain.size);
  BodyReader<false> reader = is_plain ? BodyReader<false>(plain.length, buffer) : BodyReader<false>(*parser, buffer);
  std::vector<char> into(piece);
  while (!reader.done()) {
    auto got = reader.read_buffered(into.data(), into.size());
    if (!got) got = co_await reader.read_more(in, into.data(), into.size());
    if (got->first) {
      out.ec = got->first;
      co_return;
    }
    out.body.append(into.data(), got->second);
  }
  out.finished = true;
}

}  // namespace

TEST(BodyReader, BodiesArrivingInPieces) {
  const struct {
    const char* what;
    std::vector<std::string> pieces;  // the first holds the head
    size_t read_size;
    bool plain;  // read in one pass where the ingress reads so
  } cases[] = {
      {"chunk-size line cut after its CR",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r", "\nhello\r\n3\r\nab", "c\r\n0\r\n\r\n"},
       64,
       false},
      {"chunked body taken 2 bytes at a time",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"},
       2,
       false},
      {"told length, part with the head",
       {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nhel", "lo", "abc"},
       3,
       true},
      {"told length, head alone", {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n", "helloabc"}, 64, true},
      {"told length, all with the head, taken 3 bytes at a time",
       {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nhelloabc"},
       3,
       true},
      {"told length, head cut in two", {"HTTP/1.1 200 OK\r\nContent-Len", "gth: 8\r\n\r\nhelloabc"}, 64, false},
  };
  for (const auto& c : cases) {
    for (const bool plain_first : {false, true}) {
      asio::io_context io;
      asio::local::stream_protocol::socket agent(io), origin(io);
      asio::local::connect_pair(agent, origin);
      Outcome out;
      asio::co_spawn(io, read_answer(agent, c.read_size, plain_first, out), asio::detached);
      // Each piece is written once the reader has taken all before it and
      // waits for more.
      for (const std::string& piece : c.pieces) {
        asio::write(origin, asio::buffer(piece));
        io.restart();
        io.poll();
      }
      EXPECT_TRUE(out.finished) << c.what << ": " << out.ec.message();
      EXPECT_EQ(out.body, "helloabc") << c.what;
      EXPECT_EQ(out.plain, plain_first && c.plain) << c.what;
    }
  }
}

// Which answer heads the one-pass reader takes (all else goes to the general
// parser, which a fuzz target holds it against), and what it makes of the
// connection.
TEST(PlainAnswer, WhichHeadsAreReadInOnePass) {
  const struct {
    const char* head;
    bool plain;
    bool keep_alive;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n", true, true},
      {"HTTP/1.1 404 \r\ncontent-length:0\r\nConnection: Close\r\n\r\n", true, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", true, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: x-a, Keep-Alive\r\n\r\n", true, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", false, false},  // ends with the connection
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", false, false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A: 1\r\n 2\r\n\r\n", false, false},  // folded
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A: caf\xc3\xa9\r\n\r\n", false, false},
      // Long values, read 16 bytes at a time: a byte outside them found far in.
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A: aaaaaaaaaaaaaaaaaaaaaaaa\tb\r\n\r\n", true, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A: aaaaaaaaaaaaaaaaaaaaaaaaa\x7f\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A: aaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A: aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nX-B: 1\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\nX-A: 1\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nUpgrade: x\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false, false},  // not whole yet
  };
  for (const auto& c : cases) {
    pemvo::tunnel::PlainAnswer plain;
    const bool taken = pemvo::tunnel::read_plain_answer(c.head, plain);
    EXPECT_EQ(taken, c.plain) << c.head;
    if (taken) EXPECT_EQ(plain.keep_alive, c.keep_alive) << c.head;
  }
}
