// A whole session opening over a socketpair: the ID server vouches for the
// host's key, the host signs its ephemeral key, the controller seals a
// session key, then login, a picture and a delay probe travel sealed.
#include "rd_rules/handshake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "rd_core/socket_addr.h"
#include "rd_rules/messages.h"

namespace pemvo::rd_rules {
namespace {

// Blocking framing for the test's two ends (1-4 byte little-endian header:
// length << 2 | header bytes - 1). The product's stream reader is async; a
// separate tiny one keeps this test about the handshake.
class Pipe {
 public:
  // A Pipe owns its descriptor and closes it when destroyed. Each Side gets its Pipe straight from
  // a temporary, so there is one owner for each end.
  explicit Pipe(int fd) : fd_(fd) {}
  ~Pipe() { ::close(fd_); }

  // Writes header and payload as one frame. A payload of 100 bytes needs a two-byte header: 100 <<
  // 2 | 1 is 0x191, sent low byte first as 91 01.
  void write_frame(std::span<const uint8_t> payload) {
    uint32_t len = static_cast<uint32_t>(payload.size());
    // Two bits of the header hold its own size, which leaves 6, 14, 22 or 30 bits for the length.
    // So 63 is the last length with a one-byte header and 16383 the last with two.
    size_t n = len <= 0x3F ? 1 : len <= 0x3FFF ? 2 : len <= 0x3FFFFF ? 3 : 4;
    uint32_t h = len << 2 | static_cast<uint32_t>(n - 1);
    std::vector<uint8_t> buf;
    for (size_t i = 0; i < n; ++i) buf.push_back(static_cast<uint8_t>(h >> (8 * i)));
    buf.insert(buf.end(), payload.begin(), payload.end());
    // A short write counts as a failure, since the peer would then wait for the rest of the frame.
    ASSERT_EQ(::write(fd_, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  }
  // Nothing at end of stream.
  std::optional<std::vector<uint8_t>> read_frame() {
    // The first byte alone tells how many header bytes follow. With 91 01, the low bits of 0x91
    // are 1, so one more byte is read, h becomes 0x191 and h >> 2 gives back 100.
    uint8_t first;
    if (!read_exact(&first, 1)) return std::nullopt;
    size_t n = (first & 3) + 1;
    uint32_t h = first;
    for (size_t i = 1; i < n; ++i) {
      uint8_t b;
      if (!read_exact(&b, 1)) return std::nullopt;
      h |= uint32_t{b} << (8 * i);
    }
    // A length of zero is a valid frame: read_exact then returns true without touching the socket,
    // and the payload is empty rather than absent.
    std::vector<uint8_t> payload(h >> 2);
    if (!read_exact(payload.data(), payload.size())) return std::nullopt;
    return payload;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  // A stream may hand over a frame in pieces, so this loops until n bytes are in. End of stream
  // and a read error both return false, even when part of the bytes had arrived.
  bool read_exact(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
};

// One side of a session: frames, sealed once keys are installed.
struct Side {
  Pipe pipe;
  // Both are empty until install, and frames go out plain until then. Both start from the same key
  // but stay separate objects, because sending advances a counter that receiving must not disturb.
  std::optional<rc::FrameKey> send_key, recv_key;

  void install(const rc::Key32& k) {
    send_key.emplace(k);
    recv_key.emplace(k);
  }
  void send(const rp::Message& m) {
    auto bytes = rp::encode_message(m);
    // The choice is made per frame, so whatever is sent before install is plain and whatever
    // follows is sealed. Both ends have to switch at the same point in the exchange.
    pipe.write_frame(send_key ? rc::seal_frame(*send_key, bytes) : bytes);
  }
  // Has three outcomes: a message, an ok result holding nothing at end of stream, and an error
  // when a frame does not open or decode. Callers therefore check both ok() and the inner
  // optional.
  base::Result<std::optional<rp::Message>> receive() {
    auto payload = pipe.read_frame();
    if (!payload) return std::optional<rp::Message>();
    std::vector<uint8_t> plain = std::move(*payload);
    if (recv_key) {
      auto opened = rc::open_frame(*recv_key, plain);
      if (!opened.ok()) return std::move(opened).error();
      plain = std::move(*opened);
    }
    auto m = rp::decode_message<rp::Message>(std::span<const uint8_t>(plain));
    if (!m.ok()) return std::move(m).error();
    return std::optional<rp::Message>(std::move(*m));
  }
};

constexpr const char* kHostId = "123456789";
// Characters outside ASCII make the digest cover multi-byte text on both ends.
constexpr const char* kPassword = "開門密碼";
constexpr const char* kSalt = "host-salt";

// The host runs on its own thread because both ends use blocking reads; on a single thread the
// first receive without a waiting frame would hang. The main thread plays the controller, and the
// two meet only through the socket until the join.
TEST(Handshake, WholeSessionOverSocketpair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Side host{Pipe(fds[0]), {}, {}};
  Side controller{Pipe(fds[1]), {}, {}};

  // The ID server's key text in the controller's settings, and its signed
  // answer naming the host's identity key.
  rc::SigningKey id_server = rc::generate_signing_key();
  rc::SigningKey host_key = rc::generate_signing_key();
  const std::string id_server_text = rc::encode_base64(id_server.public_key());
  // The vouched key does not travel over the socketpair; the controller part below reads it
  // directly, as if the ID server had answered it.
  const rc::Bytes vouched = sign_id_pk(id_server, kHostId, host_key.public_key());

  // The host thread writes these results and the main thread reads them only after join, so they
  // need no lock.
  std::string host_error;
  bool host_sealed = false, host_logged_in = false, host_measured = false;
  std::string decryption_failure;

  std::thread host_thread([&] {
    rc::EphemeralKey eph = rc::EphemeralKey::generate();
    // Goes out unsealed: no key is installed yet, and the controller checks this message by its
    // signature instead.
    host.send(host_signed_id_message(host_key, kHostId, eph));
    auto answer = host.receive();
    ASSERT_TRUE(answer.ok());
    // The ephemeral key that was signed above must be the one used here, as the controller sealed
    // the session key for it.
    auto outcome = host_accept_key(std::move(*answer), eph);
    if (!outcome.ok()) {
      host_error = outcome.error().message();
      return;
    }
    ASSERT_TRUE(outcome->session_key);
    // Must come before the next send: the controller installs the same key right after its answer
    // and expects each later frame to be sealed.
    host.install(*outcome->session_key);
    host_sealed = true;

    rp::Message hash;
    rp::Hash h;
    h.salt = kSalt;
    h.challenge = "fresh-challenge";
    hash.set_hash(h);
    host.send(hash);

    auto login = host.receive();
    ASSERT_TRUE(login.ok() && *login);
    // Points into the message held by login, so login has to outlive req.
    const rp::LoginRequest* req = (*login)->login_request();
    ASSERT_NE(req, nullptr);
    rc::Digest expected = rc::login_digest(kPassword, kSalt, "fresh-challenge");
    // The length is checked first because std::equal reads as many bytes from the password as the
    // digest has.
    ASSERT_EQ(req->password.span().size(), 32u);
    host_logged_in = std::equal(expected.begin(), expected.end(), req->password.begin());
    rc::OptionValues option = option_values(*req->option);
    rc::VideoSettings video;
    // The codec chosen here from the controller's options is used for the picture below, so the
    // controller's preference can be checked from the frame it gets back.
    rc::LoginStart start = rc::apply_login_options(&option, false, video);

    rp::Message resp;
    rp::LoginResponse lr;
    rp::PeerInfo info;
    info.platform = "Windows";
    info.version = "1.4.4";
    info.hostname = "test-host";
    lr.set_peer_info(std::move(info));
    resp.set_login_response(std::move(lr));
    host.send(resp);

    // An Annex B start code followed by a NAL header: the low five bits of 0x65 are 5, an IDR
    // slice, which fits the key flag passed with it.
    uint8_t picture[] = {0, 0, 0, 1, 0x65};
    host.send(video_frame_message(picture, true, 0, 0, start.codec));
    host.send(test_delay_message(rc::host_probe_time_ms(rc::wall_clock_micros()), false));

    auto echo = host.receive();
    ASSERT_TRUE(echo.ok() && *echo);
    ASSERT_NE((*echo)->test_delay(), nullptr);
    // The probe comes back with from_client still false. The same flag that tells the controller
    // to echo tells the host to measure.
    host_measured = rc::host_probe_action((*echo)->test_delay()->from_client) ==
                    rc::DelayProbeAction::Measure;

    // The last frame was tampered with on the way.
    auto tampered = host.receive();
    // Only the error text is kept; the main thread compares it after the join.
    if (!tampered.ok()) decryption_failure = tampered.error().message();
  });

  // Controller: the host is verified through the ID server's signature.
  auto id_key = rc::decode_key_base64(id_server_text);
  ASSERT_TRUE(id_key);
  // First link of trust: the ID server's key opens the vouched blob and yields the host's identity
  // key.
  auto vouched_host = open_signed_id_pk(vouched, *id_key);
  ASSERT_TRUE(vouched_host);
  ASSERT_EQ(vouched_host->id, kHostId);

  auto first = controller.receive();
  ASSERT_TRUE(first.ok() && *first);
  const rp::SignedId* signed_id = (*first)->signed_id();
  ASSERT_NE(signed_id, nullptr);
  // Second link: that identity key, not one taken from the connection, opens the host's message
  // and yields the ephemeral key. Each blob also carries the id, which has to match the host being
  // called.
  auto eph = open_signed_id_pk(signed_id->id.span(), vouched_host->pk);
  ASSERT_TRUE(eph);
  EXPECT_EQ(eph->id, kHostId);
  auto answer = controller_key_answer(eph->pk);
  ASSERT_TRUE(answer.ok());
  // The host learns the session key from this message, so it has to leave before install; sealed,
  // it could not be read at the other end.
  controller.send(answer->public_key);  // unsealed
  controller.install(answer->session_key);

  auto hash = controller.receive();
  ASSERT_TRUE(hash.ok() && *hash);
  ASSERT_NE((*hash)->hash(), nullptr);
  rc::CodecSettings codecs;
  codecs.prefer = "h264";
  // Both codecs are on offer, so the H.264 frame that arrives later shows the preference at work
  // and not a lack of choice.
  codecs.h264 = codecs.av1 = true;
  LoginRequestParams params;
  params.host_id = kHostId;
  // Built from the salt and challenge as received, while the host computes its own from the values
  // it sent. The two agree only if both fields survived the trip.
  params.digest = rc::login_digest(kPassword, (*hash)->hash()->salt, (*hash)->hash()->challenge);
  params.option = rc::build_login_options(codecs);
  controller.send(login_request_message(params));

  auto resp = controller.receive();
  ASSERT_TRUE(resp.ok() && *resp);
  ASSERT_NE((*resp)->login_response(), nullptr);
  ASSERT_NE((*resp)->login_response()->peer_info(), nullptr);
  EXPECT_EQ((*resp)->login_response()->peer_info()->hostname, "test-host");

  auto video = controller.receive();
  ASSERT_TRUE(video.ok() && *video);
  auto items = video_items(*(*video)->video_frame());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].codec, 4);  // H.264 as preferred
  EXPECT_TRUE(items[0].key);

  auto probe = controller.receive();
  ASSERT_TRUE(probe.ok() && *probe);
  ASSERT_EQ(rc::controller_probe_action((*probe)->test_delay()->from_client),
            rc::DelayProbeAction::Echo);
  controller.send(**probe);

  // One flipped byte in a sealed frame.
  auto bytes = rp::encode_message(*chat_message("hello"));
  // Sealed by hand because Side::send leaves no chance to alter the bytes between sealing and
  // writing. Using send_key itself keeps the counter in step with the host, so the flipped bit is
  // the only reason for the failure.
  auto sealed = rc::seal_frame(*controller.send_key, bytes);
  sealed[sealed.size() / 2] ^= 0x01;
  controller.pipe.write_frame(sealed);

  // Has to precede the checks below, which read what the host thread wrote.
  host_thread.join();
  EXPECT_EQ(host_error, "");
  EXPECT_TRUE(host_sealed);
  EXPECT_TRUE(host_logged_in);
  EXPECT_TRUE(host_measured);
  EXPECT_EQ(decryption_failure, "decryption error");
  // The key answer is not counted, as it was sent before install.
  EXPECT_EQ(controller.send_key->counter(), 3u);  // login, echo, tampered chat
}

// Feeds host_accept_key each kind of first answer without a socket. A missing session key is an
// accepted result, told apart by log and pending, while a closed stream or a malformed key is an
// error.
TEST(Handshake, HostReadingOfTheAnswer) {
  rc::EphemeralKey eph = rc::EphemeralKey::generate();
  auto answer = controller_key_answer(eph.public_key());
  ASSERT_TRUE(answer.ok());

  auto good = host_accept_key(answer->public_key, eph);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->session_key, answer->session_key);

  auto unsealed = host_accept_key(empty_public_key_message(), eph);
  ASSERT_TRUE(unsealed.ok());
  EXPECT_FALSE(unsealed->session_key);
  EXPECT_EQ(unsealed->log, kUnsealedSessionLog);

  auto other = host_accept_key(rp::Message{}, eph);  // the empty frame
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->session_key);
  EXPECT_TRUE(other->pending);

  // An empty optional is what Side::receive yields at end of stream.
  auto closed = host_accept_key(std::nullopt, eph);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), kClosedBeforeHandshake);

  // Copies the good answer and forces its two fields to the given lengths, cutting the tail or
  // padding with ones. A field kept at its own length stays intact, so each row below has a single
  // defect.
  auto with = [&](size_t asym, size_t sym) {
    rp::Message m = answer->public_key;
    auto* pk = m.public_key();
    auto a = pk->asymmetric_value.to_vector();
    auto s = pk->symmetric_value.to_vector();
    a.resize(asym, 1);
    s.resize(sym, 1);
    pk->asymmetric_value = rp::Bytes::copy_of(std::span<const uint8_t>(a));
    pk->symmetric_value = rp::Bytes::copy_of(std::span<const uint8_t>(s));
    return host_accept_key(std::move(m), eph);
  };
  // The lengths sit one below and one above the accepted 32 and 48, and the error text tells which
  // field was refused. Only the first row names std::tuple; the element type is deduced from it
  // and the other rows convert.
  for (auto [asym, sym, text] : {std::tuple{31u, 48u, kBadPublicKeyLength},
                                 {33u, 48u, kBadPublicKeyLength},
                                 {32u, 47u, kCannotOpenSessionKey},
                                 {32u, 49u, kCannotOpenSessionKey}}) {
    auto r = with(asym, sym);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), text) << asym << " " << sym;
  }
  // Sealed for another key.
  rc::EphemeralKey other_eph = rc::EphemeralKey::generate();
  // Both lengths are right here, so the refusal comes from opening the sealed key and not from the
  // length checks.
  auto r = host_accept_key(answer->public_key, other_eph);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kCannotOpenSessionKey);

  // A host key of low order is refused on the controller: no unsealed fallback.
  EXPECT_FALSE(controller_key_answer(rc::Key32{}).ok());
}

}  // namespace
}  // namespace pemvo::rd_rules
