/*
 * Runs the viewer's side of a session as a state machine that does no network I/O: frames, page
 * input and clock ticks go in, and frames to send and page events come out as Outputs. viewer_new
 * picks the first state and start_outputs gives what that state has to say. From then on
 * handle_frame opens each frame and hands it to key_check, on_hash, on_login_response or
 * handle_message. Login attempts need the host's Hash first, and on_password can repeat them with
 * it. Encoded messages leave through seal_message, which seals them once key_check has set the
 * keys.
 */
#include "rd_viewer/viewer.h"

#include <sodium.h>

#include <cmath>
#include <limits>

#include "base/random.h"
#include "rd_core/exchange_rules.h"
#include "rd_core/frame_io.h"
#include "rd_core/options.h"
#include "rd_rules/handshake.h"
#include "rd_rules/messages.h"
#include "session_parts.h"

namespace pemvo::rd_viewer {

namespace rp = rd_proto;
namespace rc = rd_core;

namespace {

// Wipes every byte the container holds, spare capacity included (a moved
// short string keeps its characters in the old buffer).
void wipe(std::string& s) {
  // Growing to the capacity never reallocates, so the wipe reaches the very buffer that held the
  // secret. sodium_memzero is used because a plain memset before a clear may be optimised away.
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}
void wipe(std::vector<uint8_t>& v) {
  v.resize(v.capacity());
  sodium_memzero(v.data(), v.size());
  v.clear();
}

// Ends the session from a frame handler. The reason travels in the event only; closed_reason is
// for a session refused in viewer_new, which start_outputs reports.
Outputs closed(ViewerSession& s, std::string reason) {
  s.state = ViewerState::Closed;
  Outputs out;
  out.emplace_back(Event(event::Closed{std::move(reason)}));
  return out;
}

rc::CodecSettings codec_settings(const ViewerConfig& c) {
  rc::CodecSettings k;
  k.prefer = c.prefer;
  k.vp9 = c.vp9;
  k.vp8 = c.vp8;
  k.av1 = c.av1;
  k.h264 = c.h264;
  k.h265 = c.h265;
  return k;
}

// KeyCheck: the first frame must be the host's SignedId under the key the
// ID server vouched for; the answer seals a fresh session key to it.
Outputs key_check(ViewerSession& s, std::vector<uint8_t> payload, size_t start, rc::FramePool* pool) {
  // Leaving KeyCheck at once means that exactly one frame is judged here. Each failure below
  // replaces this state with Closed.
  s.state = ViewerState::LoggingIn;
  auto message = decode_session_message(std::move(payload), start, pool);
  if (!message.ok() || !message->has_signed_id()) return closed(s, std::string(kNoSignedIdFirst));
  // host_pk comes from the signed key that viewer_new verified. The id must match as well, or a
  // validly signed answer for a different id would be accepted.
  auto opened = rd_rules::open_signed_id_pk(message->signed_id()->id.span(), s.host_pk);
  if (!opened || opened->id != s.config.peer_id) return closed(s, std::string(kBadSignedId));
  auto answer = rd_rules::controller_key_answer(opened->pk);
  if (!answer.ok()) return closed(s, std::string(kUnusableHostKey));
  Outputs out;
  out.emplace_back(seal_message(s, answer->public_key));  // no key yet: unsealed
  // The keys are set only after the answer is queued, since seal_message would otherwise seal the
  // message that the host needs to learn the key. Both directions use the same session key, each
  // through its own object.
  s.send_key.emplace(answer->session_key);
  s.recv_key.emplace(answer->session_key);
  sodium_memzero(answer->session_key.data(), answer->session_key.size());
  return out;
}

}  // namespace

std::vector<DisplaySummary> display_summaries(const std::vector<rp::DisplayInfo>& displays) {
  std::vector<DisplaySummary> out;
  out.reserve(displays.size());
  for (const auto& d : displays) out.push_back({d.x, d.y, d.width, d.height, d.name});
  return out;
}

// The password and saved digest are copied and then wiped in the source, because a plain move
// could leave their bytes behind in the old object. A new secret member needs the same treatment
// here, in the assignment and in the destructor.
ViewerConfig::ViewerConfig(ViewerConfig&& o) noexcept
    : peer_id(std::move(o.peer_id)),
      key(std::move(o.key)),
      signed_pk(std::move(o.signed_pk)),
      password(o.password),
      saved_digest(o.saved_digest),
      prefer(std::move(o.prefer)),
      my_id(std::move(o.my_id)),
      my_name(std::move(o.my_name)),
      hwid(std::move(o.hwid)),
      vp9(o.vp9),
      vp8(o.vp8),
      av1(o.av1),
      h264(o.h264),
      h265(o.h265) {
  wipe(o.password);
  wipe(o.saved_digest);
}

ViewerConfig& ViewerConfig::operator=(ViewerConfig&& o) noexcept {
  // Without this check, self-assignment would wipe the secrets before copying them.
  if (this == &o) return *this;
  // The old secrets go first, because assigning a longer value may free the old buffer with its
  // contents still in it.
  wipe(password);
  wipe(saved_digest);
  peer_id = std::move(o.peer_id);
  key = std::move(o.key);
  signed_pk = std::move(o.signed_pk);
  password = o.password;
  saved_digest = o.saved_digest;
  prefer = std::move(o.prefer);
  my_id = std::move(o.my_id);
  my_name = std::move(o.my_name);
  hwid = std::move(o.hwid);
  vp9 = o.vp9;
  vp8 = o.vp8;
  av1 = o.av1;
  h264 = o.h264;
  h265 = o.h265;
  wipe(o.password);
  wipe(o.saved_digest);
  return *this;
}

ViewerConfig::~ViewerConfig() {
  wipe(password);
  wipe(saved_digest);
}

// Only the derived digest is wiped here; the password and saved digest are wiped by the destructor
// of config.
ViewerSession::~ViewerSession() { wipe(password_digest); }

ViewerSession viewer_new(ViewerConfig config) {
  ViewerSession s;
  s.config = std::move(config);
  s.session_id = base::OsRandom::instance().next_u64();
  s.state = ViewerState::LoggingIn;
  // With no signed key there is nothing to verify, so the session starts in LoggingIn and
  // key_check never runs.
  if (s.config.signed_pk.empty()) return s;
  auto server_key = rc::decode_key_base64(s.config.key);
  if (!server_key) return s;
  auto opened = rd_rules::open_signed_id_pk(s.config.signed_pk, *server_key);
  if (!opened || opened->id != s.config.peer_id) {
    // A signed key that the configured server key does not vouch for: the
    // host may be impersonated, so the session does not go on unsealed.
    s.state = ViewerState::Closed;
    s.closed_reason = std::string(kSignedKeyRefused);
    return s;
  }
  s.host_pk = opened->pk;
  // The first frame will now go to key_check, which verifies it with host_pk.
  s.state = ViewerState::KeyCheck;
  return s;
}

// Meant to follow viewer_new. In KeyCheck it returns nothing, because the host speaks first there.
Outputs start_outputs(const ViewerSession& s) {
  Outputs out;
  switch (s.state) {
    case ViewerState::LoggingIn:
      out.emplace_back(FrameToSend{});
      break;
    case ViewerState::Closed:
      out.emplace_back(Event(event::Closed{s.closed_reason}));
      break;
    default:
      break;
  }
  return out;
}

// start is where the message begins in payload, after any bytes that opening the frame left in
// front. It must not exceed the payload size, or the unsigned length passed to slice would wrap.
base::Result<rp::Message> decode_session_message(std::vector<uint8_t> payload, size_t start,
                                                 rc::FramePool* pool) {
  // Views on the payload's own storage: bytes fields (video) are not copied.
  const size_t size = payload.size();
  rp::Bytes whole;
  if (pool != nullptr && size > 0) {
    auto held = pool->hold(std::move(payload));
    // The pointer is taken before held is moved into the Bytes object, which then keeps the
    // storage alive for the views made from it.
    const uint8_t* data = held->data();
    whole = rp::Bytes(std::move(held), data, size);
  } else {
    whole = rp::Bytes(std::move(payload));
  }
  const rp::Bytes bytes = whole.slice(start, size - start);
  return rp::decode_message<rp::Message>(bytes);
}

Outputs handle_frame(ViewerSession& s, std::vector<uint8_t> payload, double now_ms, rc::FramePool* pool) {
  if (s.state == ViewerState::Closed) return {};
  // Opened where it lies: the message is read from the same bytes.
  size_t start = 0;
  if (s.recv_key) {
    auto opened = rc::open_frame_in_place(*s.recv_key, payload);
    // A frame that fails to open ends the session, whereas one that opens but does not decode is
    // merely skipped further down.
    if (!opened.ok()) return closed(s, std::string(kDecryptFailedPrefix) + opened.error().message());
    start = *opened;
  }
  // No receive key exists yet in this state, so start is still 0 and the payload is read as it
  // came.
  if (s.state == ViewerState::KeyCheck) return key_check(s, std::move(payload), start, pool);
  auto message = decode_session_message(std::move(payload), start, pool);
  if (!message.ok()) return {};
  switch (message->union_case()) {
    case rp::Message::UnionCase::kHash:
      return on_hash(s, *message->hash());
    case rp::Message::UnionCase::kLoginResponse:
      return on_login_response(s, *message->login_response());
    default:
      return handle_message(s, *message, now_ms);
  }
}

Outputs on_hash(ViewerSession& s, const rp::Hash& hash) {
  // Kept beyond this attempt so that on_password can try again without a new Hash from the host.
  s.hash = HostHash{hash.salt, hash.challenge};
  return login_attempt(s, false);
}

// Picks the proof in order: the password, then the saved digest, then none. A request is sent even
// without a digest. from_page is true for a typed password and suppresses the waiting event.
Outputs login_attempt(ViewerSession& s, bool from_page) {
  if (!s.hash) return {};
  wipe(s.password_digest);
  std::optional<rc::Digest> login_hash;
  if (!s.config.password.empty()) {
    rc::Digest first = rc::password_first_stage(s.config.password, s.hash->salt);
    // This first stage depends on the password and salt only. The digest sent to the host also
    // mixes in the challenge, so a new challenge changes it.
    s.password_digest.assign(first.begin(), first.end());
    login_hash = rc::login_digest_from_first_stage(first, s.hash->challenge);
    sodium_memzero(first.data(), first.size());
  } else if (!s.config.saved_digest.empty() && !s.digest_used) {
    // The saved digest stands in for the first stage; the salt is not used.
    s.digest_used = true;
    // digest_used is now set, so the saved digest is tried once per session. If another Hash
    // arrives and no password is known, the request goes out without a digest.
    s.password_digest = s.config.saved_digest;
    const std::string_view saved(reinterpret_cast<const char*>(s.config.saved_digest.data()),
                                 s.config.saved_digest.size());
    // The saved digest takes the password's place in this call, and the challenge takes the
    // salt's.
    login_hash = rc::password_first_stage(saved, s.hash->challenge);
  }
  rd_rules::LoginRequestParams p;
  p.host_id = s.config.peer_id;
  p.digest = login_hash;
  p.my_id = s.config.my_id;
  p.my_name = s.config.my_name;
  p.option = rc::build_login_options(codec_settings(s.config));
  p.session_id = s.session_id;
  p.hwid = s.config.hwid;
  Outputs out;
  out.emplace_back(seal_message(s, rd_rules::login_request_message(p)));
  if (login_hash) {
    // The digest exists twice, here and in the request parameters. Both are wiped only now because
    // building the message reads them.
    sodium_memzero(login_hash->data(), login_hash->size());
    sodium_memzero(p.digest->data(), p.digest->size());
  } else if (!from_page) {
    // Nothing to log in with: the host's user may still accept, or the
    // user may type a password.
    out.emplace_back(Event(event::WaitingAccept{false}));
  }
  return out;
}

// Peer info completes the login. An error becomes a page event and leaves the state alone, so the
// user can still answer with a password or code. A response with neither gives no output.
Outputs on_login_response(ViewerSession& s, const rp::LoginResponse& response) {
  Outputs out;
  if (const rp::PeerInfo* info = response.peer_info()) {
    s.state = ViewerState::LoggedIn;
    s.peer_platform = info->platform;
    PeerSummary peer{info->hostname, info->username, info->platform, info->version,
                     info->current_display, display_summaries(info->displays)};
    // The last field tells the page whether this session's messages are sealed.
    out.emplace_back(Event(event::Connected{std::move(peer), s.send_key.has_value()}));
    return out;
  }
  const std::string* error = response.error();
  if (error == nullptr) return out;
  const bool has_hwid = !s.config.hwid.empty();
  switch (rc::classify_login_error(*error, s.hash.has_value())) {
    case rc::LoginErrorKind::NoPasswordAccess:
      out.emplace_back(Event(event::WaitingAccept{true}));
      break;
    case rc::LoginErrorKind::TwoFactorRequired:
      s.tfa_asked = true;
      // Remembered because the wrong-code case below reads it again instead of taking it from that
      // response. Trust is offered only if the config has a hwid.
      s.tfa_trust = response.enable_trusted_devices;
      out.emplace_back(Event(event::Need2fa{false, s.tfa_trust && has_hwid}));
      break;
    case rc::LoginErrorKind::WrongTwoFactor:
      s.tfa_asked = true;
      out.emplace_back(Event(event::Need2fa{true, s.tfa_trust && has_hwid}));
      break;
    case rc::LoginErrorKind::PasswordError:
      out.emplace_back(Event(event::NeedPassword{*error}));
      break;
    case rc::LoginErrorKind::Other:
      out.emplace_back(Event(event::LoginError{*error}));
      break;
  }
  return out;
}

// Input is ignored outside LoggingIn, when empty, or before the host's Hash has come. The argument
// is wiped on both paths. An accepted password replaces the earlier one and takes precedence over
// a saved digest.
Outputs on_password(ViewerSession& s, std::string password) {
  if (s.state != ViewerState::LoggingIn || password.empty() || !s.hash) {
    wipe(password);
    return {};
  }
  wipe(s.config.password);
  s.config.password = password;
  wipe(password);
  return login_attempt(s, true);
}

Outputs on_second_factor(ViewerSession& s, std::string_view code, bool trust) {
  if (!s.tfa_asked || s.state != ViewerState::LoggingIn) return {};
  const std::vector<uint8_t> none;
  // The hwid is passed on only when the user chose to trust this device; otherwise an empty one
  // is. tfa_asked stays set, so another code can follow a wrong one.
  auto message = rd_rules::auth_2fa_message(code, trust ? s.config.hwid : none);
  if (!message) return {};
  Outputs out;
  out.emplace_back(seal_message(s, *message));
  return out;
}

// Converting a NaN or out-of-range double to an integer is undefined in C++, so those cases are
// settled first. Other values lose their fraction: 1234.9 becomes 1234.
int64_t probe_time(double now_ms) {
  if (std::isnan(now_ms)) return 0;
  // This literal rounds to 2^63 as a double, one more than int64_t can hold, so equality must be
  // caught too.
  if (now_ms >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (now_ms <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(now_ms);
}

Outputs on_tick(ViewerSession& s, double now_ms) {
  if (s.state != ViewerState::LoggedIn) return {};
  Outputs out;
  // on_test_delay subtracts this time from the clock when the host returns the probe, so both must
  // use the same clock.
  out.emplace_back(seal_message(s, rd_rules::test_delay_message(probe_time(now_ms), true)));
  return out;
}

FrameToSend seal_message(ViewerSession& s, const rp::Message& message) {
  std::vector<uint8_t> bytes = rp::encode_message(message);
  if (s.send_key) return FrameToSend{rc::seal_frame(*s.send_key, bytes)};
  return FrameToSend{std::move(bytes)};
}

}  // namespace pemvo::rd_viewer
