// The request bodies the node sends, byte for byte in the protocol's order.
#include "base/json_any.h"
#include "base/json_write.h"
#include "control/wire.h"

namespace pemvo::control {

namespace {

using json::Writer;

// Writes only a value, so the caller must have written the key. No auth gives null, while an auth
// with all fields empty gives {}; the two stay distinct for the server.
void write_auth(Writer& w, const std::optional<RegisterAuth>& auth) {
  if (!auth) {
    w.null();
    return;
  }
  w.begin_object();
  if (!auth->provider.empty()) w.member("Provider", auth->provider);
  if (!auth->login_name.empty()) w.member("LoginName", auth->login_name);
  if (!auth->auth_key.empty()) w.member("AuthKey", auth->auth_key);
  w.end_object();
}

// Also writes a bare value after the caller's key. Both requests and the string overload of
// write_hostinfo go through here, so they render the same record alike.
void write_optional_hostinfo(Writer& w, const std::optional<Hostinfo>& h) {
  if (h) {
    write_hostinfo(w, *h);
  } else {
    w.null();
  }
}

// An empty list leaves out the key as well, unlike "Endpoints" in the map request, which is
// written even as [].
void write_strings_if_any(Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

}  // namespace

JsonValue services_value(const std::vector<HostService>& services) {
  // Starting from array() keeps an empty service list an empty array.
  JsonValue list = JsonValue::array();
  for (const HostService& s : services) {
    list.push_back(JsonValue{{"Port", s.port}, {"Proto", s.proto}});
  }
  return list;
}

// Empty strings, empty lists and a false `shields_up` are left out, so the reader must treat a
// missing member as that default.
void write_hostinfo(Writer& w, const Hostinfo& h) {
  w.begin_object();
  if (!h.ipn_version.empty()) w.member("IPNVersion", h.ipn_version);
  if (!h.os.empty()) w.member("OS", h.os);
  if (!h.os_version.empty()) w.member("OSVersion", h.os_version);
  if (!h.hostname.empty()) w.member("Hostname", h.hostname);
  write_strings_if_any(w, "RoutableIPs", h.routable_ips);
  write_strings_if_any(w, "RequestTags", h.request_tags);
  if (h.shields_up) w.member("ShieldsUp", true);
  if (!h.machine.empty()) w.member("Machine", h.machine);
  // "Container" has three states and is written in each: true, false, or null when the value is
  // not known.
  w.key("Container");
  if (h.container) {
    w.boolean(*h.container);
  } else {
    w.null();
  }
  // Extra members come last and are not compared with the names above; a key repeated there would
  // appear twice in the object.
  for (const auto& [key, value] : h.extra) {
    w.key(key);
    json::write_any(w, value);
  }
  w.end_object();
}

// Gives the text "null" when there is no hostinfo, the same form the requests embed.
std::string write_hostinfo(const std::optional<Hostinfo>& hostinfo) {
  std::string out;
  Writer w(out);
  write_optional_hostinfo(w, hostinfo);
  return out;
}

base::Result<std::string> write_register_request(const RegisterNodeRequest& req) {
  // The expiry is converted first because it is the one step here that can fail, so an error
  // returns before any text is built.
  PEMVO_TRY(std::string expiry, format_time(req.expiry));
  std::string out;
  Writer w(out);
  w.begin_object();
  w.member("Version", req.version);
  w.member("NodeKey", req.node_key.text());
  w.member("OldNodeKey", req.old_node_key.text());
  w.key("Auth");
  write_auth(w, req.auth);
  w.member("Expiry", expiry);
  w.member("Followup", req.followup);
  w.key("Hostinfo");
  write_optional_hostinfo(w, req.hostinfo);
  w.member("Ephemeral", req.ephemeral);
  w.end_object();
  return out;
}

base::Result<std::string> write_map_request(const MapPollRequest& req) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.member("Version", req.version);
  w.member("Compress", req.compress);
  w.member("KeepAlive", req.keep_alive);
  w.member("NodeKey", req.node_key.text());
  w.member("DiscoKey", req.disco_key.text());
  // The array is opened and closed outside the loop, so a node without endpoints sends [] and not
  // a missing member.
  w.key("Endpoints").begin_array();
  for (const auto& ep : req.endpoints) w.string(base::format_socket_address(ep));
  w.end_array();
  w.key("Hostinfo");
  write_optional_hostinfo(w, req.hostinfo);
  w.member("MapSessionHandle", req.map_session_handle);
  w.member("MapSessionSeq", req.map_session_seq);
  w.member("ReadOnly", req.read_only);
  w.member("OmitPeers", req.omit_peers);
  w.member("Stream", req.stream);
  w.end_object();
  return out;
}

}  // namespace pemvo::control
