// One controller session from the first connection attempt to its end: the
// road to the host, then the loop that feeds the viewer with the host's
// frames, the page's inputs and a probe tick, and carries out what the
// viewer returns. Run it on a strand (or a one-thread context): the frame
// reader may be abandoned mid-wait only on its own strand.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async.h"
#include "rd_client/road.h"
#include "rd_viewer/viewer.h"

namespace pemvo::rd_client {

struct SessionConfig {
  ConnectOpts connect;
  // Complete but for `key` and `signed_pk`, which the session fills in.
  rd_viewer::ViewerConfig viewer;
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
using SessionOutput = std::variant<rd_viewer::Event, output::Route, output::Video>;

// Frames waiting for the page: a send waits while this many bytes of video
// are queued (a single larger frame still goes when nothing else waits).
inline constexpr size_t kQueuedVideoBytes = 64u << 20;

inline constexpr const char* kPeerClosed = "對方關閉了連線";

// nullopt: a clean end (hang-up, the host closed, the page is gone);
// otherwise the road's error or {"io", text}.
using SessionEnd = std::optional<ConnectError>;

Awaitable<SessionEnd> run_session(SessionConfig config, base::Receiver<SessionInput> input,
                                  base::Sender<SessionOutput> output, ClientTiming timing = {});

// The loop on a stream already obtained (run_session after the road).
Awaitable<SessionEnd> drive_session(rd_viewer::ViewerConfig viewer, PeerConnection peer,
                                    base::Receiver<SessionInput> input,
                                    base::Sender<SessionOutput> output, ClientTiming timing = {});

}  // namespace pemvo::rd_client
