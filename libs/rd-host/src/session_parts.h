// The parts of a session shared by its source files: the secure channel,
// the inbox from the device threads, the state of the login and of the
// media, and the steps run_session strings together. Private to the host
// library.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/job_thread.h"
#include "base/random.h"
#include "rd_core/crypto.h"
#include "rd_core/frame.h"
#include "rd_core/frame_io.h"
#include "rd_host/display_control.h"
#include "rd_host/rendezvous.h"
#include "rd_host/session.h"
#include "rd_proto/rd.h"

namespace pemvo::rd_host::session_parts {

namespace asio = boost::asio;
using base::Task;
using rd_proto::Message;
using Clock = std::chrono::steady_clock;
inline constexpr const char* kTarget = "rd_host::session";

inline std::string label_text(std::string_view what) { return fmt::format("{} {}", kProtocolLabel, what); }

inline unsigned random_below(unsigned n) {
  return static_cast<unsigned>(base::OsRandom::instance().uniform(n));
}

// ---- the secure channel ----

struct ReadResult {
  enum Kind { kMessage, kClosed, kError } kind = kClosed;
  Message message;
  std::optional<base::Error> error;
};

class SessionChannel {
 public:
  SessionChannel(HostSocket& socket, std::chrono::milliseconds stall)
      : socket_(socket), reader_(socket), stall_(stall) {}

  void install_key(const rd_core::Key32& key) {
    send_key_.emplace(key);
    recv_key_.emplace(key);
  }
  bool sealed() const { return send_key_.has_value(); }

  // One message when a whole frame has been read (or the end / an error is
  // known); nothing when more bytes are needed. Never waits.
  std::optional<ReadResult> take() {
    if (read_error_) return ReadResult{ReadResult::kError, {}, *read_error_};
    if (frame_) {
      std::vector<uint8_t> payload = std::move(*frame_);
      frame_.reset();
      if (recv_key_) {
        auto opened = rd_core::open_frame(*recv_key_, payload);
        if (!opened.ok()) return fail(opened.error());
        payload = std::move(*opened);
      }
      auto msg = rd_proto::decode_message<Message>(std::span<const uint8_t>(payload));
      if (!msg.ok()) return fail(msg.error());
      return ReadResult{ReadResult::kMessage, std::move(*msg), std::nullopt};
    }
    if (eof_) return ReadResult{ReadResult::kClosed, {}, std::nullopt};
    return std::nullopt;
  }

  // Reads the next frame unless one is waiting to be taken. Safe to
  // abandon: the reader keeps what arrived until a call hands it out.
  Task<void> fill() {
    if (eof_ || read_error_ || frame_) co_return;
    auto frame = co_await reader_.next_frame();
    if (!frame.ok()) {
      if (frame.error().code() != std::errc::operation_canceled) read_error_ = frame.error();
      co_return;
    }
    if (!frame->has_value()) {
      eof_ = true;
      co_return;
    }
    frame_ = std::move(**frame);
  }

  Task<ReadResult> read_message() {
    for (;;) {
      auto r = take();
      if (r) co_return std::move(*r);
      co_await fill();
    }
  }

  Task<base::Status> send_message(const Message& m) {
    std::vector<uint8_t> payload = rd_proto::encode_message(m);
    if (send_key_) payload = rd_core::seal_frame(*send_key_, payload);
    auto framed = rd_core::encode_frame(payload);
    if (!framed.ok()) co_return framed.error();
    co_return co_await write_all(*framed);
  }

 private:
  ReadResult fail(const base::Error& e) {
    read_error_ = e;
    return ReadResult{ReadResult::kError, {}, e};
  }

  Task<std::pair<boost::system::error_code, size_t>> write_some(std::span<const uint8_t> bytes) {
    boost::system::error_code ec;
    const size_t n = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    co_return std::make_pair(ec, n);
  }

  // The whole buffer; the stall limit counts from the last write that made
  // progress, so a large frame to a slow but reading controller is fine.
  Task<base::Status> write_all(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      auto r = co_await base::with_timeout(stall_, write_some(bytes.subspan(done)));
      if (!r) {
        co_return base::Error(fmt::format("send stalled: no write progress for {} s",
                                          std::chrono::duration_cast<std::chrono::seconds>(stall_).count()));
      }
      if (r->first) co_return base::Error(r->first.message());
      if (r->second == 0) co_return rd_core::frame_error(rd_core::FrameErrc::kWriteZero);
      done += r->second;
    }
    co_return base::Status{};
  }

  HostSocket& socket_;
  rd_core::FrameReader reader_;
  std::chrono::milliseconds stall_;
  std::optional<std::vector<uint8_t>> frame_;  // read, not yet taken
  bool eof_ = false;
  std::optional<base::Error> read_error_;
  std::optional<rd_core::FrameKey> send_key_;
  std::optional<rd_core::FrameKey> recv_key_;
};

// Waits until the channel has read once more, `deadline` passed or `wake`
// was notified, whichever comes first. Nothing is lost by the losers.
// With `read` false the channel is left alone (the session does not want
// more from the controller yet).
inline Task<void> wait_any(SessionChannel& ch, const base::Clock& clock, Clock::time_point deadline,
                           base::Notify& wake, bool read = true) {
  if (read) {
    co_await base::select(ch.fill(), clock.sleep_until(deadline), wake.wait());
  } else {
    co_await base::select(clock.sleep_until(deadline), wake.wait());
  }
}

// ---- the inbox: device threads to the session ----

struct VideoItem {
  size_t display = 0;
  EncodedPacket packet;
};

// What one file job produced: the messages to send and whether a send job
// still has an open file afterwards.
struct FileOutput {
  std::vector<Message> messages;
  bool sending = false;
};

class Inbox {
 public:
  explicit Inbox(std::shared_ptr<base::Notify> wake) : wake_(std::move(wake)) {
    auto video = base::thread_bridge<VideoItem>(8);
    video_tx_ = std::move(video.first);
    video_ = std::move(video.second);
    auto files = base::thread_bridge<FileOutput>(2);
    files_tx_ = std::move(files.first);
    files_ = std::move(files.second);
  }

  // Where the file jobs hand their output (blocking while the session has
  // not sent the previous ones yet); false once the session is gone.
  bool push_files(FileOutput out, const base::CancelToken& stop) {
    if (!files_tx_.push(std::move(out), stop)) return false;
    wake_->notify_one();
    return true;
  }
  std::optional<FileOutput> pop_files() { return files_.try_receive(); }

  // The job thread has played a batch of input.
  void input_done() {
    input_done_.store(true);
    wake_->notify_one();
  }
  bool take_input_done() { return input_done_.exchange(false); }

  // The sinks of a new audio thread: a blocking one, and one that drops the
  // frame when the queue is full (audio frames must not fall behind the
  // sound). The previous audio queue is dropped with whatever it held.
  std::pair<MessageSink, MessageSink> open_audio() {
    auto [tx, rx] = base::thread_bridge<Message>(8);
    audio_ = std::move(rx);
    return {blocking_sink(tx), dropping_sink(tx)};
  }
  TextSink open_text() {
    auto [tx, rx] = base::thread_bridge<std::string>(4);
    text_ = std::move(rx);
    return blocking_sink(std::move(tx));
  }
  // Dropping a queue makes its thread's pushes fail, so that thread can be
  // stopped and joined.
  void close_audio() { audio_ = {}; }
  void close_text() { text_ = {}; }

  // The sink of one display's stream; every stream shares the video queue.
  VideoSink video_sink(uint32_t display) {
    return [tx = video_tx_, wake = wake_, display](EncodedPacket p, const base::CancelToken& stop) mutable {
      if (!tx.push(VideoItem{display, std::move(p)}, stop)) return false;
      wake->notify_one();
      return true;
    };
  }

  std::optional<Message> pop_audio() { return audio_.try_receive(); }
  std::optional<VideoItem> pop_video() { return video_.try_receive(); }
  std::optional<std::string> pop_text() { return text_.try_receive(); }

  void close() {
    close_audio();
    close_text();
    video_ = {};
    video_tx_ = {};
    files_ = {};
  }

 private:
  template <class T>
  std::function<bool(T)> blocking_sink(base::ThreadSender<T> tx) {
    return [tx = std::move(tx), wake = wake_](T v) mutable {
      if (!tx.push(std::move(v))) return false;
      wake->notify_one();
      return true;
    };
  }
  template <class T>
  std::function<bool(T)> dropping_sink(base::ThreadSender<T> tx) {
    return [tx = std::move(tx), wake = wake_](T v) mutable {
      if (tx.try_push(std::move(v)) != base::TrySend::Sent) return false;
      wake->notify_one();
      return true;
    };
  }

  std::shared_ptr<base::Notify> wake_;
  base::Receiver<Message> audio_;
  base::Receiver<VideoItem> video_;
  base::ThreadSender<VideoItem> video_tx_;
  base::Receiver<std::string> text_;
  base::ThreadSender<FileOutput> files_tx_;
  base::Receiver<FileOutput> files_;
  std::atomic<bool> input_done_{false};
};

// ---- login ----

struct LoginOk {
  rd_proto::LoginRequest request;
  std::string label;
};

struct SessionCtx {
  SessionChannel& ch;
  const Identity& identity;
  const SessionOptions& opt;
  std::shared_ptr<base::Notify> wake;
  // Where the session's blocking device work runs.
  base::JobThread& jobs;
  std::optional<Message> pending;
  std::unique_ptr<PendingApproval> approval;  // closed when the session ends
  std::optional<LoginOk> approval_request;
};

// The key exchange is done: the login (password, approval, second factor).
Task<base::Result<LoginOk>> login(SessionCtx& s);
// Closes a shown approval box (on the job thread); its answer is never used.
Task<void> drop_approval(SessionCtx& s);

// ---- media ----

struct Settings {
  std::string label;
  bool file_transfer = false;
  VideoCodec codec = VideoCodec::Av1;
  bool clipboard_off = false;
  bool audio_off = false;
  std::shared_ptr<VideoSettings> video;
};

// One input event waiting for the job thread.
struct InputItem {
  enum Kind { kKey, kMouse, kMapping } kind = kKey;
  rd_proto::KeyEvent key;
  rd_proto::MouseEvent mouse;
  DisplayMapping mapping;
  size_t typed = 0;  // bytes of a long `seq` text already handed out
};

// The devices that block when used. They are made, used and dropped only by
// jobs on the session's job thread, one after another.
struct BlockingDevices {
  std::unique_ptr<InputHandle> input;
  std::unique_ptr<ClipboardHandle> clipboard;
  std::unique_ptr<FileHandle> files;

  void release() {
    input.reset();
    clipboard.reset();
    files.reset();
  }
};

struct Media {
  Settings settings;
  // The display list, the current display and the captured streams; null
  // in a session without displays.
  std::unique_ptr<DisplayControl> displays;
  std::shared_ptr<Inbox> inbox;
  std::unique_ptr<DeviceHandle> audio;
  // Touched by jobs only; the flags below are the session's view of it.
  BlockingDevices blocking;
  bool has_input = false;
  bool has_clipboard = false;
  bool has_files = false;
  bool files_sending = false;
  // Input not yet handed to the job thread, and whether a batch is there.
  std::deque<InputItem> input_backlog;
  bool input_busy = false;
  // Cancelled when the session is over: text still being typed stops at
  // the next character, so the jobs queued behind it run at once.
  base::CancelToken input_stop;
  // File jobs queued whose output the session has not taken yet.
  int file_jobs = 0;

  Media() = default;
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;
  ~Media() { release(); }

  // Releases in the session's order. The inbox closes first, so that no
  // device thread is left waiting for room while its handle joins it; then
  // every device thread is asked to end before any is joined, so that their
  // ends (an encoder let go, a capture wait) overlap instead of adding up.
  // Safe to call more than once.
  void release() {
    if (inbox) inbox->close();
    if (audio) audio->stop();
    if (blocking.clipboard) blocking.clipboard->stop();
    if (displays) displays->stop_streams();
    audio.reset();
    blocking.input.reset();
    blocking.clipboard.reset();
    displays.reset();
    blocking.files.reset();
  }

  bool captured(uint32_t display) const {
    if (!displays) return false;
    const auto c = displays->captured();
    return std::find(c.begin(), c.end(), display) != c.end();
  }
  const CaptureDisplay* current() const {
    if (!displays || displays->displays().empty()) return nullptr;
    return &displays->displays()[displays->current()];
  }
};

Settings session_settings(const LoginOk& ok);
std::vector<rd_proto::DisplayInfo> display_infos(const std::vector<CaptureDisplay>& list);
Message peer_info_message(const std::string& device, const std::vector<CaptureDisplay>& displays, size_t current);
// The StartFn of the display control: streams whose packets reach the inbox.
DisplayControl::StartFn stream_starter(const SessionOptions& opt, Media& m);
// The display list, read on the job thread.
Task<std::vector<CaptureDisplay>> list_displays_off_strand(SessionCtx& s, VideoCodec codec);
// Files, input, clipboard and sound as the login asked for them.
Task<void> media_start(SessionCtx& s, Media& m);
// File work on the job thread; its output comes back through the inbox.
using FileWork = std::function<std::vector<Message>(FileHandle&)>;
Task<void> file_work(SessionCtx& s, Media& m, FileWork work);
Task<base::Status> send_all(SessionCtx& s, std::vector<Message> msgs);
void stop_audio(Media& m);
void start_audio(SessionCtx& s, Media& m);
// The controller's option message: sound, picture and clipboard settings.
Task<void> apply_option(SessionCtx& s, Media& m, const rd_proto::OptionMessage& o);
// The controller's text for the local clipboard.
Task<void> apply_clipboard(SessionCtx& s, Media& m, std::optional<std::string> text);
// Input, in the order it came, on the job thread.
// They wait in the session's backlog; pump_input hands the next batch to
// the job thread once the previous one is done.
void set_input_mapping(Media& m, DisplayMapping map);
void inject_key(Media& m, rd_proto::KeyEvent event);
void inject_mouse(Media& m, rd_proto::MouseEvent event);
Task<void> pump_input(SessionCtx& s, Media& m);
DisplayMapping mapping_of(const CaptureDisplay& d);
// Until the controller or the connection ends the session: the peer label
// or the error.
Task<base::Result<std::string>> message_loop(SessionCtx& s, Media& m);

}  // namespace pemvo::rd_host::session_parts
