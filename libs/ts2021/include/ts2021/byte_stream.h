// An async byte stream as the control channel sees it: the TCP or TLS
// connection under the Noise transport, the Noise transport itself under
// HTTP/2, and in-memory doubles in tests. Only <boost/asio/awaitable.hpp> is
// pulled in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace pemvo::ts2021 {

template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At most buf.size() bytes; 0 bytes without an error is the end of stream.
  virtual Awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // At most buf.size() bytes; 0 bytes without an error is a stuck stream
  // that the caller reports as "write zero".
  virtual Awaitable<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) = 0;
  // Pushes out anything the stream itself buffers.
  virtual Awaitable<base::Status> flush() { co_return base::ok_status(); }
  // Closes the connection at once; pending operations fail.
  virtual void close() = 0;
};

// Writes all of `buf`; "write zero" (StreamErrc::kWriteZero) when the stream
// takes nothing.
Awaitable<base::Status> write_all(ByteStream& stream, std::span<const std::uint8_t> buf);

}  // namespace pemvo::ts2021
