// A running remote-desktop host: its shared state, the registration loop
// with the ID server and the roads by which controllers reach it.
//
//   auto host = host_new(config);             // loads or creates the identity
//   print(identity_snapshot(**host).id);
//   co_await run_host(*host, cancel);         // until `cancel` fires
//
// Every connection a road obtains goes to serve_connection, which runs the
// SessionRunner given in HostOptions on it and logs the end of the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "base/result.h"
#include "rd_core/socket_addr.h"
#include "rd_host/host_config.h"
#include "rd_host/host_key.h"
#include "rd_host/identity.h"

namespace boost::asio {
template <typename Protocol, typename Executor>
class basic_stream_socket;
namespace ip {
class tcp;
}
}  // namespace boost::asio

namespace pemvo::rd_host {

using HostSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

struct HostStatus {
  bool registered = false;
  uint8_t nat_type = 0;  // 0 unknown, 1 cone (asymmetric), 2 symmetric
};

// The waits of the registration, the roads and the retries.
struct HostTiming {
  std::chrono::milliseconds register_period{12000};
  std::chrono::milliseconds silence_limit{36000};
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds max_retry{30000};
  std::chrono::milliseconds lan_wait{5000};
  std::chrono::milliseconds punch_server_connect{5000};
  std::chrono::milliseconds punch_attempt{30};
  std::chrono::milliseconds punch_wait{18000};
  std::chrono::milliseconds nat_step{5000};
};

class Host;

// The end of a connection refused because too many have not logged in yet.
// Its refusal is logged at most once a minute by whoever refused it, so the
// connection's end is not logged again.
inline base::Error not_logged_in_refusal() {
  return base::Error("too many connections not logged in",
                     std::make_error_code(std::errc::resource_unavailable_try_again));
}
inline bool is_not_logged_in_refusal(const base::Error& e) {
  return e.code() == std::errc::resource_unavailable_try_again;
}

// What a session gets besides its connection.
struct SessionStart {
  std::string route;        // "lan", "punch" or "relay"
  Identity identity;        // the file's identity when it still has our ID, else the running one
  std::shared_ptr<Host> host;
};

// Runs one session on a connection and returns the peer label, or the
// error that ended it. The connection and `start` stay owned by
// serve_connection until the runner's awaitable completes; it closes the
// connection afterwards.
using SessionRunner = std::function<boost::asio::awaitable<base::Result<std::string>>(
    HostSocket& stream, const SessionStart& start)>;

// Until a session is installed: the connection is closed at once and the
// end is logged with the error "no session runner installed".
SessionRunner closing_session_runner();

struct HostOptions {
  HostTiming timing;
  SessionRunner session = closing_session_runner();
  // The registration's ticks, silence limit and retry waits.
  const base::Clock* clock = &base::SystemClock::instance();
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(HostConfig config, Identity identity, HostKey key, HostOptions options);

  const HostConfig& config() const { return config_; }
  const HostKey& key() const { return key_; }
  const HostTiming& timing() const { return options_.timing; }
  const base::Clock& clock() const { return *options_.clock; }
  const SessionRunner& session_runner() const { return options_.session; }

  Identity identity_snapshot() const;
  HostStatus status() const;
  void set_registered(bool value);
  void set_nat_type(uint8_t nat);
  struct IdChange {
    std::string old_id;
    std::string new_id;
  };
  // Draws a new device ID and saves it, all under the identity lock: the
  // file is read again and only its `id` changes, so edits made by the rd
  // commands while the host runs are kept. A save error is returned; the
  // new ID is in force all the same.
  base::Result<IdChange> change_id();

  // Sessions in progress each hold a ticket: a handle whose end the host
  // waits for, and the token that stops them when the host stops.
  struct SessionTicket {
    base::Sender<bool> held;
    base::CancelToken stop;
  };
  // Empty `held` once the host is stopping: no session starts then.
  SessionTicket session_ticket();
  // Stops every session and waits until each has ended (its threads
  // joined); the host can then be run again.
  base::Task<void> stop_sessions();

 private:
  HostConfig config_;
  HostKey key_;
  HostOptions options_;
  mutable std::mutex identity_mu_;
  Identity identity_;
  std::mutex sessions_mu_;
  std::optional<base::Sender<bool>> sessions_held_;
  base::Receiver<bool> sessions_ended_;
  base::CancelToken sessions_stop_;
  mutable std::mutex status_mu_;
  HostStatus status_;
};

// Loads (or creates) the identity at config.state and decodes its key.
base::Result<std::shared_ptr<Host>> host_new(HostConfig config, HostOptions options = {});

inline Identity identity_snapshot(const Host& host) { return host.identity_snapshot(); }
inline HostStatus host_status(const Host& host) { return host.status(); }
inline void set_registered(Host& host, bool value) { host.set_registered(value); }

// Passes of register_and_serve until `cancel` fires, with 1 s, 2 s, 4 s ...
// 30 s between failed passes. Never fails.
boost::asio::awaitable<void> run_host(std::shared_ptr<Host> host, base::CancelToken cancel);

// One pass: resolve the server, start the NAT test, register over one UDP
// socket and start a road for each order. Success only when `cancel` fired.
boost::asio::awaitable<base::Status> register_and_serve(std::shared_ptr<Host> host,
                                                        base::CancelToken cancel);

// The roads (each normally started as its own task by the pass).
boost::asio::awaitable<void> accept_lan(std::vector<uint8_t> socket_addr, std::string relay_server,
                                        rd_core::SocketAddr server, std::shared_ptr<Host> host);
boost::asio::awaitable<void> accept_punch(std::vector<uint8_t> socket_addr, std::string relay_server,
                                          rd_core::SocketAddr server, std::shared_ptr<Host> host);
boost::asio::awaitable<void> accept_relay(std::string relay_server, std::vector<uint8_t> socket_addr,
                                          std::optional<std::string> uuid, rd_core::SocketAddr server,
                                          std::shared_ptr<Host> host);
// Re-reads the identity (without creating one), runs the session and logs
// its end ("連線結束" with peer or error, and the route).
boost::asio::awaitable<void> serve_connection(HostSocket stream, std::shared_ptr<Host> host,
                                              std::string route);

// The NAT type test: two connections from one local port to the server's
// port - 1 and port; stores and logs the verdict, logs a failure at DEBUG.
boost::asio::awaitable<void> test_nat(rd_core::SocketAddr server, std::shared_ptr<Host> host);

}  // namespace pemvo::rd_host
