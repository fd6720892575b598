// The session's message loop: what the controller asks, the displays it
// views, and what the devices and the probes hand back to it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "rd_core/exchange_rules.h"
#include "rd_host/input.h"
#include "rd_rules/messages.h"
#include "session_parts.h"

namespace pemvo::rd_host::session_parts {
namespace {

// `index` is used unchecked, so it must come from DisplayControl itself, as it does in both
// callers.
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

// Queues the current display's mapping behind the input already waiting, so earlier events are
// still played with the mapping they were meant for. Without a current display the mapping stays
// as it is.
Task<void> follow_current(SessionCtx& s, Media& m) {
  if (!m.current()) co_return;
  const DisplayMapping map = mapping_of(*m.current());
  set_input_mapping(m, map);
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
    // Queued before the mouse event that dispatch adds next, so that very event is already placed
    // on the right display. Such an event therefore takes two places in the backlog.
    const DisplayMapping map = mapping_of(m.displays->displays()[*hit]);
    set_input_mapping(m, map);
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

// The captured set and the current display can change separately. The new set is only logged; the
// mapping and the message to the controller follow only when `switched` names a new current
// display.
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

// The periodic monitor check: a new PeerInfo when the list changed.
Task<std::optional<Message>> check_display_change(SessionCtx& s, Media& m) {
  // The `list` hook must be tested here, because list_displays_off_strand calls it without
  // looking.
  if (!m.displays || m.displays->displays().empty() || !s.opt.video.list) co_return std::nullopt;
  // The message loop is suspended until the job thread has read the list, so no other message is
  // handled between the reading and the comparison.
  auto fresh = co_await list_displays_off_strand(s, m.settings.codec);
  auto change = m.displays->displays_changed(std::move(fresh));
  if (!change) co_return std::nullopt;
  PEMVO_INFO(kTarget, label_text("螢幕清單變了"), {"before", change->before}, {"after", change->after});
  // Done even if the current index is the same, since that display may have a new position or
  // scale.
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
  // A test started by the controller goes back unchanged. Any other is the reply to message_loop's
  // own probe and carries this host's time, so a probe stamped 1000 that returns at 1040 logs 40
  // ms.
  if (auto* td = msg.test_delay()) {
    if (td->from_client) {
      auto r = co_await s.ch.send_message(msg);
      if (!r.ok()) co_return Out(r.error());
    } else {
      PEMVO_TRACE(kTarget, label_text("延遲"), {"rtt_ms", now_ms(*s.opt.clock) - td->time});
    }
  } else if (auto* me = msg.mouse_event()) {
    if (m.has_input) {
      co_await follow_pointer(s, m, me->x, me->y);
      inject_mouse(m, *me);
    }
  } else if (auto* ke = msg.key_event()) {
    // Only queues the event; pump_input hands it to the job thread at the start of a later pass of
    // message_loop.
    inject_key(m, *ke);
  } else if (auto* clip = msg.clipboard()) {
    auto text = rd_rules::clipboard_text(*clip, rd_core::kHostClipboardLimits);
    // `text` may be empty of a value when the message holds no usable text; apply_clipboard then
    // does nothing.
    co_await apply_clipboard(s, m, std::move(text));
  } else if (auto* multi = msg.multi_clipboards()) {
    auto text = rd_rules::clipboard_text(*multi, rd_core::kHostClipboardLimits);
    co_await apply_clipboard(s, m, std::move(text));
  } else if (auto* fa = msg.file_action()) {
    if (m.has_files) {
      // The action is copied into the work, because the job may run after this message has been
      // destroyed.
      FileWork work = [action = *fa](FileHandle& f) { return f.on_action(action); };
      co_await file_work(s, m, std::move(work));
    }
  } else if (auto* fr = msg.file_response()) {
    if (m.has_files) {
      FileWork work = [response = *fr](FileHandle& f) { return f.on_response(response); };
      co_await file_work(s, m, std::move(work));
    }
  } else if (auto* misc = msg.misc()) {
    // The returned label is what ends the session normally; message_loop passes it on as its own
    // result.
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
  // An empty value means carry on. Kinds of message not named above also end up here and are
  // ignored.
  co_return Out(std::optional<std::string>());
}

// Wraps one packet as a message with a single frame, put in the AV1 or the H.264 list according to
// the packet itself.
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

// Input events waiting for the job thread at most (a long text counts once).
constexpr size_t kMaxInputBacklog = 4096;

}  // namespace

// Each pass handles at most one item from six sources and then starts again, so finished input and
// the backlog are looked at between any two items. It sleeps only when no source had anything. A
// failed send ends the session with its error.
Task<base::Result<std::string>> message_loop(SessionCtx& s, Media& m) {
  const base::Clock& clock = *s.opt.clock;
  // Due at once, so the first probe goes out without waiting for a full interval.
  auto probe_due = clock.steady_now();
  for (;;) {
    // Cleared before pump_input, which does nothing while a batch is out; this way the next batch
    // is handed over in the same pass.
    if (m.input_busy && m.inbox->take_input_done()) m.input_busy = false;
    co_await pump_input(s, m);
    // A controller far ahead of the injection is not read until it catches up.
    const bool read_more = m.input_backlog.size() < kMaxInputBacklog;
    // A random first source keeps one that is always ready, such as video, from starving those
    // behind it. A start of 4 tries 4, 5, 0, 1, 2, 3.
    const unsigned start = random_below(6);
    bool handled = false;
    for (unsigned i = 0; i < 6 && !handled; ++i) {
      switch ((start + i) % 6) {
        case 0: {
          auto a = m.inbox->pop_audio();
          // This `break` leaves only the switch, so the for loop moves on to the next source;
          // setting `handled` is what stops it.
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
          // All streams share one queue, which may still hold packets of a display that is no
          // longer captured. They are taken out and dropped, so they neither reach the controller
          // nor block the queue.
          if (m.captured(static_cast<uint32_t>(v->display))) {
            auto r = co_await s.ch.send_message(video_message(*v));
            if (!r.ok()) co_return r.error();
          }
          break;
        }
        case 2: {
          if (auto out = m.inbox->pop_files()) {
            handled = true;
            // Matches the increment in file_work: each job pushes one output, so a count of 0
            // means that no job is queued or has output waiting.
            --m.file_jobs;
            m.files_sending = out->sending;
            auto r = co_await send_all(s, std::move(out->messages));
            // Asks for more blocks only when no file job is outstanding, so reading the file keeps
            // pace with the connection. The job posted here raises the count to 1, and the next
            // request waits until its output has been popped and sent.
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
          if (clock.steady_now() < probe_due) break;
          handled = true;
          // Counted from the last due time, not from now, so the rhythm does not drift. After a
          // delay the missed probes are caught up: with a 1 s interval, a probe due at 10 but
          // reached at 13.5 is followed by those for 11, 12 and 13.
          probe_due += s.opt.timing.probe;
          auto r = co_await s.ch.send_message(rd_rules::test_delay_message(now_ms(*s.opt.clock), false));
          if (!r.ok()) co_return r.error();
          // The monitor check has no timer of its own; it runs once per probe.
          auto announce = co_await check_display_change(s, m);
          if (announce) {
            auto a = co_await s.ch.send_message(*announce);
            if (!a.ok()) co_return a.error();
          }
          break;
        }
        case 5: {
          // With a full backlog the message stays in the channel. Playing input makes room again,
          // since each finished batch wakes the loop and lets pump_input take the next.
          if (!read_more) break;
          auto rr = s.ch.take();
          if (!rr) break;
          handled = true;
          // A closed connection counts as a normal end and gives the label, while a read error is
          // returned as an error.
          if (rr->kind == ReadResult::kClosed) co_return m.settings.label;
          if (rr->kind == ReadResult::kError) co_return *rr->error;
          auto d = co_await dispatch(s, m, std::move(rr->message));
          if (!d.ok()) co_return d.error();
          if (d->has_value()) co_return std::move(**d);
          break;
        }
      }
    }
    // Reached only if all six sources were empty. `probe_due` bounds the sleep, and `read_more`
    // keeps the channel from reading another frame while the backlog is full.
    if (!handled) co_await wait_any(s.ch, clock, probe_due, *s.wake, read_more);
  }
}

}  // namespace pemvo::rd_host::session_parts
