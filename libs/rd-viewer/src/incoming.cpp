// What the host's messages become once the handshake is over: pictures for
// the decoder, events for the page, replies and file-transfer steps.
#include <algorithm>
#include <type_traits>
#include <utility>

#include "rd_core/crypto.h"
#include "rd_core/exchange_rules.h"
#include "rd_rules/messages.h"
#include "rd_viewer/viewer.h"
#include "session_parts.h"

namespace pemvo::rd_viewer {

namespace rp = rd_proto;
namespace rc = rd_core;

namespace {

// A received TestDelay: the host's own probe is echoed unchanged; our
// returned probe gives the round-trip time.
void on_test_delay(ViewerSession& s, Outputs& out, const rp::TestDelay& td, double now_ms,
                   bool logged_in) {
  // A probe with from_client unset came from the host, so it goes back with every field as
  // received. The echo passes through seal_message and is sent in any state, before login too;
  // only the Delay event for the page waits for login.
  if (!td.from_client) {
    rp::Message echo;
    echo.set_test_delay(td);
    out.emplace_back(seal_message(s, echo));
    if (logged_in) out.emplace_back(Event(event::Delay{td.last_delay, td.target_bitrate}));
    return;
  }
  // A zero or negative time yields no Rtt event. probe_time gives 0 for a NaN clock, so a probe
  // stamped that way is dropped here when it returns.
  if (td.time <= 0) return;
  const double rtt = now_ms - static_cast<double>(td.time);
  // The difference is in milliseconds: a probe stamped 1000 that returns at 1042.5 reports 42.5.
  // If the clock has stepped back, say to 990, the result is 0 and not -10.
  out.emplace_back(Event(event::Rtt{std::max(rtt, 0.0)}));
}

// Misc members: close reasons, permissions and block-input reports count in
// any state; the rest only once logged in.
void on_misc(ViewerSession& s, Outputs& out, const rp::Misc& misc, bool logged_in) {
  auto report = rd_rules::controller_misc_event(misc);
  if (!report) return;
  // The visitor takes each alternative by non-const reference so that its contents can be moved
  // into the event; report is local and is not read afterwards.
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, rd_rules::MiscClosed>) {
          // Once the state is Closed, handle_frame drops every later frame, so this event is the
          // last output that the host's traffic can cause.
          s.state = ViewerState::Closed;
          out.emplace_back(Event(std::move(e)));
        } else if constexpr (std::is_same_v<T, rd_rules::MiscPermission> ||
                             std::is_same_v<T, rd_rules::MiscBlockInput>) {
          out.emplace_back(Event(std::move(e)));
        } else {
          if (logged_in) out.emplace_back(Event(std::move(e)));
        }
      },
      *report);
}

}  // namespace

// handle_frame calls this for each decoded message except Hash and LoginResponse, which it handles
// itself. The login state is read once on entry, so one message is judged by the state it arrived
// in.
Outputs handle_message(ViewerSession& s, rp::Message& message, double now_ms) {
  const bool logged_in = s.state == ViewerState::LoggedIn;
  Outputs out;
  switch (message.union_case()) {
    case rp::Message::UnionCase::kTestDelay:
      on_test_delay(s, out, *message.test_delay(), now_ms, logged_in);
      break;
    case rp::Message::UnionCase::kVideoFrame:
      // Pictures go to the page in any state, as views on the frame's bytes.
      for (auto& item : rd_rules::video_items(*message.video_frame())) {
        // One message can hold several pictures; each becomes its own output, in the order
        // video_items gives them.
        out.emplace_back(
            ScreenFrame{std::move(item.data), item.pts, item.key, item.codec, item.display});
      }
      break;
    case rp::Message::UnionCase::kAudioFrame:
      if (!logged_in) break;
      // When audio_packet returns nothing, no event is made. Sound goes to the page as base64
      // text, as cursor pixels do.
      if (auto packet = rd_rules::audio_packet(*message.audio_frame())) {
        out.emplace_back(Event(event::Audio{rc::encode_base64(*packet)}));
      }
      break;
    case rp::Message::UnionCase::kCursorData:
      if (!logged_in) break;
      if (auto c = rd_rules::cursor_image(*message.cursor_data())) {
        out.emplace_back(Event(event::CursorData{std::move(c->id), c->hotx, c->hoty, c->width,
                                                 c->height, rc::encode_base64(c->pixels)}));
      }
      break;
    case rp::Message::UnionCase::kCursorPosition:
      if (!logged_in) break;
      out.emplace_back(Event(
          event::CursorPosition{message.cursor_position()->x, message.cursor_position()->y}));
      break;
    case rp::Message::UnionCase::kCursorId:
      if (!logged_in) break;
      out.emplace_back(Event(event::CursorId{rd_rules::cursor_id_text(*message.cursor_id())}));
      break;
    case rp::Message::UnionCase::kClipboard:
      if (!logged_in) break;
      if (auto text =
              rd_rules::clipboard_text(*message.clipboard(), rc::kControllerClipboardLimits)) {
        out.emplace_back(Event(event::Clipboard{std::move(*text)}));
      }
      break;
    case rp::Message::UnionCase::kMultiClipboards:
      if (!logged_in) break;
      // Several clipboards in one message still give at most one Clipboard event, of the same kind
      // as the single form above.
      if (auto text = rd_rules::clipboard_text(*message.multi_clipboards(),
                                               rc::kControllerClipboardLimits)) {
        out.emplace_back(Event(event::Clipboard{std::move(*text)}));
      }
      break;
    case rp::Message::UnionCase::kFileResponse:
      if (!logged_in) break;
      append_file_output(s, out,
                         rd_rules::controller_on_file_response(s.files, *message.file_response()));
      break;
    case rp::Message::UnionCase::kFileAction:
      if (!logged_in) break;
      append_file_output(s, out,
                         rd_rules::controller_on_file_action(s.files, *message.file_action()));
      break;
    case rp::Message::UnionCase::kMessageBox: {
      const rp::MessageBox& box = *message.message_box();
      // There is no login check here, so a box sent while login is still pending also reaches the
      // page.
      out.emplace_back(Event(event::Msgbox{box.msgtype, box.title, box.text}));
      break;
    }
    case rp::Message::UnionCase::kPeerInfo:
      if (!logged_in) break;
      // A PeerInfo that arrives by itself after login only refreshes the display list. The
      // platform stored by on_login_response stays as it was, and no second Connected event is
      // made.
      out.emplace_back(Event(event::Displays{display_summaries(message.peer_info()->displays)}));
      break;
    case rp::Message::UnionCase::kMisc:
      on_misc(s, out, *message.misc(), logged_in);
      break;
    default:
      // Handshake messages outside the handshake, input meant for hosts,
      // field 30 and everything else: nothing.
      break;
  }
  return out;
}

}  // namespace pemvo::rd_viewer
