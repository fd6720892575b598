/*
 * Pins the wire bytes that the message builders produce and the values that the readers take back
 * from them. Most tests build a message, compare its encoding with literal hex, pass it through
 * encode and decode, and hand the result to the reading function of the other side. The remaining
 * checks cover input that must yield nothing, such as bad signatures, unsupported formats, values
 * out of range and clipboard data over its budget. In the hex, a tag is the field number shifted
 * left by three plus the wire type, so 18 01 is field 3 holding the varint 1. The tests share only
 * the small helpers at the top and no state.
 */
#include "rd_rules/messages.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "test_support/hex_text.h"

namespace pemvo::rd_rules {
namespace {

using test_support::spaced_hex;
// Gives the encoding as spaced hex, so a failed comparison shows which byte moved.
template <class M>
std::string enc(const M& m) {
  return spaced_hex(rp::encode_message(m));
}
// The body of a Misc inside a Message (after the Message's tag and length).
std::string misc_body(const rp::Message& m) { return enc(*m.misc()); }

// Encodes and decodes as the other end would, so a reader is tested on what survives the wire and
// not on the builder's own object. EXPECT is used because ASSERT cannot return from a function
// with a result.
template <class M>
M round_trip(const M& m) {
  auto bytes = rp::encode_message(m);
  auto back = rp::decode_message<M>(std::span<const uint8_t>(bytes));
  EXPECT_TRUE(back.ok());
  return std::move(*back);
}

TEST(Messages, LoginOptionBytesAndHostChoice) {
  rc::CodecSettings codecs;
  codecs.prefer = "av1";
  codecs.h264 = codecs.av1 = true;
  rp::OptionMessage m = option_message(rc::build_login_options(codecs));
  // Reads as field 3 = 1, field 7 = 2, then field 10 with eight bytes: 10 01, 20 05, 30 01 and 3A
  // 00. The last is a nested field that is present but empty, and it still takes its two bytes.
  EXPECT_EQ(enc(m), "18 01 38 02 52 08 10 01 20 05 30 01 3A 00");

  rc::OptionValues read = option_values(round_trip(m));
  rc::VideoSettings s;
  rc::LoginStart start = rc::apply_login_options(&read, false, s);
  EXPECT_EQ(start.codec, rc::VideoCodec::Av1);
  // The frame rate follows from the options: 15 when the host settles on AV1 here, and 30 for
  // H.264 below. The same settings object is used for both, so the second call must overwrite the
  // first value.
  EXPECT_EQ(s.fps.load(), 15u);
  EXPECT_FALSE(start.start_audio);

  codecs.prefer = "h264";
  read = option_values(round_trip(option_message(rc::build_login_options(codecs))));
  EXPECT_EQ(rc::apply_login_options(&read, false, s).codec, rc::VideoCodec::H264);
  EXPECT_EQ(s.fps.load(), 30u);

  // On is written as 2 and off as 1, so switching an option off still puts a value on the wire.
  // Field 16 no longer fits a one-byte tag: 16 << 3 is 128, encoded as 80 01.
  EXPECT_EQ(enc(option_message(*rc::build_toggle_option("block_input", true))), "28 02");
  EXPECT_EQ(enc(option_message(*rc::build_toggle_option("follow_remote_window", false))),
            "80 01 01");
}

TEST(Messages, LoginRequestAndProbe) {
  LoginRequestParams p;
  p.host_id = "123456789";
  rp::Message no_pw = login_request_message(p);
  // Without a digest the password stays empty; the request itself is still built.
  EXPECT_TRUE(no_pw.login_request()->password.empty());
  p.digest = rc::login_digest("pw", "salt", "ch");
  rp::Message with_pw = login_request_message(p);
  std::string bytes = enc(*with_pw.login_request());
  // 12 is field 2 with a length and 20 is 32 in hex, the size of the digest.
  EXPECT_NE(bytes.find("12 20"), std::string::npos);
  EXPECT_EQ(with_pw.login_request()->password.size(), 32u);
  EXPECT_EQ(with_pw.login_request()->version, "1.4.4");

  rp::Message probe = test_delay_message(1700000000000, false);
  // The time is a varint in field 1, seven bits per byte with the lowest first. The false
  // from_client adds nothing, since a plain field at its default is left out.
  EXPECT_EQ(enc(*probe.test_delay()), "08 80 D0 95 FF BC 31");
  // Echoed unchanged: the same bytes go back.
  auto echoed = round_trip(probe);
  EXPECT_EQ(rp::encode_message(echoed), rp::encode_message(probe));
}

// sign_id_pk binds an id and a key under one signature. Opening yields both only if the signature
// holds, the content decodes and the key has its full length; the cases below break one of these
// at a time.
TEST(Messages, IdPkSignAndOpen) {
  rc::SigningKey host = rc::generate_signing_key();
  rc::Key32 eph{};
  eph[0] = 9;
  rc::Bytes signed_id = sign_id_pk(host, "123456789", eph);
  auto opened = open_signed_id_pk(signed_id, host.public_key());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->id, "123456789");
  EXPECT_EQ(opened->pk, eph);
  // Flips a bit in every seventh byte, so the samples fall along the whole blob and not just at
  // its start.
  for (size_t i = 0; i < signed_id.size(); i += 7) {
    rc::Bytes bad = signed_id;
    bad[i] ^= 0x20;
    EXPECT_FALSE(open_signed_id_pk(bad, host.public_key())) << i;
  }
  // A valid signature over nothing opens to an IdPk without a key.
  EXPECT_FALSE(open_signed_id_pk(rc::sign_message(host, {}), host.public_key()));
  // A pk that is not 32 bytes.
  rp::IdPk short_pk;
  short_pk.id = "1";
  short_pk.pk = rp::Bytes::copy_of(std::string_view("short"));
  EXPECT_FALSE(open_signed_id_pk(rc::sign_message(host, rp::encode_message(short_pk)),
                                 host.public_key()));
  // Bytes that are not an IdPk at all.
  rc::Bytes junk = {0x07, 0x01};
  EXPECT_FALSE(open_signed_id_pk(rc::sign_message(host, junk), host.public_key()));
}

TEST(Messages, InputBytesAndSteps) {
  rp::MouseEvent mouse = mouse_event(rc::build_mouse_event(9, 100, -5, false, false, false, false));
  // Coordinates are zigzag varints, which keep small negative numbers short: 100 becomes 200,
  // written C8 01, and -5 becomes 9.
  EXPECT_EQ(enc(mouse), "08 09 10 C8 01 18 09");
  mouse = mouse_event(rc::build_mouse_event(9, 100, -5, true, false, true, false));
  // The two flags that are set arrive as packed field 4: two bytes long, with the values 1 and
  // 0x1D. The bytes before it do not change.
  EXPECT_EQ(enc(mouse), "08 09 10 C8 01 18 09 22 02 01 1D");
  auto steps = rc::mouse_steps(mouse_values(round_trip(mouse)));
  // The move and the button come out as separate steps, with the button last so that it acts at
  // the new position.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].kind, rc::InputStep::Kind::Button);

  rc::KeyEventValues enter;
  enter.member = rc::KeyMember::ControlKey;
  enter.control_key = 27;
  enter.press = true;
  // Two modifiers and the key itself make three keys, and the press unfolds into six steps.
  enter.modifiers = {1, 4};
  auto back = key_values(round_trip(key_event(enter)));
  EXPECT_EQ(back.member, rc::KeyMember::ControlKey);
  EXPECT_EQ(rc::key_steps(back).size(), 6u);

  auto typed = key_values(round_trip(key_event(*rc::build_type_text("ab"))));
  // Typed text stays one step holding the whole string as UTF-16, not one step per character.
  ASSERT_EQ(rc::key_steps(typed).size(), 1u);
  EXPECT_EQ(rc::key_steps(typed)[0].text, u"ab");

  rc::KeyEventValues chr;
  chr.member = rc::KeyMember::Chr;
  // Wider than one byte, so a reader that cut the code to eight bits would fail here.
  chr.chr = 0xE048;
  chr.mode = 1;
  chr.down = true;
  EXPECT_EQ(key_values(round_trip(key_event(chr))).chr, 0xE048u);
}

TEST(Messages, MiscBytes) {
  // The bytes 80 F7 02 are the varint for 48000: 0 + 119 * 128 + 2 * 16384. Then 10 02 gives two
  // channels.
  EXPECT_EQ(misc_body(audio_format_message()), "42 06 08 80 F7 02 10 02");
  // Only the permission, 3, is written; enabled is false and so left out, and the reader must take
  // its absence as off.
  EXPECT_EQ(misc_body(audio_permission_off_message()), "32 02 08 03");
  EXPECT_EQ(misc_body(*chat_message("hi")), "22 04 0A 02 68 69");
  EXPECT_EQ(misc_body(refresh_video_message()), "50 01");
  // The false is written out here, unlike in a plain field: it is the chosen member of the Misc,
  // and without its tag the reader could not tell which member was meant.
  EXPECT_EQ(misc_body(record_message(false)), "E8 01 00");
  // Input that makes no sense yields no message at all: an empty chat text or a negative display.
  EXPECT_FALSE(chat_message(""));
  EXPECT_FALSE(refresh_display_message(-1));

  // The repeated 0 and the negative entry are dropped, so the capture set lists 0 and 2, each once
  // and in the given order.
  std::vector<int32_t> two = {0, 2, 0, -1};
  auto msgs = displays_messages(two);
  ASSERT_EQ(msgs.size(), 3u);  // capture set, then one refresh per display
  EXPECT_EQ(misc_body(msgs[0]), "F2 01 04 1A 02 00 02");
  EXPECT_EQ(*msgs[1].misc()->refresh_video_display(), 0);
  EXPECT_EQ(*msgs[2].misc()->refresh_video_display(), 2);

  // A single display is treated differently: a switch_display comes first and the capture set
  // follows it.
  std::vector<int32_t> one = {1};
  msgs = displays_messages(one);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].misc()->switch_display()->display, 1);
  EXPECT_TRUE(msgs[1].misc()->has_capture_displays());
  // If no valid display remains, nothing is sent, not even an empty capture set.
  std::vector<int32_t> none = {-3};
  EXPECT_TRUE(displays_messages(none).empty());
}

TEST(Messages, ControllerReadsMisc) {
  auto event = [](const rp::Message& m) { return controller_misc_event(*round_trip(m).misc()); };
  auto fmt = event(audio_format_message());
  ASSERT_TRUE(fmt);
  EXPECT_EQ(std::get<MiscAudioFormat>(*fmt).sample_rate, 48000u);
  auto perm = event(audio_permission_off_message());
  ASSERT_TRUE(perm);
  EXPECT_EQ(std::get<MiscPermission>(*perm).name, "audio");
  EXPECT_FALSE(std::get<MiscPermission>(*perm).enabled);
  EXPECT_EQ(std::get<MiscChat>(*event(*chat_message("hi"))).text, "hi");

  // One Misc is reused for the cases below. Each setter replaces the member set before it, so only
  // the latest counts.
  rp::Misc misc;
  rp::AudioFormat hifi;
  // Well-formed but not acted on: of the two rates tried, 48000 gives an event and 96000 gives
  // none.
  hifi.sample_rate = 96000;
  hifi.channels = 2;
  misc.set_audio_format(hifi);
  EXPECT_FALSE(controller_misc_event(misc));
  rp::PermissionInfo p1;
  p1.permission = static_cast<rp::Permission>(1);
  misc.set_permission_info(p1);
  EXPECT_FALSE(controller_misc_event(misc));
  // An empty reason still has to produce the event, because it is the member's presence that
  // reports the close.
  misc.set_close_reason("");
  ASSERT_TRUE(controller_misc_event(misc));
  EXPECT_EQ(std::get<MiscClosed>(*controller_misc_event(misc)).reason, "");
  rp::BackNotification back;
  // A state without a meaning of its own is reported as neither on nor ok, while state 0 below
  // gives no event.
  back.set_block_input_state(static_cast<rp::BlockInputState>(5));
  misc.set_back_notification(back);
  auto block = controller_misc_event(misc);
  ASSERT_TRUE(block);
  EXPECT_FALSE(std::get<MiscBlockInput>(*block).on);
  EXPECT_FALSE(std::get<MiscBlockInput>(*block).ok);
  back.set_block_input_state(static_cast<rp::BlockInputState>(0));
  misc.set_back_notification(back);
  EXPECT_FALSE(controller_misc_event(misc));
  misc.set_refresh_video(true);  // a member the controller does not act on
  EXPECT_FALSE(controller_misc_event(misc));

  // Spaces are removed inside the code as well as around it. If nothing is left, there is no
  // message.
  auto code = auth_2fa_message(" 123 456 ", {});
  ASSERT_TRUE(code);
  EXPECT_EQ(code->auth_2fa()->code, "123456");
  EXPECT_TRUE(code->auth_2fa()->hwid.empty());
  EXPECT_FALSE(auth_2fa_message("  ", {}));
}

TEST(Messages, VideoAudioCursor) {
  uint8_t pic[] = {1, 2};
  rp::Message v = video_frame_message(pic, true, 5, 1, rc::VideoCodec::H264);
  // 70 01 is display 1. Field 10 marks H.264 and wraps a list with one frame: 0A 02 01 02 is the
  // data, 10 01 the key flag and 18 05 the pts.
  EXPECT_EQ(enc(*v.video_frame()), "70 01 52 0A 0A 08 0A 02 01 02 10 01 18 05");
  auto items = video_items(round_trip(*v.video_frame()));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].codec, 4);
  EXPECT_EQ(items[0].display, 1);
  EXPECT_TRUE(items[0].key);
  EXPECT_EQ(items[0].pts, 5);
  EXPECT_EQ(items[0].data, (std::vector<uint8_t>{1, 2}));

  rp::VideoFrame far = *v.video_frame();
  // A display number above one byte is held at 255 and not wrapped; wrapping would turn 300 into
  // 44, another display.
  far.display = 300;
  EXPECT_EQ(video_items(far)[0].display, 255);
  // Replaces the H.264 frames with an empty AV1 list, so there is no item to return.
  far.set_av1s(rp::EncodedVideoFrames{});
  EXPECT_TRUE(video_items(far).empty());
  EXPECT_EQ(enc(*video_frame_message(pic, false, 0, 0, rc::VideoCodec::Av1).video_frame())
                .substr(0, 2),
            "6A");
  rp::VideoFrame rgb;
  rgb.set_rgb(rp::RGB{});
  EXPECT_TRUE(video_items(rgb).empty());

  // 4096 bytes is the largest packet accepted; one byte more and it is refused.
  std::vector<uint8_t> packet(4096, 1);
  EXPECT_TRUE(audio_packet(*audio_frame_message(packet).audio_frame()));
  packet.push_back(1);
  EXPECT_FALSE(audio_packet(*audio_frame_message(packet).audio_frame()));

  // Two by two pixels at four bytes each. cursor_image must find exactly this many bytes after
  // decompression.
  std::vector<uint8_t> pixels(2 * 2 * 4, 0x11);
  std::vector<uint8_t> z(ZSTD_compressBound(pixels.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), pixels.data(), pixels.size(), 1));
  rp::CursorData cursor;
  // The largest 64-bit id has to come out with all its digits, which a signed integer or a double
  // could not hold.
  cursor.id = UINT64_MAX;
  cursor.width = cursor.height = 2;
  cursor.hotx = 1;
  cursor.colors = rp::Bytes::copy_of(std::span<const uint8_t>(z));
  auto image = cursor_image(round_trip(cursor));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->id, "18446744073709551615");
  EXPECT_EQ(image->pixels, pixels);
  // The hotspot must lie inside the image: with a width of 2, the columns are 0 and 1.
  cursor.hotx = 2;
  EXPECT_FALSE(cursor_image(cursor));
  EXPECT_EQ(cursor_id_text(0), "0");
}

TEST(Messages, Clipboard) {
  rp::Message m = clipboard_message("abc");
  // The tag 82 01 is field 16, then five bytes follow: field 2 with the three letters. The text
  // format is the default and is left out.
  EXPECT_EQ(enc(m), "82 01 05 12 03 61 62 63");
  auto back = round_trip(m);
  EXPECT_EQ(clipboard_text(*back.clipboard(), rc::kHostClipboardLimits), "abc");

  rp::MultiClipboards multi;
  rp::Clipboard image;
  // An entry in this format is passed over, and the text after it is still found.
  image.format = static_cast<rp::ClipboardFormat>(2);
  image.content = rp::Bytes::copy_of(std::string_view("abc"));
  multi.clipboards.push_back(image);
  multi.clipboards.push_back(*clipboard_message("x").clipboard());
  EXPECT_EQ(clipboard_text(multi, rc::kControllerClipboardLimits), "x");
}

// One zstd frame made by python3-zstandard (an encoder independent of ours).
std::vector<uint8_t> python_zstd(const std::string& script) {
  // The script sits inside double quotes for the shell, so it may use only single quotes itself. A
  // backslash before x reaches Python unchanged.
  const std::string cmd = "/usr/bin/python3 -c \"import sys, zstandard; " + script + "\"";
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<uint8_t> out;
  if (p == nullptr) return out;
  uint8_t buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  // On a non-zero exit the failure shows the whole command, so it can be run by hand.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// Takes the frame as it is, valid or not, and leaves the format at its default, text.
rp::Clipboard compressed_entry(const std::vector<uint8_t>& frame) {
  rp::Clipboard c;
  c.compress = true;
  c.content = rp::Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(frame.data()),
                                                  frame.size()));
  return c;
}

rp::Clipboard compressed_text(const std::string& plain) {
  std::vector<uint8_t> frame(ZSTD_compressBound(plain.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 1));
  return compressed_entry(frame);
}

// The entries of one message share one budget of decompressed bytes: tiny
// frames that each expand to the limit cost one limit's work, not one each.
TEST(Messages, MultiClipboardEntriesShareOneBudget) {
  const auto limits = rc::kControllerClipboardLimits;
  // 16 MiB of 0xFF: not UTF-8. The same again with its checksum broken, so
  // the decoder fails only after writing everything.
  const auto invalid = python_zstd(
      "sys.stdout.buffer.write(zstandard.ZstdCompressor(level=19).compress(b'\\xff' * 16777216))");
  const auto broken = python_zstd(
      "f = bytearray(zstandard.ZstdCompressor(level=19, write_checksum=True)"
      ".compress(b'a' * 16777216)); f[-1] ^= 1; sys.stdout.buffer.write(bytes(f))");
  // Shows how lopsided the input is: under 4 KiB here against 16 MiB once expanded.
  ASSERT_LT(invalid.size(), 4096u);
  ASSERT_LT(broken.size(), 4096u);
  for (const auto* frame : {&invalid, &broken}) {
    rp::MultiClipboards flood;
    // Expanding every entry would write 10000 times 16 MiB, about 156 GiB. The first entry uses up
    // the budget, so the good text at the end is not returned either.
    flood.clipboards.assign(10000, compressed_entry(*frame));
    flood.clipboards.push_back(*clipboard_message("late").clipboard());
    EXPECT_FALSE(clipboard_text(flood, limits));
  }

  struct Case {
    const char* what;
    std::vector<rp::Clipboard> entries;
    std::optional<std::string> text;
  };
  rp::Clipboard image = *clipboard_message("png").clipboard();
  image.format = static_cast<rp::ClipboardFormat>(2);
  image.compress = true;  // refused by its format, never decompressed
  // Exactly half of the 16777216-byte budget.
  const std::string half(8388608, 'a');
  // Leading entries of 0xFF are not UTF-8, so they yield no text but are charged when compressed.
  // Two halves add up to exactly 16777216 and fit; 8388609 + 8388608 is one byte over and gives
  // nothing. An entry that breaks the budget ends the search, even if plain text follows it.
  const std::vector<Case> cases = {
      {"an image, then text", {image, *clipboard_message("t").clipboard()}, "t"},
      {"two halves of the budget: the second fits",
       {compressed_text(std::string(8388608, '\xff')), compressed_text(half)}, half},
      {"a second entry that passes the budget",
       {compressed_text(std::string(8388609, '\xff')), compressed_text(half)}, std::nullopt},
      {"nothing after an entry that passes it",
       {compressed_text(std::string(16777217, 'a')), *clipboard_message("t").clipboard()},
       std::nullopt},
      {"plain text costs nothing of it",
       {*clipboard_message(std::string(16777216, '\xff')).clipboard(), compressed_text(half)},
       half},
  };
  for (const auto& c : cases) {
    rp::MultiClipboards multi;
    multi.clipboards = c.entries;
    EXPECT_EQ(clipboard_text(multi, limits), c.text) << c.what;
  }
}

TEST(Messages, FileTransferBytes) {
  namespace ft = rc::ft;
  // Field 4 holds the Done with id 7; the second number is 0 and therefore not written.
  EXPECT_EQ(enc(*file_message(ft::Done{7, 0}).file_response()), "22 02 08 07");
  ft::SendConfirm c;
  c.id = 5;
  c.member = ft::SendConfirm::Member::OffsetBlk;
  // The offset is written although it is 0, because its tag tells which member was chosen. Skip
  // gives 18 00 in the same way, and None leaves only the id.
  EXPECT_EQ(enc(*file_message(c).file_action()->send_confirm()), "08 05 20 00");
  c.member = ft::SendConfirm::Member::Skip;
  EXPECT_EQ(enc(*file_message(c).file_action()->send_confirm()), "08 05 18 00");
  c.member = ft::SendConfirm::Member::None;
  EXPECT_EQ(enc(*file_message(c).file_action()->send_confirm()), "08 05");
  EXPECT_EQ(enc(*file_message(ft::Block{1, 0, {}, false, 3}).file_response()->block()),
            "08 01 28 03");
  // An id of 0 leaves the Cancel empty, yet its tag and zero length remain, so the action is still
  // recognised.
  EXPECT_EQ(enc(*file_message(ft::Cancel{0}).file_action()), "42 00");

  // The controller's upload, as the host would read it.
  ft::ControllerTransfer t;
  ft::Output out = t.upload(2, "/in", "a", 10);
  ASSERT_EQ(out.messages.size(), 2u);
  // The digest follows the first message of the upload and carries id 2 and the size 10 as 20 0A.
  EXPECT_EQ(enc(*file_message(out.messages[1]).file_response()->digest()), "08 02 20 0A 28 01");
  ft::SendConfirm from_start{2, 0, ft::SendConfirm::Member::OffsetBlk, false, 0};
  auto confirm = round_trip(file_message(from_start));
  // The transfer becomes ready only on this confirmation. The id must be the one given to upload.
  out = controller_on_file_action(t, *confirm.file_action());
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ft::ReadyEvent>(out.events[0]));

  // A host error for the transfer ends it.
  rp::FileResponse err;
  rp::FileTransferError e;
  e.id = 2;
  e.error = "磁碟已滿";
  err.set_error(std::move(e));
  // Uses the same transfer, now under way, so the error both raises an event with the host's text
  // and returns the phase to Idle.
  out = controller_on_file_response(t, round_trip(err));
  EXPECT_EQ(std::get<ft::ErrorEvent>(out.events[0]).message, "磁碟已滿");
  EXPECT_EQ(t.phase(), ft::ControllerTransfer::Phase::Idle);
}

TEST(Messages, Rendezvous) {
  rp::PunchHoleResponse ok;
  ok.socket_addr = rp::Bytes::copy_of(std::string_view("\x01\x02"));
  // A response with no failure set and an address filled in counts as success, so no failure comes
  // back.
  EXPECT_FALSE(punch_failure(ok));
  rp::PunchHoleResponse offline;
  offline.failure = static_cast<rp::PunchHoleFailure>(2);
  EXPECT_EQ(punch_failure(offline)->code, "offline");
  // The server's own text takes precedence over the failure code when both are present.
  offline.other_failure = "維護中";
  EXPECT_EQ(punch_failure(offline)->text, "維護中");

  rp::RendezvousMessage reg;
  rp::RegisterPkResponse r;
  r.result = static_cast<rp::RegisterPkResult>(3);
  reg.set_register_pk_response(r);
  EXPECT_EQ(enc(reg), "82 01 02 08 03");
  EXPECT_EQ(register_pk_outcome(*round_trip(reg).register_pk_response()),
            rc::RegisterPkOutcome::IdTaken);

  // The reader skips what does not decode, empty messages and KeyExchange.
  std::vector<uint8_t> bad_tag = {0x00};
  EXPECT_FALSE(accept_rendezvous_frame(bad_tag));
  EXPECT_FALSE(accept_rendezvous_frame({}));
  rp::RendezvousMessage kx;
  kx.set_key_exchange(rp::KeyExchange{});
  EXPECT_FALSE(accept_rendezvous_frame(rp::encode_message(kx)));
  rp::RendezvousMessage answer;
  answer.set_punch_hole_response(ok);
  auto got = accept_rendezvous_frame(rp::encode_message(answer));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_punch_hole_response());

  auto relay_bytes = encode_request_relay("u", "KEY");
  auto relay = rp::decode_message<rp::RendezvousMessage>(std::span<const uint8_t>(relay_bytes));
  ASSERT_TRUE(relay.ok());
  const auto& q = *relay;
  ASSERT_TRUE(q.has_request_relay());
  EXPECT_EQ(q.request_relay()->uuid, "u");
  EXPECT_EQ(q.request_relay()->licence_key, "KEY");
  // Only the uuid and the key are filled in; the other fields of the request stay at their
  // defaults.
  EXPECT_TRUE(q.request_relay()->id.empty());
  EXPECT_TRUE(q.request_relay()->socket_addr.empty());
}

}  // namespace
}  // namespace pemvo::rd_rules
