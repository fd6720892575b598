/*
 * Translates between the wire messages in rp and the plain value structs in rc, so the rules
 * behind the rc functions work without the wire types. Incoming messages become values, pass an rc
 * check where a rule applies, and come back as optionals or vectors; nothing or an empty vector
 * means there is nothing to act on. Outgoing values are set as a union member and wrapped in a
 * Message, or encoded to bytes for signing and for relay requests. No state is kept here between
 * calls: the file-transfer dispatchers act on the ControllerTransfer passed to them.
 */
#include "rd_rules/messages.h"

#include <cstring>
#include <type_traits>

namespace pemvo::rd_rules {

namespace {

// Neither this cast nor the one back compares the number with the named enumerators. Where only
// known values will do, the rc function that gets the number has to refuse it, as permission_name
// does.
template <class E>
int32_t num(E e) {
  return static_cast<int32_t>(e);
}
template <class E>
E as(int32_t v) {
  return static_cast<E>(v);
}
rp::Bytes bytes_of(std::span<const uint8_t> s) { return rp::Bytes::copy_of(s); }

}  // namespace

// ---- identity and key ----

rc::Bytes encode_id_pk(std::string_view id, std::span<const uint8_t> pk) {
  rp::IdPk m;
  m.id = std::string(id);
  m.pk = bytes_of(pk);
  return rp::encode_message(m);
}

// The signature covers id and key as one encoded body, so neither can be replaced without the
// check in open_signed_id_pk failing.
rc::Bytes sign_id_pk(const rc::SigningKey& key, std::string_view id, const rc::Key32& pk) {
  return rc::sign_message(key, encode_id_pk(id, pk));
}

// The signature is checked before the body is decoded, so the decoder sees only bytes that
// public_key vouches for. Callers cannot tell a bad signature from a malformed body.
std::optional<OpenedIdPk> open_signed_id_pk(rc::ByteView signed_message,
                                            const rc::Key32& public_key) {
  auto body = rc::sign_open(signed_message, public_key);
  if (!body) return std::nullopt;
  auto m = rp::decode_message<rp::IdPk>(std::span<const uint8_t>(*body));
  // The length test has to precede the memcpy below, which reads 32 bytes whatever the field
  // holds: a 31-byte key would be read past its end.
  if (!m.ok() || m->pk.size() != 32) return std::nullopt;
  OpenedIdPk out;
  out.id = std::move(m->id);
  std::memcpy(out.pk.data(), m->pk.data(), 32);
  return out;
}

// ---- options ----

rc::OptionValues option_values(const rp::OptionMessage& m) {
  rc::OptionValues v;
  v.image_quality = num(m.image_quality);
  v.lock_after_session_end = num(m.lock_after_session_end);
  v.show_remote_cursor = num(m.show_remote_cursor);
  v.block_input = num(m.block_input);
  v.custom_image_quality = m.custom_image_quality;
  v.disable_audio = num(m.disable_audio);
  v.disable_clipboard = num(m.disable_clipboard);
  v.custom_fps = m.custom_fps;
  v.follow_remote_cursor = num(m.follow_remote_cursor);
  v.follow_remote_window = num(m.follow_remote_window);
  // An absent submessage leaves the optional unset, here and for i444 inside it, so "not stated"
  // stays distinct from abilities that are all zero.
  if (const auto* d = m.supported_decoding.get()) {
    rc::SupportedDecodingValues s;
    s.ability_vp9 = d->ability_vp9;
    s.ability_h264 = d->ability_h264;
    s.ability_h265 = d->ability_h265;
    s.prefer = num(d->prefer);
    s.ability_vp8 = d->ability_vp8;
    s.ability_av1 = d->ability_av1;
    if (const auto* c = d->i444.get()) {
      // Filled by position, so this list must follow the field order of CodecAbilityValues;
      // reordering that struct would swap codecs without any name here looking wrong.
      s.i444 = rc::CodecAbilityValues{c->vp8, c->vp9, c->av1, c->h264, c->h265};
    }
    s.prefer_chroma = d->prefer_chroma;
    v.supported_decoding = s;
  }
  return v;
}

rp::OptionMessage option_message(const rc::OptionValues& v) {
  rp::OptionMessage m;
  m.image_quality = as<rp::ImageQuality>(v.image_quality);
  m.lock_after_session_end = as<rp::BoolOption>(v.lock_after_session_end);
  m.show_remote_cursor = as<rp::BoolOption>(v.show_remote_cursor);
  m.block_input = as<rp::BoolOption>(v.block_input);
  m.custom_image_quality = v.custom_image_quality;
  m.disable_audio = as<rp::BoolOption>(v.disable_audio);
  m.disable_clipboard = as<rp::BoolOption>(v.disable_clipboard);
  m.custom_fps = v.custom_fps;
  m.follow_remote_cursor = as<rp::BoolOption>(v.follow_remote_cursor);
  m.follow_remote_window = as<rp::BoolOption>(v.follow_remote_window);
  // emplace creates the submessage, so it runs only when there are values to send. Calling it
  // regardless would tell the peer about zero abilities instead of leaving them unstated.
  if (v.supported_decoding) {
    const auto& s = *v.supported_decoding;
    rp::SupportedDecoding& d = m.supported_decoding.emplace();
    d.ability_vp9 = s.ability_vp9;
    d.ability_h264 = s.ability_h264;
    d.ability_h265 = s.ability_h265;
    d.prefer = as<rp::PreferCodec>(s.prefer);
    d.ability_vp8 = s.ability_vp8;
    d.ability_av1 = s.ability_av1;
    if (s.i444) {
      rp::CodecAbility& c = d.i444.emplace();
      c.vp8 = s.i444->vp8;
      c.vp9 = s.i444->vp9;
      c.av1 = s.i444->av1;
      c.h264 = s.i444->h264;
      c.h265 = s.i444->h265;
    }
    d.prefer_chroma = s.prefer_chroma;
  }
  return m;
}

// ---- login ----

rp::Message login_request_message(const LoginRequestParams& p) {
  rp::LoginRequest r;
  // The username field carries the id of the host being addressed; the caller's own id travels in
  // my_id.
  r.username = p.host_id;
  if (p.digest) r.password = bytes_of(*p.digest);
  r.my_id = p.my_id;
  r.my_name = p.my_name;
  r.option = option_message(p.option);
  r.session_id = p.session_id;
  r.version = std::string(kPeerVersion);
  r.my_platform = std::string(kPeerPlatform);
  if (!p.hwid.empty()) r.hwid = bytes_of(p.hwid);
  rp::Message m;
  m.set_login_request(std::move(r));
  return m;
}

std::optional<rp::Message> auth_2fa_message(std::string_view typed_code,
                                            std::span<const uint8_t> hwid) {
  // This both checks the typed text and rewrites it, so the message carries the normalized code. A
  // refused code gives no message, and the caller has nothing to send.
  auto code = rc::normalize_2fa_code(typed_code);
  if (!code) return std::nullopt;
  rp::Auth2FA a;
  a.code = std::move(*code);
  if (!hwid.empty()) a.hwid = bytes_of(hwid);
  rp::Message m;
  m.set_auth_2fa(std::move(a));
  return m;
}

rp::Message test_delay_message(int64_t time_ms, bool from_client) {
  rp::TestDelay t;
  t.time = time_ms;
  t.from_client = from_client;
  rp::Message m;
  m.set_test_delay(std::move(t));
  return m;
}

// ---- input ----

rc::MouseEventValues mouse_values(const rp::MouseEvent& m) {
  rc::MouseEventValues v;
  v.mask = m.mask;
  v.x = m.x;
  v.y = m.y;
  for (auto k : m.modifiers) v.modifiers.push_back(num(k));
  return v;
}

rp::MouseEvent mouse_event(const rc::MouseEventValues& v) {
  rp::MouseEvent m;
  m.mask = v.mask;
  m.x = v.x;
  m.y = v.y;
  for (int32_t k : v.modifiers) m.modifiers.push_back(as<rp::ControlKey>(k));
  return m;
}

// The first member found sets both the tag and its matching field. For example, chr 97 gives
// member Chr with chr 97, which key_event turns back into set_chr(97). If the event holds no
// member, the tag keeps its default.
rc::KeyEventValues key_values(const rp::KeyEvent& m) {
  rc::KeyEventValues v;
  v.down = m.down;
  v.press = m.press;
  v.mode = num(m.mode);
  for (auto k : m.modifiers) v.modifiers.push_back(num(k));
  if (auto k = m.control_key()) {
    v.member = rc::KeyMember::ControlKey;
    v.control_key = num(*k);
  } else if (auto c = m.chr()) {
    v.member = rc::KeyMember::Chr;
    v.chr = *c;
  } else if (auto u = m.unicode()) {
    v.member = rc::KeyMember::Unicode;
    v.unicode = *u;
  } else if (const std::string* s = m.seq()) {
    v.member = rc::KeyMember::Seq;
    v.seq = *s;
  } else if (auto h = m.win2win_hotkey()) {
    v.member = rc::KeyMember::Win2WinHotkey;
    v.win2win_hotkey = *h;
  }
  return v;
}

rp::KeyEvent key_event(const rc::KeyEventValues& v) {
  rp::KeyEvent m;
  m.down = v.down;
  m.press = v.press;
  m.mode = as<rp::KeyboardMode>(v.mode);
  for (int32_t k : v.modifiers) m.modifiers.push_back(as<rp::ControlKey>(k));
  // Only the field named by the tag is read; values left in the others are ignored. With None the
  // union stays unset, while down, press, mode and modifiers are still sent.
  switch (v.member) {
    case rc::KeyMember::None: break;
    case rc::KeyMember::ControlKey: m.set_control_key(as<rp::ControlKey>(v.control_key)); break;
    case rc::KeyMember::Chr: m.set_chr(v.chr); break;
    case rc::KeyMember::Unicode: m.set_unicode(v.unicode); break;
    case rc::KeyMember::Seq: m.set_seq(v.seq); break;
    case rc::KeyMember::Win2WinHotkey: m.set_win2win_hotkey(v.win2win_hotkey); break;
  }
  return m;
}

rp::Message message_of(rp::MouseEvent e) {
  rp::Message m;
  m.set_mouse_event(std::move(e));
  return m;
}

rp::Message message_of(rp::KeyEvent e) {
  rp::Message m;
  m.set_key_event(std::move(e));
  return m;
}

// ---- control signals ----

rp::Message misc_message(rp::Misc misc) {
  rp::Message m;
  m.set_misc(std::move(misc));
  return m;
}

std::optional<rp::Message> chat_message(std::string_view text) {
  // The size is counted in bytes, not characters: in UTF-8 an "é" uses two of them. A text of
  // exactly kMaxChatText bytes still passes.
  if (text.empty() || text.size() > rc::kMaxChatText) return std::nullopt;
  rp::Misc misc;
  rp::ChatMessage chat;
  chat.text = std::string(text);
  misc.set_chat_message(std::move(chat));
  return misc_message(std::move(misc));
}

rp::Message refresh_video_message() {
  rp::Misc misc;
  misc.set_refresh_video(true);
  return misc_message(std::move(misc));
}

std::optional<rp::Message> refresh_display_message(int32_t display) {
  // Display numbers start at 0, so 0 is a valid request and only negative numbers are refused.
  if (display < 0) return std::nullopt;
  rp::Misc misc;
  misc.set_refresh_video_display(display);
  return misc_message(std::move(misc));
}

rp::Message restart_message() {
  rp::Misc misc;
  misc.set_restart_remote_device(true);
  return misc_message(std::move(misc));
}

rp::Message record_message(bool on) {
  rp::Misc misc;
  misc.set_client_record_status(on);
  return misc_message(std::move(misc));
}

rp::Message option_misc_message(const rc::OptionValues& v) {
  rp::Misc misc;
  misc.set_option(option_message(v));
  return misc_message(std::move(misc));
}

// Turns a requested set of displays into messages to be sent in the order returned: the switch if
// the plan has one, the capture set, then one refresh per listed display. A plan with a switch and
// refresh {0, 2} gives four messages. An empty capture set gives none, even if the plan holds
// other steps.
std::vector<rp::Message> displays_messages(std::span<const int32_t> requested) {
  rc::DisplaysPlan plan = rc::plan_displays(requested);
  std::vector<rp::Message> out;
  if (plan.capture_set.empty()) return out;
  if (plan.switch_to) {
    rp::Misc misc;
    rp::SwitchDisplay sw;
    sw.display = *plan.switch_to;
    misc.set_switch_display(std::move(sw));
    out.push_back(misc_message(std::move(misc)));
  }
  {
    rp::Misc misc;
    rp::CaptureDisplays cap;
    cap.set = plan.capture_set;
    misc.set_capture_displays(std::move(cap));
    out.push_back(misc_message(std::move(misc)));
  }
  // The dereference relies on the plan listing no negative display, because
  // refresh_display_message gives nothing for one.
  for (int32_t d : plan.refresh) out.push_back(*refresh_display_message(d));
  return out;
}

// Returns nothing both for members the controller does not handle and for handled ones with
// unusable content, such as an empty chat text or an unacceptable audio format. Callers can
// therefore ignore an empty result without asking why.
std::optional<MiscEvent> controller_misc_event(const rp::Misc& misc) {
  if (const auto* chat = misc.chat_message()) {
    if (chat->text.empty()) return std::nullopt;
    return MiscChat{chat->text};
  }
  if (const auto* sw = misc.switch_display()) {
    return MiscSwitchDisplay{sw->display, sw->x, sw->y, sw->width, sw->height};
  }
  if (const auto* p = misc.permission_info()) {
    auto name = rc::permission_name(num(p->permission));
    if (!name) return std::nullopt;
    return MiscPermission{std::string(*name), p->enabled};
  }
  if (const auto* f = misc.audio_format()) {
    if (!rc::audio_format_acceptable(f->sample_rate, f->channels)) return std::nullopt;
    return MiscAudioFormat{f->sample_rate, f->channels};
  }
  if (const std::string* reason = misc.close_reason()) return MiscClosed{*reason};
  if (const auto* back = misc.back_notification()) {
    // Two steps can fail here: the notification may carry no block-input state, or the state's
    // number may have no report. A report splits that one number into the state (on) and whether
    // the request succeeded (ok).
    auto state = back->block_input_state();
    if (!state) return std::nullopt;
    auto report = rc::block_input_report(num(*state));
    if (!report) return std::nullopt;
    return MiscBlockInput{report->on, report->ok};
  }
  if (auto d = misc.follow_current_display()) return MiscFollowDisplay{*d};
  return std::nullopt;
}

rp::Message audio_format_message() {
  rp::Misc misc;
  rp::AudioFormat f;
  f.sample_rate = 48000;
  f.channels = 2;
  misc.set_audio_format(std::move(f));
  return misc_message(std::move(misc));
}

rp::Message audio_permission_off_message() {
  rp::Misc misc;
  rp::PermissionInfo p;
  p.permission = as<rp::Permission>(3);
  p.enabled = false;
  misc.set_permission_info(std::move(p));
  return misc_message(std::move(misc));
}

// ---- video, audio, cursor ----

std::vector<VideoItem> video_items(const rp::VideoFrame& frame) {
  std::vector<VideoItem> out;
  rc::VideoMember member = rc::VideoMember::None;
  const rp::EncodedVideoFrames* frames = nullptr;
  using C = rp::VideoFrame::UnionCase;
  switch (frame.union_case()) {
    case C::kVp9s: member = rc::VideoMember::Vp9; frames = frame.vp9s(); break;
    case C::kVp8s: member = rc::VideoMember::Vp8; frames = frame.vp8s(); break;
    case C::kAv1s: member = rc::VideoMember::Av1; frames = frame.av1s(); break;
    case C::kH264s: member = rc::VideoMember::H264; frames = frame.h264s(); break;
    case C::kH265s: member = rc::VideoMember::H265; frames = frame.h265s(); break;
    default: return out;
  }
  auto codec = rc::video_codec_number(member);
  if (!codec || frames == nullptr) return out;
  const uint8_t display = rc::video_display_byte(frame.display);
  for (const auto& f : frames->frames) {
    out.push_back({*codec, f.key, display, f.pts, f.data});
  }
  return out;
}

rp::Message video_frame_message(std::span<const uint8_t> picture, bool key, int64_t pts,
                                int32_t display, rc::VideoCodec codec) {
  rp::EncodedVideoFrame f;
  f.data = bytes_of(picture);
  f.key = key;
  f.pts = pts;
  rp::EncodedVideoFrames frames;
  frames.frames.push_back(std::move(f));
  rp::VideoFrame v;
  v.display = display;
  // Whatever is not Av1 is labelled H.264, so another codec needs its own branch here; otherwise
  // the receiver would pick the wrong decoder in video_items.
  if (codec == rc::VideoCodec::Av1) {
    v.set_av1s(std::move(frames));
  } else {
    v.set_h264s(std::move(frames));
  }
  rp::Message m;
  m.set_video_frame(std::move(v));
  return m;
}

rp::Message audio_frame_message(std::span<const uint8_t> packet) {
  rp::AudioFrame a;
  a.data = bytes_of(packet);
  rp::Message m;
  m.set_audio_frame(std::move(a));
  return m;
}

std::optional<std::vector<uint8_t>> audio_packet(const rp::AudioFrame& frame) {
  if (!rc::audio_packet_acceptable(frame.data.size())) return std::nullopt;
  return frame.data.to_vector();
}

std::optional<CursorImage> cursor_image(const rp::CursorData& d) {
  // Size, hotspot and data are judged together, so an image is built only when the pixels could be
  // decoded for exactly these dimensions.
  auto pixels = rc::decode_cursor_pixels(d.width, d.height, d.hotx, d.hoty, d.colors.span());
  if (!pixels) return std::nullopt;
  return CursorImage{cursor_id_text(d.id), d.hotx, d.hoty, d.width, d.height, std::move(*pixels)};
}

// Decimal text keeps all 64 bits. A reader that holds numbers as doubles is exact only up to 2^53,
// so 9007199254740993 would turn into 9007199254740992 and two cursors could share an id.
std::string cursor_id_text(uint64_t id) { return std::to_string(id); }

// ---- clipboard ----

rp::Message clipboard_message(std::string_view text) {
  // Only the content is set; compress and format keep their defaults, so the text must be passed
  // in uncompressed.
  rp::Clipboard c;
  c.content = rp::Bytes::copy_of(text);
  rp::Message m;
  m.set_clipboard(std::move(c));
  return m;
}

std::optional<std::string> clipboard_text(const rp::Clipboard& clip,
                                          const rc::ClipboardLimits& limits) {
  return rc::clipboard_text({clip.compress, clip.content.span(), num(clip.format)}, limits);
}

std::optional<std::string> clipboard_text(const rp::MultiClipboards& clips,
                                          const rc::ClipboardLimits& limits) {
  // All entries are passed on in wire order, with no filtering by format here; which one supplies
  // the text is decided by first_clipboard_text.
  std::vector<rc::ClipboardValues> values;
  values.reserve(clips.clipboards.size());
  for (const auto& c : clips.clipboards) {
    values.push_back({c.compress, c.content.span(), num(c.format)});
  }
  return rc::first_clipboard_text(values, limits);
}

// ---- file transfer ----

namespace {
rp::FileEntry entry_message(const rc::ft::Entry& e) {
  rp::FileEntry m;
  m.entry_type = as<rp::FileType>(e.entry_type);
  m.name = e.name;
  m.is_hidden = e.is_hidden;
  m.size = e.size;
  m.modified_time = e.modified_time;
  return m;
}

rp::Message action_message(rp::FileAction a) {
  rp::Message m;
  m.set_file_action(std::move(a));
  return m;
}

rp::Message response_message(rp::FileResponse r) {
  rp::Message m;
  m.set_file_response(std::move(r));
  return m;
}
}  // namespace

rp::Message file_message(const rc::ft::Outgoing& out) {
  namespace ft = rc::ft;
  // The alternative held decides the envelope as well as the message. Requests, cancels and
  // confirmations travel as a FileAction; blocks, done and digests travel as a FileResponse. A
  // receiver looks in just one of the two, so a message in the wrong envelope would be missed.
  return std::visit(
      [](const auto& v) -> rp::Message {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ft::ReadDir>) {
          rp::ReadDir m;
          m.path = v.path;
          m.include_hidden = v.include_hidden;
          rp::FileAction a;
          a.set_read_dir(std::move(m));
          return action_message(std::move(a));
        } else if constexpr (std::is_same_v<T, ft::SendRequest>) {
          rp::FileTransferSendRequest m;
          m.id = v.id;
          m.path = v.path;
          m.include_hidden = v.include_hidden;
          m.file_num = v.file_num;
          rp::FileAction a;
          a.set_send(std::move(m));
          return action_message(std::move(a));
        } else if constexpr (std::is_same_v<T, ft::ReceiveRequest>) {
          rp::FileTransferReceiveRequest m;
          m.id = v.id;
          m.path = v.path;
          for (const auto& e : v.files) m.files.push_back(entry_message(e));
          m.file_num = v.file_num;
          m.total_size = v.total_size;
          rp::FileAction a;
          a.set_receive(std::move(m));
          return action_message(std::move(a));
        } else if constexpr (std::is_same_v<T, ft::Cancel>) {
          rp::FileTransferCancel m;
          m.id = v.id;
          rp::FileAction a;
          a.set_cancel(std::move(m));
          return action_message(std::move(a));
        } else if constexpr (std::is_same_v<T, ft::SendConfirm>) {
          rp::FileTransferSendConfirmRequest m;
          m.id = v.id;
          m.file_num = v.file_num;
          // Skip and offset share a union, so only the tagged one is set. Setting both would leave
          // just the later one, and a real skip would be lost.
          if (v.member == ft::SendConfirm::Member::Skip) m.set_skip(v.skip);
          if (v.member == ft::SendConfirm::Member::OffsetBlk) m.set_offset_blk(v.offset_blk);
          rp::FileAction a;
          a.set_send_confirm(std::move(m));
          return action_message(std::move(a));
        } else if constexpr (std::is_same_v<T, ft::Block>) {
          rp::FileTransferBlock m;
          m.id = v.id;
          m.file_num = v.file_num;
          m.data = bytes_of(v.data);
          m.compressed = v.compressed;
          m.blk_id = v.blk_id;
          rp::FileResponse r;
          r.set_block(std::move(m));
          return response_message(std::move(r));
        } else if constexpr (std::is_same_v<T, ft::Done>) {
          rp::FileTransferDone m;
          m.id = v.id;
          m.file_num = v.file_num;
          rp::FileResponse r;
          r.set_done(std::move(m));
          return response_message(std::move(r));
        } else {
          // Makes the last branch cover Digest alone: an alternative added to Outgoing fails to
          // compile here instead of being treated as a digest.
          static_assert(std::is_same_v<T, ft::Digest>);
          rp::FileTransferDigest m;
          m.id = v.id;
          m.file_num = v.file_num;
          m.last_modified = v.last_modified;
          m.file_size = v.file_size;
          m.is_upload = v.is_upload;
          rp::FileResponse r;
          r.set_digest(std::move(m));
          return response_message(std::move(r));
        }
      },
      out);
}

rc::ft::Entry entry_values(const rp::FileEntry& e) {
  return {num(e.entry_type), e.name, e.is_hidden, e.size, e.modified_time};
}

rc::ft::Directory directory_values(const rp::FileDirectory& d) {
  rc::ft::Directory v;
  v.id = d.id;
  v.path = d.path;
  for (const auto& e : d.entries) v.entries.push_back(entry_values(e));
  return v;
}

rc::ft::Block block_values(const rp::FileTransferBlock& b) {
  return {b.id, b.file_num, b.data.to_vector(), b.compressed, b.blk_id};
}

rc::ft::Digest digest_values(const rp::FileTransferDigest& d) {
  return {d.id, d.file_num, d.last_modified, d.file_size, d.is_upload};
}

rc::ft::Done done_values(const rp::FileTransferDone& d) { return {d.id, d.file_num}; }

rc::ft::Error error_values(const rp::FileTransferError& e) {
  return {e.id, e.error, e.file_num};
}

rc::ft::SendConfirm send_confirm_values(const rp::FileTransferSendConfirmRequest& c) {
  rc::ft::SendConfirm v;
  v.id = c.id;
  v.file_num = c.file_num;
  // These conditions test presence, not value. A skip of false still selects Skip, and an offset
  // of 0 selects OffsetBlk with 0, so a start from the first block is not mistaken for an empty
  // confirmation.
  if (auto s = c.skip()) {
    v.member = rc::ft::SendConfirm::Member::Skip;
    v.skip = *s;
  } else if (auto o = c.offset_blk()) {
    v.member = rc::ft::SendConfirm::Member::OffsetBlk;
    v.offset_blk = *o;
  }
  return v;
}

// Converts the member that is set and passes it to the matching handler of the transfer, whose
// output is returned for the caller to carry out. A response with no known member leaves the
// transfer untouched and gives an empty output.
rc::ft::Output controller_on_file_response(rc::ft::ControllerTransfer& t,
                                           const rp::FileResponse& r) {
  if (const auto* d = r.dir()) return t.on_directory(directory_values(*d));
  if (const auto* b = r.block()) return t.on_block(block_values(*b));
  if (const auto* e = r.error()) return t.on_error(error_values(*e));
  if (const auto* d = r.done()) return t.on_done(done_values(*d));
  if (const auto* d = r.digest()) return t.on_digest(digest_values(*d));
  return {};
}

rc::ft::Output controller_on_file_action(rc::ft::ControllerTransfer& t, const rp::FileAction& a) {
  // A confirmation is the only action the controller reacts to; other requests from the peer have
  // no effect on the transfer.
  if (const auto* c = a.send_confirm()) return t.on_send_confirm(send_confirm_values(*c));
  return {};
}

// ---- rendezvous ----

std::optional<rc::PunchFailure> punch_failure(const rp::PunchHoleResponse& r) {
  // The address decides first, because the failure field holds some number even in a successful
  // answer. Reading it without this test would report a failure for a peer that can be reached.
  if (!r.socket_addr.empty()) return std::nullopt;
  return rc::punch_failure(r.other_failure, num(r.failure));
}

rc::RegisterPkOutcome register_pk_outcome(const rp::RegisterPkResponse& r) {
  return rc::classify_register_pk_result(num(r.result));
}

// Nothing means "skip this frame", not "stop": read_rendezvous goes on to the next frame. That is
// why a payload that fails to decode is treated like a message of no interest.
std::optional<rp::RendezvousMessage> accept_rendezvous_frame(std::span<const uint8_t> payload) {
  auto m = rp::decode_message<rp::RendezvousMessage>(payload);
  if (!m.ok()) return std::nullopt;
  using C = rp::RendezvousMessage::UnionCase;
  if (m->union_case() == C::kNone || m->union_case() == C::kKeyExchange) return std::nullopt;
  return std::move(*m);
}

std::vector<uint8_t> encode_request_relay(std::string_view uuid, std::string_view licence_key) {
  rp::RendezvousMessage m;
  // Asking for the mutable member also selects it in the union, so the relay request is present
  // even if both strings are empty.
  auto& r = m.mutable_request_relay();
  r.uuid = std::string(uuid);
  r.licence_key = std::string(licence_key);
  return rp::encode_message(m);
}

}  // namespace pemvo::rd_rules
