// The host's rendezvous logic without sockets: address texts, the canonical
// IP rule, the registration state machine on a fake clock, the messages of
// the roads and the debug text of answers.
#include "rd_host/rendezvous.h"

#include <gtest/gtest.h>

#include "rd_host/rendezvous_text.h"
#include "rd_proto/rd.h"

namespace pemvo::rd_host {
namespace {

namespace proto = rd_proto;
using namespace std::chrono_literals;
using rd_core::SocketAddr;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> encode(const proto::RendezvousMessage& m) { return proto::encode_message(m); }

proto::RendezvousMessage decode(std::span<const uint8_t> bytes) {
  auto m = proto::decode_message<proto::RendezvousMessage>(bytes);
  EXPECT_TRUE(m.ok());
  return std::move(*m);
}

// Takes a plain number so that results without a name, such as 42, can be sent too.
std::vector<uint8_t> pk_response(int32_t result) {
  proto::RendezvousMessage m;
  m.mutable_register_pk_response().result = static_cast<proto::RegisterPkResult>(result);
  return encode(m);
}

// The flag is the server's request for the device's key; without it the answer simply confirms the
// registration.
std::vector<uint8_t> peer_response(bool request_pk) {
  proto::RendezvousMessage m;
  m.mutable_register_peer_response().request_pk = request_pk;
  return encode(m);
}

// A port counts only when it parses as a 16-bit number after a host that isn't empty. "+0900" does
// and is kept as written, while 70000 is too large, so the default is appended after it. The text
// is never repaired: an empty port keeps its colon and ends up with two.
TEST(Rendezvous, ServerTextGetsTheDefaultPortUnlessItHasOne) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"203.0.113.5", "203.0.113.5:21116"},
      {"203.0.113.5:9000", "203.0.113.5:9000"},
      {"203.0.113.5:+0900", "203.0.113.5:+0900"},
      {"203.0.113.5:70000", "203.0.113.5:70000:21116"},
      {"203.0.113.5:", "203.0.113.5::21116"},
      {"[2001:db8::1]", "[2001:db8::1]:21116"},
      {"[2001:db8::1]:9000", "[2001:db8::1]:9000:21116"},
      {":9000", ":9000:21116"},
      {"id.example", "id.example:21116"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_default_port(c.in, 21116), c.out) << c.in;
  EXPECT_EQ(with_default_port("203.0.113.9", kDefaultRelayPort), "203.0.113.9:21117");
}

TEST(Rendezvous, CanonicalIpFoldsMappedAndCompatibleAddresses) {
  // Puts the address in brackets with port 1. The IPv4 side uses other ports, so the matches below
  // also show that same_host() ignores the port.
  auto v6 = [](const char* text) { return *SocketAddr::parse(std::string("[") + text + "]:1"); };
  const SocketAddr v4 = SocketAddr::v4(192, 0, 2, 7, 5000);
  EXPECT_TRUE(same_host(v6("::ffff:192.0.2.7"), v4));
  EXPECT_TRUE(same_host(v6("::192.0.2.7"), v4));
  EXPECT_TRUE(same_host(v6("::"), SocketAddr::v4(0, 0, 0, 0, 0)));
  EXPECT_TRUE(same_host(v6("::1"), v6("::1")));
  EXPECT_FALSE(same_host(v6("::1"), SocketAddr::v4(0, 0, 0, 1, 1)));
  EXPECT_FALSE(same_host(v6("::1"), SocketAddr::v4(127, 0, 0, 1, 1)));
  EXPECT_FALSE(same_host(v6("2001:db8::1"), v4));
  EXPECT_FALSE(same_host(SocketAddr::v4(192, 0, 2, 8, 5000), v4));
  // Folding changes the address only; the port is carried along.
  EXPECT_EQ(canonical_ip(v6("::ffff:192.0.2.7")).port, 1);
}

// The address form shared with the ID server, with the worked examples.
TEST(Rendezvous, MangledAddressExamples) {
  // The second argument is fixed, which makes the bytes repeatable. The length depends on the
  // values: this example takes 10 bytes, the next one 11.
  const auto a = rd_core::encode_socket_addr(SocketAddr::v4(192, 0, 2, 7, 21118), 0x12345678);
  EXPECT_EQ(a, (std::vector<uint8_t>{0xf6, 0xa8, 0xf0, 0xac, 0x68, 0x24, 0x70, 0xae, 0x6c, 0x32}));
  const auto b = rd_core::encode_socket_addr(SocketAddr::v4(255, 255, 255, 255, 65535), 0xFFFFFFFF);
  EXPECT_EQ(b, (std::vector<uint8_t>{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfd, 0xff, 0xff, 0xff, 0x03}));
  // Decoding needs only the bytes; the second argument of the encoder isn't passed along.
  EXPECT_EQ(rd_core::demangle_address(a), SocketAddr::v4(192, 0, 2, 7, 21118));
  // Lengths of 17 and 19 bytes are refused by returning no value.
  EXPECT_FALSE(rd_core::demangle_address(std::vector<uint8_t>(17, 1)).has_value());
  EXPECT_FALSE(rd_core::demangle_address(std::vector<uint8_t>(19, 1)).has_value());
}

TEST(Rendezvous, RetryDelaysDoubleUpToThirtySeconds) {
  std::vector<long> seen;
  std::chrono::milliseconds d = 1s;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    // After 16 s, doubling would give 32 s, so the cap makes it 30 s and later calls keep it
    // there.
    d = next_retry_delay(d);
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(Rendezvous, PunchOrRelayAndNatVerdict) {
  // A symmetric NAT on either side sends the connection to the relay. An unknown type alone
  // doesn't: punching is still tried.
  EXPECT_TRUE(punch_goes_to_relay(kNatSymmetric, kNatAsymmetric));
  EXPECT_TRUE(punch_goes_to_relay(kNatUnknown, kNatSymmetric));
  EXPECT_FALSE(punch_goes_to_relay(kNatUnknown, kNatAsymmetric));
  EXPECT_FALSE(punch_goes_to_relay(kNatAsymmetric, kNatUnknown));
  // The same port seen twice means the NAT reuses its mapping; two different ports mean it makes a
  // new one for each destination.
  EXPECT_EQ(nat_from_ports(40000, 40000), kNatAsymmetric);
  EXPECT_EQ(nat_from_ports(40000, 40001), kNatSymmetric);
  EXPECT_EQ(nat_text(kNatAsymmetric), "錐型（可以打洞直連）");
  EXPECT_EQ(nat_text(kNatSymmetric), "對稱型（打不了洞，走中繼）");
}

// A server that never answers: ticks at 0, 12, 24 and 36 s register; the
// first tick more than 36 s after the start (48 s) ends the pass.
TEST(RegistrationCore, SilenceEndsThePassAtTheFirstTickPastTheLimit) {
  // The core is handed the time on each call, so the test moves through 48 s without waiting and
  // can start at any point.
  const Clock::time_point t0{};
  RegistrationCore core(t0);
  EXPECT_EQ(core.next_tick(), t0);  // the first datagram leaves at once
  for (auto at : {0s, 12s, 24s, 36s}) {
    ASSERT_EQ(core.next_tick(), t0 + at);
    auto d = core.tick(t0 + at, "123456789", "192.0.2.1:21116");
    ASSERT_TRUE(d.ok()) << at.count();
    auto m = decode(*d);
    ASSERT_TRUE(m.has_register_peer());
    EXPECT_EQ(m.register_peer()->id, "123456789");
    EXPECT_EQ(m.register_peer()->serial, 0);
  }
  auto failed = core.tick(t0 + 48s, "123456789", "192.0.2.1:21116");
  ASSERT_FALSE(failed.ok());
  // The server's name in the message is the text given to tick(), so callers pass what the user
  // should read.
  EXPECT_EQ(failed.error().message(), "ID 伺服器 192.0.2.1:21116 沒有回應");
}

// Any datagram from the server, even one that does not decode, keeps the
// pass alive; a late caller gets the missed ticks one after another.
TEST(RegistrationCore, AnyDatagramCountsAsAnAnswer) {
  const Clock::time_point t0{};
  RegistrationCore core(t0);
  ASSERT_TRUE(core.tick(t0, "1", "s").ok());
  const std::vector<uint8_t> garbage = {0x07, 0xff};
  // The bytes give no order to carry out, but their arrival at 30 s still restarts the silence
  // count.
  EXPECT_EQ(core.on_datagram(t0 + 30s, garbage).kind, Order::Kind::None);
  // Called late at 60 s: the ticks due at 12, 24, 36, 48 and 60 s all come,
  // and 60 - 30 = 30 s of silence is within the limit.
  for (int i = 0; i < 5; ++i) {
    // Each tick moves the due time by 12 s from when it was due, not from when it was called.
    // Counting from the call would put the next one at 72 s after a single tick and skip the other
    // four.
    ASSERT_LE(core.next_tick(), t0 + 60s);
    EXPECT_TRUE(core.tick(t0 + 60s, "1", "s").ok());
  }
  EXPECT_EQ(core.next_tick(), t0 + 72s);
  // 67 - 30 = 37 s of silence is over the 36 s limit. The call comes before the tick due at 72 s,
  // which shows that the limit is checked even then.
  EXPECT_FALSE(core.tick(t0 + 67s, "1", "s").ok());
}

TEST(RegistrationCore, DispatchesTheServersAnswersAndOrders) {
  const Clock::time_point t0{};
  RegistrationCore core(t0);
  EXPECT_EQ(core.on_datagram(t0, peer_response(true)).kind, Order::Kind::SendRegisterPk);
  EXPECT_EQ(core.on_datagram(t0, peer_response(false)).kind, Order::Kind::Confirmed);
  EXPECT_EQ(core.on_datagram(t0, pk_response(0)).kind, Order::Kind::PkOk);
  EXPECT_EQ(core.on_datagram(t0, pk_response(4)).kind, Order::Kind::TooFrequent);
  // Results 2 and 3 are left out because their meaning depends on a RegisterPk that is still
  // waiting. The others, even the unnamed 42, are failures that hand the raw number to the caller.
  for (int32_t other : {1, 5, 6, 7, 8, 42}) {
    auto o = core.on_datagram(t0, pk_response(other));
    EXPECT_EQ(o.kind, Order::Kind::PkFailed);
    EXPECT_EQ(o.result, other);
  }
  // Zero bytes are a valid protobuf message with no field set, so this decodes and still gives no
  // order.
  EXPECT_EQ(core.on_datagram(t0, {}).kind, Order::Kind::None);  // no variant

  proto::RendezvousMessage punch;
  punch.mutable_punch_hole().socket_addr = proto::Bytes::copy_of(std::string_view("\x01\x02"));
  punch.mutable_punch_hole().relay_server = "relay.example";
  punch.mutable_punch_hole().nat_type = proto::NatType::kSymmetric;
  // The order carries plain copies of the fields: the address as a byte vector and the NAT type as
  // its number, here 2.
  auto p = core.on_datagram(t0, encode(punch));
  EXPECT_EQ(p.kind, Order::Kind::Punch);
  EXPECT_EQ(p.socket_addr, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(p.relay_server, "relay.example");
  EXPECT_EQ(p.nat_type, 2);

  proto::RendezvousMessage relay;
  relay.mutable_request_relay().uuid = "abc";
  relay.mutable_request_relay().relay_server = "r:1";
  auto r = core.on_datagram(t0, encode(relay));
  EXPECT_EQ(r.kind, Order::Kind::Relay);
  // The uuid of an order is optional, so it is compared with a filled optional and not with a bare
  // string.
  EXPECT_EQ(r.uuid, std::optional<std::string>("abc"));
  EXPECT_EQ(r.relay_server, "r:1");

  proto::RendezvousMessage fetch;
  fetch.mutable_fetch_local_addr().relay_server = "x";
  EXPECT_EQ(core.on_datagram(t0, encode(fetch)).kind, Order::Kind::Lan);

  proto::RendezvousMessage other;
  other.mutable_test_nat_response().port = 3;
  // A valid message that isn't an order for this socket is ignored like an unreadable one.
  EXPECT_EQ(core.on_datagram(t0, encode(other)).kind, Order::Kind::None);
}

// A refusal of the ID renumbers the device only when it answers a
// RegisterPk we sent within the last 12 s, and only once per RegisterPk.
TEST(RegistrationCore, IdChangeOnlyAnswersOurOwnRecentRegisterPk) {
  const Clock::time_point t0{};
  Identity id;
  id.id = "111111111";
  id.uuid = "0123456789abcdef0123456789abcdef0123";
  const std::vector<uint8_t> pk(32, 7);

  RegistrationCore core(t0);
  // Unsolicited: nothing of ours is waiting.
  auto spoofed = core.on_datagram(t0, pk_response(3));
  EXPECT_EQ(spoofed.kind, Order::Kind::None);
  // The refusal isn't dropped silently: the order says why it was ignored, so the caller can
  // report it.
  EXPECT_FALSE(spoofed.ignored_reason.empty());

  // register_pk() does two things: it builds the datagram and notes the time, which opens the 12 s
  // window in which a refusal is believed.
  auto sent = decode(core.register_pk(t0 + 1s, id, pk));
  ASSERT_TRUE(sent.has_register_pk());
  EXPECT_EQ(sent.register_pk()->id, "111111111");
  // The uuid travels as the bytes of its text, not as 16 decoded bytes.
  EXPECT_EQ(sent.register_pk()->uuid.view(), id.uuid);
  EXPECT_EQ(sent.register_pk()->pk.size(), 32u);
  EXPECT_TRUE(sent.register_pk()->old_id.empty());
  EXPECT_FALSE(sent.register_pk()->no_register_device);

  // Acting on the refusal uses up the waiting RegisterPk, so another change of ID needs a new
  // register_pk() first. Results 2 and 3 both lead here.
  EXPECT_EQ(core.on_datagram(t0 + 2s, pk_response(2)).kind, Order::Kind::ChangeId);
  // The same answer again (a duplicate or a replay) changes nothing.
  EXPECT_EQ(core.on_datagram(t0 + 3s, pk_response(2)).kind, Order::Kind::None);

  // An answer arriving more than 12 s after our RegisterPk is stale.
  (void)core.register_pk(t0 + 20s, id, pk);
  // 33 - 20 = 13 s, just too late.
  EXPECT_EQ(core.on_datagram(t0 + 33s, pk_response(3)).kind, Order::Kind::None);
  (void)core.register_pk(t0 + 40s, id, pk);
  // 52 - 40 = 12 s, exactly on the limit, which still counts.
  EXPECT_EQ(core.on_datagram(t0 + 52s, pk_response(3)).kind, Order::Kind::ChangeId);
}

// The address from the server's order goes back unchanged in the replies, apart from the device's
// own local address. Each message is encoded and decoded again, so the test reads what a receiver
// would.
TEST(Rendezvous, RoadMessagesCarryWhatTheServerReads) {
  const std::vector<uint8_t> order_addr = {9, 8, 7};
  const std::vector<uint8_t> lan = {1, 2, 3, 4};
  auto l = decode(encode_local_addr(order_addr, lan, "relay:1", "123456789"));
  ASSERT_TRUE(l.has_local_addr());
  // The field has its own byte type, so its contents are copied into a vector to compare them.
  EXPECT_EQ(std::vector<uint8_t>(l.local_addr()->socket_addr.span().begin(), l.local_addr()->socket_addr.span().end()),
            order_addr);
  EXPECT_EQ(l.local_addr()->version, "1.4.4");
  EXPECT_EQ(l.local_addr()->id, "123456789");
  EXPECT_TRUE(l.local_addr()->socket_addr_v6.empty());

  auto p = decode(encode_punch_hole_sent(order_addr, "123456789", "", kNatSymmetric));
  ASSERT_TRUE(p.has_punch_hole_sent());
  EXPECT_EQ(p.punch_hole_sent()->nat_type, proto::NatType::kSymmetric);
  EXPECT_EQ(p.punch_hole_sent()->upnp_port, 0);

  auto r = decode(encode_relay_response(order_addr, "u", "", "123456789"));
  ASSERT_TRUE(r.has_relay_response());
  // The id and the key are read through pointers that are null when the message doesn't carry
  // them; an answer with an id has no key.
  ASSERT_NE(r.relay_response()->id(), nullptr);
  EXPECT_EQ(*r.relay_response()->id(), "123456789");
  EXPECT_EQ(r.relay_response()->pk(), nullptr);
}

TEST(RendezvousText, RendersTheVariantSlot) {
  proto::RendezvousMessage none;
  EXPECT_EQ(render_rendezvous_slot(none), "None");

  proto::RendezvousMessage peer;
  peer.mutable_register_peer_response().request_pk = true;
  EXPECT_EQ(render_rendezvous_slot(peer),
            "Some(RegisterPeerResponse(RegisterPeerResponse { request_pk: true, "
            "unknown_fields: UnknownFields { numbers: 0, cached_size: 0 } }))");

  proto::RendezvousMessage punch;
  auto& ph = punch.mutable_punch_hole();
  // In a byte field, control bytes become \x escapes and quotes get a backslash, while printable
  // ASCII stays readable.
  ph.socket_addr = proto::Bytes::copy_of(std::string_view("\x01\"A"));
  // 7 has no name in the enum, so the text must show the number instead of failing.
  ph.nat_type = static_cast<proto::NatType>(7);
  // Text fields escape differently from byte fields: the tab becomes \t and the UTF-8 character
  // stays as it is.
  ph.relay_server = "a\tb\"\xe4\xb8\xad";
  const std::string text = render_rendezvous_slot(punch);
  // rfind() with position 0 can only match at the start, so this is a prefix check; the fields
  // after it are tested one by one.
  EXPECT_EQ(text.rfind("Some(PunchHole(PunchHole { socket_addr: b\"\\x01\\\"A\", ", 0), 0u) << text;
  EXPECT_NE(text.find("relay_server: \"a\\tb\\\"中\""), std::string::npos) << text;
  EXPECT_NE(text.find("nat_type: 7, "), std::string::npos) << text;
  // A nested message that isn't set is still listed, as Boxed(None).
  EXPECT_NE(text.find("control_permissions: Boxed(None), "), std::string::npos) << text;

  proto::RendezvousMessage resp;
  resp.mutable_punch_hole_response().failure = static_cast<proto::PunchHoleFailure>(1);
  resp.mutable_punch_hole_response().set_is_local(true);
  const std::string r = render_rendezvous_slot(resp);
  EXPECT_NE(r.find("failure: 1, "), std::string::npos) << r;
  EXPECT_NE(r.find("union: Some(IsLocal(true)), "), std::string::npos) << r;

  proto::RendezvousMessage pk;
  pk.mutable_register_pk_response().result = proto::RegisterPkResult::kIdExists;
  // A value that has a name is shown by its name, unlike the bare numbers 7 and 1 above.
  EXPECT_NE(render_rendezvous_slot(pk).find("result: ID_EXISTS, keep_alive: 0, "), std::string::npos);
}

TEST(Rendezvous, TestNatAnswerMustBeATestNatResponse) {
  proto::RendezvousMessage ok;
  ok.mutable_test_nat_response().port = 40001;
  auto port = parse_test_nat_response(encode(ok));
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(*port, 40001);

  // An empty answer decodes without error but holds no variant, so the refusal comes from the
  // check of the kind and names None.
  auto none = parse_test_nat_response({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "TestNat 回應不對：None");

  auto wrong = parse_test_nat_response(peer_response(true));
  ASSERT_FALSE(wrong.ok());
  // The error shows the whole message that came instead; only its start is compared, which leaves
  // the rest of the rendering to the test above.
  EXPECT_EQ(wrong.error().message().rfind("TestNat 回應不對：Some(RegisterPeerResponse(", 0), 0u);

  // A zero byte would be a tag with field number 0, which protobuf doesn't allow, so here the
  // decoding itself fails.
  const std::vector<uint8_t> bad = {0x00};
  EXPECT_FALSE(parse_test_nat_response(bad).ok());
}

}  // namespace
}  // namespace pemvo::rd_host
