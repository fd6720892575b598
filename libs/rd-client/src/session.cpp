#include "rd_client/session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/cancel_async.h"
#include "base/log.h"
#include "rd_core/frame.h"

namespace pemvo::rd_client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using rd_viewer::Outputs;
using rd_viewer::ViewerState;

base::Task<std::shared_ptr<const void>> QueueBudget::take(size_t n) {
  for (;;) {
    if (auto token = try_take(n)) co_return std::move(*token);
    co_await freed_.wait();
  }
}

std::optional<std::shared_ptr<const void>> QueueBudget::try_take(size_t n) {
  {
    std::lock_guard lk(mu_);
    if (queued_ != 0 && queued_ + n > limit_) return std::nullopt;
    queued_ += n;
  }
  return held(n);
}

base::Task<void> QueueBudget::room_ahead() {
  while (!has_room_ahead()) co_await freed_.wait();
}

bool QueueBudget::has_room_ahead() const {
  std::lock_guard lk(mu_);
  return queued_ == 0 || queued_ + ahead_ <= limit_;
}

std::shared_ptr<const void> QueueBudget::hold(size_t n) {
  {
    std::lock_guard lk(mu_);
    queued_ += n;
  }
  return held(n);
}

std::shared_ptr<const void> QueueBudget::held(size_t n) {
  auto self = shared_from_this();
  return std::shared_ptr<const void>(nullptr, [self, n](const void*) { self->give_back(n); });
}

size_t QueueBudget::queued() const {
  std::lock_guard lk(mu_);
  return queued_;
}

void QueueBudget::give_back(size_t n) {
  {
    std::lock_guard lk(mu_);
    queued_ -= n;
  }
  freed_.notify_one();
}

namespace {

// The bytes of an event whose size the host chooses: clipboard and chat
// texts, cursor pictures, file blocks and listings, message boxes.
size_t host_sized_bytes(const rd_viewer::Event& e) {
  namespace ev = rd_viewer::event;
  namespace ft = rd_core::ft;
  return std::visit(
      [](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ev::Clipboard> || std::is_same_v<T, ev::Chat>) {
          return v.text.size();
        } else if constexpr (std::is_same_v<T, ev::CursorData>) {
          return v.rgba.size();
        } else if constexpr (std::is_same_v<T, ev::Msgbox>) {
          return v.msgtype.size() + v.title.size() + v.text.size();
        } else if constexpr (std::is_same_v<T, ev::File>) {
          if (const auto* chunk = std::get_if<ft::ChunkEvent>(&v.event)) return chunk->data.size();
          if (const auto* dir = std::get_if<ft::DirectoryEvent>(&v.event)) {
            size_t n = dir->path.size();
            for (const auto& entry : dir->entries) n += entry.name.size() + sizeof(entry);
            return n;
          }
          return 0;
        } else {
          return 0;
        }
      },
      e);
}

double elapsed_ms(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return std::chrono::duration<double, std::milli>(d).count();
}

class Driver {
 public:
  Driver(rd_viewer::ViewerSession viewer, PeerConnection peer, base::Receiver<SessionInput> input,
         base::Sender<SessionOutput> output, ClientTiming timing, std::shared_ptr<QueueBudget> budget,
         base::CancelToken hang_up)
      : viewer_(std::move(viewer)),
        peer_(std::move(peer)),
        reader_(*peer_.stream),
        input_(std::move(input)),
        output_(std::move(output)),
        timing_(timing),
        budget_(budget ? std::move(budget) : std::make_shared<QueueBudget>(kQueuedBytes)),
        hang_up_(std::move(hang_up)) {
    reader_.use_pool(frame_pool_);
    // Every operation on the socket is asynchronous; in non-blocking mode a
    // read of what has arrived costs one call, not two.
    boost::system::error_code ignored;
    peer_.stream->non_blocking(true, ignored);
  }

  ~Driver() {
    boost::system::error_code ignored;
    peer_.stream->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  Awaitable<SessionEnd> run() {
    start_ = Clock::now();
    next_tick_ = start_ + timing_.tick;  // the tick at the start is taken at once
    Outputs pending = rd_viewer::start_outputs(viewer_);
    for (;;) {
      for (auto& o : pending) {
        if (auto end = co_await perform(o)) co_return std::move(*end);
      }
      pending.clear();
      auto next = co_await wait_next();
      if (next.end) co_return std::move(*next.end);
      pending = std::move(next.outputs);
    }
  }

 private:
  // What a wait produced: outputs, or the end of the session.
  struct Step {
    Outputs outputs;
    std::optional<SessionEnd> end;
  };
  static Step ending(SessionEnd e) { return Step{{}, std::move(e)}; }

  // nullopt: go on; otherwise the session ends with it.
  Awaitable<std::optional<SessionEnd>> perform(rd_viewer::ViewerOutput& o) {
    if (auto* f = std::get_if<rd_viewer::FrameToSend>(&o)) {
      auto written = co_await rd_core::write_frame(*peer_.stream, f->bytes);
      if (!written.ok()) {
        const auto& e = written.error();
        const bool zero = e.code() == rd_core::make_error_code(rd_core::FrameErrc::kWriteZero);
        co_return SessionEnd(ConnectError{"io", zero ? "write zero" : e.message()});
      }
      co_return std::nullopt;
    }
    if (auto* e = std::get_if<rd_viewer::Event>(&o)) {
      const bool closing = std::holds_alternative<rd_viewer::event::Closed>(*e);
      const size_t n = host_sized_bytes(*e);
      std::optional<Held> token;
      if (n) token = co_await take_budget(n);
      if (n == 0 || token) {  // else the page hung up: the event is dropped
        SessionOutput out(output::Event{std::move(*e), token ? std::move(*token) : nullptr});
        if (co_await hand_over(std::move(out)) == HandOver::kPageClosed) co_return SessionEnd();
      }
      if (closing) co_return SessionEnd();
      co_return std::nullopt;
    }
    auto& frame = std::get<rd_viewer::ScreenFrame>(o);
    auto token = co_await take_budget(frame.data.size());
    if (!token) co_return std::nullopt;  // the page hung up
    SessionOutput out(output::Video{std::move(frame), std::move(*token)});
    if (co_await hand_over(std::move(out)) == HandOver::kPageClosed) co_return SessionEnd();
    co_return std::nullopt;
  }

  // Room in the budget for `n` bytes (a token that holds them); nothing
  // once the page has hung up.
  using Held = std::shared_ptr<const void>;
  Awaitable<std::optional<Held>> take_budget(size_t n) {
    if (auto token = budget_->try_take(n)) co_return std::move(*token);
    if (hang_up_.is_cancelled()) co_return std::nullopt;
    auto won = co_await base::select(budget_->take(n), base::wait_cancelled(hang_up_));
    if (won.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(won));
  }

  // Hands an output to the page. What the page would have to make room for
  // after it hung up is dropped instead.
  enum class HandOver { kDone, kPageClosed };
  Awaitable<HandOver> hand_over(SessionOutput out) {
    // try_send takes the output only when it sends it.
    switch (output_.try_send(std::move(out))) {
      case base::TrySend::Sent:
        co_return HandOver::kDone;
      case base::TrySend::Closed:
        co_return HandOver::kPageClosed;
      case base::TrySend::Full:
        break;
    }
    if (hang_up_.is_cancelled()) co_return HandOver::kDone;
    auto won = co_await base::select(output_.send(std::move(out)), base::wait_cancelled(hang_up_));
    if (won.index() == 0 && !std::get<0>(won)) co_return HandOver::kPageClosed;
    co_return HandOver::kDone;
  }

  Step on_frame(rd_core::FrameRead read) {
    if (!read.ok()) return ending(ConnectError{"io", read.error().message()});
    if (!read->has_value()) {
      closed_by_peer_ = true;
      return Step{};
    }
    return on_payload(std::move(**read));
  }
  Step on_payload(std::vector<uint8_t> payload) {
    return Step{rd_viewer::handle_frame(viewer_, std::move(payload), elapsed_ms(start_), frame_pool_.get()), std::nullopt};
  }

  Step on_input(std::optional<SessionInput> item) {
    if (!item) return ending(SessionEnd());
    Step step;
    std::visit(
        [&](auto& in) {
          using T = std::decay_t<decltype(in)>;
          if constexpr (std::is_same_v<T, input::Password>) {
            step.outputs = rd_viewer::on_password(viewer_, std::move(in.text));
          } else if constexpr (std::is_same_v<T, input::SecondFactor>) {
            step.outputs = rd_viewer::on_second_factor(viewer_, in.code, in.trust);
          } else if constexpr (std::is_same_v<T, input::Command>) {
            step.outputs = rd_viewer::on_command(viewer_, in.command);
          } else {
            step.end = SessionEnd();
          }
        },
        *item);
    return step;
  }

  Step on_tick() {
    next_tick_ += timing_.tick;
    return Step{rd_viewer::on_tick(viewer_, elapsed_ms(start_)), std::nullopt};
  }

  // The host closed at a frame boundary: tell the page, then end.
  Awaitable<Step> peer_closed() {
    SessionOutput out(rd_viewer::Event(rd_viewer::event::Closed{kPeerClosed}));
    (void)co_await hand_over(std::move(out));
    co_return ending(SessionEnd());
  }

  // The first of the three sources. Sources already ready are taken in a
  // rotating order whose start moves on at each wait, so that none is
  // preferred (and no wait pays for a random draw). The host's next frame is
  // read only while the budget has room ahead for what it decodes to; the
  // page's inputs (a hang-up among them) are taken all the same, so a page
  // that has stopped taking what it was sent can still end the session.
  Awaitable<Step> wait_next() {
    const bool ticking = viewer_.state == ViewerState::LoggedIn;
    const bool room = budget_->has_room_ahead();
    const unsigned first = first_source_;
    first_source_ = (first_source_ + 1) % 3;
    for (unsigned i = 0; i < 3; ++i) {
      switch ((first + i) % 3) {
        case 0:
          if (!room) break;
          if (frame_read_) co_return co_await take_frame();
          // A frame whose bytes are all here (received, or waiting in the
          // socket) is taken without a race against the other sources.
          if (std::vector<uint8_t> payload; reader_.take_buffered(payload)) co_return on_payload(std::move(payload));
          if (auto ready = reader_.try_next_frame()) {
            frame_read_ = std::move(*ready);
            co_return co_await take_frame();
          }
          break;
        case 1:
          if (auto item = input_.try_receive()) co_return on_input(std::move(item));
          if (input_.is_closed() && input_.size() == 0) co_return ending(SessionEnd());
          break;
        default:
          if (ticking && Clock::now() >= next_tick_) co_return on_tick();
          break;
      }
    }
    // None is ready: wait for all three. A frame read that completes while
    // another source wins is kept in frame_read_ for the next wait; an
    // input that loses is put back by select.
    auto read_frame = [this]() -> base::Task<void> {
      rd_core::FrameRead read = co_await reader_.next_frame();
      // A read abandoned because another source won keeps its bytes in the
      // reader; only what it completed is kept here.
      if (!read.ok() && read.error().code() == std::errc::operation_canceled) co_return;
      frame_read_ = std::move(read);
    };
    // Without room, the first source is the room itself: once it is there,
    // the next wait reads on.
    auto read_or_room = [this, room, &read_frame]() -> base::Task<void> {
      if (room) {
        co_await read_frame();
      } else {
        co_await budget_->room_ahead();
      }
    };
    auto tick_wait = ticking ? next_tick_ - Clock::now() : std::chrono::hours(24);
    auto won = co_await base::select(read_or_room(), input_.receive(), base::sleep_for(tick_wait));
    switch (won.index()) {
      case 0:
        if (!frame_read_) co_return Step{};
        co_return co_await take_frame();
      case 1:
        co_return on_input(std::move(std::get<1>(won)));
      default:
        if (room && frame_read_) co_return co_await take_frame();
        co_return on_tick();
    }
  }

  Awaitable<Step> take_frame() {
    rd_core::FrameRead read = std::move(*frame_read_);
    frame_read_.reset();
    Step step = on_frame(std::move(read));
    if (closed_by_peer_) co_return co_await peer_closed();
    co_return step;
  }

  rd_viewer::ViewerSession viewer_;
  PeerConnection peer_;
  // Video buffers the page releases come back here for the next frames.
  std::shared_ptr<rd_core::FramePool> frame_pool_ = std::make_shared<rd_core::FramePool>();
  rd_core::FrameReader reader_;
  base::Receiver<SessionInput> input_;
  base::Sender<SessionOutput> output_;
  ClientTiming timing_;
  std::shared_ptr<QueueBudget> budget_;
  base::CancelToken hang_up_;
  Clock::time_point start_;
  Clock::time_point next_tick_;
  std::optional<rd_core::FrameRead> frame_read_;
  unsigned first_source_ = 0;
  bool closed_by_peer_ = false;
};

}  // namespace

Awaitable<SessionEnd> drive_session(rd_viewer::ViewerConfig viewer, PeerConnection peer,
                                    base::Receiver<SessionInput> input,
                                    base::Sender<SessionOutput> output, ClientTiming timing,
                                    std::shared_ptr<QueueBudget> budget, base::CancelToken hang_up) {
  // Named first: g++ 12 mishandles class temporaries inside co_await.
  SessionOutput route(output::Route{peer.route});
  if (!co_await output.send(std::move(route))) co_return SessionEnd();
  viewer.signed_pk = std::move(peer.signed_pk);
  Driver driver(rd_viewer::viewer_new(std::move(viewer)), std::move(peer), std::move(input),
                std::move(output), timing, std::move(budget), std::move(hang_up));
  co_return co_await driver.run();
}

Awaitable<SessionEnd> run_session(SessionConfig config, base::Receiver<SessionInput> input,
                                  base::Sender<SessionOutput> output, ClientTiming timing) {
  auto peer = co_await rendezvous_connect(config.connect, config.viewer.peer_id, timing);
  if (!peer.ok()) co_return SessionEnd(peer.error());
  PEMVO_INFO("rd_client", "已連上對方", {"peer", config.viewer.peer_id}, {"route", peer->route});
  config.viewer.key = server_key_text(config.connect);
  co_return co_await drive_session(std::move(config.viewer), std::move(*peer), std::move(input),
                                   std::move(output), timing, std::move(config.budget),
                                   std::move(config.hang_up));
}

}  // namespace pemvo::rd_client
