#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/drained_read.h"

namespace pemvo::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

struct Pair {
  asio::io_context io;
  tcp::socket reader{io};
  tcp::socket peer{io};

  explicit Pair(bool hinted) {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    if (hinted) EXPECT_TRUE(enable_drained_reads(reader));
  }

  void send(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }

  // Starts a read of up to `size` bytes; `then` runs before the loop does,
  // with the read outstanding. What the read gave, or nothing when it had
  // not completed within five seconds.
  template <class Then>
  std::optional<std::string> read(size_t size, Then then) {
    std::string buffer(size, '\0');
    std::optional<std::string> got;
    reader.async_read_some(DrainedRead{asio::buffer(buffer)}, [&](const error_code& ec, size_t n) {
      got = ec == asio::error::eof ? std::string("<end>") : ec ? "<" + ec.message() + ">" : buffer.substr(0, n);
    });
    then();
    io.restart();
    io.run_for(5s);
    return got;
  }
  std::optional<std::string> read(size_t size) {
    return read(size, [] {});
  }
};

TEST(DrainedRead, GivesEveryByteAndTheEndWhateverTheyCameWith) {
  for (const bool hinted : {true, false}) {
    SCOPED_TRACE(hinted ? "hinted" : "plain");
    {
      // The end came with the bytes, in one event for the waiting read: a
      // read that takes them all must not leave the next one waiting for an
      // event that will not come.
      Pair p(hinted);
      EXPECT_EQ(p.read(64, [&] {
        p.send("abc");
        p.peer.shutdown(tcp::socket::shutdown_send);
      }), "abc");
      EXPECT_EQ(p.read(64), "<end>");
    }
    {
      // Bytes left behind a full buffer are read at once; those that come
      // after the socket was drained wake the read waiting for them.
      Pair p(hinted);
      p.send("abcdefghij");
      EXPECT_EQ(p.read(4), "abcd");
      EXPECT_EQ(p.read(4), "efgh");
      EXPECT_EQ(p.read(4), "ij");
      EXPECT_EQ(p.read(64, [&] { p.send("klm"); }), "klm");
      EXPECT_EQ(p.read(64, [&] { p.peer.shutdown(tcp::socket::shutdown_send); }), "<end>");
    }
    {
      // A reset after the socket was drained ends the waiting read.
      Pair p(hinted);
      p.send("abc");
      EXPECT_EQ(p.read(64), "abc");
      const auto reset = p.read(64, [&] {
        p.peer.set_option(asio::socket_base::linger(true, 0));
        p.peer.close();
      });
      EXPECT_EQ(reset, "<" + asio::error::make_error_code(asio::error::connection_reset).message() + ">");
    }
  }
}

}  // namespace
}  // namespace pemvo::net
