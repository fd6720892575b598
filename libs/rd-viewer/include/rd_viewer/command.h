// What the page asks of a live session: the viewer's commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace pemvo::rd_viewer {

// File-transfer operations of the page.
namespace files {
// The one file operation without an id, so a Cancel cannot refer to it.
struct List {
  std::string path;
  bool hidden = false;
  bool operator==(const List&) const = default;
};
struct Download {
  int32_t id = 0;
  std::string path;
  bool operator==(const Download&) const = default;
};
struct Upload {
  int32_t id = 0;
  std::string path;  // host folder
  std::string name;
  uint64_t size = 0;
  bool operator==(const Upload&) const = default;
};
// The length of data is not the number of file bytes: base64 writes 3 bytes as 4 characters, so a
// 3000-byte piece takes 4000.
struct Chunk {
  int32_t id = 0;
  std::string data;  // base64
  bool operator==(const Chunk&) const = default;
};
struct Cancel {
  int32_t id = 0;
  bool operator==(const Cancel&) const = default;
};
}  // namespace files
using FilesOp = std::variant<files::List, files::Download, files::Upload, files::Chunk, files::Cancel>;

namespace command {
struct Mouse {
  int32_t mask = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool meta = false;
  bool operator==(const Mouse&) const = default;
};
// The prefix keeps apart keys that share a code: left Ctrl is 0x1D, right Ctrl is 0xE000 + 0x1D =
// 0xE01D.
struct Key {
  bool down = false;
  uint32_t scancode = 0;  // set 1; extended keys 0xE000 + code, Pause 0xE11D
  bool caps = false;
  bool num = false;
  bool operator==(const Key&) const = default;
};
// With no fields, the alternative held by Command is the whole message. The defaulted operator==
// is still needed, because comparing two Command values requires it of each alternative.
struct CtrlAltDel {
  bool operator==(const CtrlAltDel&) const = default;
};
struct Refresh {
  bool operator==(const Refresh&) const = default;
};
struct LockScreen {
  bool operator==(const LockScreen&) const = default;
};
struct Restart {
  bool operator==(const Restart&) const = default;
};
struct RefreshDisplay {
  int32_t display = 0;
  bool operator==(const RefreshDisplay&) const = default;
};
// Despite the field's name this is a vector: order and duplicates are kept, and {0, 1} does not
// equal {1, 0}.
struct Displays {
  std::vector<int32_t> set;
  bool operator==(const Displays&) const = default;
};
struct Quality {
  std::string level;
  bool operator==(const Quality&) const = default;
};
struct Fps {
  int32_t fps = 0;
  bool operator==(const Fps&) const = default;
};
// Nothing in the type ties prefer to the flags, so it can name a codec whose flag is false; code
// using it has to consider both.
struct Codec {
  std::string prefer;
  bool i444 = false;
  bool vp9 = false;
  bool vp8 = false;
  bool av1 = false;
  bool h264 = false;
  bool h265 = false;
  bool operator==(const Codec&) const = default;
};
struct Toggle {
  std::string name;
  bool on = false;
  bool operator==(const Toggle&) const = default;
};
// This and the four text commands after it have the same single field. Only their types keep them
// apart in Command, so handlers must branch on the type.
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct TypeText {
  std::string text;
  bool operator==(const TypeText&) const = default;
};
struct Chat {
  std::string text;
  bool operator==(const Chat&) const = default;
};
struct Char {
  std::string text;
  bool operator==(const Char&) const = default;
};
struct OsPassword {
  std::string text;
  bool operator==(const OsPassword&) const = default;
};
struct Record {
  bool on = false;
  bool operator==(const Record&) const = default;
};
// A variant inside a variant: handling it takes a second visit, on op, after Files has been
// selected.
struct Files {
  FilesOp op;
  bool operator==(const Files&) const = default;
};
}  // namespace command

using Command =
    std::variant<command::Mouse, command::Key, command::CtrlAltDel, command::Refresh,
                 command::LockScreen, command::Restart, command::RefreshDisplay,
                 command::Displays, command::Quality, command::Fps, command::Codec,
                 command::Toggle, command::Clipboard, command::TypeText, command::Chat,
                 command::Char, command::OsPassword, command::Record, command::Files>;

// Reads one command object (or its array form: the tag, then the fields in
// order). Errors are the exact texts the page shows, without positions.
base::Result<Command> deserialize_command(std::string_view text);

}  // namespace pemvo::rd_viewer
