// Bodies read behind a parsed head when their bytes come in pieces: a piece
// may end inside a chunk-size line, and a small destination fills before
// what is buffered is used up.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

#include "beast_fields.h"

namespace asio = boost::asio;
using pemvo::tunnel::BodyReader;
using pemvo::tunnel::HeadParser;
using pemvo::tunnel::MessageHead;

namespace {

struct Outcome {
  bool finished = false;
  boost::system::error_code ec;
  std::string body;
};

asio::awaitable<void> read_answer(asio::local::stream_protocol::socket& in, size_t piece, Outcome& out) {
  boost::beast::flat_buffer buffer;
  MessageHead head;
  HeadParser<false> parser(head);
  out.ec = co_await pemvo::tunnel::read_head(in, buffer, parser);
  if (out.ec) co_return;
  BodyReader<false> reader(parser, buffer);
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
  } cases[] = {
      {"chunk-size line cut after its CR",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r", "\nhello\r\n3\r\nab", "c\r\n0\r\n\r\n"},
       64},
      {"chunked body taken 2 bytes at a time",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"},
       2},
      {"told length, part with the head",
       {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nhel", "lo", "abc"},
       3},
      {"told length, head alone", {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n", "helloabc"}, 64},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::local::stream_protocol::socket agent(io), origin(io);
    asio::local::connect_pair(agent, origin);
    Outcome out;
    asio::co_spawn(io, read_answer(agent, c.read_size, out), asio::detached);
    // Each piece is written once the reader has taken all before it and
    // waits for more.
    for (const std::string& piece : c.pieces) {
      asio::write(origin, asio::buffer(piece));
      io.restart();
      io.poll();
    }
    EXPECT_TRUE(out.finished) << c.what << ": " << out.ec.message();
    EXPECT_EQ(out.body, "helloabc") << c.what;
  }
}
