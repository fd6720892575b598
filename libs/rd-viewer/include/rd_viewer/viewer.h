// The controller's side of one session as a state machine without I/O. The
// session driver hands it every received frame payload, page input and
// timer tick, and carries out the ordered outputs it returns: frames to
// write to the host, events for the page, video frames for the decoder.
//
//   KeyCheck   the ID server vouched for the host's key: the first frame
//              must be the host's SignedId under that key; the answer is
//              the sealed session key, and every later frame is sealed;
//   LoggingIn  hash, login request, second factor;
//   LoggedIn   the host accepted the login;
//   Closed     every later frame is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rd_core/crypto.h"
#include "rd_core/file_transfer.h"
#include "rd_proto/rd.h"
#include "rd_viewer/command.h"
#include "rd_viewer/event.h"

namespace pemvo::rd_core {
class FramePool;
}

namespace pemvo::rd_viewer {

// Reasons of the `closed` event the handshake gives.
inline constexpr std::string_view kSignedKeyRefused = "對方的公鑰簽章驗證不過，可能有人冒充對方";
inline constexpr std::string_view kNoSignedIdFirst = "對方沒有先送簽過的身分";
inline constexpr std::string_view kBadSignedId = "對方的身分簽章不對";
inline constexpr std::string_view kUnusableHostKey = "對方的金鑰不能用";
inline constexpr std::string_view kDecryptFailedPrefix = "decrypt failed: ";

struct ViewerConfig {
  std::string peer_id;
  std::string key;                 // the ID server's public key, base64 (may be empty)
  std::vector<uint8_t> signed_pk;  // the host's signed identity from the connect road
  std::string password;            // wiped when replaced or dropped
  std::vector<uint8_t> saved_digest;  // a stored first-stage digest, tried once
  std::string prefer;              // "auto", "vp9", "vp8", "av1", "h264", "h265"
  std::string my_id;
  std::string my_name;
  std::vector<uint8_t> hwid;
  bool vp9 = false;
  bool vp8 = false;
  bool av1 = false;
  bool h264 = false;
  bool h265 = false;

  ViewerConfig() = default;
  ViewerConfig(const ViewerConfig&) = default;
  ViewerConfig& operator=(const ViewerConfig&) = default;
  ViewerConfig(ViewerConfig&& o) noexcept;
  ViewerConfig& operator=(ViewerConfig&& o) noexcept;
  ~ViewerConfig();
};

enum class ViewerState : uint8_t { KeyCheck = 0, LoggingIn = 1, LoggedIn = 2, Closed = 3 };

// One encoded picture for the page's decoder.
struct ScreenFrame {
  // A view on the received frame itself: the picture is not copied out.
  rd_proto::Bytes data;
  int64_t pts = 0;
  bool key = false;
  uint8_t codec = 0;  // 1 VP9, 2 VP8, 3 AV1, 4 H.264, 5 H.265
  uint8_t display = 0;
};

// One message for the host: encoded and, once keys are agreed, sealed. The
// driver adds the frame header.
struct FrameToSend {
  std::vector<uint8_t> bytes;
};

using ViewerOutput = std::variant<Event, FrameToSend, ScreenFrame>;
using Outputs = std::vector<ViewerOutput>;

struct HostHash {
  std::string salt;
  std::string challenge;
};

struct ViewerSession {
  std::optional<rd_core::FrameKey> send_key;
  std::optional<rd_core::FrameKey> recv_key;
  ViewerConfig config;
  std::vector<uint8_t> password_digest;  // first stage of the last attempt
  std::string peer_platform;
  std::optional<HostHash> hash;
  rd_core::ft::ControllerTransfer files;
  uint64_t session_id = 0;
  bool digest_used = false;
  bool tfa_asked = false;
  bool tfa_trust = false;
  ViewerState state = ViewerState::LoggingIn;
  rd_core::Key32 host_pk{};
  // Why the session was closed at construction (a refused signed key).
  std::string closed_reason;

  ViewerSession() = default;
  ViewerSession(ViewerSession&&) noexcept = default;
  ViewerSession& operator=(ViewerSession&&) noexcept = default;
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;
  ~ViewerSession();
};

// Opens the signed key with the ID server's key. KeyCheck with the host's
// vouched-for key; LoggingIn (never sealed) without a usable key text or
// signed key; Closed when a signed key is present, the key text is usable,
// and the signature fails or names another ID (someone may pose as the host).
ViewerSession viewer_new(ViewerConfig config);

// What the driver carries out before reading anything: one empty frame for
// an unsealed session, nothing while the key check waits, and the `closed`
// event of a session refused at construction.
Outputs start_outputs(const ViewerSession& s);

// One received frame payload (without its header). `now_ms`: milliseconds
// since the session's start on the monotonic clock. With a `pool`, the
// payload's buffer goes back to it once nothing views the message's bytes.
Outputs handle_frame(ViewerSession& s, std::vector<uint8_t> payload, double now_ms,
                     rd_core::FramePool* pool = nullptr);

// The payload from `start` on as one session message, read in place (its
// bytes fields are views on the payload); an empty one gives a message
// without a member. With a `pool`, as in handle_frame.
base::Result<rd_proto::Message> decode_session_message(std::vector<uint8_t> payload,
                                                       size_t start = 0,
                                                       rd_core::FramePool* pool = nullptr);

// Login steps.
Outputs on_hash(ViewerSession& s, const rd_proto::Hash& hash);
Outputs login_attempt(ViewerSession& s, bool from_page);
Outputs on_login_response(ViewerSession& s, const rd_proto::LoginResponse& response);

// Every decoded message other than the login ones.
Outputs handle_message(ViewerSession& s, rd_proto::Message& message, double now_ms);

// Page inputs and the driver's tick.
Outputs on_password(ViewerSession& s, std::string password);
Outputs on_second_factor(ViewerSession& s, std::string_view code, bool trust);
Outputs on_command(ViewerSession& s, const Command& command);
Outputs on_tick(ViewerSession& s, double now_ms);

// Encodes one message and seals it under send_key when keys are agreed.
FrameToSend seal_message(ViewerSession& s, const rd_proto::Message& message);

// The round-trip probe's time field: now_ms cut to an integer, NaN as 0,
// out-of-range values at the nearest limit.
int64_t probe_time(double now_ms);

}  // namespace pemvo::rd_viewer
