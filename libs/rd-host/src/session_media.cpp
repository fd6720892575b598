// The session once logged in: its settings and peer information, and its
// devices (the blocking ones used on the job thread).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "platform/env.h"
#include "rd_core/exchange_rules.h"
#include "rd_host/input.h"
#include "rd_rules/messages.h"
#include "session_parts.h"

namespace pemvo::rd_host::session_parts {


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

std::string env_or_empty(const char* name) { return platform::Env::process().get(name).value_or(""); }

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

void set_input_mapping(Media& m, DisplayMapping map) {
  if (!m.has_input) return;
  InputItem item;
  item.kind = InputItem::kMapping;
  item.mapping = map;
  m.input_backlog.push_back(std::move(item));
}

void inject_key(Media& m, rd_proto::KeyEvent event) {
  if (!m.has_input) return;
  InputItem item;
  item.kind = InputItem::kKey;
  item.key = std::move(event);
  m.input_backlog.push_back(std::move(item));
}

void inject_mouse(Media& m, rd_proto::MouseEvent event) {
  if (!m.has_input) return;
  InputItem item;
  item.kind = InputItem::kMouse;
  item.mouse = std::move(event);
  m.input_backlog.push_back(std::move(item));
}

namespace {

// Text typed by a `seq` key event goes in pieces of this many bytes, one
// job each, so that the session hears the controller between them and a
// hang-up never waits for the rest of a long text.
constexpr size_t kTypedPiece = 4096;
// Input events handed to the job thread at once.
constexpr size_t kInputBatch = 64;

// The end of the next piece of `text` from `at`: at most `piece` bytes,
// never inside a UTF-8 sequence.
size_t piece_end(const std::string& text, size_t at, size_t piece) {
  size_t end = std::min(text.size(), at + piece);
  while (end < text.size() && end > at + 1 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// The next batch of the backlog: one piece of a long text, or up to
// kInputBatch other events.
std::vector<InputItem> next_input_batch(std::deque<InputItem>& backlog) {
  std::vector<InputItem> batch;
  while (!backlog.empty() && batch.size() < kInputBatch) {
    InputItem& front = backlog.front();
    const std::string* seq = front.kind == InputItem::kKey ? front.key.seq() : nullptr;
    if (seq != nullptr && seq->size() - front.typed > kTypedPiece) {
      if (!batch.empty()) break;
      const size_t end = piece_end(*seq, front.typed, kTypedPiece);
      InputItem piece;
      piece.kind = InputItem::kKey;
      piece.key = front.key;
      piece.key.set_seq(seq->substr(front.typed, end - front.typed));
      front.typed = end;
      batch.push_back(std::move(piece));
      break;
    }
    if (seq != nullptr && front.typed > 0) front.key.set_seq(seq->substr(front.typed));
    batch.push_back(std::move(front));
    backlog.pop_front();
  }
  return batch;
}

}  // namespace

Task<void> pump_input(SessionCtx& s, Media& m) {
  if (m.input_busy || m.input_backlog.empty()) co_return;
  m.input_busy = true;
  base::JobThread::Job run = [&m, inbox = m.inbox, session_over = m.input_stop,
                              batch = next_input_batch(m.input_backlog)](const base::CancelToken& thread_stop) {
    // The job thread's end or the session's, whichever comes first.
    const base::CancelToken stop = thread_stop.child();
    const auto link = session_over.on_cancel([stop] { stop.cancel(); });
    for (const auto& item : batch) {
      if (stop.is_cancelled()) return;
      switch (item.kind) {
        case InputItem::kKey:
          m.blocking.input->key(item.key, stop);
          break;
        case InputItem::kMouse:
          m.blocking.input->mouse(item.mouse);
          break;
        case InputItem::kMapping:
          m.blocking.input->set_mapping(item.mapping);
          break;
      }
    }
    inbox->input_done();
  };
  co_await s.jobs.post(std::move(run));
}

// The display list, read on the job thread (a round trip to the display
// server).
Task<std::vector<CaptureDisplay>> list_displays_off_strand(SessionCtx& s, VideoCodec codec) {
  auto list = [&hooks = s.opt.video, codec](const base::CancelToken&) { return hooks.list(codec); };
  co_return co_await s.jobs.call(std::move(list));
}

}  // namespace pemvo::rd_host::session_parts
