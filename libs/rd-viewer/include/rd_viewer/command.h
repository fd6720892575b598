// What the page asks of a live session: the viewer's commands.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace pemvo::rd_viewer {

// File-transfer operations of the page.
namespace files {
struct List {
  std::string path;
  bool hidden = false;
};
struct Download {
  int32_t id = 0;
  std::string path;
};
struct Upload {
  int32_t id = 0;
  std::string path;  // host folder
  std::string name;
  uint64_t size = 0;
};
struct Chunk {
  int32_t id = 0;
  std::string data;  // base64
};
struct Cancel {
  int32_t id = 0;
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
};
struct Key {
  bool down = false;
  uint32_t scancode = 0;  // set 1; extended keys 0xE000 + code, Pause 0xE11D
  bool caps = false;
  bool num = false;
};
struct CtrlAltDel {};
struct Refresh {};
struct LockScreen {};
struct Restart {};
struct RefreshDisplay {
  int32_t display = 0;
};
struct Displays {
  std::vector<int32_t> set;
};
struct Quality {
  std::string level;
};
struct Fps {
  int32_t fps = 0;
};
struct Codec {
  std::string prefer;
  bool i444 = false;
  bool vp9 = false;
  bool vp8 = false;
  bool av1 = false;
  bool h264 = false;
  bool h265 = false;
};
struct Toggle {
  std::string name;
  bool on = false;
};
struct Clipboard {
  std::string text;
};
struct TypeText {
  std::string text;
};
struct Chat {
  std::string text;
};
struct Char {
  std::string text;
};
struct OsPassword {
  std::string text;
};
struct Record {
  bool on = false;
};
struct Files {
  FilesOp op;
};
}  // namespace command

using Command =
    std::variant<command::Mouse, command::Key, command::CtrlAltDel, command::Refresh,
                 command::LockScreen, command::Restart, command::RefreshDisplay,
                 command::Displays, command::Quality, command::Fps, command::Codec,
                 command::Toggle, command::Clipboard, command::TypeText, command::Chat,
                 command::Char, command::OsPassword, command::Record, command::Files>;

}  // namespace pemvo::rd_viewer
