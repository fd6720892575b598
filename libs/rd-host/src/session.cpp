// The session task: secure channel, key exchange, login and message loop.
// Everything runs in the one coroutine that serves the connection; device
// threads reach it only through the session's inbox. Work that blocks (round
// trips to the display server, file-tree walks, clipboard reads, joins) runs
// on the session's job thread, in the order the controller asked for it.
#include "rd_host/session.h"

#include <map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/job_thread.h"
#include "base/log.h"
#include "base/random.h"
#include "rd_core/crypto.h"
#include "rd_core/frame.h"
#include "rd_core/session_rules.h"
#include "rd_host/display_control.h"
#include "rd_host/input.h"
#include "rd_host/rendezvous.h"
#include "rd_rules/handshake.h"
#include "rd_rules/messages.h"

namespace pemvo::rd_host {
namespace {

namespace asio = boost::asio;
using base::Task;
using rd_proto::Message;
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "rd_host::session";

std::string label_text(std::string_view what) { return fmt::format("{} {}", kProtocolLabel, what); }

unsigned random_below(unsigned n) { return static_cast<unsigned>(base::OsRandom::instance().uniform(n)); }

// ---- the secure channel ----

struct ReadResult {
  enum Kind { kMessage, kClosed, kError } kind = kClosed;
  Message message;
  std::optional<base::Error> error;
};

class SessionChannel {
 public:
  SessionChannel(HostSocket& socket, std::chrono::milliseconds stall) : socket_(socket), stall_(stall) {}

  void install_key(const rd_core::Key32& key) {
    send_key_.emplace(key);
    recv_key_.emplace(key);
  }
  bool sealed() const { return send_key_.has_value(); }

  // One message when a whole frame is buffered (or the end / an error is
  // known); nothing when more bytes are needed. Never waits.
  std::optional<ReadResult> take() {
    if (read_error_) return ReadResult{ReadResult::kError, {}, *read_error_};
    auto frame = rd_core::decode_frame(buf_);
    if (!frame.ok()) return fail(frame.error());
    if (frame->has_value()) {
      std::vector<uint8_t> payload = std::move(**frame);
      if (recv_key_) {
        auto opened = rd_core::open_frame(*recv_key_, payload);
        if (!opened.ok()) return fail(opened.error());
        payload = std::move(*opened);
      }
      auto msg = rd_proto::decode_message<Message>(std::span<const uint8_t>(payload));
      if (!msg.ok()) return fail(msg.error());
      return ReadResult{ReadResult::kMessage, std::move(*msg), std::nullopt};
    }
    if (eof_) {
      if (buf_.empty()) return ReadResult{ReadResult::kClosed, {}, std::nullopt};
      return fail(rd_core::frame_error(rd_core::FrameErrc::kClosedMidPacket));
    }
    return std::nullopt;
  }

  // Reads once into the buffer. Safe to abandon: bytes that a completed
  // read delivered are in the buffer before this returns.
  Task<void> fill() {
    if (eof_ || read_error_) co_return;
    if (buf_.spare() <= 16383) buf_.reserve_more(65536);
    auto room = buf_.spare_span();
    boost::system::error_code ec;
    const size_t n =
        co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) buf_.commit(n);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      eof_ = true;
    } else if (ec && ec != asio::error::operation_aborted) {
      read_error_ = base::Error(ec.message());
    }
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
  std::chrono::milliseconds stall_;
  rd_core::FrameBuffer buf_;
  bool eof_ = false;
  std::optional<base::Error> read_error_;
  std::optional<rd_core::FrameKey> send_key_;
  std::optional<rd_core::FrameKey> recv_key_;
};

// Waits until the channel has read once more, `deadline` passed or `wake`
// was notified, whichever comes first. Nothing is lost by the losers.
Task<void> wait_any(SessionChannel& ch, Clock::time_point deadline, base::Notify& wake) {
  const auto now = Clock::now();
  const auto left = deadline > now ? deadline - now : Clock::duration::zero();
  co_await base::select(ch.fill(), base::sleep_for(left), wake.wait());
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
};

// ---- login ----

Message login_error(std::string text) {
  Message m;
  m.mutable_login_response().set_error(std::move(text));
  return m;
}

std::string peer_label(const rd_proto::LoginRequest& r) {
  if (r.my_name.empty()) return r.my_id;
  return fmt::format("{}（{}）", r.my_name, r.my_id);
}

bool digest_equal(const rd_proto::Bytes& got, const rd_core::Digest& want) {
  if (got.size() != want.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= got.data()[i] ^ want[i];
  return diff == 0;
}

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

// Closes a shown approval box on the job thread (closing joins the box's
// own thread); its answer is never used.
Task<void> drop_approval(SessionCtx& s) {
  if (!s.approval) co_return;
  std::shared_ptr<PendingApproval> box = std::move(s.approval);
  base::JobThread::Job close = [box](const base::CancelToken&) mutable { box.reset(); };
  box.reset();
  co_await s.jobs.post(std::move(close));
}

Task<base::Status> send_login_error(SessionCtx& s, std::string text) {
  co_return co_await s.ch.send_message(login_error(std::move(text)));
}

Task<base::Result<LoginOk>> second_factor(SessionCtx& s, LoginOk ok, uint32_t& tries) {
  auto sent = co_await send_login_error(s, "2FA Required");
  if (!sent.ok()) co_return sent.error();
  const auto deadline = Clock::now() + s.opt.timing.second_factor;
  for (;;) {
    auto r = s.ch.take();
    if (!r) {
      if (Clock::now() >= deadline) {
        co_return base::Error(fmt::format("{} 秒內沒有輸入兩步驟驗證碼",
                                          std::chrono::duration_cast<std::chrono::seconds>(s.opt.timing.second_factor).count()));
      }
      co_await wait_any(s.ch, deadline, *s.wake);
      continue;
    }
    if (r->kind == ReadResult::kClosed) co_return base::Error("對方在輸入兩步驟驗證碼前就關了");
    if (r->kind == ReadResult::kError) co_return *r->error;
    const auto* auth = r->message.auth_2fa();
    if (!auth) continue;
    const int64_t now = s.opt.unix_time ? s.opt.unix_time() : now_ms() / 1000;
    if (check_totp(*s.opt.guard, s.identity.totp, auth->code, now)) {
      PEMVO_INFO(kTarget, label_text("兩步驟驗證通過"), {"peer", ok.label});
      co_return ok;
    }
    ++tries;
    PEMVO_WARN(kTarget, label_text("兩步驟驗證碼錯誤"), {"peer", ok.label}, {"tries", tries});
    auto e = co_await send_login_error(s, "Wrong 2FA Code");
    if (!e.ok()) co_return e.error();
    if (tries >= 3) co_return base::Error(fmt::format("{} 密碼或兩步驟驗證碼錯誤 {} 次", ok.label, 3));
  }
}

Task<void> start_approval(SessionCtx& s, const rd_proto::LoginRequest& req, std::string label,
                          Clock::time_point& deadline) {
  PEMVO_INFO(kTarget, label_text("連線要求：等這台按接受"), {"peer", label});
  ApprovalRequest ar{req.my_id, req.my_name, req.has_file_transfer()};
  std::weak_ptr<base::Notify> wake = s.wake;
  auto on_answer = [wake] {
    if (auto w = wake.lock()) w->notify_one();
  };
  if (s.opt.approver) {
    // Showing the box talks to the display server.
    auto show = [&approver = s.opt.approver, ar, on_answer](const base::CancelToken&) { return approver(ar, on_answer); };
    s.approval = co_await s.jobs.call(std::move(show));
  } else {
    struct Refused : PendingApproval {
      std::optional<bool> answer() override { return false; }
    };
    s.approval = std::make_unique<Refused>();
  }
  deadline = std::max(deadline, Clock::now() + s.opt.timing.approval);
  s.approval_request = LoginOk{req, label};
}

Task<base::Result<LoginOk>> login(SessionCtx& s) {
  Message hash;
  auto* h = &hash.mutable_hash();
  h->salt = s.identity.salt;
  h->challenge = random_text(8);
  const std::string challenge = h->challenge;
  auto sent = co_await s.ch.send_message(hash);
  if (!sent.ok()) co_return sent.error();

  const ApproveMode mode = parse_approve_mode(s.identity.approve).value_or(ApproveMode::Password);
  auto deadline = Clock::now() + s.opt.timing.login;
  uint32_t tries = 0;
  for (;;) {
    std::optional<ReadResult> r;
    if (s.pending) {
      r = ReadResult{ReadResult::kMessage, std::move(*s.pending), std::nullopt};
      s.pending.reset();
    }
    // Look at the approval's answer and the connection in a random order.
    const bool approval_first = random_below(2) == 0;
    std::optional<bool> answer;
    if (!r && s.approval && approval_first) answer = s.approval->answer();
    if (!r && !answer) r = s.ch.take();
    if (!r && !answer && s.approval && !approval_first) answer = s.approval->answer();
    if (answer) {
      LoginOk ok = std::move(*s.approval_request);
      co_await drop_approval(s);
      s.approval_request.reset();
      if (*answer) {
        PEMVO_INFO(kTarget, label_text("連線要求：這台按了接受"), {"peer", ok.label});
        co_return ok;
      }
      PEMVO_WARN(kTarget, label_text("連線要求：按了拒絕或沒有人回應"), {"peer", ok.label});
      auto e = co_await send_login_error(s, "對方沒有接受這次連線（按了拒絕或沒有人回應）");
      if (!e.ok()) co_return e.error();
      co_return base::Error(fmt::format("{} 的連線要求沒有被接受", ok.label));
    }
    if (!r) {
      if (Clock::now() >= deadline) co_return base::Error("沒有在時限內登入");
      co_await wait_any(s.ch, deadline, *s.wake);
      continue;
    }
    if (r->kind == ReadResult::kClosed) co_return base::Error("對方在登入前就關了");
    if (r->kind == ReadResult::kError) co_return *r->error;
    const auto* req = r->message.login_request();
    if (!req) continue;
    const std::string label = peer_label(*req);
    const bool empty = req->password.empty();
    if (mode == ApproveMode::Password && empty) {
      auto e = co_await send_login_error(s, "Empty Password");
      if (!e.ok()) co_return e.error();
      continue;
    }
    if (mode == ApproveMode::Click || (mode == ApproveMode::Both && empty)) {
      if (mode == ApproveMode::Click) {
        auto e = co_await send_login_error(s, "No Password Access");
        if (!e.ok()) co_return e.error();
      }
      if (!s.approval) co_await start_approval(s, *req, label, deadline);
      continue;
    }
    // The password check. Repeated failures anywhere in the process slow
    // every further check down, so a short password cannot be guessed by
    // trying; the approval path above never waits here.
    const auto now = Clock::now();
    const auto slot = s.opt.guard->password_slot(now);
    if (slot > now) co_await base::sleep_for(slot - now);
    const auto want = rd_core::login_digest(s.identity.password, s.identity.salt, challenge);
    if (digest_equal(req->password, want)) {
      s.opt.guard->password_passed();
      LoginOk ok{*req, label};
      if (s.identity.totp.empty()) co_return ok;
      co_return co_await second_factor(s, std::move(ok), tries);
    }
    ++tries;
    PEMVO_WARN(kTarget, label_text("密碼錯誤"), {"peer", label}, {"tries", tries});
    auto e = co_await send_login_error(s, "Wrong Password");
    if (!e.ok()) co_return e.error();
    if (tries >= 3) co_return base::Error(fmt::format("{} 密碼錯誤 {} 次", label, 3));
  }
}

// ---- session settings and peer information ----

struct Settings {
  std::string label;
  bool file_transfer = false;
  VideoCodec codec = VideoCodec::Av1;
  bool clipboard_off = false;
  bool audio_off = false;
  std::shared_ptr<VideoSettings> video;
};

void apply_video_option(VideoSettings& v, const rd_proto::OptionMessage& o) {
  if (auto q = requested_quality(static_cast<int32_t>(o.image_quality), o.custom_image_quality)) {
    PEMVO_INFO(kTarget, label_text("畫質"), {"pct", *q});
    apply_quality(v, *q);
  }
  if (o.custom_fps > 0) {
    PEMVO_INFO(kTarget, label_text("每秒張數"), {"fps", o.custom_fps});
    apply_custom_fps(v, o.custom_fps);
  }
}

Settings session_settings(const LoginOk& ok) {
  Settings s;
  s.label = ok.label;
  s.file_transfer = ok.request.has_file_transfer();
  PEMVO_INFO(kTarget, label_text("登入成功"), {"peer", ok.label}, {"file_transfer", s.file_transfer});
  const rd_proto::OptionMessage* o = ok.request.option.get();
  bool h264 = false;
  if (o && o->supported_decoding) {
    const auto& d = *o->supported_decoding;
    h264 = !(d.prefer == rd_proto::PreferCodec::kAv1 || d.ability_h264 < 1);
  }
  s.codec = h264 ? VideoCodec::H264 : VideoCodec::Av1;
  if (o) {
    s.clipboard_off = o->disable_clipboard == rd_proto::BoolOption::kYes;
    s.audio_off = o->disable_audio == rd_proto::BoolOption::kYes;
  }
  s.video = std::make_shared<VideoSettings>(s.codec);
  if (o) apply_video_option(*s.video, *o);
  return s;
}

std::vector<rd_proto::DisplayInfo> display_infos(const std::vector<CaptureDisplay>& list) {
  std::vector<rd_proto::DisplayInfo> out;
  for (const auto& d : list) {
    rd_proto::DisplayInfo i;
    i.x = d.x;
    i.y = d.y;
    i.width = static_cast<int32_t>(d.width);
    i.height = static_cast<int32_t>(d.height);
    i.name = d.name;
    i.online = true;
    i.scale = 1.0;
    out.push_back(std::move(i));
  }
  return out;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Message peer_info_message(const std::string& device, const std::vector<CaptureDisplay>& displays, size_t current) {
  Message m;
  auto* pi = &m.mutable_login_response().mutable_peer_info();
  std::string user = env_or_empty("USERNAME");
  if (user.empty()) user = env_or_empty("USER");
  pi->username = user;
  pi->hostname = device;
  // The controller picks its key map from this text; the host translates
  // the keys it gets into its own.
  pi->platform = std::string(rd_rules::kPeerPlatform);
  pi->displays = display_infos(displays);
  pi->current_display = static_cast<int32_t>(current);
  pi->sas_enabled = false;
  pi->version = std::string(rd_rules::kPeerVersion);
  auto* enc = &pi->encoding.get_or_emplace();
  enc->h264 = true;
  enc->av1 = true;
  pi->platform_additions = "";
  return m;
}

// ---- the message loop ----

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
  // File jobs queued whose output the session has not taken yet.
  int file_jobs = 0;

  Media() = default;
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;
  ~Media() { release(); }

  // Releases in the session's order. The inbox closes first, so that no
  // device thread is left waiting for room while its handle joins it. Safe
  // to call more than once.
  void release() {
    if (inbox) inbox->close();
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

DisplayMapping mapping_of(const CaptureDisplay& d) { return {d.x, d.y, d.scale}; }

void stop_audio(Media& m) {
  m.inbox->close_audio();
  m.audio.reset();
}

Task<void> stop_clipboard(SessionCtx& s, Media& m) {
  m.inbox->close_text();
  m.has_clipboard = false;
  // Dropping the watcher joins its thread, which may be in a slow read.
  base::JobThread::Job drop = [&m](const base::CancelToken&) { m.blocking.clipboard.reset(); };
  co_await s.jobs.post(std::move(drop));
}

void start_audio(SessionCtx& s, Media& m) {
  auto [send, try_send] = m.inbox->open_audio();
  auto r = s.opt.devices->start_audio(std::move(send), std::move(try_send));
  if (r.ok()) {
    m.audio = std::move(*r);
  } else {
    PEMVO_DEBUG(kTarget, "no audio capture", {"error", r.error()});
  }
}

Task<void> start_clipboard(SessionCtx& s, Media& m) {
  TextSink sink = m.inbox->open_text();
  auto start = [&devices = *s.opt.devices, &m, sink](const base::CancelToken&) {
    auto r = devices.start_clipboard(sink);
    if (!r.ok()) {
      PEMVO_DEBUG(kTarget, "no clipboard", {"error", r.error()});
      return false;
    }
    m.blocking.clipboard = std::move(*r);
    return true;
  };
  m.has_clipboard = co_await s.jobs.call(std::move(start));
}

// The StartFn of the display control: a stream whose packets reach the
// session's inbox. A stream that cannot start is logged and left stopped.
DisplayControl::StartFn stream_starter(const SessionOptions& opt, Media& m) {
  auto inbox = m.inbox;
  auto settings = m.settings.video;
  const VideoCodec codec = m.settings.codec;
  VideoHooks hooks = opt.video;
  return [inbox, settings, codec, hooks](uint32_t display) {
    auto flags = std::make_shared<StreamFlags>();
    if (!hooks.start) return VideoHandle(flags);
    auto r = hooks.start(display, codec, settings, flags, inbox->video_sink(display));
    if (!r.ok()) {
      PEMVO_WARN(kTarget, label_text("畫面擷取開不了"), {"display", display}, {"error", r.error()});
      flags->stop.store(true);
      return VideoHandle(flags);
    }
    return VideoHandle(flags, std::move(*r));
  };
}

Task<void> media_start(SessionCtx& s, Media& m) {
  const bool ft = m.settings.file_transfer;
  if (m.displays) m.displays->ensure_captured(m.displays->current());
  const DisplayMapping map = m.current() ? mapping_of(*m.current()) : DisplayMapping{};
  // Files and input on the job thread: opening the input backend talks to
  // the display server.
  struct Started {
    bool files = false, input = false;
  };
  auto start = [&devices = *s.opt.devices, &m, ft, map](const base::CancelToken&) {
    Started out;
    auto files = devices.start_files();
    if (files.ok()) {
      m.blocking.files = std::move(*files);
      out.files = true;
    }
    if (!ft) {
      auto input = devices.start_input(map);
      if (input.ok()) {
        m.blocking.input = std::move(*input);
        out.input = true;
      } else {
        PEMVO_DEBUG(kTarget, "no input injection", {"error", input.error()});
      }
    }
    return out;
  };
  const Started started = co_await s.jobs.call(std::move(start));
  m.has_files = started.files;
  m.has_input = started.input;
  if (!ft && !m.settings.clipboard_off) co_await start_clipboard(s, m);
  if (!ft && !m.settings.audio_off) start_audio(s, m);
}

Task<base::Status> send_all(SessionCtx& s, std::vector<Message> msgs) {
  for (auto& msg : msgs) {
    auto r = co_await s.ch.send_message(msg);
    if (!r.ok()) co_return r;
  }
  co_return base::Status{};
}

// A file action, a file response or the next blocks of a send, run on the
// job thread (a folder listing may walk a large tree); the output comes back
// through the inbox, so the session goes on meanwhile.
using FileWork = std::function<std::vector<Message>(FileHandle&)>;
Task<void> file_work(SessionCtx& s, Media& m, FileWork work) {
  ++m.file_jobs;
  base::JobThread::Job job = [&m, inbox = m.inbox, work](const base::CancelToken& stop) {
    FileOutput out;
    out.messages = work(*m.blocking.files);
    out.sending = m.blocking.files->sending();
    inbox->push_files(std::move(out), stop);
  };
  co_await s.jobs.post(std::move(job));
}

Task<void> apply_option(SessionCtx& s, Media& m, const rd_proto::OptionMessage& o) {
  using rd_proto::BoolOption;
  if (o.disable_audio == BoolOption::kYes) {
    stop_audio(m);
  } else if (o.disable_audio == BoolOption::kNo && !m.audio && !m.settings.file_transfer) {
    start_audio(s, m);
  }
  apply_video_option(*m.settings.video, o);
  if (o.disable_clipboard == BoolOption::kYes) {
    if (m.has_clipboard) co_await stop_clipboard(s, m);
  } else if (o.disable_clipboard == BoolOption::kNo && !m.has_clipboard && !m.settings.file_transfer) {
    co_await start_clipboard(s, m);
  }
}

Task<void> apply_clipboard(SessionCtx& s, Media& m, std::optional<std::string> text) {
  if (!text || !m.has_clipboard) co_return;
  // Writing waits for the process-wide clipboard lock, which a stalled
  // read elsewhere may hold for seconds.
  base::JobThread::Job write = [&m, t = std::move(*text)](const base::CancelToken&) {
    if (m.blocking.clipboard) m.blocking.clipboard->apply_remote(t);
  };
  co_await s.jobs.post(std::move(write));
}

Task<void> set_input_mapping(SessionCtx& s, Media& m, DisplayMapping map) {
  if (!m.has_input) co_return;
  base::JobThread::Job set = [&m, map](const base::CancelToken&) { m.blocking.input->set_mapping(map); };
  co_await s.jobs.post(std::move(set));
}

// Text typed by a `seq` key event goes in pieces of this many bytes, each
// its own job, so that a long text never holds the job thread past the
// session's end (the pieces not yet typed are dropped then).
constexpr size_t kTypedPiece = 4096;

// `text` cut into pieces of at most `piece` bytes, never inside a UTF-8
// sequence.
std::vector<std::string> utf8_pieces(const std::string& text, size_t piece) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = std::min(text.size(), at + piece);
    while (end < text.size() && end > at + 1 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

Task<void> inject_key(SessionCtx& s, Media& m, rd_proto::KeyEvent event) {
  if (!m.has_input) co_return;
  const std::string* seq = event.seq();
  if (seq == nullptr || seq->size() <= kTypedPiece) {
    base::JobThread::Job key = [&m, event](const base::CancelToken&) { m.blocking.input->key(event); };
    co_await s.jobs.post(std::move(key));
    co_return;
  }
  for (auto& piece : utf8_pieces(*seq, kTypedPiece)) {
    rd_proto::KeyEvent part = event;
    part.set_seq(std::move(piece));
    base::JobThread::Job key = [&m, part](const base::CancelToken&) { m.blocking.input->key(part); };
    co_await s.jobs.post(std::move(key));
  }
}

Task<void> inject_mouse(SessionCtx& s, Media& m, rd_proto::MouseEvent event) {
  if (!m.has_input) co_return;
  base::JobThread::Job mouse = [&m, event](const base::CancelToken&) { m.blocking.input->mouse(event); };
  co_await s.jobs.post(std::move(mouse));
}

Message switch_display_message(const DisplayControl& dc, uint32_t index) {
  Message out;
  auto* sd = &out.mutable_misc().mutable_switch_display();
  const auto& d = dc.displays()[index];
  sd->display = static_cast<int32_t>(index);
  sd->x = d.x;
  sd->y = d.y;
  sd->width = static_cast<int32_t>(d.width);
  sd->height = static_cast<int32_t>(d.height);
  return out;
}

void log_switch(const DisplayControl& dc, uint32_t index) {
  PEMVO_INFO(kTarget, label_text("切換螢幕"), {"display", index}, {"name", dc.displays()[index].name});
}

Task<void> follow_current(SessionCtx& s, Media& m) {
  if (!m.current()) co_return;
  const DisplayMapping map = mapping_of(*m.current());
  co_await set_input_mapping(s, m, map);
}

// With several displays captured, the pointer moves the injector to the
// display under it (the first captured one whose announced rectangle holds
// the point); otherwise the mapping stays as the last switch left it.
Task<void> follow_pointer(SessionCtx& s, Media& m, int32_t x, int32_t y) {
  if (!m.displays) co_return;
  const auto captured = m.displays->captured();
  if (captured.size() < 2) co_return;
  const std::vector<size_t> selected(captured.begin(), captured.end());
  if (auto hit = point_on_displays(m.displays->displays(), selected, x, y)) {
    const DisplayMapping map = mapping_of(m.displays->displays()[*hit]);
    co_await set_input_mapping(s, m, map);
  }
}

// Misc switch_display: the new display captured alone, or nothing at all
// (out of range, or already the current one).
Task<std::optional<Message>> switch_display(SessionCtx& s, Media& m, int32_t display) {
  if (!m.displays) co_return std::nullopt;
  auto now = m.displays->switch_display(display);
  if (!now) co_return std::nullopt;
  log_switch(*m.displays, *now);
  co_await follow_current(s, m);
  co_return switch_display_message(*m.displays, *now);
}

Task<std::optional<Message>> capture_displays(SessionCtx& s, Media& m, const rd_proto::CaptureDisplays& c) {
  if (!m.displays) co_return std::nullopt;
  auto change = m.displays->capture_displays(c.add, c.sub, c.set);
  if (!change) co_return std::nullopt;
  PEMVO_INFO(kTarget, label_text("擷取的螢幕"), {"displays", fmt::format("{}", fmt::join(change->displays, ", "))});
  if (!change->switched) co_return std::nullopt;
  log_switch(*m.displays, *change->switched);
  co_await follow_current(s, m);
  co_return switch_display_message(*m.displays, *change->switched);
}

// The display list, read on the job thread (a round trip to the display
// server).
Task<std::vector<CaptureDisplay>> list_displays_off_strand(SessionCtx& s, VideoCodec codec) {
  auto list = [&hooks = s.opt.video, codec](const base::CancelToken&) { return hooks.list(codec); };
  co_return co_await s.jobs.call(std::move(list));
}

// The periodic monitor check: a new PeerInfo when the list changed.
Task<std::optional<Message>> check_display_change(SessionCtx& s, Media& m) {
  if (!m.displays || m.displays->displays().empty() || !s.opt.video.list) co_return std::nullopt;
  auto fresh = co_await list_displays_off_strand(s, m.settings.codec);
  auto change = m.displays->displays_changed(std::move(fresh));
  if (!change) co_return std::nullopt;
  PEMVO_INFO(kTarget, label_text("螢幕清單變了"), {"before", change->before}, {"after", change->after});
  co_await follow_current(s, m);
  Message out;
  auto* pi = &out.mutable_peer_info();
  pi->platform = std::string(rd_rules::kPeerPlatform);
  pi->displays = display_infos(m.displays->displays());
  pi->current_display = static_cast<int32_t>(m.displays->current());
  pi->version = std::string(rd_rules::kPeerVersion);
  co_return out;
}

// What the controller's message asks; a result with a value ends the
// session normally.
Task<base::Result<std::optional<std::string>>> dispatch(SessionCtx& s, Media& m, Message msg) {
  using Out = base::Result<std::optional<std::string>>;
  if (auto* td = msg.test_delay()) {
    if (td->from_client) {
      auto r = co_await s.ch.send_message(msg);
      if (!r.ok()) co_return Out(r.error());
    } else {
      PEMVO_TRACE(kTarget, label_text("延遲"), {"rtt_ms", now_ms() - td->time});
    }
  } else if (auto* me = msg.mouse_event()) {
    if (m.has_input) {
      co_await follow_pointer(s, m, me->x, me->y);
      co_await inject_mouse(s, m, *me);
    }
  } else if (auto* ke = msg.key_event()) {
    co_await inject_key(s, m, *ke);
  } else if (auto* clip = msg.clipboard()) {
    auto text = rd_rules::clipboard_text(*clip, rd_core::kHostClipboardLimits);
    co_await apply_clipboard(s, m, std::move(text));
  } else if (auto* multi = msg.multi_clipboards()) {
    auto text = rd_rules::clipboard_text(*multi, rd_core::kHostClipboardLimits);
    co_await apply_clipboard(s, m, std::move(text));
  } else if (auto* fa = msg.file_action()) {
    if (m.has_files) {
      FileWork work = [action = *fa](FileHandle& f) { return f.on_action(action); };
      co_await file_work(s, m, std::move(work));
    }
  } else if (auto* fr = msg.file_response()) {
    if (m.has_files) {
      FileWork work = [response = *fr](FileHandle& f) { return f.on_response(response); };
      co_await file_work(s, m, std::move(work));
    }
  } else if (auto* misc = msg.misc()) {
    if (misc->has_close_reason()) co_return Out(std::optional<std::string>(m.settings.label));
    if (auto* sd = misc->switch_display()) {
      auto out = co_await switch_display(s, m, sd->display);
      if (out) {
        auto r = co_await s.ch.send_message(*out);
        if (!r.ok()) co_return Out(r.error());
      }
    } else if (auto* o = misc->option()) {
      co_await apply_option(s, m, *o);
    } else if (misc->has_refresh_video()) {
      if (m.displays) m.displays->refresh(std::nullopt);
    } else if (auto v = misc->refresh_video_display()) {
      if (m.displays) m.displays->refresh(*v);
    } else if (auto* cd = misc->capture_displays()) {
      auto out = co_await capture_displays(s, m, *cd);
      if (out) {
        auto r = co_await s.ch.send_message(*out);
        if (!r.ok()) co_return Out(r.error());
      }
    }
  }
  co_return Out(std::optional<std::string>());
}

Message video_message(const VideoItem& item) {
  Message m;
  auto* vf = &m.mutable_video_frame();
  rd_proto::EncodedVideoFrames* frames = item.packet.av1 ? &vf->mutable_av1s() : &vf->mutable_h264s();
  rd_proto::EncodedVideoFrame f;
  f.data = rd_proto::Bytes::copy_of(std::span<const uint8_t>(item.packet.data));
  f.key = item.packet.key;
  f.pts = item.packet.pts;
  frames->frames.push_back(std::move(f));
  vf->display = static_cast<int32_t>(item.display);
  return m;
}

Task<base::Result<std::string>> message_loop(SessionCtx& s, Media& m) {
  auto probe_due = Clock::now();
  for (;;) {
    const unsigned start = random_below(6);
    bool handled = false;
    for (unsigned i = 0; i < 6 && !handled; ++i) {
      switch ((start + i) % 6) {
        case 0: {
          auto a = m.inbox->pop_audio();
          if (!a) break;
          handled = true;
          if (m.audio) {
            auto r = co_await s.ch.send_message(*a);
            if (!r.ok()) co_return r.error();
          }
          break;
        }
        case 1: {
          auto v = m.inbox->pop_video();
          if (!v) break;
          handled = true;
          if (m.captured(static_cast<uint32_t>(v->display))) {
            auto r = co_await s.ch.send_message(video_message(*v));
            if (!r.ok()) co_return r.error();
          }
          break;
        }
        case 2: {
          if (auto out = m.inbox->pop_files()) {
            handled = true;
            --m.file_jobs;
            m.files_sending = out->sending;
            auto r = co_await send_all(s, std::move(out->messages));
            if (!r.ok()) co_return r.error();
          } else if (m.has_files && m.files_sending && m.file_jobs == 0) {
            // The next blocks once the previous ones are sent.
            handled = true;
            FileWork work = [](FileHandle& f) { return f.send_blocks(); };
            co_await file_work(s, m, std::move(work));
          }
          break;
        }
        case 3: {
          auto t = m.inbox->pop_text();
          if (!t) break;
          handled = true;
          if (m.has_clipboard) {
            auto r = co_await s.ch.send_message(rd_rules::clipboard_message(*t));
            if (!r.ok()) co_return r.error();
          }
          break;
        }
        case 4: {
          if (Clock::now() < probe_due) break;
          handled = true;
          probe_due += s.opt.timing.probe;
          auto r = co_await s.ch.send_message(rd_rules::test_delay_message(now_ms(), false));
          if (!r.ok()) co_return r.error();
          auto announce = co_await check_display_change(s, m);
          if (announce) {
            auto a = co_await s.ch.send_message(*announce);
            if (!a.ok()) co_return a.error();
          }
          break;
        }
        case 5: {
          auto rr = s.ch.take();
          if (!rr) break;
          handled = true;
          if (rr->kind == ReadResult::kClosed) co_return m.settings.label;
          if (rr->kind == ReadResult::kError) co_return *rr->error;
          auto d = co_await dispatch(s, m, std::move(rr->message));
          if (!d.ok()) co_return d.error();
          if (d->has_value()) co_return std::move(**d);
          break;
        }
      }
    }
    if (!handled) co_await wait_any(s.ch, probe_due, *s.wake);
  }
}

}  // namespace

Task<base::Result<std::string>> run_session(HostSocket& stream, const Identity& identity, const HostKey& key,
                                            const SessionOptions& options) {
  // Connections that have not logged in are few: a further one is closed
  // at once, before any work or memory is spent on it.
  LoginGuard::Place place = options.guard->take_place(Clock::now());
  if (!place) co_return not_logged_in_refusal();
  SessionChannel ch(stream, options.timing.send_stall);
  // Declared in this order so that the job thread is joined before the
  // devices its jobs use are dropped.
  Media m;
  base::JobThread jobs;
  SessionCtx s{ch, identity, options, std::make_shared<base::Notify>(), jobs, std::nullopt, nullptr, std::nullopt};

  // Key exchange.
  const auto ephemeral = rd_core::EphemeralKey::generate();
  {
    auto sent = co_await ch.send_message(rd_rules::host_signed_id_message(key, identity.id, ephemeral));
    if (!sent.ok()) co_return sent.error();
    const auto deadline = Clock::now() + options.timing.key_exchange;
    std::optional<ReadResult> r;
    for (;;) {
      r = ch.take();
      if (r) break;
      if (Clock::now() >= deadline) co_return base::Error("deadline has elapsed");
      co_await wait_any(ch, deadline, *s.wake);
    }
    if (r->kind == ReadResult::kError) co_return *r->error;
    std::optional<Message> answer;
    if (r->kind == ReadResult::kMessage) answer = std::move(r->message);
    auto outcome = rd_rules::host_accept_key(std::move(answer), ephemeral);
    if (!outcome.ok()) co_return outcome.error();
    if (outcome->session_key) ch.install_key(*outcome->session_key);
    if (outcome->log) PEMVO_INFO(kTarget, *outcome->log);
    s.pending = std::move(outcome->pending);
  }

  auto logged = co_await login(s);
  // The login is decided: an approval box still shown (mode both, logged in
  // by password) is closed and its answer never used.
  co_await drop_approval(s);
  place.release();
  if (!logged.ok()) co_return logged.error();

  m.settings = session_settings(*logged);
  m.inbox = std::make_shared<Inbox>(s.wake);
  std::vector<CaptureDisplay> listed;
  if (!m.settings.file_transfer && options.video.list) {
    listed = co_await list_displays_off_strand(s, m.settings.codec);
    if (!listed.empty()) {
      PEMVO_INFO(kTarget, label_text("畫面編碼"), {"peer", m.settings.label}, {"codec", codec_name(m.settings.codec)});
    }
  }
  const uint32_t current = first_primary(listed);
  auto sent = co_await ch.send_message(peer_info_message(options.device_name, listed, current));
  if (!sent.ok()) co_return sent.error();

  if (!listed.empty()) {
    m.displays = std::make_unique<DisplayControl>(std::move(listed), m.settings.video, stream_starter(options, m));
  }
  co_await media_start(s, m);
  if (m.settings.file_transfer && m.has_files) {
    // A file-transfer session opens on the home folder's listing, as if
    // the controller had asked for it.
    FileWork home = [](FileHandle& f) {
      rd_proto::FileAction read_home;
      read_home.mutable_read_dir();
      return f.on_action(read_home);
    };
    co_await file_work(s, m, std::move(home));
  }
  auto result = co_await message_loop(s, m);
  // The streams and the audio stop here; the blocking devices are dropped
  // on the job thread (the clipboard watcher may be in a slow read).
  m.inbox->close();
  auto drop = [&m](const base::CancelToken&) { m.blocking.release(); };
  co_await jobs.call(std::move(drop));
  m.release();
  co_return result;
}

SessionRunner session_runner(SessionOptions options) {
  auto opt = std::make_shared<SessionOptions>(std::move(options));
  return [opt](HostSocket& stream, const SessionStart& start) -> Task<base::Result<std::string>> {
    SessionOptions o = *opt;
    if (o.device_name.empty() && start.host) o.device_name = start.host->config().hostname;
    co_return co_await run_session(stream, start.identity, start.host->key(), o);
  };
}

}  // namespace pemvo::rd_host
