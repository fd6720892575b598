// The viewer session against a host written here from the shared message
// rules: key check and session key, login, second factor, and the states
// that end a session.
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "rd_core/crypto.h"
#include "rd_rules/handshake.h"
#include "rd_rules/messages.h"
#include "rd_viewer/viewer.h"

namespace pemvo::rd_viewer {
namespace {

namespace rp = rd_proto;
namespace rc = rd_core;

// The fixtures default to this ID for the dialled peer, the ID server's statement and the host's
// own signed ID. A case that wants a mismatch passes a different string, such as "987654321" or
// "111".
constexpr const char* kPeer = "123456789";

// The ID server's key and the host's identity key, fixed per test run.
struct Keys {
  // Two separate links of trust: the server key signs the host's identity key, and the host key
  // signs its ephemeral key. Each Keys object draws fresh ones, so a second object serves as a
  // stranger.
  rc::SigningKey server = rc::generate_signing_key();
  rc::SigningKey host = rc::generate_signing_key();
  std::string server_text() const { return rc::encode_base64(server.public_key()); }
  // What the ID server hands the controller: IdPk{id, host key} signed by it.
  std::vector<uint8_t> vouch(const std::string& id) const {
    // The signature covers the ID together with the host key, so a statement made for one ID
    // cannot be used for another.
    return rd_rules::sign_id_pk(server, id, host.public_key());
  }
};

// Baseline that starts in KeyCheck. Password, saved digest and hwid stay unset, and tests that
// want an unsealed session clear the key.
ViewerConfig config(const Keys& k) {
  ViewerConfig c;
  c.peer_id = kPeer;
  c.key = k.server_text();
  c.signed_pk = k.vouch(kPeer);
  c.prefer = "auto";
  c.my_id = "555";
  c.my_name = "desk";
  c.h264 = true;
  c.av1 = true;
  return c;
}

std::vector<uint8_t> encode(const rp::Message& m) { return rp::encode_message(m); }

// Picks one kind of output, in order, and silently drops the others. A test that must rule out
// extra outputs therefore also checks the size of the Outputs itself.
template <class T>
std::vector<T> only(const Outputs& out) {
  std::vector<T> v;
  for (const auto& o : out) {
    if (const T* t = std::get_if<T>(&o)) v.push_back(*t);
  }
  return v;
}
std::vector<Event> events(const Outputs& out) { return only<Event>(out); }
std::vector<FrameToSend> frames(const Outputs& out) { return only<FrameToSend>(out); }

// Gives the reason only when the session produced exactly one output and it is Closed. Anything
// else comes back as a text in angle brackets, so two outputs read "<2 outputs>" in the failed
// comparison instead of crashing the test.
std::string closed_reason(const Outputs& out) {
  if (out.size() != 1) return "<" + std::to_string(out.size()) + " outputs>";
  const Event* e = std::get_if<Event>(&out[0]);
  if (e == nullptr) return "<not an event>";
  const auto* c = std::get_if<event::Closed>(e);
  return c ? c->reason : "<" + std::string(event_type(*e)) + ">";
}

rp::Message hash_message(std::string salt, std::string challenge) {
  rp::Hash h;
  h.salt = std::move(salt);
  h.challenge = std::move(challenge);
  rp::Message m;
  m.set_hash(std::move(h));
  return m;
}

// The trusted flag sits beside the error in the response, so a refusal can also say that the host
// allows trusted devices.
rp::Message login_error(std::string text, bool trusted = false) {
  rp::LoginResponse r;
  r.set_error(std::move(text));
  r.enable_trusted_devices = trusted;
  rp::Message m;
  m.set_login_response(std::move(r));
  return m;
}

// The two displays differ in size, name and position, and the current one is index 1 rather than
// 0. A lost sign on x, a swapped order or a dropped index would show up in the checks.
rp::Message login_ok(std::string platform = "Linux") {
  rp::PeerInfo info;
  info.hostname = "host-a";
  info.username = "ann";
  info.platform = std::move(platform);
  info.version = "9.9";
  info.current_display = 1;
  rp::DisplayInfo d0;
  d0.x = -1920;
  d0.width = 1920;
  d0.height = 1080;
  d0.name = "left";
  rp::DisplayInfo d1;
  d1.width = 2560;
  d1.height = 1440;
  d1.name = "main";
  info.displays = {d0, d1};
  rp::LoginResponse r;
  r.set_peer_info(std::move(info));
  rp::Message m;
  m.set_login_response(std::move(r));
  return m;
}

// Hashes a followed directly by b, with no separator, as if they were one buffer. It calls
// libsodium itself so that expected values do not come from the code under test.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, a.data(), a.size());
  crypto_hash_sha256_update(&st, b.data(), b.size());
  crypto_hash_sha256_final(&st, out.data());
  return out;
}
// A view without a copy, so the text must outlive its use.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The host's end of a sealed session.
struct Host {
  // Keeps a reference to the keys, so the Keys object must outlive the host.
  explicit Host(const Keys& k) : keys(k) {}
  const Keys& keys;
  // One pair for the life of the host: signed_id announces it and accept opens the reply with it,
  // so both calls must go to the same Host.
  rc::EphemeralKey ephemeral = rc::EphemeralKey::generate();
  // Empty until accept succeeds, and seal and open dereference them unchecked. Both start from the
  // same session key but are separate objects, so each direction keeps its own nonce count.
  std::optional<rc::FrameKey> send, recv;

  std::vector<uint8_t> signed_id(const std::string& id = kPeer) {
    return encode(rd_rules::host_signed_id_message(keys.host, id, ephemeral));
  }
  // Reads the controller's PublicKey frame.
  bool accept(const FrameToSend& f) {
    // The bytes are decoded as they stand, so a sealed reply would fail here.
    auto m = rp::decode_message<rp::Message>(std::span<const uint8_t>(f.bytes));
    if (!m.ok()) return false;
    auto outcome = rd_rules::host_accept_key(std::move(*m), ephemeral);
    // A message can be handled without error and still yield no session key, which counts as a
    // failure here too.
    if (!outcome.ok() || !outcome->session_key) return false;
    send.emplace(*outcome->session_key);
    recv.emplace(*outcome->session_key);
    return true;
  }
  // Uses up a nonce of the send key, so frames should reach the viewer in the order they were
  // sealed.
  std::vector<uint8_t> seal(const rp::Message& m) { return rc::seal_frame(*send, encode(m)); }
  // Opening also advances the receive key, so the viewer's sealed frames are opened in the order
  // it sent them. An empty result means that either the decryption or the decoding failed.
  std::optional<rp::Message> open(const FrameToSend& f) {
    auto plain = rc::open_frame(*recv, f.bytes);
    if (!plain.ok()) return std::nullopt;
    auto m = rp::decode_message<rp::Message>(std::span<const uint8_t>(*plain));
    if (!m.ok()) return std::nullopt;
    return std::move(*m);
  }
};

// Decodes without opening a seal, so a result also shows that the request travelled in the clear.
std::optional<rp::LoginRequest> login_request(const FrameToSend& f) {
  auto m = rp::decode_message<rp::Message>(std::span<const uint8_t>(f.bytes));
  if (!m.ok() || !m->has_login_request()) return std::nullopt;
  return *m->login_request();
}

// A key text that cannot be used, or a missing signed key, falls back to an unsealed login. A
// signed key that is present but does not verify closes the session instead of falling back.
TEST(ViewerStart, KeyTextAndSignedKeyDecideTheStartState) {
  Keys k;
  Keys other;
  struct Case {
    const char* name;
    // Applied to a fresh baseline config, so each row states just what differs from the vouched
    // case.
    std::function<void(ViewerConfig&)> edit;
    ViewerState state;
    size_t start_frames;  // the empty frame of an unsealed session
    std::string closed;   // the reason of a refused signed key
  };
  // The 31-byte key is valid base64 but one byte short of a public key, so it tests the length
  // check apart from the decoding. The last row shows that blanks and a newline around the key
  // text are ignored.
  const Case cases[] = {
      {"vouched", [](ViewerConfig&) {}, ViewerState::KeyCheck, 0, ""},
      {"empty key", [](ViewerConfig& c) { c.key = ""; }, ViewerState::LoggingIn, 1, ""},
      {"key not base64", [](ViewerConfig& c) { c.key = "not*base64"; }, ViewerState::LoggingIn, 1, ""},
      {"key of 31 bytes", [](ViewerConfig& c) { c.key = rc::encode_base64(std::vector<uint8_t>(31, 7)); },
       ViewerState::LoggingIn, 1, ""},
      {"no signed key", [](ViewerConfig& c) { c.signed_pk.clear(); }, ViewerState::LoggingIn, 1, ""},
      {"signed by another server", [&](ViewerConfig& c) { c.signed_pk = other.vouch(kPeer); },
       ViewerState::Closed, 0, std::string(kSignedKeyRefused)},
      {"names another ID", [&](ViewerConfig& c) { c.signed_pk = k.vouch("987654321"); },
       ViewerState::Closed, 0, std::string(kSignedKeyRefused)},
      {"key text with blanks", [&](ViewerConfig& c) { c.key = "  " + k.server_text() + "\n"; },
       ViewerState::KeyCheck, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerConfig cfg = config(k);
    c.edit(cfg);
    ViewerSession s = viewer_new(std::move(cfg));
    EXPECT_EQ(s.state, c.state);
    // viewer_new settles the state, but whatever has to be sent or reported at the start comes out
    // of start_outputs, including the Closed event of a refused key.
    Outputs start = start_outputs(s);
    auto f = frames(start);
    ASSERT_EQ(f.size(), c.start_frames);
    if (!f.empty()) {
      EXPECT_TRUE(f[0].bytes.empty());
    }
    if (!c.closed.empty()) {
      EXPECT_EQ(closed_reason(start), c.closed);
      // Nothing the host sends is looked at.
      Host h(k);
      EXPECT_TRUE(handle_frame(s, h.signed_id(), 0).empty());
    }
  }
}

TEST(ViewerHandshake, SignedIdIsAnsweredWithTheSealedKeyAndEverythingAfterIsSealed) {
  Keys k;
  Host h(k);
  ViewerSession s = viewer_new(config(k));
  ASSERT_EQ(s.state, ViewerState::KeyCheck);

  // One output in total and one frame among them: the key answer comes without any event for the
  // page.
  Outputs out = handle_frame(s, h.signed_id(), 0);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(frames(out).size(), 1u);
  ASSERT_TRUE(h.accept(frames(out)[0]));  // an unsealed PublicKey the host opens
  EXPECT_EQ(s.state, ViewerState::LoggingIn);

  // The host's Hash comes sealed; the login request goes sealed with nonce 1.
  out = handle_frame(s, h.seal(hash_message("salt", "chal")), 0);
  ASSERT_EQ(frames(out).size(), 1u);
  // The PublicKey frame went out unsealed and used no nonce, so the login request is the first to
  // move the counter from 0 to 1.
  EXPECT_EQ(s.send_key->counter(), 1u);
  auto req = h.open(frames(out)[0]);
  // Stops here if the frame did not open, since the host's receive count would then no longer
  // match the viewer's.
  ASSERT_TRUE(req && req->has_login_request());

  out = handle_frame(s, h.seal(login_ok()), 0);
  auto ev = events(out);
  ASSERT_EQ(ev.size(), 1u);
  // std::get throws if the event is of another type, which fails the test.
  const auto& connected = std::get<event::Connected>(ev[0]);
  EXPECT_TRUE(connected.secure);
  EXPECT_EQ(connected.peer.hostname, "host-a");
  EXPECT_EQ(connected.peer.current_display, 1);
  ASSERT_EQ(connected.peer.displays.size(), 2u);
  EXPECT_EQ(connected.peer.displays[0].x, -1920);
  EXPECT_EQ(connected.peer.displays[1].name, "main");
  EXPECT_EQ(s.state, ViewerState::LoggedIn);
  EXPECT_EQ(s.peer_platform, "Linux");

  // A probe on the tick, sealed too.
  out = on_tick(s, 4500.75);
  ASSERT_EQ(frames(out).size(), 1u);
  auto probe = h.open(frames(out)[0]);
  ASSERT_TRUE(probe && probe->has_test_delay());
  // The tick time is cut, not rounded: 4500.75 becomes 4500.
  EXPECT_EQ(probe->test_delay()->time, 4500);
  EXPECT_TRUE(probe->test_delay()->from_client);

  // An unsealed frame from now on ends the session; later frames are ignored.
  out = handle_frame(s, encode(hash_message("s", "c")), 0);
  EXPECT_EQ(closed_reason(out), "decrypt failed: decryption error");
  EXPECT_EQ(s.state, ViewerState::Closed);
  // This frame is properly sealed, so it is the Closed state and not a decryption failure that
  // keeps the session silent.
  EXPECT_TRUE(handle_frame(s, h.seal(hash_message("s", "c")), 0).empty());
}

TEST(ViewerHandshake, AFailedKeyCheckClosesAndSendsNothing) {
  Keys k;
  Keys stranger;
  Host h(k);
  Host impostor(stranger);
  // A host whose ephemeral key is of low order cannot be sealed to.
  rc::EphemeralKey weak = rc::EphemeralKey::generate();
  rp::SignedId weak_id;
  const rc::Key32 zero{};
  // Signed by the real host key under the expected ID, so signature and ID both pass and the
  // refusal must come from the ephemeral key itself.
  weak_id.id = rp::Bytes(rd_rules::sign_id_pk(k.host, kPeer, zero));
  rp::Message weak_msg;
  weak_msg.set_signed_id(std::move(weak_id));

  struct Case {
    const char* name;
    std::vector<uint8_t> first;
    std::string_view reason;
  };
  // Anything that is not a signed ID gets one reason, whether it decodes or not. A wrong signer
  // and a wrong ID share another, so the page cannot tell those two apart.
  const Case cases[] = {
      {"login response first", encode(login_error("x")), kNoSignedIdFirst},
      {"undecodable", {0xff}, kNoSignedIdFirst},
      {"empty frame", {}, kNoSignedIdFirst},
      {"signed by another key", impostor.signed_id(), kBadSignedId},
      {"another ID", h.signed_id("111"), kBadSignedId},
      {"low-order host key", encode(weak_msg), kUnusableHostKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerSession s = viewer_new(config(k));
    Outputs out = handle_frame(s, c.first, 0);
    EXPECT_EQ(closed_reason(out), c.reason);
    EXPECT_EQ(s.state, ViewerState::Closed);
    // A refused handshake must not leave a send key behind that later code could take for a sealed
    // session.
    EXPECT_FALSE(s.send_key.has_value());
    EXPECT_TRUE(handle_frame(s, encode(hash_message("s", "c")), 0).empty());
  }
}

TEST(ViewerHandshake, UnsealedSessionIgnoresTheSignedIdAndReportsInsecure) {
  Keys k;
  Host h(k);
  ViewerConfig cfg = config(k);
  cfg.key = "";
  cfg.password = "pw";
  ViewerSession s = viewer_new(std::move(cfg));
  // Without a usable server key there is nothing to check the signed ID against. It gives no
  // output and leaves the state alone, so the Hash that follows is still answered.
  EXPECT_TRUE(handle_frame(s, h.signed_id(), 0).empty());
  Outputs out = handle_frame(s, encode(hash_message("salt", "chal")), 0);
  ASSERT_EQ(frames(out).size(), 1u);
  ASSERT_TRUE(login_request(frames(out)[0]).has_value());  // in the clear
  out = handle_frame(s, encode(login_ok()), 0);
  ASSERT_EQ(events(out).size(), 1u);
  EXPECT_FALSE(std::get<event::Connected>(events(out)[0]).secure);
}

TEST(ViewerLogin, RequestCarriesTheHashOfTheChosenPasswordSource) {
  Keys k;
  const std::string salt = "NaCl", challenge = "chal-1";
  // Stage one as a host stores it, computed here independently.
  const auto first = sha256(bytes_of("secret"), bytes_of(salt));
  // Stage two: the password sent is sha256(sha256("secret" + "NaCl") + "chal-1"), so it changes
  // with the challenge while stage one stays the same.
  const auto expected = sha256(first, bytes_of(challenge));

  ViewerConfig cfg = config(k);
  cfg.key = "";
  cfg.password = "secret";
  cfg.hwid = {1, 2, 3};
  ViewerSession s = viewer_new(std::move(cfg));
  Outputs out = handle_frame(s, encode(hash_message(salt, challenge)), 0);
  ASSERT_EQ(out.size(), 1u);  // no waiting event with a password
  auto req = login_request(frames(out)[0]);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->password == std::span<const uint8_t>(expected));
  // The session keeps stage one, not the value it sent. This is the form that saved_digest takes
  // in the next test, usable against later challenges without the password text.
  EXPECT_EQ(std::vector<uint8_t>(s.password_digest), std::vector<uint8_t>(first.begin(), first.end()));
  // The username field carries the ID of the peer being called, not the name of a user.
  EXPECT_EQ(req->username, kPeer);
  EXPECT_EQ(req->my_id, "555");
  EXPECT_EQ(req->my_name, "desk");
  EXPECT_EQ(req->version, "1.4.4");
  EXPECT_EQ(req->my_platform, "Windows");
  EXPECT_EQ(req->session_id, s.session_id);
  EXPECT_TRUE(req->hwid == std::span<const uint8_t>(std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(req->option.get() != nullptr);
  EXPECT_EQ(static_cast<int>(req->option->show_remote_cursor), 1);
  EXPECT_EQ(static_cast<int>(req->option->disable_audio), 2);
  ASSERT_TRUE(req->option->supported_decoding.get() != nullptr);
  // The abilities follow the config: h264 was switched on there, while VP9 is reported as 0.
  EXPECT_EQ(req->option->supported_decoding->ability_h264, 1);
  EXPECT_EQ(req->option->supported_decoding->ability_vp9, 0);
}

// A second Hash after the saved digest was offered is taken to mean that the digest did not work,
// so it is not tried again.
TEST(ViewerLogin, SavedDigestIsOfferedOnceThenTheHostUserMayAccept) {
  Keys k;
  const std::vector<uint8_t> saved(32, 0xAB);
  ViewerConfig cfg = config(k);
  cfg.key = "";
  cfg.saved_digest = saved;
  ViewerSession s = viewer_new(std::move(cfg));

  Outputs out = handle_frame(s, encode(hash_message("salt", "c1")), 0);
  ASSERT_EQ(out.size(), 1u);
  // The saved value is already stage one, so only the challenge is added and the salt plays no
  // part.
  const auto expected = sha256(saved, bytes_of("c1"));
  EXPECT_TRUE(login_request(frames(out)[0])->password == std::span<const uint8_t>(expected));

  out = handle_frame(s, encode(hash_message("salt", "c2")), 0);
  ASSERT_EQ(out.size(), 2u);
  // The empty password still asks the host for a login, which its user can accept by hand.
  // click_only is false because typing a password remains possible, as the next step does.
  EXPECT_TRUE(login_request(frames(out)[0])->password.empty());
  EXPECT_FALSE(std::get<event::WaitingAccept>(events(out)[0]).click_only);

  // A typed password is used from then on; no waiting event for it.
  out = on_password(s, "typed");
  ASSERT_EQ(out.size(), 1u);
  const auto typed = sha256(sha256(bytes_of("typed"), bytes_of("salt")), bytes_of("c2"));
  EXPECT_TRUE(login_request(frames(out)[0])->password == std::span<const uint8_t>(typed));
  out = handle_frame(s, encode(hash_message("salt", "c3")), 0);
  ASSERT_EQ(out.size(), 1u);
  // Unlike the saved digest, a typed password is used again for the next challenge, and no waiting
  // event joins it.
  EXPECT_FALSE(login_request(frames(out)[0])->password.empty());
}

TEST(ViewerLogin, PageInputsOnlyActInTheirState) {
  Keys k;
  ViewerConfig cfg = config(k);
  cfg.key = "";
  cfg.hwid = {9};
  ViewerSession s = viewer_new(std::move(cfg));
  EXPECT_TRUE(on_password(s, "early").empty());  // before any Hash
  // The early password is dropped, not stored for later; without a Hash there is no salt or
  // challenge to answer.
  EXPECT_TRUE(s.config.password.empty());
  EXPECT_TRUE(on_second_factor(s, "123456", true).empty());  // not asked
  handle_frame(s, encode(hash_message("s", "c")), 0);
  EXPECT_TRUE(on_password(s, "").empty());
  // The same tick time yields a probe at the end of this test, so the state and not the time keeps
  // it silent here.
  EXPECT_TRUE(on_tick(s, 3000).empty());  // ticks wait for the login

  handle_frame(s, encode(login_error("2FA Required", true)), 0);
  EXPECT_TRUE(on_second_factor(s, "   ", false).empty());
  // Blanks are removed inside the code as well as around it, so " 12 34\t56 " is sent as "123456".
  // A code made of blanks alone sends nothing.
  Outputs out = on_second_factor(s, " 12 34\t56 ", true);
  ASSERT_EQ(frames(out).size(), 1u);
  auto m = rp::decode_message<rp::Message>(std::span<const uint8_t>(frames(out)[0].bytes));
  ASSERT_TRUE(m.ok() && m->has_auth_2fa());
  EXPECT_EQ(m->auth_2fa()->code, "123456");
  EXPECT_TRUE(m->auth_2fa()->hwid == std::span<const uint8_t>(std::vector<uint8_t>{9}));
  // A further code may be sent without a new request from the host. With trust declined, the hwid
  // stays out of the message although the config has one.
  out = on_second_factor(s, "654321", false);
  m = rp::decode_message<rp::Message>(std::span<const uint8_t>(frames(out)[0].bytes));
  EXPECT_TRUE(m->auth_2fa()->hwid.empty());

  handle_frame(s, encode(login_ok()), 0);
  // Once logged in, password and code inputs have no effect, while ticks start to produce probes.
  EXPECT_TRUE(on_password(s, "late").empty());
  EXPECT_TRUE(on_second_factor(s, "123456", true).empty());
  EXPECT_EQ(frames(on_tick(s, 3000)).size(), 1u);
}

TEST(ViewerLogin, LoginAnswersBecomePageEvents) {
  Keys k;
  // One refusal from the host; a case plays its steps in order.
  struct Step {
    std::string error;
    bool trusted = false;
  };
  struct Case {
    const char* name;
    // Whether a Hash arrives before the refusals. With no salt and challenge to answer, asking the
    // user for a password would be pointless.
    bool hash_first;
    bool hwid;
    std::vector<Step> steps;
    std::string last_type;
    std::string text;  // message of need_password / login_error
    bool wrong = false, trust = false, click_only = false;
  };
  // Matching depends on case: "No Password Access" must match exactly, "password" and "Password"
  // lead to a password prompt, and "PASSWORD" does not. Trust is offered only if the host allows
  // it and the viewer has a hwid, and a later wrong-code answer without the flag does not withdraw
  // it.
  const Case cases[] = {
      {"no password access", true, false, {{"No Password Access"}}, "waiting_accept", "", false, false, true},
      {"lower case of it", true, false, {{"no password access"}}, "need_password", "no password access"},
      {"upper case of it", true, false, {{"NO PASSWORD ACCESS"}}, "login_error", "NO PASSWORD ACCESS"},
      {"wrong password", true, false, {{"Wrong Password"}}, "need_password", "Wrong Password"},
      {"password text before a hash", false, false, {{"Wrong Password"}}, "login_error", "Wrong Password"},
      {"2fa trusted without hwid", true, false, {{"2FA Required", true}}, "need2fa", "", false, false},
      {"2fa trusted with hwid", true, true, {{"2FA Required", true}}, "need2fa", "", false, true},
      {"wrong code keeps trust", true, true, {{"2FA Required", true}, {"Wrong 2FA Code", false}}, "need2fa", "",
       true, true},
      {"anything else", true, false, {{"Offline"}}, "login_error", "Offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerConfig cfg = config(k);
    cfg.key = "";
    if (c.hwid) cfg.hwid = {1};
    ViewerSession s = viewer_new(std::move(cfg));
    if (c.hash_first) handle_frame(s, encode(hash_message("s", "c")), 0);
    Outputs out;
    // Each step overwrites the outputs, so the checks below see the answer to the last one.
    for (const auto& step : c.steps) out = handle_frame(s, encode(login_error(step.error, step.trusted)), 0);
    auto ev = events(out);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(event_type(ev[0]), c.last_type);
    // None of these refusals ends the session; the user can try again on the same connection.
    EXPECT_EQ(s.state, ViewerState::LoggingIn);
    if (auto* p = std::get_if<event::NeedPassword>(&ev[0])) {
      EXPECT_EQ(p->message, c.text);
    }
    if (auto* e = std::get_if<event::LoginError>(&ev[0])) {
      EXPECT_EQ(e->message, c.text);
    }
    if (auto* w = std::get_if<event::WaitingAccept>(&ev[0])) {
      EXPECT_EQ(w->click_only, c.click_only);
    }
    if (auto* t = std::get_if<event::Need2fa>(&ev[0])) {
      EXPECT_EQ(t->wrong, c.wrong);
      EXPECT_EQ(t->trust, c.trust);
    }
  }
}

// One message may carry several pictures, and each becomes its own ScreenFrame in the same order
// with its own key flag and pts.
TEST(ViewerMessages, VideoFramesReachThePageInAnyState) {
  Keys k;
  ViewerConfig cfg = config(k);
  cfg.key = "";
  ViewerSession s = viewer_new(std::move(cfg));
  rp::EncodedVideoFrame f1;
  f1.data = rp::Bytes(std::vector<uint8_t>{1, 2, 3});
  f1.key = true;
  f1.pts = 40;
  rp::EncodedVideoFrame f2;
  f2.data = rp::Bytes(std::vector<uint8_t>{4});
  f2.pts = 80;
  rp::EncodedVideoFrames list;
  list.frames = {f1, f2};
  rp::VideoFrame v;
  v.set_av1s(std::move(list));
  // Beyond the range of one byte on purpose. The page gets 255, the clamped value; plain
  // truncation would give 300 - 256 = 44, a different display.
  v.display = 300;
  rp::Message m;
  m.set_video_frame(std::move(v));
  Outputs out = handle_frame(s, encode(m), 0);  // before any login
  auto pictures = only<ScreenFrame>(out);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(pictures[0].key);
  EXPECT_EQ(pictures[0].codec, 3);
  EXPECT_EQ(pictures[0].display, 255);
  EXPECT_EQ(pictures[1].pts, 80);
  EXPECT_FALSE(pictures[1].key);
}

TEST(ViewerMessages, SealedPictureReachesThePageInTheBytesItArrivedIn) {
  Keys k;
  Host h(k);
  ViewerSession s = viewer_new(config(k));
  // The host needs its session key before it can seal the picture below.
  ASSERT_TRUE(h.accept(frames(handle_frame(s, h.signed_id(), 0))[0]));
  std::vector<uint8_t> picture(200 * 1024);
  // The low byte of i * 7 takes 256 different values before it repeats, so a picture shifted by a
  // few bytes would not compare equal. At i = 37, for example, 259 is stored as 3.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> sealed =
      h.seal(rd_rules::video_frame_message(picture, true, 3, 0, rc::VideoCodec::H264));
  // Opened in place and handed on as a view: the page's bytes lie inside the
  // very buffer the frame was read into.
  const uint8_t* first = sealed.data();
  // Both ends are noted before the move. Moving a vector hands over its allocation, so these
  // addresses still describe the buffer the session then owns.
  const uint8_t* last = sealed.data() + sealed.size();
  // The Outputs are gone after this statement, so the copied ScreenFrame must itself keep the
  // bytes alive for the comparison below.
  auto pictures = only<ScreenFrame>(handle_frame(s, std::move(sealed), 0));
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(pictures[0].data, picture));
  // Equal bytes alone would also pass with a copy. The address range is what shows that the
  // picture was not moved to another buffer.
  EXPECT_GE(pictures[0].data.data(), first);
  EXPECT_LE(pictures[0].data.data() + pictures[0].data.size(), last);
}

TEST(ViewerStart, SessionsDrawTheirOwnIds) {
  Keys k;
  // Both sessions start from the same config, so the difference must come from the id drawn in
  // viewer_new.
  EXPECT_NE(viewer_new(config(k)).session_id, viewer_new(config(k)).session_id);
}

// Converting NaN or an out-of-range double to an integer is undefined in C++, so these inputs need
// their own handling: NaN becomes 0 and huge values stop at the int64 limits. Ordinary times lose
// their fraction, 12.9 giving 12.
TEST(ViewerMisc, ProbeTimeCutsAndClamps) {
  EXPECT_EQ(probe_time(12.9), 12);
  EXPECT_EQ(probe_time(std::nan("")), 0);
  EXPECT_EQ(probe_time(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(probe_time(-1e300), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace pemvo::rd_viewer
