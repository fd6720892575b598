/*
 * Fills in what the command line left out and passes plain values and streams on to the functions
 * that do the work. The identity commands and the host choose their file through the same helper,
 * so without an explicit state they all use one identity. Only rd_up needs a runtime.
 */
#include "rd/rd.h"

#include "cli/run_time.h"
#include "config/paths.h"
#include "rd/rd_identity_cmds.h"
#include "rd/rd_up.h"

namespace pemvo::agent {

namespace {
Path identity_file(const std::optional<Path>& state, const CommandContext& ctx) {
  // A given path is used unchanged; the default comes from the context's Env, not from the process
  // directly.
  return state ? *state : rd_identity_path(ctx.env);
}
}  // namespace

base::Status rd_id(cmd::RdId args, CommandContext& ctx) {
  return rd_id_command(identity_file(args.state, ctx), ctx.out);
}

base::Status rd_password(cmd::RdPassword args, CommandContext& ctx) {
  std::string password;
  if (args.use_stdin) {
    PEMVO_TRY(password, read_password_line(ctx.in));
  } else {
    // With no password given the text is empty, which rd_password_command refuses as shorter than
    // six characters.
    password = args.password.value_or(std::string());
  }
  return rd_password_command(identity_file(args.state, ctx), password, ctx.out);
}

base::Status rd_approve(cmd::RdApprove args, CommandContext& ctx) {
  return rd_approve_command(identity_file(args.state, ctx), args.mode, ctx.out);
}

base::Status rd_2fa_enable(cmd::TwoFaEnable args, CommandContext& ctx) {
  return rd_2fa_enable_command(identity_file(args.state, ctx), ctx.in, ctx.out);
}

base::Status rd_2fa_disable(cmd::TwoFaDisable args, CommandContext& ctx) {
  return rd_2fa_disable_command(identity_file(args.state, ctx), ctx.out);
}

base::Status rd_up(cmd::RdUp args, CommandContext& ctx) {
  Path state = identity_file(args.state, ctx);
  std::string hostname = args.hostname ? *args.hostname : host_name(ctx.env);
  base::CancelToken token;
  PEMVO_TRY(auto runtime, build_runtime(kMultiThreaded));
  // block_on holds this frame until the host ends, so the token and the context outlive the task.
  return runtime->block_on(run_rd_up(std::move(args.server), std::move(args.key), std::move(state),
                                     std::move(hostname), ctx.out, token));
}

}  // namespace pemvo::agent
