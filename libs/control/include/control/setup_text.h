// The HTTP/1.1 texts of the control channel's set-up, without I/O: the
// authority, the `GET /key` and `POST /ts2021` requests, the reading of the
// key reply and of the upgrade answer's head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/keys.h"

namespace pemvo::control {

// The control server from the node's server URL.
struct ControlServer {
  std::string host;  // a DNS name or an IP address, without brackets
  std::uint16_t port = 443;
  bool tls = true;
};

inline constexpr int kCapabilityVersion = 148;
inline constexpr std::size_t kMaxKeyReply = 65536;
inline constexpr std::size_t kMaxResponseHead = 16384;

// host, or host:port when the port is not the scheme's default; an IPv6
// host in brackets.
std::string control_authority(const ControlServer& server);
// "連 {host}:{port} 逾時".
base::Error connect_timeout_error(const ControlServer& server);

std::string key_request(std::string_view authority);
std::string upgrade_request(std::string_view authority, std::string_view handshake_base64);

// Everything before the first line feed, without a CR just before it.
std::string_view first_line(std::string_view text);

// The server's Noise key from the whole `GET /key` reply: status 200, the
// JSON object spanning the first "{" to the last "}" of the body, a non-zero
// `publicKey`.
base::Result<MachinePublicKey> parse_key_reply(std::span<const std::uint8_t> reply);

// Collects an HTTP head one byte at a time, up to 16,384 bytes.
class HeadReader {
 public:
  // True once the head ends with CR LF CR LF; "HTTP 標頭太長" when 16,384
  // bytes hold no blank line.
  base::Result<bool> push(std::uint8_t byte);
  std::span<const std::uint8_t> head() const { return head_; }

 private:
  std::vector<std::uint8_t> head_;
};

// The head must begin "HTTP/1.1 101"; otherwise "伺服器沒有升級到控制協定：{first line}".
base::Status check_upgrade_head(std::span<const std::uint8_t> head);

// "403 Forbidden"; "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string status_text(int status);

}  // namespace pemvo::control
