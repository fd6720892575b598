// A byte stream that gives the fuzzer's input out in small reads and takes
// every write.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "rd_relay/pipe.h"

namespace pemvo::filedrop::fuzzing {

// Reads move a cursor over borrowed input, which must outlive the stream; once it is used up they
// give 0 with no error. Writes gather in a public string and never affect what is read.
class MemoryStream final : public rd_relay::PipeStream {
 public:
  MemoryStream(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
  boost::asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override {
    // With 10 bytes left, a step of 4 and a large buffer, reads give 4, 4, 2 and then 0.
    const size_t n = std::min({buf.size(), size_ - at_, step_});
    if (n > 0) std::memcpy(buf.data(), data_ + at_, n);
    at_ += n;
    co_return n;
  }
  boost::asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  boost::asio::awaitable<base::Status> shutdown_write() override { co_return base::ok_status(); }

  std::string written;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t step_;
  size_t at_ = 0;
};

}  // namespace pemvo::filedrop::fuzzing
