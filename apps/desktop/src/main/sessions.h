// The page's remote-desktop sessions: rd_connect starts one (its session task
// and its event pump), rd_input feeds it, rd_close hangs it up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/result.h"
#include "files/settings.h"
#include "main/page_channel.h"
#include "rd_client/session.h"

namespace pemvo::desktop {

inline constexpr const char* kNeedPeerId = "要填對方的 ID";
inline constexpr const char* kSessionEnded = "連線已經結束";
inline constexpr const char* kBadCommand = "看不懂的指令：";
inline constexpr size_t kSessionQueue = 64;

struct SessionLimits {
  // Bytes waiting for a session's page (events and video, in the session's
  // queue and the page channels together): the session reads its next frame
  // from the host only while the largest a frame decodes to (a 16 MiB
  // clipboard text) still fits. Of the page channels' part alone, a
  // delta frame that would pass this is dropped, and while more than this is
  // unsent the pump takes nothing from the session.
  size_t unsent = rd_client::kQueuedBytes;
};

using RunSession = std::function<base::Task<rd_client::SessionEnd>(
    rd_client::SessionConfig, base::Receiver<rd_client::SessionInput>,
    base::Sender<rd_client::SessionOutput>)>;

// One binary message of the video channel for one frame.
std::vector<uint8_t> encode_video_packet(const rd_viewer::ScreenFrame& frame);

// The session configuration rd_connect builds from the page's options.
rd_client::SessionConfig session_config(const ConnectOpts& opts, std::string device_name);

// The page's `input` value (JSON text) as a session input, or the
// "看不懂的指令：" failure.
base::Result<rd_client::SessionInput> read_session_input(std::string_view json);

class Sessions {
 public:
  // Tasks run on `executor`, each session and pump on its own strand.
  Sessions(boost::asio::any_io_executor executor, RunSession run,
           std::function<std::string()> device_name, SessionLimits limits = {});
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Starts a session; its id, or "要填對方的 ID".
  base::Result<uint32_t> connect(const ConnectOpts& opts, PageChannelPtr events, PageChannelPtr video);
  // Queues one input in call order; `done` runs once the item is in the
  // session's input channel (or with the failure). Call from one thread.
  void input(uint32_t id, std::string_view input_json, std::function<void(base::Status)> done);
  // Hangs up; `done` runs once Close is queued (never a failure).
  void close(uint32_t id, std::function<void()> done);

  // Live sessions (tests).
  size_t size() const;

 private:
  struct Entry;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace pemvo::desktop
