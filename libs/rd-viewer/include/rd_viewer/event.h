// What a live session tells the page: the viewer's events. Each variant is
// one JSON object on the page's event channel, named by its `type`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rd_core/file_transfer.h"
#include "rd_rules/messages.h"

namespace pemvo::rd_viewer {

struct DisplaySummary {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string name;
};

struct PeerSummary {
  std::string hostname;
  std::string username;
  std::string platform;
  std::string version;
  int32_t current_display = 0;  // index into `displays`
  std::vector<DisplaySummary> displays;
};

// The display the host now shows: display, x, y, width, height.
using DisplayChanged = rd_rules::MiscSwitchDisplay;

struct MsgBox {
  std::string msgtype;
  std::string title;
  std::string text;
};

// File-transfer progress, as the controller's transfer record reports it.
using FileEntry = rd_core::ft::ListedEntry;
using FileEvent = rd_core::ft::Event;

namespace event {

struct File {
  FileEvent event;
};
using AudioFormat = rd_rules::MiscAudioFormat;
struct Audio {
  std::string data;  // one Opus packet, base64
};
struct Connected {
  PeerSummary peer;
  bool secure = false;  // traffic sealed with the session key
};
struct WaitingAccept {
  bool click_only = false;
};
struct NeedPassword {
  std::string message;
};
struct Need2fa {
  bool wrong = false;
  bool trust = false;
};
struct LoginError {
  std::string message;
};
struct Displays {
  std::vector<DisplaySummary> displays;
};
using SwitchDisplay = DisplayChanged;
struct Delay {
  uint32_t ms = 0;
  uint32_t bitrate = 0;
};
struct Rtt {
  double ms = 0;
};
using Permission = rd_rules::MiscPermission;
struct Clipboard {
  std::string text;
};
using Chat = rd_rules::MiscChat;
using BlockInput = rd_rules::MiscBlockInput;
using Msgbox = MsgBox;
struct CursorData {
  std::string id;  // decimal
  int32_t hotx = 0;
  int32_t hoty = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string rgba;  // base64 of the pixels
};
struct CursorId {
  std::string id;  // decimal
};
struct CursorPosition {
  int32_t x = 0;
  int32_t y = 0;
};
using FollowDisplay = rd_rules::MiscFollowDisplay;
using Closed = rd_rules::MiscClosed;

}  // namespace event

using Event =
    std::variant<event::File, event::AudioFormat, event::Audio, event::Connected,
                 event::WaitingAccept, event::NeedPassword, event::Need2fa, event::LoginError,
                 event::Displays, event::SwitchDisplay, event::Delay, event::Rtt,
                 event::Permission, event::Clipboard, event::Chat, event::BlockInput,
                 event::Msgbox, event::CursorData, event::CursorId, event::CursorPosition,
                 event::FollowDisplay, event::Closed>;

// The `type` the page knows the event by ("connected", "closed", ...).
std::string_view event_type(const Event& e);

// The event as one compact JSON object for the page: every object's keys in
// ascending byte order, 64-bit cursor ids as decimal text, a non-finite
// round-trip time as null. Never fails.
std::string serialize_event(const Event& event);
// The same text in parts to be sent one after the other: a clipboard or chat
// text that JSON carries unescaped is a part of its own, moved rather than
// copied.
std::vector<std::string> serialize_event_parts(Event&& event);

}  // namespace pemvo::rd_viewer
