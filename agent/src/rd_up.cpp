/*
 * Runs the remote-desktop host to its end in one blocking call. start_rd_host gathers the
 * session's devices and approver, makes the host, and then drives serve on a single-threaded
 * runtime, where the Ctrl-C watcher and the host share one cancel token. Key checking is separate:
 * rd_up_settings does it, and start_rd_host takes the finished configuration as it is.
 */
#include "rd_up.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "ctrl_c.h"
#include "rd_core/crypto.h"
#include "rd_host/host.h"
#include "rd_host/session.h"
#include "rd_host/session_devices.h"
#include "run_time.h"

namespace pemvo::agent {

bool id_server_key_valid(std::string_view key) {
  return rd_core::decode_key_base64(key).has_value();
}

base::Result<rd_host::HostConfig> rd_up_settings(std::string server, std::string key,
                                                 std::filesystem::path state,
                                                 std::string hostname) {
  if (!id_server_key_valid(key)) return base::Error(std::string(kBadRdKey));
  return rd_host::HostConfig{std::move(server), std::move(key), std::move(state),
                             std::move(hostname)};
}

namespace {

base::Task<void> serve(std::shared_ptr<rd_host::Host> host, base::CancelToken token) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Detached because nothing waits for the watcher's result: it runs beside run_host and acts
  // through the token alone.
  boost::asio::co_spawn(executor, cancel_on_ctrl_c(token), boost::asio::detached);
  co_await rd_host::run_host(std::move(host), token);
}

}  // namespace

base::Status start_rd_host(const rd_host::HostConfig& config) {
  rd_host::SessionOptions session;
  session.device_name = config.hostname;
  session.approver = rd_host::dialog_approver();
  session.video = rd_host::default_video_hooks();
  session.devices = rd_host::local_session_devices();
  rd_host::HostOptions options;
  options.session = rd_host::session_runner(std::move(session));
  // Host and runtime errors return from these two lines, before any serving starts.
  PEMVO_TRY(auto host, rd_host::host_new(config, std::move(options)));
  PEMVO_TRY(auto runtime, build_runtime(kSingleThreaded));
  // The token is not given to the caller, who therefore cannot end the serving through it;
  // block_on holds the calling thread until run_host returns.
  base::CancelToken token;
  runtime->block_on(serve(std::move(host), token));
  return base::Status{};
}

}  // namespace pemvo::agent
