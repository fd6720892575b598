// An in-memory inner stream with a script of reads, for the transport tests.
#pragma once

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "ts2021/byte_stream.h"

namespace pemvo::ts2021::test {

// Eof and Fail are script steps next to plain byte chunks: a clean end of stream, and an error
// with the given text.
struct Eof {};
struct Fail {
  std::string text;
};
using ReadStep = std::variant<std::vector<std::uint8_t>, Eof, Fail>;

// Plays back reads_ in order and records what is written. Tests keep a raw reference to it after
// handing over ownership, so that reference is valid only while the connection lives.
class MemoryStream final : public ByteStream {
 public:
  enum class WriteMode { kAcceptAll, kStall, kZero };

  explicit MemoryStream(std::deque<ReadStep> reads = {}, WriteMode mode = WriteMode::kAcceptAll)
      : reads_(std::move(reads)), mode_(mode) {}

  Awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    ++read_calls;
    if (reads_.empty()) co_return base::Error("script exhausted");
    ReadStep& step = reads_.front();
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&step)) {
      // A chunk larger than buf is served over several reads, and one read never joins two chunks,
      // so a script controls where reads split.
      const std::size_t n = std::min(buf.size(), bytes->size());
      std::copy_n(bytes->begin(), n, buf.begin());
      bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(n));
      if (bytes->empty()) reads_.pop_front();
      co_return n;
    }
    // The step is not removed, so later reads fail with the same text.
    if (auto* fail = std::get_if<Fail>(&step)) co_return base::Error(fail->text);
    co_return std::size_t{0};  // Eof stays: every later read is an end too
  }

  Awaitable<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    ++write_calls;
    if (mode_ == WriteMode::kZero) co_return std::size_t{0};
    // Signals that a write has arrived, then waits on a local Notify that nobody else can reach.
    // The write never completes by itself.
    if (mode_ == WriteMode::kStall) {
      write_reached.notify_one();
      base::Notify never;
      co_await never.wait();
    }
    written.insert(written.end(), buf.begin(), buf.end());
    co_return buf.size();
  }

  void close() override { closed = true; }

  std::vector<std::uint8_t> written;
  int read_calls = 0;
  int write_calls = 0;
  bool closed = false;
  base::Notify write_reached;

 private:
  std::deque<ReadStep> reads_;
  WriteMode mode_;
};

}  // namespace pemvo::ts2021::test
