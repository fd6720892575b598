/*
 * Unpacks each parsed `rd service` command and calls the overload of the same name that takes
 * plain values. Only the parameter types tell the two apart, so passing args and ctx on whole
 * would make a function call itself.
 */
#include "rd/rd_service.h"

#include "config/paths.h"
#include "services.h"

namespace pemvo::agent {

Config rd_service_install_config(const cmd::RdServiceInstall& args, const Env& env) {
  // The braces fill Config in member order. Server, key and hostname are all strings, so
  // reordering those members would mix up their values without a compile error.
  return Config{args.server, args.key, args.state ? *args.state : rd_identity_path(env),
                args.hostname ? *args.hostname : host_name(env)};
}

base::Status rd_service_install(cmd::RdServiceInstall args, CommandContext& ctx) {
  return rd_service_install(rd_service_install_config(args, ctx.env), ctx.env, ctx.out);
}
base::Status rd_service_uninstall(cmd::RdServiceUninstall args, CommandContext& ctx) {
  return rd_service_uninstall(args.purge, ctx.env, ctx.out);
}
base::Status rd_service_status(cmd::RdServiceStatus, CommandContext& ctx) {
  return rd_service_status(ctx.env, ctx.out);
}
base::Status rd_service_run(cmd::RdServiceRun, CommandContext& ctx) { return rd_service_run(ctx.env); }
base::Status rd_service_worker(cmd::RdServiceWorker args, CommandContext& ctx) {
  return rd_service_worker(args.stop_event, ctx.env);
}

}  // namespace pemvo::agent
