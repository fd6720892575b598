// The "h2" ingress's connection and streams, shared by its parts: the
// nghttp2 session plumbing (ingress_h2.cpp), the origin exchange of each
// stream (ingress_h2_exchange.cpp) and the hand-back of origin connections
// as answers end (ingress_h2_handback.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/container/small_vector.hpp>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "beast_fields.h"
#include "tunnel/ingress.h"
#include "tunnel/origin.h"

namespace pemvo::tunnel::h2 {

inline constexpr size_t kBodyChunk = 64 * 1024;

// Pieces of a body first in, first out. Most streams hold one or two at a
// time (a small answer, a request without a body), which stay inside.
class PieceQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::string& front() { return items_[head_]; }
  void push_back(std::string piece) { items_.push_back(std::move(piece)); }
  std::string take_front() {
    std::string piece = std::move(items_[head_++]);
    if (empty()) clear();
    return piece;
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }
  size_t bytes() const {
    size_t n = 0;
    for (size_t i = head_; i < items_.size(); ++i) n += items_[i].size();
    return n;
  }

 private:
  boost::container::small_vector<std::string, 2> items_;
  size_t head_ = 0;
};

// A wake-up for the one task of a stream, made only when that task first
// waits: most streams never wait (no request body to pace, an answer well
// within what may be queued).
class StreamSignal {
 public:
  void notify() {
    if (notify_) {
      notify_->notify_one();
    } else {
      pending_ = true;
    }
  }
  base::Task<void> wait() {
    if (!notify_) {
      notify_ = std::make_unique<base::Notify>();
      if (std::exchange(pending_, false)) co_return;
    }
    co_await notify_->wait();
  }

 private:
  std::unique_ptr<base::Notify> notify_;
  bool pending_ = false;
};

struct H2Stream {
  int32_t id = 0;
  HeaderList headers;
  std::string method, path, authority;
  size_t header_bytes = 0;
  // Request body as it arrives, until `body_end`.
  PieceQueue body_in;
  bool body_end = false;
  StreamSignal body_ready;
  // Answer body waiting for the data provider; the front piece is sent
  // from `out_offset` on.
  PieceQueue out;
  size_t out_offset = 0;
  size_t out_bytes = 0;
  bool out_end = false;
  StreamSignal room;
  bool closed = false;
  bool task_started = false;
  bool discard_body = false;  // answered without the body
};

struct H2Conn {
  explicit H2Conn(boost::asio::ip::tcp::socket s, IngressContext c) : socket(std::move(s)), ctx(std::move(c)) {}
  ~H2Conn() {
    if (session != nullptr) nghttp2_session_del(session);
  }
  boost::asio::ip::tcp::socket socket;
  IngressContext ctx;
  // The connection's executor: every stream task runs there too, so
  // nothing here is touched from two threads.
  boost::asio::any_io_executor executor;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams;
  base::Notify want_write;
  // Bytes for the visitor not yet written, and whether the writer has a
  // write of them under way.
  std::string out;
  bool writing = false;
  // Answers ended since bytes were last written.
  size_t answers_unsent = 0;
  // The visitor's bytes are read only in place, never by an outstanding
  // read: the reader waits for them and so does each finished answer
  // (read_waiting), in order.
  std::vector<uint8_t> in = std::vector<uint8_t>(kBodyChunk);
  std::optional<base::Error> read_error;
  bool read_ended = false;
  bool dead = false;
  std::chrono::steady_clock::time_point last_received;
  bool ping_outstanding = false;
  std::shared_ptr<H2Conn> self_for_callbacks;  // not owning: see user data
  // Answer pieces the visitor has been sent, kept for the next answers so
  // that each small answer does not allocate its own.
  std::vector<std::string> spare_pieces;
};

// What a stream's task starts from, worked out as its request head
// arrives: either the text answer the request gets, or the origin request
// with an idle connection taken for it, when one was there.
struct StreamStart {
  std::optional<TextAnswer> answer;
  HttpRule rule;
  std::string head;
  BodyFraming framing;
  std::shared_ptr<OriginConnection> conn;
};

// Session plumbing (ingress_h2.cpp).
std::string spare_piece(H2Conn& c);
void wake_writer(H2Conn& c);
// Writes what the session has for the visitor now, as far as the socket
// takes it without waiting, and takes in what the visitor sent meanwhile.
void send_answers(H2Conn& c);
void submit_answer(H2Conn& c, H2Stream& s, unsigned status, const HeaderList& headers, bool body,
                   std::optional<uint64_t> length);
// The agent's own answer, whole; the request's body is dropped.
void submit_text(H2Conn& c, H2Stream& s, const TextAnswer& answer);

// The origin exchange (ingress_h2_exchange.cpp).
StreamStart prepare_stream(H2Conn& c, H2Stream& s);
boost::asio::awaitable<void> stream_task(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2Stream> s,
                                         StreamStart start);

// The hand-back (ingress_h2_handback.cpp): an origin connection whose
// answer has ended goes back to the pool of `rule`; an answer handed to the
// session in full is sent with those ended in the same wake-up.
void hand_back(H2Conn& c, const HttpRule& rule, std::shared_ptr<OriginConnection> conn);
void answer_ended(H2Conn& c);

}  // namespace pemvo::tunnel::h2
