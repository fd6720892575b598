/*
 * Runs the remote-desktop host as a coroutine on the caller's executor. run_rd_up hooks Ctrl-C to
 * the token, checks the settings and supplies a callback that prints the identity; start_rd_host
 * builds the host from this machine's devices, calls that callback once and then awaits run_host.
 * Cancelling the token is what ends the serving.
 */
#include "rd/rd_up.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "cli/ctrl_c.h"
#include "rd_core/crypto.h"
#include "rd_host/host.h"
#include "rd_host/session.h"
#include "rd_host/session_devices.h"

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

base::Task<base::Status> start_rd_host(rd_host::HostConfig config, base::CancelToken token,
                                       std::function<void(const rd_host::Identity&)> on_started) {
  rd_host::SessionOptions session;
  session.device_name = config.hostname;
  session.approver = rd_host::dialog_approver();
  session.video = rd_host::default_video_hooks();
  session.devices = rd_host::local_session_devices();
  rd_host::HostOptions options;
  options.session = rd_host::session_runner(std::move(session));
  // A failure here returns before on_started is called, so no identity is announced for a host
  // that could not be made.
  PEMVO_CO_TRY(auto host, rd_host::host_new(config, std::move(options)));
  // The snapshot has to be taken before the host is moved into run_host.
  if (on_started) on_started(rd_host::identity_snapshot(*host));
  co_await rd_host::run_host(std::move(host), token);
  co_return base::Status{};
}

base::Task<base::Status> run_rd_up(std::string server, std::string key, std::filesystem::path state,
                                   std::string hostname, std::ostream& out, base::CancelToken token) {
  auto executor = co_await boost::asio::this_coro::executor;
  start_cancel_on_ctrl_c(executor, token);
  PEMVO_CO_TRY(rd_host::HostConfig config,
               rd_up_settings(std::move(server), std::move(key), std::move(state), std::move(hostname)));
  // Copied out because config is moved into start_rd_host below. The callback holds this copy by
  // value but out by reference, so the stream must live until the serving ends.
  const std::string id_server = config.server;
  std::function<void(const rd_host::Identity&)> print = [&out, id_server](const rd_host::Identity& identity) {
    out << fmt::format("這台是遠端桌面主機：ID {}，固定密碼 {}（ID 伺服器 {}）\n", identity.id, identity.password,
                       id_server)
        << "（畫面、鍵盤滑鼠、剪貼簿、傳檔。Ctrl-C 結束）\n";
    // The coroutine goes on serving after this, so without the flush the ID could sit unseen in
    // the buffer.
    out.flush();
  };
  auto serving = start_rd_host(std::move(config), std::move(token), std::move(print));
  co_return co_await std::move(serving);
}

}  // namespace pemvo::agent
