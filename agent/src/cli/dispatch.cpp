/*
 * Takes one parsed command apart with `std::visit` and calls the handler for its type, descending
 * through nested variants until a single command is left. Commands that run until stopped go
 * through `run_node`; the short vpn client commands build a single-threaded run time here and
 * block on it, and the other handlers are called directly with the context. The handlers' status
 * or error is turned into a `Result<int>`, which is the process's exit status when it holds a
 * value.
 */
#include "cli/dispatch.h"

#include <type_traits>
#include <utility>

#include "base/async.h"

#include "cli/run_time.h"
#include "rd/rd.h"
#include "rd/rd_service.h"
#include "service/service.h"
#include "tunnel/tunnel_cmd.h"
#include "update/update_cmd.h"
#include "vpn/vpn.h"
#include "vpn/vpn_file.h"
#include "vpn_node/ipc_request.h"
#include "vpn_node/run.h"

namespace pemvo::agent {

namespace {

using vpn_node::IpcOutcome;
using vpn_node::IpcPing;
using vpn_node::IpcStatus;
using vpn_node::NoNode;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A success becomes status 0; an error is moved through with its message unchanged.
base::Result<int> exit_status(base::Status s) {
  if (!s.ok()) return std::move(s).error();
  return 0;
}

const char* const kNoNodeForPing =
    "這台沒有在跑 `pemvo-agent vpn up`：先啟動它（資料面在那個程序裡）";

// One overload per command, each taking a mutable reference so that the handler can be given the
// value by move. A command type added to a variant without an overload here stops the build.
struct Dispatcher {
  CommandContext& ctx;

  // Groups: descend.
  template <typename... T>
  base::Result<int> operator()(std::variant<T...>& group) {
    // Visits the inner variant with this same object, so nesting may have any depth: `rd service
    // run` passes through the `rd` variant, then the `service` one, before its own overload is
    // chosen.
    return std::visit(*this, group);
  }

  base::Result<int> operator()(cmd::TunnelInit& v) { return exit_status(tunnel_init(std::move(v), ctx)); }
  base::Result<int> operator()(cmd::TunnelRun& v) { return exit_status(tunnel_run(std::move(v), ctx)); }

  base::Result<int> run_node(VpnUpArgs args) {
    // `args` is captured by reference and moved from inside the lambda. That holds because
    // `run_until_stopped` calls the function once, while this frame is still waiting.
    return exit_status(run_until_stopped(
        [&](base::CancelToken token) { return vpn_node::run_vpn_node(std::move(args), std::move(token), ctx.out); }));
  }

  base::Result<int> operator()(cmd::VpnUp& v) { return run_node(vpn_up_args(v, ctx.env)); }

  base::Result<int> operator()(cmd::VpnFileCp& v) {
    // The key file is worked out first, since the next steps move parts of `v` away.
    Path key_file = vpn_key_file(v.state, ctx.env);
    PEMVO_TRY(auto runtime, build_runtime(kSingleThreaded));
    return exit_status(runtime->block_on(vpn_file_cp(std::move(v.args), std::move(key_file), ctx.out, ctx.err)));
  }
  base::Result<int> operator()(cmd::VpnFileGet& v) {
    Path key_file = vpn_key_file(v.state, ctx.env);
    PEMVO_TRY(auto runtime, build_runtime(kSingleThreaded));
    return exit_status(runtime->block_on(vpn_file_get(std::move(v.dir), std::move(key_file), ctx.out)));
  }

  base::Result<int> operator()(cmd::VpnPing& v) {
    Path key_file = vpn_key_file(v.state, ctx.env);
    PEMVO_TRY(auto runtime, build_runtime(kSingleThreaded));
    PEMVO_TRY(IpcOutcome outcome,
              runtime->block_on(vpn_node::ipc_call(std::move(key_file), IpcPing{std::move(v.peer), v.count}, ctx.out)));
    // No node answered on this machine, and ping has no way to work without one, so this is an
    // error rather than a fallback as in `vpn status`.
    if (std::holds_alternative<NoNode>(outcome)) return base::Error(kNoNodeForPing);
    const int node_status = std::get<int>(outcome);
    // The node's own status ends the process, with nothing more printed.
    return node_status == 0 ? 0 : ping_exit_status(node_status);
  }

  base::Result<int> operator()(cmd::VpnStatus& v) {
    Path key_file = vpn_key_file(v.state, ctx.env);
    // Declared outside the block so that it outlives the run time. The starting error is a
    // placeholder: the block either assigns the real outcome or returns early.
    base::Result<IpcOutcome> outcome = base::Error("");
    {
      // The single-threaded run time is gone before a fallback builds its own.
      PEMVO_TRY(auto runtime, build_runtime(kSingleThreaded));
      outcome = runtime->block_on(vpn_node::ipc_call(key_file, IpcStatus{}, ctx.out));
    }
    // A failed call is reported as it is; the fallback is for the case where no node runs.
    if (!outcome.ok()) return std::move(outcome).error();
    // A node answered: its replies are printed, whatever status it gave.
    if (std::holds_alternative<int>(*outcome)) return 0;
    // No node is running here, so the status comes from a node run started for this command, on
    // the multi-threaded run time.
    return run_node(vpn_status_fallback_args(v, ctx.env));
  }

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

base::Result<int> dispatch_command(AgentCommand command, CommandContext& ctx) {
  // `command` is visited as an lvalue, which is what lets the overloads bind their non-const
  // references and move out of it.
  return std::visit(Dispatcher{ctx}, command);
}

}  // namespace pemvo::agent
