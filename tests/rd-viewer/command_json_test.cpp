// The page's command texts in, typed commands or the exact refusal out; and
// the events' texts out, each checked against nlohmann's reading of it.
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rd_viewer/command.h"
#include "rd_viewer/event.h"

namespace pemvo::rd_viewer {
namespace {

using namespace command;

// Object keys may come in any order, and keys a command does not use are skipped, as "x" beside
// refresh and "extra" beside codec show. In the array form the tag comes first and the fields
// follow by position, so ["mouse",1,2,3] sets mask, x and y and leaves the four modifiers false.
// Refusals are compared word for word, so rewording a message in the reader fails here.
TEST(CommandReader, TextsToCommandsOrRefusals) {
  using Expected = std::variant<Command, std::string>;
  // Each row pairs one input text with the single outcome allowed for it, so a text cannot pass by
  // being refused for another reason.
  struct Case {
    // Doubles as the row's label: every check below streams it, so a failure names the input that
    // caused it.
    const char* text;
    // The variant's converting constructor picks the side from what the row writes: Mouse{0, 10,
    // 20} becomes a Command and must be accepted, a string literal becomes a std::string and must
    // be the refusal.
    Expected expected;
  };
  // The refusal for an unknown tag lists every tag in a fixed order, so a tag added, renamed or
  // moved in the reader has to change here too. The row that uses it sends "Mouse" with a capital,
  // which also shows that tags are case-sensitive.
  const std::string all_tags =
      "one of `files`, `mouse`, `key`, `ctrl_alt_del`, `refresh`, `refresh_display`, "
      "`displays`, `quality`, `fps`, `codec`, `toggle`, `lock_screen`, `restart`, `clipboard`, "
      "`type_text`, `chat`, `record`, `char`, `os_password`";
  // Expected result for a codec command that names only its preference. The reader must turn VP9
  // on when "vp9" is absent, while the other flags are held against the struct's own defaults;
  // leaving out "prefer" itself is refused as a missing field.
  Codec codec_defaults{"h264"};
  // Set by name rather than by position, so the row says which flag it is about and does not
  // depend on the order of the members.
  codec_defaults.vp9 = true;
  // Numbers fail in two ways. The wrong kind is an invalid type: 1.5 and even 2.0 are floating
  // point to an i32. A whole number out of range is an invalid value: 2147483648 is one more than
  // an i32 holds, while 18446744073709551615 still fits the u64 size. Array lengths count the
  // fields after the tag, so "mouse" with one field reports length 1, and with eight reports 8
  // against the 7 it takes. File operations go by name or by index, from 0 for list to 4 for
  // cancel.
  const Case cases[] = {
      // Objects.
      {R"({"t":"mouse","mask":0,"x":10,"y":20})", Mouse{0, 10, 20}},
      {R"({"y":3,"shift":true,"t":"mouse","x":-2,"mask":1,"meta":true})",
       Mouse{1, -2, 3, false, false, true, true}},
      {R"({"t":"key","down":true,"scancode":57437,"caps":true})", Key{true, 0xE05D, true, false}},
      {R"({"t":"refresh","x":1})", Refresh{}},
      {R"({"t":"ctrl_alt_del","display":null})", CtrlAltDel{}},
      {R"({"t":"lock_screen"})", LockScreen{}},
      {R"({"t":"restart"})", Restart{}},
      {R"({"t":"refresh_display","display":-1})", RefreshDisplay{-1}},
      {R"({"t":"displays","set":[2,-1,2]})", Displays{{2, -1, 2}}},
      {R"({"t":"quality","level":"best"})", Quality{"best"}},
      {R"({"t":"fps","fps":30})", Fps{30}},
      {R"({"t":"codec","prefer":"h264"})", codec_defaults},
      {R"({"t":"codec","prefer":"av1","vp9":false,"av1":true,"i444":true,"extra":[1]})",
       Codec{"av1", true, false, false, true}},
      {R"({"t":"toggle","name":"block_input","on":false})", Toggle{"block_input", false}},
      {R"({"t":"clipboard","text":"a\"b\u4e2d"})", command::Clipboard{"a\"b\xE4\xB8\xAD"}},
      {R"({"t":"type_text","text":""})", TypeText{""}},
      {R"({"t":"chat","text":"x"})", Chat{"x"}},
      {R"({"t":"record","on":true})", Record{true}},
      {R"({"t":"char","text":"q"})", Char{"q"}},
      {R"({"t":"os_password","text":"pw"})", OsPassword{"pw"}},
      {R"({"t":"files","op":"list","path":""})", Files{files::List{"", false}}},
      {R"({"t":"files","op":0,"path":""})", Files{files::List{"", false}}},
      {R"({"op":"list","t":"files","path":"/h","hidden":true})", Files{files::List{"/h", true}}},
      {R"({"t":"files","op":"download","id":2,"path":"/f"})", Files{files::Download{2, "/f"}}},
      {R"({"t":"files","op":2,"id":1,"path":"/","name":"n","size":18446744073709551615})",
       Files{files::Upload{1, "/", "n", std::numeric_limits<uint64_t>::max()}}},
      {R"({"t":"files","op":"chunk","id":3,"data":""})", Files{files::Chunk{3, ""}}},
      {R"({"t":"files","op":4,"id":-7})", Files{files::Cancel{-7}}},
      // The array form.
      {R"(["mouse",1,2,3])", Mouse{1, 2, 3}},
      {R"(["key",false,30,false,true])", Key{false, 30, false, true}},
      {R"(["refresh",1,"x"])", Refresh{}},
      {R"(["mouse",1])", "invalid length 1, expected struct variant Command::Mouse with 7 elements"},
      {R"(["fps"])", "invalid length 0, expected struct variant Command::Fps with 1 element"},
      {R"(["record",true,1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["mouse",1,2,3,false,false,false,false,9])",
       "invalid length 8, expected 7 elements in sequence"},
      {R"(["codec","vp9"])", "invalid type: sequence, expected struct variant Command::Codec"},
      {R"(["files","list",""])", "invalid type: sequence, expected struct variant Command::Files"},
      {R"([])", "missing field `t`"},
      // The tag.
      {R"({"mask":1})", "missing field `t`"},
      {R"({"t":"Mouse"})", "unknown variant `Mouse`, expected " + all_tags},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"t":null})", "invalid type: null, expected variant identifier"},
      {R"("mouse")", "invalid type: string \"mouse\", expected internally tagged enum Command"},
      {R"(null)", "invalid type: null, expected internally tagged enum Command"},
      {R"(12)", "invalid type: integer `12`, expected internally tagged enum Command"},
      // Fields.
      {R"({"t":"mouse","mask":0,"x":1.5,"y":0})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"t":"mouse","mask":0,"x":2.0,"y":0})", "invalid type: floating point `2.0`, expected i32"},
      {R"({"t":"mouse","mask":2147483648,"x":0,"y":0})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"t":"mouse","mask":{},"x":0,"y":0})", "invalid type: map, expected i32"},
      {R"({"t":"mouse","mask":0,"x":0})", "missing field `y`"},
      {R"({"t":"key","down":true,"scancode":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"key","scancode":30})", "missing field `down`"},
      {R"({"t":"key","down":null,"scancode":30})", "invalid type: null, expected a boolean"},
      {R"({"t":"record","on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"quality","level":5})", "invalid type: integer `5`, expected a string"},
      {R"({"t":"chat","text":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"t":"displays","set":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"t":"displays","set":[1,3000000000]})",
       "invalid value: integer `3000000000`, expected i32"},
      {R"({"t":"toggle","name":"disable_audio"})", "missing field `on`"},
      {R"({"t":"codec","vp9":true})", "missing field `prefer`"},
      // File operations.
      {R"({"t":"files","path":""})", "missing field `op`"},
      {R"({"t":"files","op":"zip"})",
       "unknown variant `zip`, expected one of `list`, `download`, `upload`, `chunk`, `cancel`"},
      {R"({"t":"files","op":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"t":"files","op":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"t":"files","op":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"t":"files","op":"upload","id":1,"path":"/","name":"n"})", "missing field `size`"},
      {R"({"t":"files","op":"upload","id":1,"path":"/","name":"n","size":-1})",
       "invalid value: integer `-1`, expected u64"},
      // Not JSON.
      {R"({"t":"refresh")", "EOF while parsing an object"},
      {R"({"t":"refresh"} x)", "trailing characters"},
  };
  // An ASSERT that fails leaves the whole test, so the rows after it are not run; a failed EXPECT
  // only marks its row and the loop goes on.
  for (const auto& c : cases) {
    // The result holds either a command or an error, and ok() tells which of the two may be read,
    // so both branches check it before touching the contents.
    auto got = deserialize_command(c.text);
    // A null pointer here means the row holds a refusal text, which is what sends it to the else
    // branch.
    if (const auto* want = std::get_if<Command>(&c.expected)) {
      // Must stop the test rather than go on, because the next line dereferences the result. The
      // reader's own message is streamed to show why a good text was turned down.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      // Compares the alternative as well as its fields, so a text read as the wrong command fails
      // even when the values agree. A mismatch reports the input text, not the two commands.
      EXPECT_TRUE(*got == *want) << c.text;
    } else {
      // Guards error() below in the same way: a text that was wrongly accepted has no message to
      // read.
      ASSERT_FALSE(got.ok()) << c.text;
      // The std::get cannot throw: the variant has two alternatives and get_if has just ruled out
      // the Command.
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected)) << c.text;
    }
  }
}

// Holds three readings of each event against one golden text: the whole serialization, nlohmann's
// parse and reprint of it, and the joined parts. Key order is part of the contract at every level,
// so "type" stands among the fields by alphabet and not in front: in a delay event it comes after
// "bitrate" and "ms".
TEST(EventWriter, GoldenTextsReadBackTheSame) {
  namespace ft = rd_core::ft;
  // Two characters of three bytes each. The rows splice this string between raw literals because a
  // raw literal would keep the \x escapes as plain characters.
  const std::string chinese = "\xE5\xAF\x86\xE7\xA2\xBC";  // non-ASCII stays as UTF-8
  struct Case {
    // Built straight from the event structs, so the writer is tested without a session or a host
    // message behind it.
    Event event;
    // The exact bytes wanted, without spaces or a line end; one extra blank would fail the
    // comparison.
    std::string text;
  };
  // Doubles keep a fraction, so Rtt{12} prints 12.0, while integers print plain. NaN and infinity
  // become null because JSON has no number for them. Cursor ids are strings: 18446744073709551615
  // lies far beyond 2^53, above which a JavaScript number no longer holds every integer. Empty
  // lists and empty strings are written out rather than left out, as the directory row with no
  // entries shows.
  const Case cases[] = {
      {event::File{ft::DirectoryEvent{"/h", {{"a", true, 0}, {"b\"", false, 9}}}},
       R"({"event":{"entries":[{"directory":true,"name":"a","size":0},{"directory":false,"name":"b\"","size":9}],"kind":"directory","path":"/h"},"type":"file"})"},
      {event::File{ft::DirectoryEvent{"", {}}},
       R"({"event":{"entries":[],"kind":"directory","path":""},"type":"file"})"},
      {event::File{ft::ReadyEvent{1}}, R"({"event":{"id":1,"kind":"ready"},"type":"file"})"},
      {event::File{ft::ChunkEvent{2, "AAE="}},
       R"({"event":{"data":"AAE=","id":2,"kind":"chunk"},"type":"file"})"},
      {event::File{ft::ProgressEvent{3, 268435456, 18446744073709551615u}},
       R"({"event":{"id":3,"kind":"progress","total":18446744073709551615,"transferred":268435456},"type":"file"})"},
      {event::File{ft::DoneEvent{-4}}, R"({"event":{"id":-4,"kind":"done"},"type":"file"})"},
      {event::File{ft::ErrorEvent{5, "x\ny"}},
       R"({"event":{"id":5,"kind":"error","message":"x\ny"},"type":"file"})"},
      {event::AudioFormat{48000, 2}, R"({"channels":2,"sample_rate":48000,"type":"audio_format"})"},
      {event::Audio{"AQI="}, R"({"data":"AQI=","type":"audio"})"},
      {event::Connected{{"h", "u", "Linux", "1.2", 1, {{-1920, 0, 1920, 1080, "left"}}}, true},
       R"({"peer":{"current_display":1,"displays":[{"height":1080,"name":"left","width":1920,"x":-1920,"y":0}],"hostname":"h","platform":"Linux","username":"u","version":"1.2"},"secure":true,"type":"connected"})"},
      {event::Connected{{"", "", "", "", 3, {}}, false},
       R"({"peer":{"current_display":3,"displays":[],"hostname":"","platform":"","username":"","version":""},"secure":false,"type":"connected"})"},
      {event::WaitingAccept{true}, R"({"click_only":true,"type":"waiting_accept"})"},
      {event::NeedPassword{""}, R"({"message":"","type":"need_password"})"},
      {event::Need2fa{true, false}, R"({"trust":false,"type":"need2fa","wrong":true})"},
      {event::LoginError{chinese}, R"({"message":")" + chinese + R"(","type":"login_error"})"},
      {event::Displays{{{1, -2, 3, 4, "d"}}},
       R"({"displays":[{"height":4,"name":"d","width":3,"x":1,"y":-2}],"type":"displays"})"},
      {event::SwitchDisplay{1, -1, -2, 800, 600},
       R"({"display":1,"height":600,"type":"switch_display","width":800,"x":-1,"y":-2})"},
      {event::Delay{4294967295u, 7}, R"({"bitrate":7,"ms":4294967295,"type":"delay"})"},
      {event::Rtt{12}, R"({"ms":12.0,"type":"rtt"})"},
      {event::Rtt{0}, R"({"ms":0.0,"type":"rtt"})"},
      {event::Rtt{0.25}, R"({"ms":0.25,"type":"rtt"})"},
      {event::Rtt{std::nan("")}, R"({"ms":null,"type":"rtt"})"},
      {event::Rtt{std::numeric_limits<double>::infinity()}, R"({"ms":null,"type":"rtt"})"},
      {event::Permission{"audio", true}, R"({"enabled":true,"name":"audio","type":"permission"})"},
      {event::Clipboard{"\x01\\"}, R"({"text":"\u0001\\","type":"clipboard"})"},
      {event::Chat{"hi"}, R"({"text":"hi","type":"chat"})"},
      {event::BlockInput{true, false}, R"({"ok":false,"on":true,"type":"block_input"})"},
      {event::Msgbox{"info", "t", "x"}, R"({"msgtype":"info","text":"x","title":"t","type":"msgbox"})"},
      {event::CursorData{"18446744073709551615", 1, 2, 0, 0, ""},
       R"({"height":0,"hotx":1,"hoty":2,"id":"18446744073709551615","rgba":"","type":"cursor_data","width":0})"},
      {event::CursorId{"18446744073709551615"},
       R"({"id":"18446744073709551615","type":"cursor_id"})"},
      {event::CursorPosition{-5, 6}, R"({"type":"cursor_position","x":-5,"y":6})"},
      {event::FollowDisplay{2}, R"({"display":2,"type":"follow_display"})"},
      {event::Closed{chinese}, R"({"reason":")" + chinese + R"(","type":"closed"})"},
  };
  for (const auto& c : cases) {
    // Kept in a variable because it is used twice: against the golden text, then as the input of
    // nlohmann's parser.
    const std::string text = serialize_event(c.event);
    // The golden comparison comes first, so a failure here together with a clean reprint below
    // points to a changed value or field rather than to bad JSON.
    EXPECT_EQ(text, c.text);
    // nlohmann keeps object keys sorted and prints compactly: reading our
    // text and printing it again must give the very same bytes.
    EXPECT_EQ(nlohmann::json::parse(text).dump(), text);
    // In parts, the very same bytes.
    std::string joined;
    // Event(c.event) makes a temporary copy for the call, so the const row of the table stays
    // whole for the comparison after the loop.
    for (const auto& p : serialize_event_parts(Event(c.event))) joined += p;
    EXPECT_EQ(joined, c.text);
  }
  // A text with nothing to escape goes over as a part of its own; one with
  // escapes only in its escaped form.
  EXPECT_EQ(serialize_event_parts(Event(event::Chat{"hi"})),
            (std::vector<std::string>{R"({"text":")", "hi", R"(","type":"chat"})"}));
  EXPECT_EQ(serialize_event_parts(Event(event::Clipboard{"\x01\\"})),
            (std::vector<std::string>{R"({"text":"\u0001\\","type":"clipboard"})"}));
}

}  // namespace
}  // namespace pemvo::rd_viewer
