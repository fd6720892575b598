// How the control connection's lines come out of what the reads deliver:
// every line one read brings is taken without another read, a line cut by
// the end of the buffer is kept whole, and the line limit holds.
#include "tunnel/line_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <deque>

namespace pemvo::tunnel {
namespace {

namespace asio = boost::asio;

// Delivers one scripted chunk per read (cut to the room the read offers),
// then the end of the stream.
class ScriptedStream : public rd_core::ByteStream {
 public:
  explicit ScriptedStream(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  rd_core::Awaitable<size_t> read_some(std::span<uint8_t> buf, std::error_code& ec) override {
    ++reads;
    ec.clear();
    if (chunks_.empty()) co_return 0;
    std::string& c = chunks_.front();
    const size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  rd_core::Awaitable<size_t> write_some(std::span<const uint8_t> buf, std::error_code& ec) override {
    ec.clear();
    co_return buf.size();
  }
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
};

// Every line until the end of the stream ("<end>") or an error ("!" and its text).
std::vector<std::string> read_lines(ScriptedStream& stream) {
  std::vector<std::string> out;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    LineReader reader(stream);
    for (;;) {
      auto line = co_await reader.next_line();
      if (!line.ok()) {
        out.push_back("!" + line.error().message());
        co_return;
      }
      if (!*line) {
        out.push_back("<end>");
        co_return;
      }
      out.emplace_back(**line);
    }
  }, asio::detached);
  io.run();
  return out;
}

TEST(ControlLineReader, LinesFromWhatTheReadsDeliver) {
  const std::string near_full(LineReader::kReadChunk - 10, 'a');  // leaves 9 bytes before the buffer's end
  const std::string max_line = std::string(LineReader::kMaxLine - 1, 'm') + "\n";
  const std::string over_long = std::string(LineReader::kMaxLine, 'o') + "\n";
  // Pieces of `text`, `size` bytes each.
  const auto pieces = [](const std::string& text, size_t size) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    int reads;  // the last one finds the end of the stream
  };
  const std::vector<Case> cases = {
      {"three lines in one read", {"a\nbb\nccc\n"}, {"a\n", "bb\n", "ccc\n", "<end>"}, 2},
      {"a line over three reads", {"{\"t\":", "\"ping\"", ",\"ts\":1}\nx\n"},
       {"{\"t\":\"ping\",\"ts\":1}\n", "x\n", "<end>"}, 4},
      {"a line cut by the end of the buffer moves to its front",
       {near_full + "\nhead-of-", "-the-second\n"},
       {near_full + "\n", "head-of--the-second\n", "<end>"}, 3},
      {"the longest line, in pieces smaller than a read", pieces(max_line + "z\n", 1000),
       {max_line, "z\n", "<end>"}, 67},
      {"the longest line, a read's worth at a time", pieces(max_line, LineReader::kReadChunk),
       {max_line, "<end>"}, 5},
      {"a byte over the limit", pieces(over_long, 4096), {"!控制訊息超過 65536 bytes"}, 17},
      {"no line feed at the limit", {std::string(LineReader::kMaxLine + 1, 'n')},
       {"!控制訊息超過 65536 bytes"}, 5},
      {"bytes without a line feed at the end", {"a\nrest"}, {"a\n", "rest", "<end>"}, 2},
      {"nothing", {}, {"<end>"}, 1},
  };
  for (const Case& c : cases) {
    ScriptedStream stream(c.chunks);
    EXPECT_EQ(read_lines(stream), c.lines) << c.what;
    EXPECT_EQ(stream.reads, c.reads) << c.what;
  }
}

}  // namespace
}  // namespace pemvo::tunnel
