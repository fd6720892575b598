/*
 * Turns a page command into the ordered outputs of a logged-in session. on_command hands `files`
 * commands to the session's transfer record and the rest to command_messages, which builds plain
 * messages without touching the session. Both roads end in seal_message, called in sending order.
 * A builder that refuses its input gives no value, the small helpers turn that into an empty list,
 * and the command then leaves no output.
 */
#include <type_traits>
#include <utility>

#include "session_parts.h"
#include "rd_core/exchange_rules.h"
#include "rd_core/input.h"
#include "rd_core/options.h"
#include "rd_rules/messages.h"
#include "rd_viewer/command_messages.h"
#include "rd_viewer/key_map.h"
#include "rd_viewer/viewer.h"

namespace pemvo::rd_viewer {

namespace rp = rd_proto;
namespace rc = rd_core;

namespace {

using Messages = std::vector<rp::Message>;

Messages one(rp::Message m) {
  Messages out;
  // Moved in with push_back, since an initializer list would copy the message.
  out.push_back(std::move(m));
  return out;
}
Messages one(std::optional<rp::Message> m) {
  if (!m) return {};
  return one(std::move(*m));
}
Messages key(const rc::KeyEventValues& v) { return one(rd_rules::message_of(rd_rules::key_event(v))); }
Messages key(const std::optional<rc::KeyEventValues>& v) {
  if (!v) return {};
  return key(*v);
}
Messages option(const std::optional<rc::OptionValues>& v) {
  if (!v) return {};
  return one(rd_rules::option_misc_message(*v));
}

// Texts the page sends on: clipboard, chat, typed text, passwords.
bool sendable_text(std::string_view text) {
  // The size is in bytes, so non-ASCII text reaches the limit with fewer characters; a text of
  // exactly the limit passes.
  return !text.empty() && text.size() <= rc::kControllerClipboardSendLimit;
}

// Hands the operation to the transfer record, whose answer holds both messages for the host and
// events for the page; append_file_output puts them in order.
rc::ft::Output file_command(rc::ft::ControllerTransfer& t, const FilesOp& op) {
  return std::visit(
      [&t](const auto& o) -> rc::ft::Output {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, files::List>) {
          return t.list(o.path, o.hidden);
        } else if constexpr (std::is_same_v<T, files::Download>) {
          return t.download(o.id, o.path);
        } else if constexpr (std::is_same_v<T, files::Upload>) {
          return t.upload(o.id, o.path, o.name, o.size);
        } else if constexpr (std::is_same_v<T, files::Chunk>) {
          return t.chunk(o.id, o.data);
        } else {
          // Cancel is whatever the branches above leave, so a new operation needs its own branch
          // before this one.
          return t.cancel(o.id);
        }
      },
      op);
}

}  // namespace

// Needs no session, just the command and the platform text, which matters for Key and CtrlAltDel
// alone.
Messages command_messages(const Command& command, std::string_view platform) {
  using namespace command;
  return std::visit(
      [platform](const auto& c) -> Messages {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Mouse>) {
          return one(rd_rules::message_of(rd_rules::mouse_event(
              rc::build_mouse_event(c.mask, c.x, c.y, c.alt, c.ctrl, c.shift, c.meta))));
        } else if constexpr (std::is_same_v<T, Key>) {
          return key(rc::build_key_event(c.down, c.scancode, c.caps, c.num, platform,
                                         foreign_key_table()));
        } else if constexpr (std::is_same_v<T, CtrlAltDel>) {
          return key(rc::build_ctrl_alt_del(platform));
        } else if constexpr (std::is_same_v<T, Refresh>) {
          return one(rd_rules::refresh_video_message());
        } else if constexpr (std::is_same_v<T, RefreshDisplay>) {
          return one(rd_rules::refresh_display_message(c.display));
        } else if constexpr (std::is_same_v<T, Displays>) {
          return rd_rules::displays_messages(c.set);
        } else if constexpr (std::is_same_v<T, Quality>) {
          return option(rc::build_quality_option(c.level));
        } else if constexpr (std::is_same_v<T, Fps>) {
          return option(rc::build_fps_option(c.fps));
        } else if constexpr (std::is_same_v<T, Codec>) {
          return option(rc::build_codec_option(
              {.prefer = c.prefer, .vp9 = c.vp9, .vp8 = c.vp8, .av1 = c.av1, .h264 = c.h264,
               .h265 = c.h265, .i444 = c.i444}));
        } else if constexpr (std::is_same_v<T, Toggle>) {
          return option(rc::build_toggle_option(c.name, c.on));
        } else if constexpr (std::is_same_v<T, LockScreen>) {
          return key(rc::build_lock_screen());
        } else if constexpr (std::is_same_v<T, Restart>) {
          return one(rd_rules::restart_message());
        } else if constexpr (std::is_same_v<T, command::Clipboard>) {
          // Empty or oversized text is dropped whole, not cut to fit.
          if (!sendable_text(c.text)) return {};
          return one(rd_rules::clipboard_message(c.text));
        } else if constexpr (std::is_same_v<T, TypeText>) {
          return key(rc::build_type_text(c.text));
        } else if constexpr (std::is_same_v<T, Chat>) {
          return one(rd_rules::chat_message(c.text));
        } else if constexpr (std::is_same_v<T, Record>) {
          return one(rd_rules::record_message(c.on));
        } else if constexpr (std::is_same_v<T, Char>) {
          return key(rc::build_char_event(c.text));
        } else if constexpr (std::is_same_v<T, OsPassword>) {
          Messages out;
          // Each key event becomes a message of its own, in the order the builder gives them,
          // since swapped keys would type another text.
          for (const auto& k : rc::build_os_password(c.text)) {
            out.push_back(rd_rules::message_of(rd_rules::key_event(k)));
          }
          return out;
        } else {
          // Stops the build when a new command has no branch, instead of dropping that command
          // silently.
          static_assert(std::is_same_v<T, Files>);
          return {};
        }
      },
      command);
}

void append_file_output(ViewerSession& s, Outputs& out, rc::ft::Output step) {
  // Messages go first, then events, so the driver writes to the host before it tells the page
  // about the step. Taking step by value lets the events be moved out.
  for (const auto& m : step.messages) out.emplace_back(seal_message(s, rd_rules::file_message(m)));
  for (auto& e : step.events) out.emplace_back(Event(event::File{std::move(e)}));
}

Outputs on_command(ViewerSession& s, const Command& command) {
  // Commands act only on a logged-in session; earlier ones are dropped.
  if (s.state != ViewerState::LoggedIn) return {};
  Outputs out;
  // Handled apart because these commands need s.files, which command_messages does not see.
  if (const auto* f = std::get_if<command::Files>(&command)) {
    append_file_output(s, out, file_command(s.files, f->op));
    return out;
  }
  for (const auto& m : command_messages(command, s.peer_platform)) {
    out.emplace_back(seal_message(s, m));
  }
  return out;
}

}  // namespace pemvo::rd_viewer
