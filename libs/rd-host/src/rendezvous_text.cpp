/*
 * Writes a decoded rendezvous message as one line of text for people to read, in the style of
 * Rust's debug output. render_rendezvous_slot starts an empty string, and render_variant picks the
 * union member and appends its fields through Msg. Text, bytes, enum values and optional parts
 * have helpers of their own, which append to that same string, so the order of calls is the order
 * of the output. Nothing here parses or changes a message.
 */
#include "rd_host/rendezvous_text.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "base/unicode.h"
#include "rd_proto/rd.h"

namespace pemvo::rd_host {

namespace proto = rd_proto;

namespace {

// Writes quoted text in which quotes, backslashes and control characters are escaped, so that a
// peer's text cannot break the line or end the quotes early. Printable characters outside ASCII
// stay readable: "é" is copied as it is, while a line feed becomes \n.
void put_text(std::string& out, std::string_view s) {
  out += '"';
  // Decode UTF-8 so that non-printable code points can be written as \u{..};
  // a byte that starts no character is taken alone.
  size_t i = 0;
  while (i < s.size()) {
    const auto d = base::decode_utf8(s, i);
    const uint32_t cp = d ? d->scalar : static_cast<unsigned char>(s[i]);
    // A failed decode still counts as one byte, so the loop moves on and ends on malformed input
    // too.
    const size_t len = d ? d->length : 1;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          // Copies the original bytes of the character rather than encoding cp again.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
}

// The counterpart of put_text for raw bytes, marked by a b before the quote. No UTF-8 is assumed,
// so each byte outside 0x20 to 0x7E without a short escape becomes two hex digits: 0x41 0x00 0xFF
// is written as b"A\0\xff".
void put_bytes(std::string& out, std::span<const uint8_t> b) {
  out += "b\"";
  for (uint8_t c : b) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          out += static_cast<char>(c);
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
  }
  out += '"';
}

// The name tables return an empty view for a number they do not list. Msg::e takes that as the
// sign to print the number, so a value from a newer peer still shows up.
std::string_view nat_name(int32_t v) {
  switch (v) {
    case 0: return "UNKNOWN_NAT";
    case 1: return "ASYMMETRIC";
    case 2: return "SYMMETRIC";
  }
  return {};
}
std::string_view conn_name(int32_t v) {
  switch (v) {
    case 0: return "DEFAULT_CONN";
    case 1: return "FILE_TRANSFER";
    case 2: return "PORT_FORWARD";
    case 3: return "RDP";
    case 4: return "VIEW_CAMERA";
    case 5: return "TERMINAL";
  }
  return {};
}
// 1 has no entry and is therefore printed as a number.
std::string_view failure_name(int32_t v) {
  switch (v) {
    case 0: return "ID_NOT_EXIST";
    case 2: return "OFFLINE";
    case 3: return "LICENSE_MISMATCH";
    case 4: return "LICENSE_OVERUSE";
  }
  return {};
}

// Builds "Name { a: 1, b: \"x\", unknown_fields: ... }".
class Msg {
 public:
  // Writes the name and the opening brace at once, straight into the caller's string. The object
  // keeps only a reference to it, so the string must outlive the chain of calls. A chain has to
  // finish with end, which writes the closing brace.
  Msg(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  // Writes only the key and the colon. The caller has to append a value and then call sep, as the
  // field writers below do.
  Msg& key(std::string_view k) {
    out_ += k;
    out_ += ": ";
    return *this;
  }
  // t is for text and quotes it; b is the same for bytes. Both return the object, so fields can be
  // chained in the order in which they should appear.
  Msg& t(std::string_view k, std::string_view v) { key(k); put_text(out_, v); return sep(); }
  Msg& b(std::string_view k, const proto::Bytes& v) { key(k); put_bytes(out_, v.span()); return sep(); }
  // i takes signed and u unsigned 64-bit values. A large unsigned number passed to i would be
  // shown as negative, so the choice follows the field's type.
  Msg& i(std::string_view k, int64_t v) { key(k); out_ += fmt::format("{}", v); return sep(); }
  Msg& u(std::string_view k, uint64_t v) { key(k); out_ += fmt::format("{}", v); return sep(); }
  Msg& flag(std::string_view k, bool v) { key(k); out_ += v ? "true" : "false"; return sep(); }
  // Takes the enum as a plain number together with its name table, so one writer serves different
  // enums. With nat_name, 1 prints ASYMMETRIC and 9 prints 9.
  Msg& e(std::string_view k, int32_t v, std::string_view (*names)(int32_t)) {
    key(k);
    std::string_view n = names(v);
    if (n.empty()) {
      out_ += fmt::format("{}", v);
    } else {
      out_ += n;
    }
    return sep();
  }
  // The comma goes before each element but the first, so an empty list is [] and two entries are
  // ["a", "b"].
  Msg& texts(std::string_view k, const std::vector<std::string>& v) {
    key(k);
    out_ += '[';
    for (size_t n = 0; n < v.size(); ++n) {
      if (n) out_ += ", ";
      put_text(out_, v[n]);
    }
    out_ += ']';
    return sep();
  }
  Msg& bytes_list(std::string_view k, const std::vector<proto::Bytes>& v) {
    key(k);
    out_ += '[';
    for (size_t n = 0; n < v.size(); ++n) {
      if (n) out_ += ", ";
      put_bytes(out_, v[n].span());
    }
    out_ += ']';
    return sep();
  }
  // For values that no other writer covers, such as nested records and unions. The callback gets
  // the same output string and must append the value alone, since the key comes before it and the
  // separator after it.
  template <class Fn>
  Msg& raw(std::string_view k, Fn&& fn) {
    key(k);
    fn(out_);
    return sep();
  }
  // The unknown-field record ends every message.
  template <class M>
  void end(const M& m) {
    // The record of unknown fields may be absent, which counts as zero. The number is that of the
    // entries in by_number, not of the bytes they hold.
    const size_t n = m.unknown_fields ? m.unknown_fields->by_number.size() : 0;
    // Doubled braces are literal ones in fmt, so this closes UnknownFields and then the message
    // itself. A message with just a serial of 0 ends up as TestNatRequest { serial: 0,
    // unknown_fields: UnknownFields { numbers: 0, cached_size: 0 } }.
    out_ += fmt::format("unknown_fields: UnknownFields {{ numbers: {}, cached_size: {} }} }}", n,
                        m.cached_size);
  }

 private:
  // The comma is written after every field without looking ahead. That works because end always
  // adds one more entry behind it.
  Msg& sep() {
    out_ += ", ";
    return *this;
  }
  std::string& out_;
};

// Renders an optional nested message, as Boxed(None) when it is absent and as Boxed(Some(...))
// around the renderer's output otherwise. The value is dereferenced only after the test, so
// renderers get a real message.
template <class T, class Fn>
void put_boxed(std::string& out, const proto::Boxed<T>& v, Fn&& render) {
  if (!v) {
    out += "Boxed(None)";
    return;
  }
  out += "Boxed(Some(";
  render(out, *v);
  out += "))";
}

// This and the next two functions take the string and the message in the order in which put_boxed
// calls its renderer, so they can be passed to it directly.
void r_perm(std::string& o, const proto::ControlPermissions& m) {
  Msg(o, "ControlPermissions").u("permissions", m.permissions).end(m);
}
void r_ctx(std::string& o, const proto::ControlledContext& m) {
  Msg(o, "ControlledContext").t("conn_audit_ref", m.conn_audit_ref).end(m);
}
// Serves in two places: as a union member of its own and as the boxed cu of a TestNatResponse.
void r_cu(std::string& o, const proto::ConfigUpdate& m) {
  Msg(o, "ConfigUpdate").i("serial", m.serial).texts("rendezvous_servers", m.rendezvous_servers).end(m);
}
// Writes a list of full records, each with its own unknown_fields, and not a map. Repeated header
// names and their order therefore stay visible.
void r_headers(std::string& o, const std::vector<proto::HeaderEntry>& v) {
  o += '[';
  for (size_t n = 0; n < v.size(); ++n) {
    if (n) o += ", ";
    Msg(o, "HeaderEntry").t("name", v[n].name).t("value", v[n].value).end(v[n]);
  }
  o += ']';
}

// Appends the set union member as Some(Variant(Message { ... })). A case opens the two outer
// parentheses with open, writes its record and breaks to the shared closing at the end. A new case
// has to follow the same pattern, or the parentheses will not balance.
void render_variant(std::string& o, const proto::RendezvousMessage& msg) {
  using Case = proto::RendezvousMessage::UnionCase;
  // The variant name is passed separately from the record name, since the two need not be equal;
  // Hc below holds a HealthCheck.
  auto open = [&o](std::string_view variant) {
    o += "Some(";
    o += variant;
    o += '(';
  };
  switch (msg.union_case()) {
    // Returns instead of breaking, because no parenthesis has been opened that the end would have
    // to close.
    case Case::kNone:
      o += "None";
      return;
    case Case::kRegisterPeer: {
      const auto& m = *msg.register_peer();
      open("RegisterPeer");
      Msg(o, "RegisterPeer").t("id", m.id).i("serial", m.serial).end(m);
      break;
    }
    case Case::kRegisterPeerResponse: {
      const auto& m = *msg.register_peer_response();
      open("RegisterPeerResponse");
      Msg(o, "RegisterPeerResponse").flag("request_pk", m.request_pk).end(m);
      break;
    }
    case Case::kPunchHoleRequest: {
      const auto& m = *msg.punch_hole_request();
      open("PunchHoleRequest");
      // Enum fields are cast to a number for the name table, so a value outside the known
      // enumerators is still printable.
      Msg(o, "PunchHoleRequest")
          .t("id", m.id)
          .e("nat_type", static_cast<int32_t>(m.nat_type), nat_name)
          .t("licence_key", m.licence_key)
          .e("conn_type", static_cast<int32_t>(m.conn_type), conn_name)
          .t("token", m.token)
          .t("version", m.version)
          .i("udp_port", m.udp_port)
          .flag("force_relay", m.force_relay)
          .i("upnp_port", m.upnp_port)
          .b("socket_addr_v6", m.socket_addr_v6)
          .t("switch_code", m.switch_code)
          .t("webrtc_sdp_offer", m.webrtc_sdp_offer)
          .end(m);
      break;
    }
    case Case::kPunchHole: {
      const auto& m = *msg.punch_hole();
      open("PunchHole");
      // The two boxed parts show as Boxed(None) when the server did not send them, which keeps an
      // absent part apart from one that is present with default values.
      Msg(o, "PunchHole")
          .b("socket_addr", m.socket_addr)
          .t("relay_server", m.relay_server)
          .e("nat_type", static_cast<int32_t>(m.nat_type), nat_name)
          .i("udp_port", m.udp_port)
          .flag("force_relay", m.force_relay)
          .i("upnp_port", m.upnp_port)
          .b("socket_addr_v6", m.socket_addr_v6)
          .raw("control_permissions", [&](std::string& s) { put_boxed(s, m.control_permissions, r_perm); })
          .raw("controlled_context", [&](std::string& s) { put_boxed(s, m.controlled_context, r_ctx); })
          .t("webrtc_sdp_offer", m.webrtc_sdp_offer)
          .end(m);
      break;
    }
    case Case::kPunchHoleSent: {
      const auto& m = *msg.punch_hole_sent();
      open("PunchHoleSent");
      Msg(o, "PunchHoleSent")
          .b("socket_addr", m.socket_addr)
          .t("id", m.id)
          .t("relay_server", m.relay_server)
          .e("nat_type", static_cast<int32_t>(m.nat_type), nat_name)
          .t("version", m.version)
          .i("upnp_port", m.upnp_port)
          .b("socket_addr_v6", m.socket_addr_v6)
          .t("webrtc_sdp_answer", m.webrtc_sdp_answer)
          .end(m);
      break;
    }
    case Case::kPunchHoleResponse: {
      const auto& m = *msg.punch_hole_response();
      open("PunchHoleResponse");
      // Fields are written whether or not they were set. A failure of 0 therefore appears as
      // ID_NOT_EXIST, the name of that number, and a 1 appears as a plain 1.
      Msg(o, "PunchHoleResponse")
          .b("socket_addr", m.socket_addr)
          .b("pk", m.pk)
          .e("failure", static_cast<int32_t>(m.failure), failure_name)
          .t("relay_server", m.relay_server)
          .t("other_failure", m.other_failure)
          .i("feedback", m.feedback)
          .flag("is_udp", m.is_udp)
          .i("upnp_port", m.upnp_port)
          .b("socket_addr_v6", m.socket_addr_v6)
          .t("webrtc_sdp_answer", m.webrtc_sdp_answer)
          .raw("union",
               [&](std::string& s) {
                 // This message has a second union inside it. Each accessor is tested before it is
                 // read, so a member that is present with the value false prints
                 // Some(IsLocal(false)) and not None.
                 if (auto nat = m.nat_type()) {
                   s += "Some(NatType(";
                   std::string_view n = nat_name(static_cast<int32_t>(*nat));
                   // Both branches have to be std::string for the conditional, hence the explicit
                   // conversion of the name.
                   s += n.empty() ? fmt::format("{}", static_cast<int32_t>(*nat)) : std::string(n);
                   s += "))";
                 } else if (auto local = m.is_local()) {
                   s += *local ? "Some(IsLocal(true))" : "Some(IsLocal(false))";
                 } else {
                   s += "None";
                 }
               })
          .end(m);
      break;
    }
    case Case::kFetchLocalAddr: {
      const auto& m = *msg.fetch_local_addr();
      open("FetchLocalAddr");
      Msg(o, "FetchLocalAddr")
          .b("socket_addr", m.socket_addr)
          .t("relay_server", m.relay_server)
          .b("socket_addr_v6", m.socket_addr_v6)
          .raw("control_permissions", [&](std::string& s) { put_boxed(s, m.control_permissions, r_perm); })
          .raw("controlled_context", [&](std::string& s) { put_boxed(s, m.controlled_context, r_ctx); })
          .end(m);
      break;
    }
    case Case::kLocalAddr: {
      const auto& m = *msg.local_addr();
      open("LocalAddr");
      Msg(o, "LocalAddr")
          .b("socket_addr", m.socket_addr)
          .b("local_addr", m.local_addr)
          .t("relay_server", m.relay_server)
          .t("id", m.id)
          .t("version", m.version)
          .b("socket_addr_v6", m.socket_addr_v6)
          .end(m);
      break;
    }
    case Case::kConfigureUpdate: {
      open("ConfigureUpdate");
      // r_cu writes the whole record here, so only the variant's wrapper is added.
      r_cu(o, *msg.configure_update());
      break;
    }
    case Case::kRegisterPk: {
      const auto& m = *msg.register_pk();
      open("RegisterPk");
      // uuid and pk are byte fields and appear in the b"..." form; register_pk above fills them
      // from the identity's text and the raw key.
      Msg(o, "RegisterPk")
          .t("id", m.id)
          .b("uuid", m.uuid)
          .b("pk", m.pk)
          .t("old_id", m.old_id)
          .flag("no_register_device", m.no_register_device)
          .end(m);
      break;
    }
    case Case::kRegisterPkResponse: {
      const auto& m = *msg.register_pk_response();
      open("RegisterPkResponse");
      // Uses the public name table defined below, with the same fallback as the others: result 1,
      // which has no name there, is printed as 1.
      Msg(o, "RegisterPkResponse")
          .e("result", static_cast<int32_t>(m.result), register_pk_result_name)
          .i("keep_alive", m.keep_alive)
          .end(m);
      break;
    }
    case Case::kSoftwareUpdate: {
      const auto& m = *msg.software_update();
      open("SoftwareUpdate");
      Msg(o, "SoftwareUpdate").t("url", m.url).end(m);
      break;
    }
    case Case::kRequestRelay: {
      const auto& m = *msg.request_relay();
      open("RequestRelay");
      // The uuid is a text field here, unlike the byte field of the same name in RegisterPk, and
      // so needs the other writer.
      Msg(o, "RequestRelay")
          .t("id", m.id)
          .t("uuid", m.uuid)
          .b("socket_addr", m.socket_addr)
          .t("relay_server", m.relay_server)
          .flag("secure", m.secure)
          .t("licence_key", m.licence_key)
          .e("conn_type", static_cast<int32_t>(m.conn_type), conn_name)
          .t("token", m.token)
          .raw("control_permissions", [&](std::string& s) { put_boxed(s, m.control_permissions, r_perm); })
          .raw("controlled_context", [&](std::string& s) { put_boxed(s, m.controlled_context, r_ctx); })
          .t("switch_code", m.switch_code)
          .end(m);
      break;
    }
    case Case::kRelayResponse: {
      const auto& m = *msg.relay_response();
      open("RelayResponse");
      Msg(o, "RelayResponse")
          .b("socket_addr", m.socket_addr)
          .t("uuid", m.uuid)
          .t("relay_server", m.relay_server)
          .t("refuse_reason", m.refuse_reason)
          .t("version", m.version)
          .i("feedback", m.feedback)
          .b("socket_addr_v6", m.socket_addr_v6)
          .i("upnp_port", m.upnp_port)
          .t("webrtc_sdp_answer", m.webrtc_sdp_answer)
          .raw("union",
               [&](std::string& s) {
                 // The union holds either an id or a key. The accessors give a null pointer for
                 // the member that is not set, so at most one branch writes a value.
                 // encode_relay_response sets the id, which prints as Some(Id("...")).
                 if (const std::string* id = m.id()) {
                   s += "Some(Id(";
                   put_text(s, *id);
                   s += "))";
                 } else if (const proto::Bytes* pk = m.pk()) {
                   s += "Some(Pk(";
                   put_bytes(s, pk->span());
                   s += "))";
                 } else {
                   s += "None";
                 }
               })
          .end(m);
      break;
    }
    case Case::kTestNatRequest: {
      const auto& m = *msg.test_nat_request();
      open("TestNatRequest");
      Msg(o, "TestNatRequest").i("serial", m.serial).end(m);
      break;
    }
    case Case::kTestNatResponse: {
      const auto& m = *msg.test_nat_response();
      open("TestNatResponse");
      // This is the answer that parse_test_nat_response accepts. Without an attached update, the
      // middle of the record reads port: 50000, cu: Boxed(None).
      Msg(o, "TestNatResponse")
          .i("port", m.port)
          .raw("cu", [&](std::string& s) { put_boxed(s, m.cu, r_cu); })
          .end(m);
      break;
    }
    case Case::kPeerDiscovery: {
      const auto& m = *msg.peer_discovery();
      open("PeerDiscovery");
      Msg(o, "PeerDiscovery")
          .t("cmd", m.cmd)
          .t("mac", m.mac)
          .t("id", m.id)
          .t("username", m.username)
          .t("hostname", m.hostname)
          .t("platform", m.platform)
          .t("misc", m.misc)
          .end(m);
      break;
    }
    case Case::kOnlineRequest: {
      const auto& m = *msg.online_request();
      open("OnlineRequest");
      Msg(o, "OnlineRequest").t("id", m.id).texts("peers", m.peers).end(m);
      break;
    }
    case Case::kOnlineResponse: {
      const auto& m = *msg.online_response();
      open("OnlineResponse");
      // The states are kept as raw bytes and not interpreted per peer.
      Msg(o, "OnlineResponse").b("states", m.states).end(m);
      break;
    }
    case Case::kKeyExchange: {
      const auto& m = *msg.key_exchange();
      open("KeyExchange");
      // keys is a list of byte strings, for instance [b"\x01", b"\x02"], and version is unsigned,
      // hence u and not i.
      Msg(o, "KeyExchange")
          .bytes_list("keys", m.keys)
          .u("version", m.version)
          .b("signed_params", m.signed_params)
          .end(m);
      break;
    }
    case Case::kHc: {
      const auto& m = *msg.hc();
      open("Hc");
      // The variant is called Hc and the message type HealthCheck, so the output reads
      // Some(Hc(HealthCheck { ... })).
      Msg(o, "HealthCheck").t("token", m.token).end(m);
      break;
    }
    case Case::kHttpProxyRequest: {
      const auto& m = *msg.http_proxy_request();
      open("HttpProxyRequest");
      // The body goes through the byte writer, since it need not be text. It is written in full,
      // so a large body makes an equally long line.
      Msg(o, "HttpProxyRequest")
          .t("method", m.method)
          .t("path", m.path)
          .raw("headers", [&](std::string& s) { r_headers(s, m.headers); })
          .b("body", m.body)
          .end(m);
      break;
    }
    case Case::kHttpProxyResponse: {
      const auto& m = *msg.http_proxy_response();
      open("HttpProxyResponse");
      Msg(o, "HttpProxyResponse")
          .i("status", m.status)
          .raw("headers", [&](std::string& s) { r_headers(s, m.headers); })
          .b("body", m.body)
          .t("error", m.error)
          .end(m);
      break;
    }
    case Case::kIceCandidate: {
      const auto& m = *msg.ice_candidate();
      open("IceCandidate");
      Msg(o, "IceCandidate")
          .t("id", m.id)
          .b("socket_addr", m.socket_addr)
          .t("session_key", m.session_key)
          .t("candidate", m.candidate)
          .end(m);
      break;
    }
  }
  // Closes the two parentheses that open wrote for the chosen variant.
  o += "))";
}

}  // namespace

// Names the result of a RegisterPkResponse, or gives an empty view for an unlisted number, which
// callers have to handle. RegistrationCore::on_datagram works on the same numbers: 2 and 3 can
// lead to ChangeId, 4 to TooFrequent, and 5 to 8 fall under PkFailed.
std::string_view register_pk_result_name(int32_t v) {
  switch (v) {
    case 0: return "OK";
    case 2: return "UUID_MISMATCH";
    case 3: return "ID_EXISTS";
    case 4: return "TOO_FREQUENT";
    case 5: return "INVALID_ID_FORMAT";
    case 6: return "NOT_SUPPORT";
    case 7: return "SERVER_ERROR";
    case 8: return "NOT_DEPLOYED";
  }
  return {};
}

// Renders just the union of the message. An empty message gives None, which is what an error text
// then shows when a reply decodes but carries nothing.
std::string render_rendezvous_slot(const proto::RendezvousMessage& message) {
  std::string out;
  render_variant(out, message);
  return out;
}

}  // namespace pemvo::rd_host
