// Byte-exact encodings and decode edge cases of the generated message code.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "rd_proto/rd.h"
#include "test_support/hex_text.h"

namespace pemvo::rd_proto {
namespace {

using test_support::unhex;

std::string hex(std::span<const uint8_t> b) { return test_support::spaced_hex(b); }

template <class M>
std::string enc(const M& m) {
  return hex(encode_message(m));
}

// A decode failure is recorded with the input but does not stop the test: the caller gets a
// default M, so its later checks run on empty fields.
template <class M>
M dec(std::string_view h) {
  auto r = decode_message<M>(unhex(h));
  EXPECT_TRUE(r.ok()) << h << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : M{};
}

// Returns a marker when decoding works, so a table can list accepted input next to refused input,
// as the AudioFrame row does.
template <class M>
std::string dec_error(std::string_view h) {
  auto r = decode_message<M>(unhex(h));
  return r.ok() ? std::string("(decoded)") : r.error().message();
}

std::string hex_of(std::string_view text) {
  return hex(std::vector<uint8_t>(text.begin(), text.end()));
}

// ------------------------------------------------------------ encodings

TEST(Encoding, SessionMessageExamples) {
  {
    // A tag is the field number times 8 plus the wire type: 70 is field 14 as a varint, 52 is
    // field 10 with a length. The rest nests: the 0A (10) bytes of h264s hold one frame of 8
    // bytes, which holds the two data bytes, the key flag and pts.
    VideoFrame v;
    v.display = 1;
    auto& f = v.mutable_h264s().frames.emplace_back();
    f.data = Bytes::copy_of(unhex("01 02"));
    f.key = true;
    f.pts = 5;
    // The plain field goes first even though its number is higher.
    EXPECT_EQ(enc(v), "70 01 52 0A 0A 08 0A 02 01 02 10 01 18 05");
    v.display = 0;
    EXPECT_EQ(enc(v), "52 0A 0A 08 0A 02 01 02 10 01 18 05");
    // Setting av1s drops h264s, since both belong to one union. The new member is empty but still
    // written, as tag 6A and length 0.
    v.set_av1s({});
    EXPECT_EQ(enc(v), "6A 00");
  }
  {
    // x and y are zigzag-coded, which maps n ≥ 0 to 2n and n < 0 to -2n - 1. So 100 is sent as
    // 200, the bytes C8 01, and -5 as 9.
    MouseEvent m;
    m.mask = 9;
    m.x = 100;
    m.y = -5;
    EXPECT_EQ(enc(m), "08 09 10 C8 01 18 09");
    m.modifiers = {ControlKey::kAlt, ControlKey::kShift};
    EXPECT_EQ(enc(m), "08 09 10 C8 01 18 09 22 02 01 1D");
  }
  {
    // kNo is 1 and so differs from the zero of an option left unset, which is not written at all.
    // i444 is empty but present, and its presence is what 3A 00 carries.
    OptionMessage o;
    o.show_remote_cursor = BoolOption::kNo;
    o.disable_audio = BoolOption::kYes;
    auto& sd = o.supported_decoding.emplace();
    sd.ability_h264 = 1;
    sd.ability_av1 = 1;
    sd.prefer = PreferCodec::kAv1;
    sd.i444.emplace();
    EXPECT_EQ(enc(o), "18 01 38 02 52 08 10 01 20 05 30 01 3A 00");
    OptionMessage b;
    b.block_input = BoolOption::kYes;
    EXPECT_EQ(enc(b), "28 02");
    // From field 16 on, the tag no longer fits in one byte: 16 × 8 = 128 takes the varint 80 01,
    // and the last 01 is the value.
    OptionMessage w;
    w.follow_remote_window = BoolOption::kNo;
    EXPECT_EQ(enc(w), "80 01 01");
  }
  {
    DisplayInfo d;
    // Zigzag turns -1920 into 3839, sent as FF 1D, because 127 + 29 × 128 = 3839. The width is a
    // plain varint, so 1920 is 80 0F.
    d.x = -1920;
    d.width = 1920;
    d.height = 1080;
    d.name = "A";
    d.online = true;
    d.scale = 1.0;
    EXPECT_EQ(enc(d), "08 FF 1D 18 80 0F 20 B8 08 2A 01 41 30 01 49 00 00 00 00 00 00 F0 3F");
    DisplayInfo z;
    // -0.0 compares equal to zero and counts as the default, so nothing is written. NaN compares
    // unequal to everything and is written: one tag byte and eight value bytes.
    z.scale = -0.0;
    EXPECT_EQ(enc(z), "");
    z.scale = std::nan("");
    EXPECT_EQ(encode_message(z).size(), 9u);
  }
  {
    TestDelay t;
    t.time = 1'700'000'000'000;
    EXPECT_EQ(enc(t), "08 80 D0 95 FF BC 31");
  }
  {
    LoginResponse r;
    r.set_error("2FA Required");
    EXPECT_EQ(enc(r), "0A 0C " + hex_of("2FA Required"));
    r.set_peer_info({});
    EXPECT_EQ(enc(r), "12 00");
    r.set_error("");  // a set member is written even when empty
    EXPECT_EQ(enc(r), "0A 00");
  }
  {
    PointerDeviceEvent p;
    auto& ps = p.mutable_touch_event().mutable_pan_start();
    ps.x = 1;
    ps.y = 2;
    EXPECT_EQ(enc(p), "0A 06 12 04 08 01 10 02");
  }
  {
    Clipboard c;
    c.content = Bytes::copy_of(std::string_view("abc"));
    EXPECT_EQ(enc(c), "12 03 61 62 63");
    Message m;
    m.set_clipboard(c);
    EXPECT_EQ(enc(m), "82 01 05 12 03 61 62 63");
  }
  {
    Cliprdr c;
    EXPECT_EQ(enc(c), "");
    Message m;
    // On its own an empty Cliprdr has no bytes, but as a union member it needs its tag and a zero
    // length, or the reader could not tell which member was set.
    m.set_cliprdr(c);
    EXPECT_EQ(enc(m), "A2 01 00");
    m.mutable_cliprdr().set_try_empty({});
    EXPECT_EQ(enc(m), "A2 01 02 42 00");
  }
}

TEST(Encoding, MiscMembers) {
  struct Case {
    const char* what;
    void (*set)(Misc&);
    const char* bytes;
  };
  // Union members are written even at their default, so false gives 50 00 where a plain bool would
  // give nothing. A negative int32 is sign-extended to 64 bits, which makes -1 ten bytes long. In
  // a packed list zeros are kept: {0, 2} is 00 02.
  const Case cases[] = {
      {"refresh_video false", [](Misc& m) { m.set_refresh_video(false); }, "50 00"},
      {"refresh_video true", [](Misc& m) { m.set_refresh_video(true); }, "50 01"},
      {"client_record_status", [](Misc& m) { m.set_client_record_status(false); }, "E8 01 00"},
      {"refresh_video_display -1", [](Misc& m) { m.set_refresh_video_display(-1); },
       "F8 01 FF FF FF FF FF FF FF FF FF 01"},
      {"audio_format",
       [](Misc& m) {
         auto& a = m.mutable_audio_format();
         a.sample_rate = 48000;
         a.channels = 2;
       },
       "42 06 08 80 F7 02 10 02"},
      {"permission_info",
       [](Misc& m) { m.mutable_permission_info().permission = Permission::kAudio; }, "32 02 08 03"},
      {"capture_displays", [](Misc& m) { m.mutable_capture_displays().set = {0, 2}; },
       "F2 01 04 1A 02 00 02"},
      {"switch_back", [](Misc& m) { m.set_switch_back({}); }, "B2 01 00"},
      {"chat", [](Misc& m) { m.mutable_chat_message().text = "hi"; }, "22 04 0A 02 68 69"},
      {"value_39", [](Misc& m) { m.set_value_39(5); }, "B8 02 05"},
      {"nothing", [](Misc&) {}, ""},
  };
  for (const Case& c : cases) {
    Misc m;
    c.set(m);
    EXPECT_EQ(enc(m), c.bytes) << c.what;
  }
}

TEST(Encoding, OtherSessionMembers) {
  Message m;
  EXPECT_EQ(enc(m), "");
  // Zero is written here because cursor_id is a union member, so being set is information in
  // itself. 300 then takes two bytes, AC 02, for 44 + 2 × 128.
  m.set_cursor_id(0);
  EXPECT_EQ(enc(m), "70 00");
  m.set_cursor_id(300);
  EXPECT_EQ(enc(m), "70 AC 02");
  m.set_signed_id({});
  EXPECT_EQ(enc(m), "1A 00");
  m.set_peer_info({});
  EXPECT_EQ(enc(m), "CA 01 00");
  m.set_message_box({});
  EXPECT_EQ(enc(m), "AA 01 00");
  auto& vc = m.mutable_voice_call_request();
  vc.req_timestamp = 1;
  vc.is_connect = true;
  EXPECT_EQ(enc(m), "BA 01 04 08 01 10 01");
  m.mutable_member_31().mutable_kind_4();
  EXPECT_EQ(enc(m), "FA 01 02 22 00");
  // Asking for a member that is already set returns it as it stands; kind_4 stays, and its length
  // goes from 0 to 2.
  m.mutable_member_31().mutable_kind_4().int32_1 = 7;
  EXPECT_EQ(enc(m), "FA 01 04 22 02 08 07");
  EXPECT_EQ(enc(Member31{}), "");

  MessageBox b;
  b.msgtype = "m";
  b.title = "T";
  b.text = "x";
  EXPECT_EQ(enc(b), "0A 01 6D 12 01 54 1A 01 78");
  Member33Kind4 k;
  k.int32_1 = -1;
  EXPECT_EQ(enc(k), "08 FF FF FF FF FF FF FF FF FF 01");
  Member32Kind1 l;
  l.int32_list_6 = {1, 2};
  EXPECT_EQ(enc(l), "32 02 01 02");
  SwitchSidesResponse s;
  s.lr.emplace();
  EXPECT_EQ(enc(s), "12 00");
}

TEST(Encoding, RendezvousExamples) {
  // One message serves for the whole test: each change of member must drop the one before, or its
  // bytes would show up in the next comparison.
  RendezvousMessage m;
  EXPECT_EQ(enc(m), "");
  m.mutable_register_peer().id = "123456789";
  EXPECT_EQ(enc(m), "32 0B 0A 09 31 32 33 34 35 36 37 38 39");
  m.set_register_peer_response({});
  EXPECT_EQ(enc(m), "3A 00");
  m.mutable_register_peer_response().request_pk = true;
  EXPECT_EQ(enc(m), "3A 02 10 01");
  m.mutable_register_pk_response().result = RegisterPkResult::kUuidMismatch;
  EXPECT_EQ(enc(m), "82 01 02 08 02");
  m.mutable_relay_response().set_id("7");
  EXPECT_EQ(enc(m), "9A 01 03 22 01 37");
  // id and pk form a union inside relay_response, so 22 01 37 gives way to 2A 00.
  m.mutable_relay_response().set_pk({});
  EXPECT_EQ(enc(m), "9A 01 02 2A 00");
  {
    auto& p = m.mutable_punch_hole_request();
    p.id = "1";
    p.nat_type = NatType::kSymmetric;
    p.version = "1.4.4";
    p.force_relay = true;
    EXPECT_EQ(enc(m), "42 0E 0A 01 31 10 02 32 05 31 2E 34 2E 34 40 01");
    // As plain fields, the zero nat_type and the false flag vanish, and the length falls from 14
    // to 10. The same kUnknownNat inside the union of punch_hole_response is written, as 28 00.
    p.nat_type = NatType::kUnknownNat;
    p.force_relay = false;
    EXPECT_EQ(enc(m), "42 0A 0A 01 31 32 05 31 2E 34 2E 34");
  }
  m.mutable_punch_hole_response().set_is_local(true);
  EXPECT_EQ(enc(m), "5A 02 30 01");
  m.mutable_punch_hole_response().set_nat_type(NatType::kUnknownNat);
  EXPECT_EQ(enc(m), "5A 02 28 00");
  m.set_punch_hole_response({});
  m.mutable_punch_hole_response().failure = PunchHoleFailure::kOffline;
  EXPECT_EQ(enc(m), "5A 02 18 02");
  m.set_test_nat_request({});
  EXPECT_EQ(enc(m), "A2 01 00");
  m.mutable_test_nat_response().port = 21116;
  EXPECT_EQ(enc(m), "AA 01 04 08 FC A4 01");
  m.set_hc({});
  EXPECT_EQ(enc(m), "D2 01 00");
  auto back = dec<RendezvousMessage>("D2 01 00");
  ASSERT_TRUE(back.has_hc());
  EXPECT_EQ(back.hc()->token, "");

  ConfigUpdate cu;
  cu.serial = 3;
  // Repeated strings are not packed: each element has its own tag, and the empty one stays as 12
  // 00, so the count survives.
  cu.rendezvous_servers = {"a", ""};
  EXPECT_EQ(enc(cu), "08 03 12 01 61 12 00");
  HttpProxyRequest h;
  h.headers.emplace_back();
  EXPECT_EQ(enc(h), "1A 00");
}

// ------------------------------------------------------------ decoding

TEST(Decoding, Errors) {
  struct Case {
    const char* what;
    std::string (*decode)(std::string_view);
    const char* input;
    const char* error;
  };
  // Range checks use the whole varint: FF FF FF FF 0F is 4294967295, above the int32 maximum, so
  // -1 has to arrive in its ten-byte form. The tenth byte of a 64-bit varint has room for bit 63
  // alone, so 02 there is refused. Limits apply per message: in 22 03 0A 05 the string claims 5
  // bytes inside a message of 3 and fails although the input holds them.
  const Case cases[] = {
      {"field number 0", dec_error<Message>, "00", "Incorrect tag"},
      {"field number 0, wire type 2", dec_error<Message>, "02", "Incorrect tag"},
      {"wire type 7", dec_error<Message>, "07", "Incorrect tag"},
      {"wire type 6", dec_error<RendezvousMessage>, "0E", "Incorrect tag"},
      {"stray end group", dec_error<Message>, "0C", "Unexpected wire type"},
      {"int32 above range", dec_error<MouseEvent>, "08 FF FF FF FF 0F",
       "Value too large for i32: 4294967295"},
      {"int32 oneof member above range", dec_error<Misc>, "F8 01 FF FF FF FF 0F",
       "Value too large for i32: 4294967295"},
      {"enum above range", dec_error<PermissionInfo>, "08 80 80 80 80 08",
       "Value too large for i32: 2147483648"},
      {"packed int32 above range", dec_error<CaptureDisplays>, "1A 06 01 FF FF FF FF 0F",
       "Value too large for i32: 4294967295"},
      {"64-bit varint, tenth byte 2", dec_error<TestDelay>, "08 FF FF FF FF FF FF FF FF FF 02",
       "Incorrect varint"},
      {"64-bit varint, eleven bytes", dec_error<TestDelay>,
       "08 FF FF FF FF FF FF FF FF FF 81 00", "Incorrect varint"},
      {"uint32 of 2^32", dec_error<WindowsSession>, "08 80 80 80 80 10", "Incorrect varint"},
      {"varint cut off", dec_error<TestDelay>, "08 80", "Unexpected EOF"},
      {"fixed64 cut off", dec_error<DisplayInfo>, "49 00 00", "Unexpected EOF"},
      {"tag cut off", dec_error<Message>, "82", "Unexpected EOF"},
      {"bad UTF-8", dec_error<ChatMessage>, "0A 01 FF", "Invalid UTF-8 sequence"},
      {"surrogate in UTF-8", dec_error<ChatMessage>, "0A 03 ED A0 80", "Invalid UTF-8 sequence"},
      {"bytes are not checked", dec_error<AudioFrame>, "0A 01 FF", "(decoded)"},
      {"string past the input", dec_error<ChatMessage>, "0A 05 61", "Unexpected EOF"},
      {"huge string past the input", dec_error<ChatMessage>, "0A 80 AD E2 04 61",
       "Truncated message"},
      {"string past its message", dec_error<Misc>, "22 03 0A 05 61 62 63 64 65",
       "Truncated message"},
      {"unknown bytes past its message", dec_error<Misc>, "22 03 52 05 61 62 63 64 65",
       "Truncated message"},
      // A nested message cut off by the end of the input is refused, not
      // accepted with its complete fields.
      {"nested message past the input", dec_error<Message>, "1A 05 0A 01 61",
       "Unexpected EOF"},
      {"nested message past the input at a field boundary", dec_error<RendezvousMessage>,
       "32 0B 0A 01 31", "Unexpected EOF"},
      {"nested message past its parent", dec_error<Message>, "9A 01 02 22 05 0A 03 61 62 63",
       "New limit must not be greater than current limit"},
      {"nested length overflows", dec_error<Message>, "1A FF FF FF FF FF FF FF FF FF 01",
       "Limit overflow"},
      {"packed run past the input", dec_error<CaptureDisplays>, "1A 05 01 02",
       "Unexpected EOF"},
      {"error deep inside a member", dec_error<Message>, "9A 01 03 22 01 0A", "Unexpected EOF"},
  };
  // The texts are compared whole, so rewording an error breaks these rows. A length of 5 past the
  // input reads as an unexpected end, while 10,000,000 (80 AD E2 04) is reported as truncated.
  for (const Case& c : cases) EXPECT_EQ(c.decode(c.input), c.error) << c.what;
}

TEST(Decoding, EmptyInputGivesEmptyMessages) {
  EXPECT_EQ(dec<Message>("").union_case(), Message::UnionCase::kNone);
  EXPECT_EQ(dec<RendezvousMessage>("").union_case(), RendezvousMessage::UnionCase::kNone);
  auto p = dec<PeerInfo>("");
  EXPECT_TRUE(p.displays.empty());
  EXPECT_FALSE(p.features);
  EXPECT_FALSE(p.unknown_fields);
}

TEST(Decoding, LastOccurrenceWins) {
  // Two oneof members: only the second stays.
  auto m = dec<Message>("2A 00 4A 00");
  EXPECT_EQ(m.union_case(), Message::UnionCase::kHash);
  auto r = dec<RendezvousMessage>("42 00 5A 00");
  EXPECT_TRUE(r.has_punch_hole_response());
  auto ph = dec<PunchHoleResponse>("28 02 30 01");
  EXPECT_EQ(ph.is_local(), std::optional<bool>(true));
  EXPECT_FALSE(ph.nat_type());
  // A singular message received twice is replaced, not merged.
  auto s = dec<SwitchSidesResponse>("12 03 0A 01 61 12 03 22 01 62");
  // The second lr holds my_id alone. Merging would have kept the username "a" from the first.
  ASSERT_TRUE(s.lr);
  EXPECT_EQ(s.lr->username, "");
  EXPECT_EQ(s.lr->my_id, "b");
  // The same oneof member twice: the second replaces the first whole.
  auto vf = dec<VideoFrame>("52 04 0A 02 10 01 52 00");
  ASSERT_TRUE(vf.h264s());
  EXPECT_TRUE(vf.h264s()->frames.empty());
  // Scalars and strings: the last value.
  EXPECT_EQ(dec<ChatMessage>("0A 01 61 0A 01 62").text, "b");
  EXPECT_EQ(dec<MouseEvent>("08 01 08 02").mask, 2);
}

TEST(Decoding, PackedAndUnpackedMix) {
  const std::vector<int32_t> want = {0, 2};
  // 1A is field 3 with a length, 18 is field 3 as one varint. Both forms append to the same list,
  // so a mix keeps the order of arrival.
  EXPECT_EQ(dec<CaptureDisplays>("1A 02 00 02").set, want);
  EXPECT_EQ(dec<CaptureDisplays>("18 00 18 02").set, want);
  EXPECT_EQ(dec<CaptureDisplays>("18 00 1A 01 02").set, want);
  EXPECT_EQ(dec<Member32Kind1>("30 01 30 02").int32_list_6, (std::vector<int32_t>{1, 2}));
  auto k = dec<KeyEvent>("40 01 42 01 04");
  EXPECT_EQ(k.modifiers, (std::vector<ControlKey>{ControlKey::kAlt, ControlKey::kControl}));
  // Repeated scalars are always written packed.
  EXPECT_EQ(enc(dec<CaptureDisplays>("18 00 18 02")), "1A 02 00 02");
}

TEST(Decoding, ScalarRules) {
  // FF FF FF FF 0F is refused for an int32 member but fits uint32, whose maximum it is.
  EXPECT_EQ(dec<Misc>("D8 01 FF FF FF FF 0F").full_speed_fps(),
            std::optional<uint32_t>(4294967295u));
  EXPECT_EQ(dec<MouseEvent>("08 FF FF FF FF FF FF FF FF FF 01").mask, -1);
  EXPECT_EQ(dec<MouseEvent>("10 01").x, -1);  // zigzag
  EXPECT_EQ(dec<FileTransfer>("10 02").show_hidden, true);  // any non-zero varint is true
  EXPECT_EQ(dec<ControlPermissions>("08 80 80 80 80 80 80 80 80 80 01").permissions,
            uint64_t{1} << 63);
  // An enum number without a name is kept as it is.
  auto p = dec<PermissionInfo>("08 09");
  EXPECT_EQ(static_cast<int32_t>(p.permission), 9);
  EXPECT_EQ(enc(p), "08 09");
  // Over-long but in-range varints are accepted.
  EXPECT_EQ(dec<MouseEvent>("08 81 80 80 00").mask, 1);
}

TEST(Decoding, UnknownFieldsSurviveAndComeBackAfterKnownFields) {
  struct Case {
    const char* what;
    std::string (*roundtrip)(std::string_view);
    const char* input;
    const char* output;
  };
  auto rt_msg = [](std::string_view h) { return enc(dec<Message>(h)); };
  auto rt_rv = [](std::string_view h) { return enc(dec<RendezvousMessage>(h)); };
  auto rt_misc = [](std::string_view h) { return enc(dec<Misc>(h)); };
  auto rt_mouse = [](std::string_view h) { return enc(dec<MouseEvent>(h)); };
  // Known fields come first whatever their place in the input: 08 07 1A 00 comes back as 1A 00 08
  // 07. 18 is field 3 as a varint, where the union expects a length, so it is kept as unknown and
  // selects no member.
  const Case cases[] = {
      {"member number as varint", rt_msg, "18 05", "18 05"},
      {"field 1 beside a member", rt_msg, "08 07 1A 00", "1A 00 08 07"},
      {"field 40 beside a member", rt_msg, "C0 02 01 70 00", "70 00 C0 02 01"},
      {"rendezvous member as varint", rt_rv, "30 01", "30 01"},
      {"rendezvous field 30", rt_rv, "F2 01 01 61 32 00", "32 00 F2 01 01 61"},
      {"misc fields 11 and 23", rt_misc, "58 01 B8 01 02", "58 01 B8 01 02"},
      {"known field, wrong wire type", rt_mouse, "0D 01 00 00 00", "0D 01 00 00 00"},
      // By number, then fixed32, fixed64, varint, length-delimited.
      {"grouped by number and type", rt_mouse,
       "30 01 32 01 63 28 07 30 02 31 08 00 00 00 00 00 00 00 35 04 00 00 00",
       "28 07 35 04 00 00 00 31 08 00 00 00 00 00 00 00 30 01 30 02 32 01 63"},
      {"unknown group dropped", rt_msg, "0B 08 01 13 10 02 14 0C 70 01", "70 01"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.roundtrip(c.input), c.output) << c.what;

  auto m = dec<Message>("18 05");
  EXPECT_EQ(m.union_case(), Message::UnionCase::kNone);
  ASSERT_TRUE(m.unknown_fields);
  EXPECT_EQ(m.unknown_fields->by_number.at(3).varint, std::vector<uint64_t>{5});
  // A known field under another wire type leaves the known field alone.
  auto mouse = dec<MouseEvent>("08 03 0D 01 00 00 00");
  EXPECT_EQ(mouse.mask, 3);
}

TEST(Decoding, GroupsCountAgainstTheNestingLimit) {
  // 0B opens a group with number 1 and 0C closes it, so n of each nest n deep. The content is
  // dropped, yet the depth still counts: 100 levels pass and 101 fail.
  auto nested = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "0B ";
    for (int i = 0; i < n; ++i) s += "0C ";
    return s;
  };
  EXPECT_EQ(dec_error<Message>(nested(100)), "(decoded)");
  EXPECT_EQ(dec_error<Message>(nested(101)), "Over recursion limit");
}

// A self-nesting message, for the nesting limit of message fields (the
// schema itself has no recursive type).
struct Chain {
  // Levels found below this message: 0 for the innermost, one more for each message around it.
  int depth = 0;
  bool merge_from(Reader& r) {
    while (!r.at_end()) {
      uint32_t tag;
      if (!r.read_tag(tag)) return false;
      if (tag != 10) return false;
      Chain inner;
      // The depth is counted by the reader, not by Chain, so the limit takes effect in this call.
      // A refusal travels out through the enclosing levels as false.
      if (!read_message(r, inner)) return false;
      depth = inner.depth + 1;
    }
    return true;
  }
};

TEST(Decoding, NestedMessagesMayGoOneHundredDeep) {
  // Wraps an empty message n times from the inside out, so chain(1) is 0A 00. The outermost
  // message does not count as nested, and n equals the depth that Chain reports.
  auto chain = [](int n) {
    std::vector<uint8_t> b;
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> outer = {10};
      size_t len = b.size();
      // The length is a varint: seven bits a byte, lowest first, with the top bit set while more
      // follow. The loop first runs at the 65th wrap, when the inner message has 128 bytes and the
      // length becomes 80 01.
      while (len >= 0x80) {
        outer.push_back(static_cast<uint8_t>(len | 0x80));
        len >>= 7;
      }
      outer.push_back(static_cast<uint8_t>(len));
      outer.insert(outer.end(), b.begin(), b.end());
      b = std::move(outer);
    }
    return b;
  };
  auto ok = decode_message<Chain>(chain(100));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->depth, 100);
  auto deep = decode_message<Chain>(chain(101));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "Over recursion limit");
}

// ------------------------------------------------------------ values

TEST(Values, OneofSettersReplaceAndTakeEmpties) {
  Message m;
  EXPECT_EQ(m.video_frame(), nullptr);
  m.set_video_frame({}).display = 3;
  ASSERT_NE(m.video_frame(), nullptr);
  m.set_cursor_id(7);
  EXPECT_EQ(m.video_frame(), nullptr);
  EXPECT_EQ(m.cursor_id(), std::optional<uint64_t>(7));
  m.mutable_key_event().set_seq("ab");
  // Taking moves the member out and leaves the union empty, so a second take yields nothing.
  auto taken = m.take_key_event();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken->seq(), "ab");
  EXPECT_EQ(m.union_case(), Message::UnionCase::kNone);
  EXPECT_FALSE(m.take_key_event());

  // Copies are deep and independent.
  Message a;
  a.mutable_misc().mutable_chat_message().text = "x";
  Message b = a;
  b.mutable_misc().mutable_chat_message().text = "y";
  EXPECT_EQ(a.misc()->chat_message()->text, "x");
  Message c = std::move(b);
  EXPECT_EQ(c.misc()->chat_message()->text, "y");
  a = c;
  EXPECT_EQ(a.misc()->chat_message()->text, "y");
}

// F8 01 05 is field 31, unknown to FileEntry, and has to reach the copy along with the size from
// compute_size. Resetting e before the last checks shows that the copy does not lean on its
// source.
TEST(Values, CopiesCarryUnknownFieldsAndCachedSize) {
  auto e = dec<FileEntry>("12 01 61 F8 01 05");
  e.compute_size();
  FileEntry copy = e;
  EXPECT_EQ(copy.cached_size, e.cached_size);
  e = FileEntry{};
  ASSERT_TRUE(copy.unknown_fields);
  EXPECT_EQ(enc(copy), "12 01 61 F8 01 05");
}

TEST(Values, BytesFieldsShareTheDecodedBuffer) {
  auto r = decode_message<Member31Kind2>(Bytes::copy_of(unhex("12 03 01 02 03")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bytes_2, Bytes::copy_of(unhex("01 02 03")));
  Bytes frame(unhex("0A 03 AA BB CC"));
  auto a = decode_message<AudioFrame>(frame);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->data.data(), frame.data() + 2);  // a view, not a copy
  Bytes keep = a->data;
  // Dropping frame must not free the buffer, since keep still holds a share of it.
  frame = Bytes();
  EXPECT_EQ(keep, Bytes::copy_of(unhex("AA BB CC")));
}

TEST(Values, Aliases) {
  Message m;
  m.set_cursor_id(300);
  // The byte already there shows that writing appends; the size counts the message alone, and the
  // read skips that byte.
  std::vector<uint8_t> out = {0xEE};
  write_session_message(m, out);
  EXPECT_EQ(hex(out), "EE 70 AC 02");
  EXPECT_EQ(session_message_size(m), 3u);
  Message back;
  ASSERT_TRUE(merge_session_message(back, std::span(out).subspan(1)).ok());
  EXPECT_EQ(back.cursor_id(), std::optional<uint64_t>(300));
  RendezvousMessage rv;
  rv.set_test_nat_request({});
  std::vector<uint8_t> rout;
  write_rendezvous_message(rv, rout);
  EXPECT_EQ(hex(rout), "A2 01 00");
  RendezvousMessage rback;
  EXPECT_EQ(merge_rendezvous_message(rback, unhex("00")).error().message(), "Incorrect tag");
}

}  // namespace
}  // namespace pemvo::rd_proto
