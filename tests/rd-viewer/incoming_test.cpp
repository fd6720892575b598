// The host's messages through handle_frame, as a host that misbehaves would
// send them: each message is built with protoc's own code, and every output
// is described in text (events as the page gets them, frames to the host
// decoded by protoc's code, pictures by their fields).
#include <zstd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rd.pb.h"
#include "rd_viewer/viewer.h"

namespace pemvo::rd_viewer {
namespace {

namespace pb = pemvo::rd;

// Gives plain protobuf bytes, which is all an unsealed session needs. A message with no member set
// becomes zero bytes, and the last row of the table sends just that.
std::vector<uint8_t> bytes_of(const pb::Message& m) {
  std::string s;
  m.SerializeToString(&s);
  return {s.begin(), s.end()};
}

// The buffer starts at the library's worst-case size, so the compressed data fits even when it is
// larger than the input.
std::string zstd(const std::string& plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  // The compression runs first, as the argument of resize, and its return value then cuts the
  // buffer to the bytes really written.
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1));
  return out;
}

// Turns each kind of output into one line of text, so a row can expect frames, events and pictures
// in a single list and in order.
std::string describe(const ViewerOutput& o) {
  if (const auto* e = std::get_if<Event>(&o)) {
    std::string text = serialize_event(*e);
    // Long events shrink to their type and the length of their JSON. For 4096 bytes of audio,
    // base64 gives 5464 characters and the text around them 26, hence 5490. For a clipboard the
    // text around it is 30.
    if (text.size() > 300) return std::string(event_type(*e)) + " of " + std::to_string(text.size());
    return text;
  }
  if (const auto* f = std::get_if<FrameToSend>(&o)) {
    pb::Message m;
    // Reached only when the bytes are not a valid message, so an encoding failure shows as a text
    // no row expects.
    if (!m.ParseFromArray(f->bytes.data(), static_cast<int>(f->bytes.size()))) return "<junk>";
    return "send " + m.ShortDebugString();
  }
  // Relies on the two checks above: whatever is left must be a picture, and std::get throws for
  // anything else. A new kind of output needs its own branch before this line.
  const auto& v = std::get<ScreenFrame>(o);
  // The key marker appears only for key frames, and the data is appended as characters, so rows
  // use short readable payloads.
  return "video codec " + std::to_string(v.codec) + " display " + std::to_string(v.display) +
         (v.key ? " key" : "") + " pts " + std::to_string(v.pts) + " " +
         std::string(v.data.begin(), v.data.end());
}

std::vector<std::string> describe(const Outputs& out) {
  // Keeps the order of the outputs, which rows with two of them depend on.
  std::vector<std::string> v;
  for (const auto& o : out) v.push_back(describe(o));
  return v;
}

// An unsealed session; logged in to a Linux host unless asked otherwise.
ViewerSession session(bool logged_in = true) {
  ViewerConfig c;
  c.peer_id = "1";
  ViewerSession s = viewer_new(std::move(c));
  // Login happens through a real host message, a login response that carries peer info, so the
  // session reaches its state the way it does in use.
  if (logged_in) {
    pb::Message m;
    auto* info = m.mutable_login_response()->mutable_peer_info();
    info->set_platform("Linux");
    // The outputs of the login are dropped here, so a test sees only what its own messages cause.
    handle_frame(s, bytes_of(m), 0);
  }
  return s;
}

using Build = std::function<void(pb::Message&)>;

// Each row gives one message to a fresh session and lists all that may come out. An empty list
// means the message is dropped without a word to page or host.
TEST(IncomingMessages, KindsLimitsAndStates) {
  const std::string mib(1048576, 'c');
  struct Case {
    const char* what;
    // False leaves the session as viewer_new made it, for the messages whose handling depends on
    // login.
    bool logged_in;
    // Fills in an empty message that the loop owns, so a row states only the fields that matter to
    // it.
    Build build;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"audio of 4096 bytes", true,
       [](pb::Message& m) { m.mutable_audio_frame()->set_data(std::string(4096, 'a')); },
       {"audio of 5490"}},
      {"audio of 4097 bytes", true,
       [](pb::Message& m) { m.mutable_audio_frame()->set_data(std::string(4097, 'a')); }, {}},
      {"audio before login", false,
       [](pb::Message& m) { m.mutable_audio_frame()->set_data("ab"); }, {}},
      {"audio format 48000 Hz, 2 channels", true,
       [](pb::Message& m) {
         // The first call creates the member and the second returns the same one, so both values
         // land in one message. These are the highest rate and channel count the rows accept.
         m.mutable_misc()->mutable_audio_format()->set_sample_rate(48000);
         m.mutable_misc()->mutable_audio_format()->set_channels(2);
       },
       {R"({"channels":2,"sample_rate":48000,"type":"audio_format"})"}},
      {"audio format 7999 Hz", true,
       [](pb::Message& m) {
         m.mutable_misc()->mutable_audio_format()->set_sample_rate(7999);
         m.mutable_misc()->mutable_audio_format()->set_channels(1);
       },
       {}},
      {"audio format 48001 Hz", true,
       [](pb::Message& m) {
         // One above the accepted 48000; such a format is dropped, not lowered to the limit.
         m.mutable_misc()->mutable_audio_format()->set_sample_rate(48001);
         m.mutable_misc()->mutable_audio_format()->set_channels(1);
       },
       {}},
      {"audio format with 3 channels", true,
       [](pb::Message& m) {
         m.mutable_misc()->mutable_audio_format()->set_sample_rate(8000);
         m.mutable_misc()->mutable_audio_format()->set_channels(3);
       },
       {}},
      {"cursor of 512 x 512", true,
       [](pb::Message& m) {
         // The largest cursor accepted: 512 x 512 pixels of four bytes are 1048576 bytes, which
         // base64 turns into 1398104 characters, and the JSON around them adds 86. The hot spot at
         // 511 is the last column inside.
         auto* c = m.mutable_cursor_data();
         c->set_id(7);
         c->set_width(512);
         c->set_height(512);
         c->set_hotx(511);
         c->set_colors(zstd(std::string(1048576, '\xff')));
       },
       {"cursor_data of 1398190"}},
      {"cursor 513 wide", true,
       [](pb::Message& m) {
         // The pixel data has the right length for 513 x 1, so the width alone is what gets this
         // cursor refused.
         auto* c = m.mutable_cursor_data();
         c->set_width(513);
         c->set_height(1);
         c->set_colors(zstd(std::string(513 * 4, '\xff')));
       },
       {}},
      {"cursor hot spot at the width", true,
       [](pb::Message& m) {
         // Columns run from 0 to 1 in a cursor two pixels wide, so a hot spot at 2 is the first
         // one outside.
         auto* c = m.mutable_cursor_data();
         c->set_width(2);
         c->set_height(1);
         c->set_hotx(2);
         c->set_colors(zstd(std::string(8, '\xff')));
       },
       {}},
      {"cursor one byte short", true,
       [](pb::Message& m) {
         // The size is checked after decompression: 1048575 bytes are one short of 512 x 512 x 4,
         // and no partial cursor is shown.
         auto* c = m.mutable_cursor_data();
         c->set_width(512);
         c->set_height(512);
         c->set_colors(zstd(std::string(1048575, '\xff')));
       },
       {}},
      {"small cursor", true,
       [](pb::Message& m) {
         // Spells out the whole event for a single pixel: the bytes 1 to 4 become AQIDBA==. The
         // literal contains no zero byte, so its conversion to std::string keeps all four.
         auto* c = m.mutable_cursor_data();
         c->set_id(18446744073709551615u);
         c->set_width(1);
         c->set_height(1);
         c->set_colors(zstd("\x01\x02\x03\x04"));
       },
       {R"({"height":1,"hotx":0,"hoty":0,"id":"18446744073709551615","rgba":"AQIDBA==","type":"cursor_data","width":1})"}},
      {"cursor id", true, [](pb::Message& m) { m.set_cursor_id(18446744073709551615u); },
       {R"({"id":"18446744073709551615","type":"cursor_id"})"}},
      {"cursor position", true,
       [](pb::Message& m) {
         m.mutable_cursor_position()->set_x(-3);
         m.mutable_cursor_position()->set_y(4);
       },
       {R"({"type":"cursor_position","x":-3,"y":4})"}},
      {"cursor position before login", false,
       [](pb::Message& m) { m.mutable_cursor_position()->set_x(1); }, {}},
      {"clipboard of exactly 16 MiB after zstd", true,
       [](pb::Message& m) {
         // The limit applies to the text after decompression, not to the bytes received, which are
         // few for a run of one letter. All 16777216 characters reach the page, plus 30 of JSON.
         m.mutable_clipboard()->set_compress(true);
         m.mutable_clipboard()->set_content(zstd(std::string(16777216, 'a')));
       },
       {"clipboard of 16777246"}},
      {"clipboard one byte over", true,
       [](pb::Message& m) {
         // One more byte and the whole text is dropped instead of being cut.
         m.mutable_clipboard()->set_compress(true);
         m.mutable_clipboard()->set_content(zstd(std::string(16777217, 'a')));
       },
       {}},
      {"uncompressed clipboard has no size limit", true,
       [](pb::Message& m) { m.mutable_clipboard()->set_content(std::string(16777217, 'a')); },
       {"clipboard of 16777247"}},
      {"uncompressed empty clipboard", true, [](pb::Message& m) { m.mutable_clipboard(); }, {}},
      {"clipboard that is not UTF-8", true,
       [](pb::Message& m) { m.mutable_clipboard()->set_content("\xff"); }, {}},
      {"multi-clipboard: an image, then text", true,
       [](pb::Message& m) {
         // The entries are looked through in order and the image is passed over; the second entry
         // leaves its format at the default and counts as text.
         auto* image = m.mutable_multi_clipboards()->add_clipboards();
         image->set_format(static_cast<pb::ClipboardFormat>(2));
         image->set_content("png");
         m.mutable_multi_clipboards()->add_clipboards()->set_content("text");
       },
       {R"({"text":"text","type":"clipboard"})"}},
      {"video before login, display clamped", false,
       [](pb::Message& m) {
         // Pictures are passed on before login as well. One message may hold several frames, and
         // each becomes an output of its own in the same order. The display -1 is raised to 0, and
         // the second frame, which sets neither key nor pts, shows the defaults.
         auto* v = m.mutable_video_frame();
         v->set_display(-1);
         auto* f = v->mutable_h264s()->add_frames();
         f->set_data("AB");
         f->set_key(true);
         f->set_pts(-5);
         v->mutable_h264s()->add_frames()->set_data("CD");
       },
       {"video codec 4 display 0 key pts -5 AB", "video codec 4 display 0 pts 0 CD"}},
      {"video on display 300", true,
       [](pb::Message& m) {
         // The upper end of the same clamp: the frame is kept under number 255 instead of being
         // dropped.
         m.mutable_video_frame()->set_display(300);
         m.mutable_video_frame()->mutable_av1s()->add_frames()->set_data("x");
       },
       {"video codec 3 display 255 pts 0 x"}},
      {"rgb video", true, [](pb::Message& m) { m.mutable_video_frame()->mutable_rgb(); }, {}},
      {"host probe before login: echoed only", false,
       [](pb::Message& m) {
         // The from_client flag is unset, which marks the probe as the host's own. It goes back
         // unchanged in either state; only the event for the page waits for login.
         m.mutable_test_delay()->set_time(5);
         m.mutable_test_delay()->set_last_delay(9);
       },
       {"send test_delay { time: 5 last_delay: 9 }"}},
      {"host probe logged in: echoed, then delay", true,
       [](pb::Message& m) {
         // The echo comes before the event. The page's delay is the last_delay of 9 that the host
         // reports, not something measured here.
         m.mutable_test_delay()->set_time(5);
         m.mutable_test_delay()->set_last_delay(9);
         m.mutable_test_delay()->set_target_bitrate(300);
       },
       {"send test_delay { time: 5 last_delay: 9 target_bitrate: 300 }",
        R"({"bitrate":300,"ms":9,"type":"delay"})"}},
      {"our probe back", false,
       [](pb::Message& m) {
         // The loop hands over a clock of 1000, so a probe stamped 988 took 12 ms. This works
         // before login, unlike the delay event.
         m.mutable_test_delay()->set_time(988);
         m.mutable_test_delay()->set_from_client(true);
       },
       {R"({"ms":12.0,"type":"rtt"})"}},
      {"our probe with time 0", true,
       [](pb::Message& m) { m.mutable_test_delay()->set_from_client(true); }, {}},
      {"our probe from the future", true,
       [](pb::Message& m) {
         // 1000 - 5000 would be negative, and the result is held at 0 so the page never sees a
         // round trip below zero.
         m.mutable_test_delay()->set_time(5000);
         m.mutable_test_delay()->set_from_client(true);
       },
       {R"({"ms":0.0,"type":"rtt"})"}},
      {"permission 2 before login", false,
       [](pb::Message& m) {
         // The cast sends the bare number, so the row checks that 2 on the wire is what the page
         // knows as "clipboard".
         m.mutable_misc()->mutable_permission_info()->set_permission(
             static_cast<pb::Permission>(2));
         m.mutable_misc()->mutable_permission_info()->set_enabled(true);
       },
       {R"({"enabled":true,"name":"clipboard","type":"permission"})"}},
      {"permission 1", true,
       [](pb::Message& m) {
         // The numbers 1 and, in the next row, 9 produce no event, so a permission without a name
         // for the page is passed over.
         m.mutable_misc()->mutable_permission_info()->set_permission(
             static_cast<pb::Permission>(1));
       },
       {}},
      {"permission 9", true,
       [](pb::Message& m) {
         m.mutable_misc()->mutable_permission_info()->set_permission(
             static_cast<pb::Permission>(9));
       },
       {}},
      {"block input turned on", false,
       [](pb::Message& m) {
         // State 2 sets both flags of the event, on and ok.
         m.mutable_misc()->mutable_back_notification()->set_block_input_state(
             static_cast<pb::BlockInputState>(2));
       },
       {R"({"ok":true,"on":true,"type":"block_input"})"}},
      {"back notification of the other member", true,
       [](pb::Message& m) {
         m.mutable_misc()->mutable_back_notification()->set_privacy_mode_state(
             static_cast<pb::PrivacyModeState>(2));
       },
       {}},
      {"message box in any state, link dropped", false,
       [](pb::Message& m) {
         // The whole text of the event is compared, so a link passed on to the page would show up
         // as an extra key and fail.
         auto* b = m.mutable_message_box();
         b->set_msgtype("error");
         b->set_title("t");
         b->set_text("x");
         b->set_link("https://example.invalid");
       },
       {R"({"msgtype":"error","text":"x","title":"t","type":"msgbox"})"}},
      {"peer info", true,
       [](pb::Message& m) {
         // Fields the host leaves out, here height and y, arrive as 0 and are still written to the
         // page. A negative x is kept.
         auto* d = m.mutable_peer_info()->add_displays();
         d->set_x(-10);
         d->set_width(3);
         d->set_name("n");
       },
       {R"({"displays":[{"height":0,"name":"n","width":3,"x":-10,"y":0}],"type":"displays"})"}},
      {"chat", true, [](pb::Message& m) { m.mutable_misc()->mutable_chat_message()->set_text("hi"); },
       {R"({"text":"hi","type":"chat"})"}},
      {"empty chat", true, [](pb::Message& m) { m.mutable_misc()->mutable_chat_message(); }, {}},
      {"display switch", true,
       [](pb::Message& m) {
         // A display may lie left of the origin, so x stays signed all the way; y is not set and
         // reads as 0.
         auto* d = m.mutable_misc()->mutable_switch_display();
         d->set_display(1);
         d->set_x(-1920);
         d->set_width(1920);
         d->set_height(1080);
       },
       {R"({"display":1,"height":1080,"type":"switch_display","width":1920,"x":-1920,"y":0})"}},
      {"follow display", true,
       [](pb::Message& m) { m.mutable_misc()->set_follow_current_display(2); },
       {R"({"display":2,"type":"follow_display"})"}},
      {"follow display before login", false,
       [](pb::Message& m) { m.mutable_misc()->set_follow_current_display(2); }, {}},
      {"input meant for hosts", true, [](pb::Message& m) { m.mutable_mouse_event()->set_x(1); }, {}},
      {"a message without a member", true, [](pb::Message&) {}, {}},
  };
  for (const auto& c : cases) {
    // A new session for every row keeps one message's effects out of the next.
    ViewerSession s = session(c.logged_in);
    pb::Message m;
    c.build(m);
    // The last argument is the clock that the probe rows reckon with; a changed value here changes
    // their expected times.
    EXPECT_EQ(describe(handle_frame(s, bytes_of(m), 1000.0)), c.expected) << c.what;
  }
}

// Runs without a login, because a host may close the session while the login is still going on.
TEST(IncomingMessages, CloseReasonEndsTheSession) {
  ViewerSession s = session(false);
  pb::Message m;
  m.mutable_misc()->set_close_reason("bye");
  EXPECT_EQ(describe(handle_frame(s, bytes_of(m), 0)),
            std::vector<std::string>{R"({"reason":"bye","type":"closed"})"});
  EXPECT_EQ(s.state, ViewerState::Closed);
  pb::Message later;
  // A message box is normally passed on in any state, as the table above shows, so its silence
  // here can only come from the closed session.
  later.mutable_message_box()->set_text("x");
  EXPECT_TRUE(handle_frame(s, bytes_of(later), 0).empty());
}

// ---- file transfer against a faulty host ----

pb::Message digest(int32_t id, uint64_t size, int32_t file_num = 0) {
  // Announces a download's size. The file number defaults to 0, the one the transfer accepts.
  pb::Message m;
  auto* d = m.mutable_file_response()->mutable_digest();
  d->set_id(id);
  d->set_file_size(size);
  d->set_file_num(file_num);
  return m;
}
pb::Message block(int32_t id, uint32_t blk, const std::string& data, bool compressed = false,
                  int32_t file_num = 0) {
  // The compressed flag is only a statement about the data; this helper does not compress, so a
  // caller passes zstd output, or junk to test a false claim.
  pb::Message m;
  auto* b = m.mutable_file_response()->mutable_block();
  b->set_id(id);
  b->set_blk_id(blk);
  b->set_data(data);
  b->set_compressed(compressed);
  b->set_file_num(file_num);
  return m;
}
pb::Message done(int32_t id) {
  pb::Message m;
  m.mutable_file_response()->mutable_done()->set_id(id);
  return m;
}
pb::Message listing(int32_t id, std::vector<std::string> names) {
  // Only the names are set, and the entry type stays at its default, which the page sees as a
  // directory. The id ties a listing to a running download; tests use 0 for plain browsing.
  pb::Message m;
  auto* d = m.mutable_file_response()->mutable_dir();
  d->set_id(id);
  for (auto& n : names) d->add_entries()->set_name(n);
  return m;
}
pb::Message confirm(int32_t id, std::function<void(pb::FileTransferSendConfirmRequest&)> set) {
  // The callback chooses between skip and an offset. One that does nothing leaves neither set,
  // which is a case of its own below.
  pb::Message m;
  auto* c = m.mutable_file_action()->mutable_send_confirm();
  c->set_id(id);
  set(*c);
  return m;
}

// The text goes between raw literals without any escaping, so it must not contain quotes,
// backslashes or control characters.
std::string abort_with(int32_t id, const std::string& text) {
  return R"({"event":{"id":)" + std::to_string(id) + R"(,"kind":"error","message":")" + text +
         R"("},"type":"file"})";
}
std::string cancel_frame(int32_t id) {
  return "send file_action { cancel { id: " + std::to_string(id) + " } }";
}

// Whatever the fault, the outcome is the same: a cancel to the host, then an error for the page
// with the transfer's id, and a transfer that is idle again.
TEST(IncomingFiles, HostFaultsEndTheTransfer) {
  const std::string mib(1048576, 'b');
  struct Case {
    const char* what;
    bool upload;
    std::vector<pb::Message> host;  // the last one is the fault
    // The message for the page, which tells the kinds of fault apart; the outputs are otherwise
    // equal.
    std::string text;
  };
  // Each row breaks one rule and keeps the others. The blocks over 1 MiB come after a digest of 3
  // << 20, or 3145728 bytes, so the announced size is not what they exceed. In the early "done"
  // row all three bytes have arrived, but the empty block that ends a download is missing. The
  // digest of 268435457 is one byte more than 256 MiB.
  const std::vector<Case> cases = {
      {"blocks out of order", false, {digest(3, 10), block(3, 0, "abc"), block(3, 2, "d")},
       "檔案區塊順序錯誤"},
      {"a block with a file number", false, {digest(3, 10), block(3, 0, "a", false, 1)},
       "檔案區塊順序錯誤"},
      {"a block over 1 MiB", false, {digest(3, 3 << 20), block(3, 0, mib + "b")},
       "檔案區塊順序錯誤"},
      {"a block over 1 MiB after zstd", false,
       {digest(3, 3 << 20), block(3, 0, zstd(mib + "b"), true)}, "檔案區塊大小無效"},
      {"a block that does not decompress", false, {digest(3, 10), block(3, 0, "junk", true)},
       "檔案區塊大小無效"},
      {"a block passing the size", false, {digest(3, 4), block(3, 0, "abcde")},
       "檔案區塊大小無效"},
      {"done before the last block", false, {digest(3, 3), block(3, 0, "abc"), done(3)},
       "檔案未完整傳送"},
      {"a digest with a file number", false, {digest(3, 3, 1)}, "下載大小或檔案編號無效"},
      {"a digest over 256 MiB", false, {digest(3, 268435457)}, "下載大小或檔案編號無效"},
      {"a folder to download", false, {listing(3, {"a", "b"})},
       "請選單一檔案下載（上限 256 MiB）"},
      {"a named file to download", false, {listing(3, {"a"})}, "請選單一檔案下載（上限 256 MiB）"},
      {"upload confirmed with skip", true,
       {confirm(3, [](auto& c) { c.set_skip(true); })}, "對方未接受從頭上傳"},
      {"upload confirmed at another offset", true,
       {confirm(3, [](auto& c) { c.set_offset_blk(1); })}, "對方未接受從頭上傳"},
      {"upload confirmed without an offset", true, {confirm(3, [](auto&) {})},
       "對方未接受從頭上傳"},
  };
  for (const auto& c : cases) {
    ViewerSession s = session();
    // Both arms are converted to Command because the conditional operator needs one common type.
    const Command start = c.upload ? Command(command::Files{files::Upload{3, "/h", "f", 10}})
                                   : Command(command::Files{files::Download{3, "/h/f"}});
    // Makes sure a transfer was really started; otherwise the fault would meet an idle one and
    // prove nothing.
    ASSERT_FALSE(on_command(s, start).empty()) << c.what;
    Outputs last;
    // Each turn overwrites last, so only the answer to the final message, the fault, is compared.
    // The clock plays no part in these rows.
    for (const auto& m : c.host) last = handle_frame(s, bytes_of(m), 0);
    EXPECT_EQ(describe(last), (std::vector<std::string>{cancel_frame(3), abort_with(3, c.text)}))
        << c.what;
    // Back to idle means that the fault does not block the next transfer.
    EXPECT_EQ(s.files.phase(), rd_core::ft::ControllerTransfer::Phase::Idle) << c.what;
    // Later blocks for it are dropped.
    EXPECT_TRUE(handle_frame(s, bytes_of(block(3, 0, "x")), 0).empty()) << c.what;
  }
}

// Walks through one good download in the order the host must keep: listing, digest, data blocks,
// an empty block, done.
TEST(IncomingFiles, DownloadRunsToTheEndAndFileMessagesNeedLogin) {
  ViewerSession early = session(false);
  EXPECT_TRUE(handle_frame(early, bytes_of(listing(0, {"a"})), 0).empty());

  ViewerSession s = session();
  // The request itself is not looked at; the call is needed to start the transfer that the
  // messages below belong to.
  on_command(s, command::Files{files::Download{5, "/f"}});
  using V = std::vector<std::string>;
  // One entry with an empty name means the path is the file itself. A named entry or several of
  // them would end the transfer.
  pb::Message described = listing(5, {""});
  described.mutable_file_response()->mutable_dir()->mutable_entries(0)->set_size(4);
  EXPECT_EQ(describe(handle_frame(s, bytes_of(described), 0)), V{});
  // The digest is answered with a request to start at offset 0. The zero is printed because the
  // field is a oneof member, so it differs from a confirmation without an offset.
  EXPECT_EQ(describe(handle_frame(s, bytes_of(digest(5, 4)), 0)),
            V{"send file_action { send_confirm { id: 5 offset_blk: 0 } }"});
  // Sizes count after decompression: the four bytes of "abcd" complete the announced 4, and the
  // page gets the data before the progress.
  EXPECT_EQ(describe(handle_frame(s, bytes_of(block(5, 0, zstd("abcd"), true)), 0)),
            (V{R"({"event":{"data":"YWJjZA==","id":5,"kind":"chunk"},"type":"file"})",
               R"({"event":{"id":5,"kind":"progress","total":4,"transferred":4},"type":"file"})"}));
  // The empty block takes the next number, 1, and ends the data. There is no chunk to hand on,
  // only the progress again.
  EXPECT_EQ(describe(handle_frame(s, bytes_of(block(5, 1, "")), 0)),
            V{R"({"event":{"id":5,"kind":"progress","total":4,"transferred":4},"type":"file"})"});
  // Accepted now because the empty block came first.
  EXPECT_EQ(describe(handle_frame(s, bytes_of(done(5)), 0)),
            V{R"({"event":{"id":5,"kind":"done"},"type":"file"})"});
  // A listing reaches the page whatever runs.
  EXPECT_EQ(describe(handle_frame(s, bytes_of(listing(0, {"x"})), 0)),
            V{R"({"event":{"entries":[{"directory":true,"name":"x","size":0}],"kind":"directory","path":""},"type":"file"})"});
}

}  // namespace
}  // namespace pemvo::rd_viewer
