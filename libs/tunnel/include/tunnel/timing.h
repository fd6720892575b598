// Every time limit of the reverse tunnel in one place, so tests can shrink
// them.
#pragma once

#include <chrono>

namespace pemvo::tunnel {

struct TunnelTiming {
  using Duration = std::chrono::steady_clock::duration;
  // Control connection: resolution and TCP connect together.
  Duration connect = std::chrono::seconds(10);
  Duration tls_handshake = std::chrono::seconds(10);
  Duration hello_write = std::chrono::seconds(10);
  Duration first_message = std::chrono::seconds(10);
  Duration ping_period = std::chrono::seconds(30);
  // More than this since the last message, seen at a tick, ends the session.
  Duration silence = std::chrono::seconds(90);
  // A control write that moves no byte for this long ends the writer.
  Duration write_stall = std::chrono::seconds(90);
  Duration relay_connect = std::chrono::seconds(10);
  Duration local_connect = std::chrono::seconds(5);
  // HTTP ingress: a visitor's complete request header on an "h1" relay
  // connection; origin TCP connect and TLS handshake.
  Duration request_header = std::chrono::seconds(75);
  Duration origin_connect = std::chrono::seconds(5);
  Duration origin_tls_handshake = std::chrono::seconds(5);
  // "h2" relay connections: a PING after this long with nothing received,
  // and the connection closed when its acknowledgement has not come
  // within the second.
  Duration h2_ping_idle = std::chrono::seconds(30);
  Duration h2_ping_ack = std::chrono::seconds(20);
};

}  // namespace pemvo::tunnel
