// Builders and readers on the generated session and rendezvous messages.
// The rules themselves live in rd-core on plain values; this layer maps the
// message fields onto them, so host and controller share one reading.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rd_core/crypto.h"
#include "rd_core/exchange_rules.h"
#include "rd_core/file_transfer.h"
#include "rd_core/input.h"
#include "rd_core/options.h"
#include "rd_core/peer.h"
#include "rd_proto/rd.h"

namespace pemvo::rd_rules {

namespace rp = ::pemvo::rd_proto;
namespace rc = ::pemvo::rd_core;

using rd_core::kPeerPlatform;
using rd_core::kPeerVersion;

// ---- identity and key ----

// The IdPk message bytes (field 1 id, field 2 pk; empty fields left out).
rc::Bytes encode_id_pk(std::string_view id, std::span<const uint8_t> pk);
// The content of SignedId: signature || encoded IdPk{id, pk}.
rc::Bytes sign_id_pk(const rc::SigningKey& key, std::string_view id, const rc::Key32& pk);

struct OpenedIdPk {
  std::string id;
  rc::Key32 pk{};
};
// Nothing when the signature, the message or a 32-byte pk is missing.
std::optional<OpenedIdPk> open_signed_id_pk(rc::ByteView signed_message,
                                            const rc::Key32& public_key);

// ---- session options ----

rc::OptionValues option_values(const rp::OptionMessage& m);
rp::OptionMessage option_message(const rc::OptionValues& v);

// ---- login ----

struct LoginRequestParams {
  std::string host_id;           // `username`
  std::optional<rc::Digest> digest;  // nothing: no password held
  std::string my_id;
  std::string my_name;
  rc::OptionValues option;
  uint64_t session_id = 0;
  std::vector<uint8_t> hwid;
};
rp::Message login_request_message(const LoginRequestParams& p);

// The second factor; nothing when no code is left after removing white
// space. `hwid` only when the user chose to trust this device.
std::optional<rp::Message> auth_2fa_message(std::string_view typed_code,
                                            std::span<const uint8_t> hwid);

// ---- delay probes ----

rp::Message test_delay_message(int64_t time_ms, bool from_client);

// ---- input ----

rc::MouseEventValues mouse_values(const rp::MouseEvent& m);
rp::MouseEvent mouse_event(const rc::MouseEventValues& v);
rc::KeyEventValues key_values(const rp::KeyEvent& m);
rp::KeyEvent key_event(const rc::KeyEventValues& v);
rp::Message message_of(rp::MouseEvent m);
rp::Message message_of(rp::KeyEvent m);

// ---- control signals (each travels alone in a Message) ----

rp::Message misc_message(rp::Misc misc);
std::optional<rp::Message> chat_message(std::string_view text);
rp::Message refresh_video_message();
std::optional<rp::Message> refresh_display_message(int32_t display);
rp::Message restart_message();
rp::Message record_message(bool on);
rp::Message option_misc_message(const rc::OptionValues& v);
// The `displays` command: switch (for exactly one), capture set, refreshes.
std::vector<rp::Message> displays_messages(std::span<const int32_t> requested);
// What a controller reports for a received Misc; nothing for members it
// does not act on and values out of range.
struct MiscChat {
  std::string text;
};
struct MiscSwitchDisplay {
  int32_t display = 0, x = 0, y = 0, width = 0, height = 0;
};
struct MiscPermission {
  std::string name;
  bool enabled = false;
};
struct MiscAudioFormat {
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
};
struct MiscClosed {
  std::string reason;
};
struct MiscBlockInput {
  bool on = false;
  bool ok = false;
};
struct MiscFollowDisplay {
  int32_t display = 0;
};
using MiscEvent = std::variant<MiscChat, MiscSwitchDisplay, MiscPermission, MiscAudioFormat,
                               MiscClosed, MiscBlockInput, MiscFollowDisplay>;
std::optional<MiscEvent> controller_misc_event(const rp::Misc& misc);

// The host's own signals.
rp::Message audio_format_message();  // 48 kHz, 2 channels
rp::Message audio_permission_off_message();

// ---- video, audio, cursor ----

struct VideoItem {
  uint8_t codec = 0;
  bool key = false;
  uint8_t display = 0;
  int64_t pts = 0;
  rp::Bytes data;  // shares the message's storage
};
// One item per picture; nothing for members the controller does not play.
std::vector<VideoItem> video_items(const rp::VideoFrame& frame);
rp::Message video_frame_message(std::span<const uint8_t> picture, bool key, int64_t pts,
                                int32_t display, rc::VideoCodec codec);
rp::Message audio_frame_message(std::span<const uint8_t> packet);
// The packet for the page, or nothing when it is too long.
std::optional<std::vector<uint8_t>> audio_packet(const rp::AudioFrame& frame);

struct CursorImage {
  std::string id;  // decimal
  int32_t hotx = 0;
  int32_t hoty = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
};
std::optional<CursorImage> cursor_image(const rp::CursorData& data);
std::string cursor_id_text(uint64_t id);

// ---- clipboard ----

rp::Message clipboard_message(std::string_view text);
std::optional<std::string> clipboard_text(const rp::Clipboard& clip,
                                          const rc::ClipboardLimits& limits);
std::optional<std::string> clipboard_text(const rp::MultiClipboards& clips,
                                          const rc::ClipboardLimits& limits);

// ---- file transfer ----

rp::Message file_message(const rc::ft::Outgoing& out);
rc::ft::Directory directory_values(const rp::FileDirectory& d);
rc::ft::Block block_values(const rp::FileTransferBlock& b);
rc::ft::Digest digest_values(const rp::FileTransferDigest& d);
rc::ft::Done done_values(const rp::FileTransferDone& d);
rc::ft::Error error_values(const rp::FileTransferError& e);
rc::ft::SendConfirm send_confirm_values(const rp::FileTransferSendConfirmRequest& c);
rc::ft::Entry entry_values(const rp::FileEntry& e);
// Feeds a received file response to the controller's transfer record.
rc::ft::Output controller_on_file_response(rc::ft::ControllerTransfer& t,
                                           const rp::FileResponse& r);
rc::ft::Output controller_on_file_action(rc::ft::ControllerTransfer& t, const rp::FileAction& a);

// ---- rendezvous ----

// The failure of a punch answer, or nothing when it carries an address.
std::optional<rc::PunchFailure> punch_failure(const rp::PunchHoleResponse& r);
rc::RegisterPkOutcome register_pk_outcome(const rp::RegisterPkResponse& r);
// The controller's rendezvous reader keeps reading past frames that do not
// decode, messages without a member and KeyExchange messages; anything else
// is the answer.
std::optional<rp::RendezvousMessage> accept_rendezvous_frame(std::span<const uint8_t> payload);
// The RequestRelay a side sends on its relay connection before the bytes
// flow (encoded RendezvousMessage; the id and address stay empty).
std::vector<uint8_t> encode_request_relay(std::string_view uuid, std::string_view licence_key);

}  // namespace pemvo::rd_rules
