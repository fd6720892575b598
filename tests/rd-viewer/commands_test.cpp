// Page commands to host messages: every message is decoded by protoc's own
// code and compared as its text form, so the field numbers, enumerations and
// packing are checked independently of our encoder.
#include <google/protobuf/text_format.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rd.pb.h"
#include "rd_proto/rd.h"
#include "rd_viewer/command_messages.h"
#include "rd_viewer/key_map.h"
#include "rd_viewer/viewer.h"

namespace pemvo::rd_viewer {
namespace {

// The messages as protoc's short text form, one line each.
std::vector<std::string> decoded(const std::vector<rd_proto::Message>& messages) {
  // One entry per message and in the same order, so comparing the vectors also checks how many
  // messages a command makes and which goes first.
  std::vector<std::string> out;
  for (const auto& m : messages) {
    // The only step that uses the project's own encoder; from here on the bytes are read by
    // protoc's class, so a wrong field number shows up as another field or an unknown one.
    const std::vector<uint8_t> bytes = rd_proto::encode_message(m);
    pemvo::rd::Message pb;
    // Parsing fails only on malformed bytes. Well-formed bytes with the wrong meaning get through
    // and are caught by the text comparison.
    if (!pb.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      // A placeholder keeps the later messages at their own index and makes the failure visible in
      // the printed vector.
      out.push_back("<does not parse>");
      continue;
    }
    // Plain fields at their default are not printed, so a released key shows no "down" at all. A
    // member of a oneof is printed even at zero, which is why key A toward Mac OS reads "chr: 0".
    out.push_back(pb.ShortDebugString());
  }
  return out;
}

using namespace command;

// Counts from 0 to n - 1; zero or a negative n gives an empty list.
std::vector<int32_t> range(int32_t n) {
  std::vector<int32_t> v;
  for (int32_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// An empty expected list is how a refusal looks here: the command yields nothing to send and no
// error, as with 121 frames per second, an empty clipboard or the privacy_mode toggle. The order
// of the messages counts too, so a single display must be switched to before it is captured and
// refreshed.
TEST(CommandMessages, EachCommandBecomesItsMessages) {
  // Exactly 1 MiB, the most that clipboard and typed text may hold. Adding one "a" gives the
  // smallest text that is too long.
  const std::string mb(1048576, 'a');
  struct Case {
    const char* what;
    Command command;
    // The host's name for its system, which decides how a key is translated; the empty string is a
    // case of its own and stands for a host that gave none.
    std::string platform;
    std::vector<std::string> expected;
  };
  // Rows that look alike differ in one rule. Three characters of three bytes each pass as a char
  // while nine ASCII digits do not, though both are nine bytes, so that limit counts characters.
  // Displays {2, -1, 2, 0} shrink to 2 and 0, giving one capture and two refreshes. Caps lock goes
  // along with a letter and num lock with a keypad key, so with both on, key A carries caps alone.
  // Pause toward Windows is a control key and carries neither lock.
  const std::vector<Case> cases = {
      {"mouse, all modifiers in wire order", Mouse{9, -5, 7, true, true, true, true}, "",
       {"mouse_event { mask: 9 x: -5 y: 7 modifiers: CONTROL_KEY_ALT modifiers: CONTROL_KEY_SHIFT "
        "modifiers: CONTROL_KEY_CONTROL modifiers: CONTROL_KEY_META }"}},
      {"mouse, none", Mouse{1, 2, 3}, "Linux", {"mouse_event { mask: 1 x: 2 y: 3 }"}},
      {"key toward Windows: the scan code itself", Key{true, 0x1E, false, false}, "Windows",
       {"key_event { down: true chr: 30 mode: KEYBOARD_MODE_POSITION }"}},
      {"key A toward Linux", Key{true, 0x1E}, "Linux",
       {"key_event { down: true chr: 38 mode: KEYBOARD_MODE_POSITION }"}},
      {"key A toward Mac OS: code 0", Key{false, 0x1E}, "Mac OS",
       {"key_event { chr: 0 mode: KEYBOARD_MODE_POSITION }"}},
      {"key A toward Android", Key{true, 0x1E}, "Android",
       {"key_event { down: true chr: 29 mode: KEYBOARD_MODE_POSITION }"}},
      {"grave toward Android is its own key, not the apostrophe", Key{true, 0x29}, "Android",
       {"key_event { down: true chr: 68 mode: KEYBOARD_MODE_POSITION }"}},
      {"apostrophe toward Android", Key{true, 0x28}, "Android",
       {"key_event { down: true chr: 75 mode: KEYBOARD_MODE_POSITION }"}},
      {"Pause toward Windows: the control key", Key{true, 0xE11D, true, true}, "Windows",
       {"key_event { down: true control_key: CONTROL_KEY_PAUSE }"}},
      {"Pause toward an empty platform", Key{true, 0xE11D}, "",
       {"key_event { down: true control_key: CONTROL_KEY_PAUSE }"}},
      {"Pause toward Linux goes through the table", Key{true, 0xE11D}, "Linux",
       {"key_event { down: true chr: 127 mode: KEYBOARD_MODE_POSITION }"}},
      {"Pause toward Mac OS: refused", Key{true, 0xE11D}, "Mac OS", {}},
      {"no Android code for 0xE05C", Key{true, 0xE05C}, "Android", {}},
      {"0xE05C toward Mac OS", Key{true, 0xE05C}, "Mac OS",
       {"key_event { down: true chr: 54 mode: KEYBOARD_MODE_POSITION }"}},
      {"0xE100 toward Windows", Key{true, 0xE100}, "Windows", {}},
      {"caps on a letter", Key{true, 0x1E, true, false}, "Linux",
       {"key_event { down: true chr: 38 modifiers: CONTROL_KEY_CAPS_LOCK mode: "
        "KEYBOARD_MODE_POSITION }"}},
      {"both locks on a letter: caps only", Key{true, 0x1E, true, true}, "",
       {"key_event { down: true chr: 30 modifiers: CONTROL_KEY_CAPS_LOCK mode: "
        "KEYBOARD_MODE_POSITION }"}},
      {"num on the keypad", Key{true, 0x4F, false, true}, "",
       {"key_event { down: true chr: 79 modifiers: CONTROL_KEY_NUM_LOCK mode: "
        "KEYBOARD_MODE_POSITION }"}},
      {"ctrl+alt+del toward an empty platform", CtrlAltDel{}, "",
       {"key_event { down: true press: true control_key: CONTROL_KEY_CTRL_ALT_DEL }"}},
      {"ctrl+alt+del toward Linux: Delete with Alt, Control", CtrlAltDel{}, "Linux",
       {"key_event { press: true control_key: CONTROL_KEY_DELETE modifiers: CONTROL_KEY_ALT "
        "modifiers: CONTROL_KEY_CONTROL }"}},
      {"refresh", Refresh{}, "", {"misc { refresh_video: true }"}},
      {"refresh display", RefreshDisplay{2}, "", {"misc { refresh_video_display: 2 }"}},
      {"refresh display -1", RefreshDisplay{-1}, "", {}},
      {"displays filtered: negatives and repeats dropped, no switch", Displays{{2, -1, 2, 0}}, "",
       {"misc { capture_displays { set: 2 set: 0 } }", "misc { refresh_video_display: 2 }",
        "misc { refresh_video_display: 0 }"}},
      {"one display: switch first", Displays{{3}}, "",
       {"misc { switch_display { display: 3 } }", "misc { capture_displays { set: 3 } }",
        "misc { refresh_video_display: 3 }"}},
      {"displays empty", Displays{{}}, "", {}},
      {"quality balanced", Quality{"balanced"}, "",
       {"misc { option { image_quality: IMAGE_QUALITY_BALANCED } }"}},
      {"quality in another case", Quality{"Best"}, "", {}},
      {"fps 120", Fps{120}, "", {"misc { option { custom_fps: 120 } }"}},
      {"fps 121", Fps{121}, "", {}},
      {"fps 0", Fps{0}, "", {}},
      {"codec: a preference that is not offered falls back", Codec{"av1", false, true}, "",
       {"misc { option { supported_decoding { ability_vp9: 1 i444 { } } } }"}},
      {"codec 4:4:4 without vp9", Codec{"h264", true, false, false, true, true}, "",
       {"misc { option { supported_decoding { ability_h264: 1 prefer: PREFER_CODEC_H264 "
        "ability_av1: 1 i444 { av1: true } prefer_chroma: 1 } } }"}},
      {"toggle disable_audio", Toggle{"disable_audio", true}, "",
       {"misc { option { disable_audio: BOOL_OPTION_YES } }"}},
      {"toggle off", Toggle{"show_remote_cursor", false}, "",
       {"misc { option { show_remote_cursor: BOOL_OPTION_NO } }"}},
      {"toggle privacy_mode", Toggle{"privacy_mode", true}, "", {}},
      {"lock screen", LockScreen{}, "",
       {"key_event { down: true control_key: CONTROL_KEY_LOCK_SCREEN }"}},
      {"restart", Restart{}, "", {"misc { restart_remote_device: true }"}},
      {"clipboard", command::Clipboard{"hi"}, "", {"clipboard { content: \"hi\" }"}},
      {"clipboard empty", command::Clipboard{""}, "", {}},
      {"clipboard one byte over 1 MiB", command::Clipboard{mb + "a"}, "", {}},
      {"type text, sent as a keystroke", TypeText{"hi"}, "", {"key_event { press: true seq: \"hi\" }"}},
      {"chat", Chat{"yo"}, "", {"misc { chat_message { text: \"yo\" } }"}},
      {"record", Record{true}, "", {"misc { client_record_status: true }"}},
      {"char of three 3-byte characters", Char{"\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"}, "",
       {"key_event { down: true seq: \"\\344\\270\\255\\344\\270\\255\\344\\270\\255\" mode: "
        "KEYBOARD_MODE_POSITION_WITH_VK }"}},
      {"char of nine characters", Char{"123456789"}, "", {}},
      {"os password, then Return", OsPassword{"pw"}, "",
       {"key_event { press: true seq: \"pw\" }",
        "key_event { press: true control_key: CONTROL_KEY_RETURN }"}},
  };
  // EXPECT lets the remaining rows run, and the row's label tells which command went wrong.
  for (const auto& c : cases) {
    EXPECT_EQ(decoded(command_messages(c.command, c.platform)), c.expected) << c.what;
  }
  // Sizes at the limits, checked without printing a megabyte.
  EXPECT_EQ(command_messages(command::Clipboard{mb}, "").size(), 1u);
  // Typed text is accepted at the limit itself, like the clipboard above it. Only the number of
  // messages is checked, since a failed text comparison would print the whole megabyte.
  EXPECT_EQ(command_messages(TypeText{mb}, "").size(), 1u);
  // One byte past the limit drops the chat message whole; it is not cut down to fit.
  EXPECT_TRUE(command_messages(Chat{mb + "a"}, "").empty());
  // Without a password nothing goes out, not even the Return that follows one in the table above.
  EXPECT_TRUE(command_messages(OsPassword{""}, "").empty());
  // Twenty distinct displays: the first sixteen are captured and refreshed.
  const auto many = decoded(command_messages(Displays{range(20)}, ""));
  // One capture message and sixteen refreshes make 17. It has to stop the test on failure, because
  // the lines below index up to many[16].
  ASSERT_EQ(many.size(), 17u);
  // The closing brace in the pattern matters: it proves that display 15 ends the captured set and
  // that 16 to 19 are not in it.
  EXPECT_NE(many[0].find("set: 15 }"), std::string::npos) << many[0];
  // Refreshes follow the capture in display order, so index 16 belongs to display 15.
  EXPECT_EQ(many[16], "misc { refresh_video_display: 15 }");
}

// Checks the key table apart from the messages built on it. Toward Windows or an empty platform
// the scan code is kept, but only as a single byte or with the prefix 0xE0: 0x80 and 0xE0FF pass,
// 0x100 and 0xE100 do not.
TEST(KeyMap, PlatformsAndEdgeRows) {
  struct Case {
    uint32_t scan;
    const char* platform;
    // The flag says whether the number can be sent as a key position. The number counts even when
    // the flag is false: it may be 0xFFFFFFFF, the scan code unchanged or 127, depending on the
    // key and the platform.
    MappedKey expected;
  };
  // Platform names are matched exactly: "mac os" falls through to the X11 codes and gives 38 for
  // key A, where "Mac OS" gives 0.
  const Case cases[] = {
      {0x1E, "Linux", {true, 38}},     {0x1E, "Mac OS", {true, 0}},
      {0x1E, "Android", {true, 29}},   {0x1E, "Windows", {true, 0x1E}},
      {0x1E, "", {true, 0x1E}},        {0x1E, "mac os", {true, 38}},  // case counts: X11
      {0xE05C, "Mac OS", {true, 54}},  {0xE05C, "Android", {false, 0xFFFFFFFF}},
      {0x80, "Linux", {false, 0xFFFFFFFF}}, {0x80, "Windows", {true, 0x80}},
      {0x80, "", {true, 0x80}},        {0xE11D, "", {false, 0xE11D}},
      {0xE11D, "Windows", {false, 127}}, {0xE11D, "Android", {false, 127}},
      {0xE11D, "Mac OS", {false, 127}}, {0xE11D, "Linux", {true, 127}},
      {0xE100, "Windows", {false, 0xE100}}, {0xE100, "Linux", {false, 0xE100}},
      {0xE0FF, "Windows", {true, 0xE0FF}}, {0x100, "Windows", {false, 0x100}},
      {0x29, "Android", {true, 68}},   {0x29, "Mac OS", {true, 50}},
      {0x29, "Linux", {true, 49}},     {0x01, "Android", {true, 111}},
      {0xE05D, "Linux", {true, 135}},  {0xF2, "Linux", {true, 130}},
      {0x54, "Linux", {false, 0x54}},  // no row
  };
  for (const auto& c : cases) {
    // Compares flag and number together. The scan code is printed in hex so that it can be found
    // in the table as written.
    EXPECT_EQ(map_key(c.scan, c.platform), c.expected)
        << std::hex << c.scan << " on \"" << c.platform << "\"";
  }
}

// Sets the state by hand instead of logging in through a host message, so only the gate in
// on_command is under test.
TEST(OnCommand, OnlyWhenLoggedInAndFilesGoToTheTransfer) {
  ViewerSession s;  // unsealed
  // The last state before login is complete; even a harmless refresh must yield nothing here.
  s.state = ViewerState::LoggingIn;
  EXPECT_TRUE(on_command(s, Refresh{}).empty());
  // The same command on the same session now gives one output, so the state alone made the
  // difference.
  s.state = ViewerState::LoggedIn;
  ASSERT_EQ(on_command(s, Refresh{}).size(), 1u);
  // A download sends its request and starts the record; a second one is
  // refused to the page while it runs.
  auto out = on_command(s, Files{files::Download{3, "/tmp/a"}});
  ASSERT_EQ(out.size(), 1u);
  // The request has to be a frame for the host and not an event for the page; both are
  // alternatives of the same output type.
  ASSERT_TRUE(std::holds_alternative<FrameToSend>(out[0]));
  // This phase is what makes the upload below be refused. No host message is handled in between,
  // so the download is still running.
  EXPECT_EQ(s.files.phase(), rd_core::ft::ControllerTransfer::Phase::Active);
  // Nothing is sent to the host for this one; its only output is an event for the page.
  out = on_command(s, Files{files::Upload{4, "/", "x", 1}});
  ASSERT_EQ(out.size(), 1u);
  // Points into out, so out must not be assigned again while e is in use.
  const auto* e = std::get_if<Event>(&out[0]);
  ASSERT_NE(e, nullptr);
  // The error carries id 4, that of the refused upload, and not 3, that of the running download,
  // so the page can tell which request failed.
  EXPECT_EQ(serialize_event(*e),
            R"({"event":{"id":4,"kind":"error","message":"已有檔案正在傳送，請先完成或取消"},"type":"file"})");
  // The list request goes out whatever runs.
  EXPECT_EQ(on_command(s, Files{files::List{"", false}}).size(), 1u);
}

}  // namespace
}  // namespace pemvo::rd_viewer
