// The control channel: `GET /key` on a first connection, the `POST /ts2021`
// upgrade and the Noise handshake on a second, then HTTP/2 over NoiseConn.
// Only <boost/asio/awaitable.hpp> is pulled in here.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "control/setup_text.h"
#include "platform/tcp_keepalive.h"
#include "ts2021/byte_stream.h"
#include "ts2021/crypto.h"
#include "ts2021/h2_client.h"

namespace pemvo::control {

template <class T>
using Awaitable = ts2021::Awaitable<T>;
using Duration = std::chrono::steady_clock::duration;

// Every limit of the set-up, so that tests can shrink them.
struct ControlTiming {
  Duration connect = std::chrono::seconds(10);         // resolution and TCP connect: "連 {}:{} 逾時"
  Duration tls_handshake = std::chrono::seconds(10);   // "和 {}:{} 的 TLS 握手逾時"
  Duration key_reply = std::chrono::seconds(10);       // from the end of the request: "/key 逾時"
  Duration upgrade_head = std::chrono::seconds(10);    // "/ts2021 升級回應逾時"
  Duration noise_response = std::chrono::seconds(10);  // the 51 bytes: "Noise 回應逾時"
  // A half-open connection fails within about two minutes instead of
  // stalling the map stream for good.
  platform::TcpKeepAlive keepalive{std::chrono::seconds(30), std::chrono::seconds(10), 9,
                                   std::chrono::seconds(120)};
};

// The HTTP/2 settings of the channel.
ts2021::H2Settings control_h2_settings();

// TCP (TCP_NODELAY and keep-alive on), then TLS with the shared client
// configuration when `server.tls`.
Awaitable<base::Result<std::unique_ptr<ts2021::ByteStream>>> open_control_stream(
    ControlServer server, bool insecure, std::vector<std::string> alpn, ControlTiming timing);

// An HTTP response head up to its blank line, one byte per read so that
// nothing behind it is consumed. Errors: "連線在標頭讀完前就關了", "HTTP 標頭太長".
Awaitable<base::Result<std::vector<std::uint8_t>>> read_http_head(ts2021::ByteStream& s);

// The server's Noise public key from `GET /key` on its own connection.
Awaitable<base::Result<MachinePublicKey>> fetch_server_key(ControlServer server, bool insecure,
                                                   ControlTiming timing);

struct ControlClient {
  std::string authority;
  ts2021::H2Client sender;
};

// The whole set-up. The HTTP/2 connection then runs on its own strand of
// the calling executor until the server ends it, an error breaks it, or
// every copy of `sender` and every response body is gone.
Awaitable<base::Result<ControlClient>> control_connect(ControlServer server,
                                                       ts2021::Key32 machine_private, bool insecure,
                                                       ControlTiming timing = {});

}  // namespace pemvo::control
