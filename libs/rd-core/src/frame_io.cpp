#include "rd_core/frame_io.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pemvo::rd_core {

namespace asio = boost::asio;

namespace {

// read_frame reserves no more than this on the strength of a header alone and
// reads through a scratch area of kScratch bytes.
constexpr size_t kMaxUpfront = 256 * 1024;
constexpr size_t kScratch = 16384;
// next_frame reads into at least this much room.
constexpr size_t kMinFreeBeforeRead = 16384;
constexpr size_t kGrowBy = 65536;
// Frames at least this large skip the receive buffer: their payload is read
// into the vector handed out, so it is not copied again (video frames of a
// few hundred KiB included).
constexpr size_t kDirectRead = FrameBuffer::kInitialCapacity;
// A large frame's vector reserves at most this far ahead of the bytes
// received, and is filled in steps of kBigStep.
constexpr size_t kMaxRoomAhead = 4 * 1024 * 1024;
constexpr size_t kBigStep = 256 * 1024;
constexpr size_t kMaxHeader = 4;

template <class Socket>
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(Socket& s) : s_(s) {}
  Awaitable<size_t> read_some(std::span<uint8_t> buf, std::error_code& ec) override {
    boost::system::error_code bec;
    size_t n = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                           asio::redirect_error(asio::use_awaitable, bec));
    if (bec == asio::error::eof) {
      ec.clear();
      co_return 0;
    }
    ec = bec;
    co_return n;
  }
  size_t read_ready(std::span<uint8_t> buf, std::error_code& ec) override {
    boost::system::error_code bec;
    size_t n = 0;
    if (s_.non_blocking()) {
      // The read itself says that nothing has arrived: no call per read to
      // ask how much has.
      n = s_.read_some(asio::buffer(buf.data(), buf.size()), bec);
      if (bec == asio::error::would_block || bec == asio::error::try_again) {
        ec = std::make_error_code(std::errc::operation_would_block);
        return 0;
      }
    } else {
      const size_t ready = s_.available(bec);
      if (!bec && ready == 0) {
        ec = std::make_error_code(std::errc::operation_would_block);
        return 0;
      }
      // As many bytes as are waiting: the read does not block.
      if (!bec) n = s_.read_some(asio::buffer(buf.data(), std::min(buf.size(), ready)), bec);
    }
    if (bec == asio::error::eof) {
      ec.clear();
      return 0;
    }
    ec = bec;
    return n;
  }
  Awaitable<size_t> write_some(std::span<const uint8_t> buf, std::error_code& ec) override {
    boost::system::error_code bec;
    size_t n = co_await s_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                            asio::redirect_error(asio::use_awaitable, bec));
    ec = bec;
    co_return n;
  }

 private:
  Socket& s_;
};

// Reads exactly buf.size() bytes. False with `ec` unset means the stream ended first.
Awaitable<bool> read_exact(ByteStream& s, std::span<uint8_t> buf, std::error_code& ec) {
  size_t done = 0;
  while (done < buf.size()) {
    size_t n = co_await s.read_some(buf.subspan(done), ec);
    if (n == 0) {
      co_return false;
    }
    ec.clear();
    done += n;
  }
  co_return true;
}

}  // namespace

std::unique_ptr<ByteStream> byte_stream(TcpSocket& socket) {
  return std::make_unique<SocketStream<TcpSocket>>(socket);
}
std::unique_ptr<ByteStream> byte_stream(LocalSocket& socket) {
  return std::make_unique<SocketStream<LocalSocket>>(socket);
}

Awaitable<base::Status> write_frame(ByteStream& stream, std::span<const uint8_t> payload) {
  auto frame = encode_frame(payload);
  if (!frame.ok()) co_return std::move(frame).error();
  std::span<const uint8_t> rest(*frame);
  while (!rest.empty()) {
    std::error_code ec;
    size_t n = co_await stream.write_some(rest, ec);
    if (ec) co_return base::Error::from_code(ec);
    if (n == 0) co_return frame_error(FrameErrc::kWriteZero);
    rest = rest.subspan(n);
  }
  co_return base::Status();
}

Awaitable<base::Status> write_frame(TcpSocket& socket, std::span<const uint8_t> payload) {
  SocketStream<TcpSocket> s(socket);
  co_return co_await write_frame(s, payload);
}

Awaitable<FrameRead> read_frame(ByteStream& stream) {
  std::error_code ec;
  uint8_t header[4] = {0, 0, 0, 0};
  if (!co_await read_exact(stream, std::span(header, 1), ec)) {
    if (ec) co_return base::Error::from_code(ec);
    co_return std::optional<std::vector<uint8_t>>();
  }
  size_t k = header[0] & 3u;
  if (k > 0 && !co_await read_exact(stream, std::span(header + 1, k), ec)) {
    if (ec) co_return base::Error::from_code(ec);
    co_return frame_error(FrameErrc::kEarlyEof);
  }
  uint32_t h = 0;
  for (int i = 0; i < 4; ++i) h |= static_cast<uint32_t>(header[i]) << (8 * i);
  if (h > kMaxFrameHeaderValue) co_return frame_error(FrameErrc::kPacketTooBig);
  size_t remaining = h >> 2;
  std::vector<uint8_t> payload;
  payload.reserve(std::min(remaining, kMaxUpfront));
  uint8_t scratch[kScratch];
  while (remaining > 0) {
    size_t chunk = std::min(remaining, kScratch);
    if (!co_await read_exact(stream, std::span(scratch, chunk), ec)) {
      if (ec) co_return base::Error::from_code(ec);
      co_return frame_error(FrameErrc::kEarlyEof);
    }
    payload.insert(payload.end(), scratch, scratch + chunk);
    remaining -= chunk;
  }
  co_return std::optional<std::vector<uint8_t>>(std::move(payload));
}

Awaitable<FrameRead> read_frame(TcpSocket& socket) {
  SocketStream<TcpSocket> s(socket);
  co_return co_await read_frame(s);
}

namespace {

// The frame at the front of a buffer as far as its header says: header 0
// while the header is not all here.
struct Front {
  size_t header = 0;
  size_t len = 0;
  bool too_big = false;
};
inline Front front_of(const FrameBuffer& buffer) {
  const size_t have = buffer.size();
  if (have == 0) return {};
  const uint8_t* p = buffer.data();
  const size_t hn = (p[0] & 3u) + 1;
  if (have < hn) return {};
  uint32_t h = 0;
  for (size_t i = 0; i < hn; ++i) h |= static_cast<uint32_t>(p[i]) << (8 * i);
  return Front{hn, h >> 2, h > kMaxFrameHeaderValue};
}

}  // namespace

std::vector<uint8_t> FramePool::take() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(free_.back());
  free_.pop_back();
  bytes_ -= buffer.capacity();
  return buffer;
}

void FramePool::give_back(std::vector<uint8_t>&& buffer) {
  const size_t n = buffer.capacity();
  if (n < kDirectRead) return;
  std::lock_guard lock(mu_);
  if (free_.size() >= kMaxEntries || bytes_ + n > kMaxBytes) return;
  bytes_ += n;
  free_.push_back(std::move(buffer));
}

std::shared_ptr<const std::vector<uint8_t>> FramePool::hold(std::vector<uint8_t>&& frame) {
  // Small frames would not be kept: one allocation, as any shared vector.
  if (frame.capacity() < kDirectRead) return std::make_shared<const std::vector<uint8_t>>(std::move(frame));
  return std::shared_ptr<const std::vector<uint8_t>>(
      new std::vector<uint8_t>(std::move(frame)),
      [pool = weak_from_this()](const std::vector<uint8_t>* v) {
        std::unique_ptr<std::vector<uint8_t>> owned(const_cast<std::vector<uint8_t>*>(v));
        if (auto p = pool.lock()) p->give_back(std::move(*owned));
      });
}

FrameReader::FrameReader(TcpSocket& socket)
    : owned_(byte_stream(socket)), stream_(owned_.get()) {}
FrameReader::FrameReader(LocalSocket& socket)
    : owned_(byte_stream(socket)), stream_(owned_.get()) {}
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;
FrameReader::~FrameReader() = default;

// What the reader does next with what it holds: hand out a frame (in the
// payload step() filled), the end or a failure, give the caller a turn first
// (a frame is here but may not be handed out yet), or read into `room`.
struct FrameReader::Step {
  enum Kind { kFrame, kEnd, kFailed, kTurn, kRead };
  Kind kind;
  FrameErrc failure = FrameErrc::kPacketTooBig;
  std::span<uint8_t> room = {};
};

FrameReader::Step FrameReader::step(bool may_hand_out, std::vector<uint8_t>& payload) {
  auto failed = [](FrameErrc e) { return Step{Step::kFailed, e}; };
  auto read_into = [](std::span<uint8_t> room) { return Step{Step::kRead, FrameErrc::kPacketTooBig, room}; };
  if (big_active_) {
    if (big_have_ == big_len_) {
      if (!may_hand_out) return Step{Step::kTurn};
      big_active_ = false;
      after_big_ = true;
      big_.resize(big_len_);
      payload = std::move(big_);
      return Step{Step::kFrame};
    }
    if (at_eof_) return failed(FrameErrc::kClosedMidPacket);
    // Room for the next read: what the buffer already holds, else
    // zero-filled just ahead of it (so the fill is still in cache when the
    // read lands) and never far ahead of what arrived; the capacity was
    // reserved when the frame began. The read that ends the frame also
    // asks for the next frame's header (received() moves it to buffer_):
    // one read per frame instead of two while frames stream in.
    const size_t rest = big_len_ - big_have_;
    size_t want = std::min(rest, kBigStep);
    if (want == rest) want += kMaxHeader;
    if (big_.size() < big_have_ + want) big_.resize(big_have_ + want);
    return read_into(std::span(big_.data() + big_have_, want));
  }

  // The frame at the front of the buffer, if its header is here.
  const size_t have = buffer_.size();
  size_t hn = 0;
  if (have > 0) {
    const uint8_t* p = buffer_.data();
    const Front front = front_of(buffer_);
    hn = front.header;
    if (hn > 0) {
      if (front.too_big) return failed(FrameErrc::kPacketTooBig);
      const size_t len = front.len;
      if (have - hn >= len) {
        if (!may_hand_out) return Step{Step::kTurn};
        payload.assign(p + hn, p + hn + len);
        buffer_.consume(hn + len);
        after_big_ = false;
        return Step{Step::kFrame};
      }
      if (len >= kDirectRead) {
        // A large frame is read straight into its own vector (held by the
        // reader, so an abandoned call loses nothing).
        size_t part = have - hn;
        // A pooled buffer keeps its old size: the bytes up to it are
        // overwritten by the reads, not zero-filled first.
        big_ = pool_ ? pool_->take() : std::vector<uint8_t>();
        const size_t room = std::min(len, part + kMaxRoomAhead) + kMaxHeader;
        if (big_.capacity() < room) {
          big_.clear();
          big_.reserve(room);
        }
        if (big_.size() > len) big_.resize(len);
        if (big_.size() < part) big_.resize(part);
        if (part > 0) std::memcpy(big_.data(), p + hn, part);
        big_have_ = part;
        big_len_ = len;
        big_header_ = hn;
        big_active_ = true;
        buffer_.consume(have);
        return step(may_hand_out, payload);
      }
      // Room for the rest of the frame.
      size_t want = hn + len - have;
      if (buffer_.spare() < want) buffer_.reserve_more(want);
    }
  }

  if (at_eof_) return have == 0 ? Step{Step::kEnd} : failed(FrameErrc::kClosedMidPacket);
  if (buffer_.spare() < kMinFreeBeforeRead) {
    buffer_.reserve_more(kGrowBy);
  } else if (have <= kMinFreeBeforeRead) {
    // A short remainder (the start of the next frame) is moved to the front,
    // so that the read may take the whole buffer: fewer reads per stream.
    buffer_.compact();
  }
  std::span<uint8_t> room = buffer_.spare_span();
  // After a large frame the next is likely large too: read its header alone
  // first, so that none of its payload passes through this buffer.
  if (after_big_ && hn == 0) room = room.first(std::min(room.size(), kMaxHeader - have));
  return read_into(room);
}

std::optional<FrameRead> FrameReader::received(size_t n, const std::error_code& ec) {
  // Whatever arrived is committed before anything else can happen, the end
  // of the stream included: a call whose result is discarded must not make
  // the next one wait for an end that was already seen.
  if (big_active_) {
    big_have_ += n;
    if (big_have_ > big_len_) {
      // The next frame's first bytes, read with the end of this one.
      buffer_.append(std::span(big_.data() + big_len_, big_have_ - big_len_));
      big_have_ = big_len_;
    }
  } else {
    buffer_.commit(n);
  }
  if (n > 0) return std::nullopt;
  if (ec) return FrameRead(base::Error::from_code(ec));
  at_eof_ = true;
  return std::nullopt;
}

Awaitable<FrameRead> FrameReader::next_frame() {
  // Whether this call has been suspended. A coroutine that never was gets its
  // completion posted, so a racing branch could still win after it had taken
  // its frame out of the buffer; after a suspension the completion is
  // delivered at once, with no gap after the cancellation check below.
  bool suspended = false;
  for (;;) {
    // A cancelled call hands out nothing: a racing `||` would discard the
    // frame with the losing branch's result. The bytes stay buffered.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return base::Error::from_code(std::make_error_code(std::errc::operation_canceled));
    // Only a call that can be cancelled (one raced against something) needs
    // an extra turn before handing out a frame; a plain loop takes it at once.
    const bool needs_turn = !suspended && cs.slot().is_connected();
    std::vector<uint8_t> payload;
    const Step next = step(!needs_turn, payload);
    switch (next.kind) {
      case Step::kFrame:
        co_return std::optional<std::vector<uint8_t>>(std::move(payload));
      case Step::kEnd:
        co_return std::optional<std::vector<uint8_t>>();
      case Step::kFailed:
        co_return frame_error(next.failure);
      case Step::kTurn:
        co_await asio::post(asio::use_awaitable);
        suspended = true;
        continue;
      case Step::kRead:
        break;
    }
    std::error_code ec;
    const size_t n = co_await stream_->read_some(next.room, ec);
    suspended = true;
    if (auto failed = received(n, ec)) co_return std::move(*failed);
    // The cancellation check comes first.
  }
}

bool FrameReader::take_buffered(std::vector<uint8_t>& payload) {
  if (big_active_) return false;
  const Front f = front_of(buffer_);
  if (f.header == 0 || f.too_big || buffer_.size() - f.header < f.len) return false;
  const uint8_t* p = buffer_.data() + f.header;
  payload.assign(p, p + f.len);
  buffer_.consume(f.header + f.len);
  after_big_ = false;
  return true;
}

std::optional<FrameRead> FrameReader::try_next_frame() {
  // Small frames come many to a read: one already whole in the buffer is
  // taken here, with nothing between its bytes and the caller but the copy.
  if (std::vector<uint8_t> payload; take_buffered(payload)) {
    // Built in the return value itself: a named result would be moved.
    return std::optional<FrameRead>(std::in_place, std::optional<std::vector<uint8_t>>(std::move(payload)));
  }
  for (;;) {
    std::vector<uint8_t> payload;
    const Step next = step(true, payload);
    switch (next.kind) {
      case Step::kFrame:
        return FrameRead(std::optional<std::vector<uint8_t>>(std::move(payload)));
      case Step::kEnd:
        return FrameRead(std::optional<std::vector<uint8_t>>());
      case Step::kFailed:
        return FrameRead(frame_error(next.failure));
      case Step::kTurn:
      case Step::kRead:
        break;
    }
    std::error_code ec;
    const size_t n = stream_->read_ready(next.room, ec);
    if (n == 0 && ec == std::errc::operation_would_block) return std::nullopt;
    if (auto failed = received(n, ec)) return failed;
  }
}

}  // namespace pemvo::rd_core
