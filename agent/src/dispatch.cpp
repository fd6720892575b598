/*
 * Routes a parsed command to its handler and turns the result into an exit status.
 * dispatch_command visits the command variant with a Dispatcher, whose template arm descends
 * through nested groups until a concrete command type selects its own arm. Arms with a handler
 * move the command's value into it, so a command can be dispatched only once.
 */
#include "dispatch.h"

#include <type_traits>
#include <utility>

#include "rd.h"
#include "rd_service.h"
#include "service.h"
#include "tunnel_cmd.h"
#include "update.h"
#include "vpn.h"

namespace pemvo::agent {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Handlers give no number of their own: success becomes 0, while an error is moved out unchanged
// and stays an error for the caller to report. Taking the status by value is what allows that
// move.
base::Result<int> exit_status(base::Status s) {
  if (!s.ok()) return std::move(s).error();
  return 0;
}

// Lives for one dispatch and borrows the caller's context. std::visit needs an arm for every
// alternative, so a command type added to the tree without one here stops the build.
struct Dispatcher {
  CommandContext& ctx;

  // Groups: descend.
  template <typename... T>
  base::Result<int> operator()(std::variant<T...>& group) {
    // Passing *this offers the held alternative to all the arms again, this template included, so
    // a group inside a group needs no code of its own.
    return std::visit(*this, group);
  }

  base::Result<int> operator()(cmd::TunnelInit& v) { return exit_status(tunnel_init(std::move(v), ctx)); }
  base::Result<int> operator()(cmd::TunnelRun& v) { return exit_status(tunnel_run(std::move(v), ctx)); }

  // The vpn arms read neither the parsed value nor ctx; they end in an error that names the
  // command as typed.
  base::Result<int> operator()(cmd::VpnUp&) { return base::Error(not_available("vpn up")); }
  base::Result<int> operator()(cmd::VpnFileCp&) { return base::Error(not_available("vpn file cp")); }
  base::Result<int> operator()(cmd::VpnFileGet&) { return base::Error(not_available("vpn file get")); }
  base::Result<int> operator()(cmd::VpnPing&) { return base::Error(not_available("vpn ping")); }
  base::Result<int> operator()(cmd::VpnStatus&) { return base::Error(not_available("vpn status")); }

  base::Result<int> operator()(cmd::RdServiceInstall& v) {
    return exit_status(rd_service_install(std::move(v), ctx));
  }
  base::Result<int> operator()(cmd::RdServiceUninstall& v) {
    return exit_status(rd_service_uninstall(std::move(v), ctx));
  }
  base::Result<int> operator()(cmd::RdServiceStatus& v) {
    return exit_status(rd_service_status(std::move(v), ctx));
  }
  base::Result<int> operator()(cmd::RdServiceRun& v) { return exit_status(rd_service_run(std::move(v), ctx)); }
  base::Result<int> operator()(cmd::RdServiceWorker& v) {
    return exit_status(rd_service_worker(std::move(v), ctx));
  }
  base::Result<int> operator()(cmd::RdUp& v) { return exit_status(rd_up(std::move(v), ctx)); }
  base::Result<int> operator()(cmd::RdId& v) { return exit_status(rd_id(std::move(v), ctx)); }
  base::Result<int> operator()(cmd::RdPassword& v) { return exit_status(rd_password(std::move(v), ctx)); }
  base::Result<int> operator()(cmd::RdApprove& v) { return exit_status(rd_approve(std::move(v), ctx)); }
  base::Result<int> operator()(cmd::TwoFaEnable& v) { return exit_status(rd_2fa_enable(std::move(v), ctx)); }
  base::Result<int> operator()(cmd::TwoFaDisable& v) {
    return exit_status(rd_2fa_disable(std::move(v), ctx));
  }

  base::Result<int> operator()(cmd::ServiceInstall& v) {
    return exit_status(service_install(std::move(v), ctx));
  }
  base::Result<int> operator()(cmd::ServiceUninstall& v) {
    return exit_status(service_uninstall(std::move(v), ctx));
  }
  base::Result<int> operator()(cmd::ServiceStatus& v) {
    return exit_status(service_status_command(std::move(v), ctx));
  }
  base::Result<int> operator()(cmd::ServiceRun& v) { return exit_status(service_run(std::move(v), ctx)); }

  base::Result<int> operator()(cmd::Update& v) { return exit_status(update(std::move(v), ctx)); }
};

}  // namespace

// The command is a by-value parameter visited as an lvalue, because the arms take non-const
// references; visiting std::move(command) would not compile.
base::Result<int> dispatch_command(AgentCommand command, CommandContext& ctx) {
  return std::visit(Dispatcher{ctx}, command);
}

}  // namespace pemvo::agent
