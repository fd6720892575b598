// What the tunnel tests share: certificates from a throw-away authority
// (trusted through SSL_CERT_FILE), a 2-thread run time like the agent's, the
// stand-in tunnel server and relay, and echo services on loopback.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/thread.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/test_pki.h"
#include "tunnel/session.h"
#include "tunnel/worker_context.h"

namespace pemvo::tunnel::testing {

using test_support::CertFiles;
using test_support::FixtureProcess;

struct Certs {
  test_support::TempDir dir;
  CertFiles good;   // for localhost, 127.0.0.1 and ::1
  CertFiles other;  // for other.test only
  CertFiles self;   // self-signed, names as `good`
};

// Made once per test program; sets SSL_CERT_FILE to the authority.
const Certs& certs();

// An io_context run by 2 threads until the object goes, and a second one
// run by a thread of its own, which a session takes as the agent takes its
// second worker: every other order goes on there, and HTTP/2 orders hand
// it their origin connects and closes.
class Pool {
 public:
  Pool();
  ~Pool();
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  boost::asio::any_io_executor second_executor() { return second_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }

 private:
  WorkerContext ctx_;
  WorkerContext second_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> second_guard_;
  std::vector<base::OwnedThread> threads_;
};

// The stand-in tunnel server (tests/fixtures/tunnel/server.py).
std::unique_ptr<FixtureProcess> start_tunnel_server(std::vector<std::string> extra = {},
                                                   const CertFiles* cert = nullptr);
// The stand-in relay (tests/fixtures/rd/relay.py).
std::unique_ptr<FixtureProcess> start_relay();

// Timings short enough for tests.
TunnelTiming fast_timing();

SessionConfig session_config(int server_port);

// Runs a session on `pool` from a thread of its own.
std::future<base::Status> start_session(Pool& pool, SessionConfig config, base::CancelToken token,
                                        TunnelTiming timing = fast_timing());

// TCP and UDP echo services on 127.0.0.1, served on the pool; their ports.
int start_tcp_echo(Pool& pool);
int start_udp_echo(Pool& pool);
// A loopback TCP port where nothing listens.
int closed_tcp_port();

// Checks the output of `nghttp -v` against the agent's "h2" settings and
// its connection window raised to 4 MiB.
void expect_agent_h2_settings(const std::string& verbose);

}  // namespace pemvo::tunnel::testing
