/*
 * Carries one agent command from argument words to exit status. The parser either yields a typed
 * command, which goes to the dispatcher, or ends the run with a status of its own; a command that
 * fails is reported on the error stream and gives 1.
 */
#include "agent_main.h"

#include <ostream>

#include "cli_tree.h"
#include "command_context.h"
#include "dispatch.h"

namespace pemvo::agent {

LogDestination log_destination(const AgentCommand& command) {
  if (const auto* service = std::get_if<ServiceCommand>(&command)) {
    if (std::holds_alternative<cmd::ServiceRun>(*service)) return LogDestination::AgentLog;
  }
  if (const auto* rd = std::get_if<RdCommand>(&command)) {
    if (const auto* rd_service = std::get_if<RdServiceCommand>(rd)) {
      if (std::holds_alternative<cmd::RdServiceRun>(*rd_service) ||
          std::holds_alternative<cmd::RdServiceWorker>(*rd_service)) {
        return LogDestination::RdServiceLog;
      }
    }
  }
  return LogDestination::Console;
}

int agent_main(const std::vector<std::string>& args, const Env& env, std::ostream& out,
               std::ostream& err, std::istream& in, AgentMainOptions options) {
  ParseOutcome parsed = parse_command_line(args, env, out, err);
  if (!parsed.cli) return parsed.exit_status;

  CommandContext ctx{env, out, err, in};
  base::Result<int> result = dispatch_command(std::move(parsed.cli->command), ctx);
  if (!result.ok()) {
    // Flushing `out` first keeps what the command printed ahead of the error line when both
    // streams end in the same terminal.
    out.flush();
    err << "Error: " << result.error().report() << "\n";
    err.flush();
    return 1;
  }
  return *result;
}

}  // namespace pemvo::agent
