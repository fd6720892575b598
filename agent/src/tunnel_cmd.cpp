/*
 * Answers both tunnel commands with not_available and the command's name, ignoring their
 * arguments.
 */
#include "tunnel_cmd.h"

namespace pemvo::agent {

base::Status tunnel_init(cmd::TunnelInit, CommandContext&) { return not_available("tunnel init"); }

base::Status tunnel_run(cmd::TunnelRun, CommandContext&) { return not_available("tunnel run"); }

}  // namespace pemvo::agent
