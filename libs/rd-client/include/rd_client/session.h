// One controller session from the first connection attempt to its end: the
// road to the host, then the loop that feeds the viewer with the host's
// frames, the page's inputs and a probe tick, and carries out what the
// viewer returns. Run it on a strand (or a one-thread context): the frame
// reader may be abandoned mid-wait only on its own strand.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/async.h"
#include "base/cancel.h"
#include "rd_client/road.h"
#include "rd_viewer/viewer.h"

namespace pemvo::rd_client {

// Bytes on their way to the page, counted where they are held: the
// session's outputs not yet dropped and, through hold(), whatever the page's
// side keeps of them until the page has taken it. Any thread.
class QueueBudget : public std::enable_shared_from_this<QueueBudget> {
 public:
  // `ahead`: room the session keeps for what the next frame from the host
  // may turn into (see room_ahead).
  explicit QueueBudget(size_t limit, size_t ahead = 0) : limit_(limit), ahead_(ahead) {}

  // Waits until `ahead` more bytes fit (or nothing is queued): the session
  // reads its next frame only then, so that what a frame decodes to waits
  // within the limit rather than beside it. One waiter at a time, shared
  // with take.
  base::Task<void> room_ahead();
  // Whether room_ahead would return at once.
  bool has_room_ahead() const;

  // Waits until `n` more bytes fit (or nothing is queued), then holds them
  // until the returned token is dropped. One waiter at a time.
  base::Task<std::shared_ptr<const void>> take(size_t n);
  // The same without waiting: nothing when `n` does not fit now.
  std::optional<std::shared_ptr<const void>> try_take(size_t n);
  // Holds `n` bytes at once, over the limit if need be, until the token is
  // dropped.
  std::shared_ptr<const void> hold(size_t n);
  size_t queued() const;

 private:
  // The token for `n` bytes already counted in queued_.
  std::shared_ptr<const void> held(size_t n);
  void give_back(size_t n);
  mutable std::mutex mu_;
  size_t queued_ = 0;
  const size_t limit_;
  const size_t ahead_;
  base::Notify freed_;
};

struct SessionConfig {
  ConnectOpts connect;
  // Complete but for `key` and `signed_pk`, which the session fills in.
  rd_viewer::ViewerConfig viewer;
  // What waits for the page; when unset the session keeps one of
  // kQueuedBytes of its own.
  std::shared_ptr<QueueBudget> budget;
  // Cancelled when the page hangs up: from then on nothing the session
  // would hand to the page waits for it, so the inputs queued before the
  // Close, and the Close itself, are taken even from a page that had
  // stopped taking what it was sent.
  base::CancelToken hang_up;
};

namespace input {
struct Password {
  std::string text;
};
struct SecondFactor {
  std::string code;
  bool trust = false;
};
struct Command {
  rd_viewer::Command command;
};
struct Close {};
}  // namespace input
using SessionInput = std::variant<input::Password, input::SecondFactor, input::Command, input::Close>;

namespace output {
struct Event {
  Event() = default;
  // An event that holds nothing of the budget converts implicitly.
  Event(rd_viewer::Event e, std::shared_ptr<const void> q = nullptr) : event(std::move(e)), queued(std::move(q)) {}
  rd_viewer::Event event;
  // Holds the texts and pictures the host sized against the session's queue
  // budget until the output is dropped.
  std::shared_ptr<const void> queued;
};
struct Route {
  std::string route;  // "direct", "lan" or "relay"
};
struct Video {
  rd_viewer::ScreenFrame frame;
  // Holds the frame's bytes against the session's queue budget until the
  // output is dropped.
  std::shared_ptr<const void> queued;
};
}  // namespace output
using SessionOutput = std::variant<output::Event, output::Route, output::Video>;

// What waits for the page, video and the host-sized parts of events
// together: a send waits while this many bytes are queued (a single larger
// item still goes when nothing else waits), and the session meanwhile reads
// nothing from the host.
inline constexpr size_t kQueuedBytes = 64u << 20;

inline constexpr const char* kPeerClosed = "對方關閉了連線";

// nullopt: a clean end (hang-up, the host closed, the page is gone);
// otherwise the road's error or {"io", text}.
using SessionEnd = std::optional<ConnectError>;

Awaitable<SessionEnd> run_session(SessionConfig config, base::Receiver<SessionInput> input,
                                  base::Sender<SessionOutput> output, ClientTiming timing = {});

// The loop on a stream already obtained (run_session after the road);
// `budget` as SessionConfig's.
Awaitable<SessionEnd> drive_session(rd_viewer::ViewerConfig viewer, PeerConnection peer,
                                    base::Receiver<SessionInput> input,
                                    base::Sender<SessionOutput> output, ClientTiming timing = {},
                                    std::shared_ptr<QueueBudget> budget = nullptr,
                                    base::CancelToken hang_up = {});

}  // namespace pemvo::rd_client
