/*
 * Builds and checks the HTTP/1.1 text exchanged before the control connection changes protocol:
 * the key request and its reply, then the upgrade request and the head of its answer. Nothing here
 * touches a socket; bytes come in as arguments and strings, keys or errors go out. The authority
 * made from the server's settings fits the Host line of both requests. The answer to the upgrade
 * is gathered by HeadReader until its blank line and then judged by its status. The status wording
 * also serves the error messages of the later HTTP/2 requests.
 */
#include "control/setup_text.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "control/wire.h"

namespace pemvo::control {

namespace {

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// A colon in the host marks an IPv6 literal, which needs brackets so that its own colons are not
// taken for the port separator. The host must come without brackets, or it would get a second
// pair. The port is left out only when it is the default for the scheme: "::1" with port 8080
// gives "[::1]:8080", and with TLS and port 443 it gives "[::1]". Port 443 without TLS stays
// visible.
std::string control_authority(const ControlServer& server) {
  const bool v6 = server.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + server.host + "]" : server.host;
  const bool default_port = server.tls ? server.port == 443 : server.port == 80;
  if (default_port) return host;
  return fmt::format("{}:{}", host, server.port);
}

// The error code travels beside the text, so a caller can recognise a timeout without comparing
// messages.
base::Error connect_timeout_error(const ControlServer& server) {
  return base::Error(fmt::format("連 {}:{} 逾時", server.host, server.port),
                     std::make_error_code(std::errc::timed_out));
}

// "Connection: close" asks the server to hang up after replying, so the end of the stream can mark
// the end of the reply. parse_key_reply relies on being given the reply whole and reads no length
// header.
std::string key_request(std::string_view authority) {
  return fmt::format("GET /key?v={} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", kCapabilityVersion,
                     authority);
}

// The handshake travels in a header and the request has no body, so whatever follows the blank
// line already belongs to the upgraded protocol.
std::string upgrade_request(std::string_view authority, std::string_view handshake_base64) {
  return fmt::format(
      "POST /ts2021 HTTP/1.1\r\nHost: {}\r\nUpgrade: tailscale-control-protocol\r\nConnection: upgrade\r\n"
      "X-Tailscale-Handshake: {}\r\n\r\n",
      authority, handshake_base64);
}

// The result points into `text`, which must outlive it. Without a newline, find gives npos and the
// whole text is the line. A carriage return is dropped only when a newline followed it: "a\r\nb"
// gives "a", but "a\r" stays as it is.
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

base::Result<MachinePublicKey> parse_key_reply(std::span<const std::uint8_t> reply) {
  const std::string text = base::lossy_utf8(as_text(reply));
  if (!starts_with(text, "HTTP/1.1 200") && !starts_with(text, "HTTP/1.0 200"))
    return base::Error(fmt::format("/key 回應不是 200：{}", first_line(text)));
  // Only the body is searched: a brace inside a header value must not
  // start the document.
  const std::size_t blank = text.find("\r\n\r\n");
  // A reply without a blank line gets an empty body and so ends in the "no JSON" error below.
  const std::string_view body =
      blank == std::string::npos ? std::string_view{} : std::string_view(text).substr(blank + 4);
  // The document runs from the first opening brace to the last closing one, which drops anything
  // around it, such as the size lines of a reply sent as a single chunk. For "x{}y" the positions
  // are 1 and 2, and the cut is "{}". In "}{" the closing brace comes first, which the next test
  // refuses.
  const std::size_t open = body.find('{');
  const std::size_t close = body.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return base::Error("/key 沒有 JSON");
  PEMVO_TRY(auto keys, read_server_keys(body.substr(open, close - open + 1)));
  if (keys.public_key.is_zero()) return base::Error("伺服器沒給 Noise 公鑰");
  return keys.public_key;
}

// Returns true once the head ends in a blank line, false while more bytes are needed. Taking
// single bytes lets the caller stop exactly there, leaving what follows for the next protocol.
// Nothing here clears `head_`, so a reader serves one head.
base::Result<bool> HeadReader::push(std::uint8_t byte) {
  head_.push_back(byte);
  const std::size_t n = head_.size();
  // The size test guards the indexes, which would wrap below four bytes. This check precedes the
  // limit, so a head whose last byte just reaches kMaxResponseHead is still accepted.
  if (n >= 4 && head_[n - 4] == '\r' && head_[n - 3] == '\n' && head_[n - 2] == '\r' && head_[n - 1] == '\n')
    return true;
  if (n >= kMaxResponseHead) return base::Error("HTTP 標頭太長");
  return false;
}

base::Status check_upgrade_head(std::span<const std::uint8_t> head) {
  const std::string text = base::lossy_utf8(as_text(head));
  // Any status other than 101 means that the server still speaks plain HTTP, so its first line is
  // quoted to show the reason.
  if (starts_with(text, "HTTP/1.1 101")) return {};
  return base::Error(fmt::format("伺服器沒有升級到控制協定：{}", first_line(text)));
}

// HTTP/2 answers carry only a number, so the wording has to be looked up. Codes outside the table
// keep their number: 299 becomes "299 <unknown status code>".
std::string status_text(int status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: reason = "<unknown status code>"; break;
  }
  return fmt::format("{} {}", status, reason);
}

}  // namespace pemvo::control
