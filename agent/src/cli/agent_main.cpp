/*
 * Runs one agent command in process: parses the words, installs the logger if asked, dispatches,
 * and maps the result to an exit status. Logging comes after parsing because the parsed command
 * decides where log lines go, and before dispatch so that the command runs with it in place. Help,
 * version and parse errors return without touching the logger.
 */
#include "cli/agent_main.h"

#include <memory>
#include <ostream>

#include "base/log.h"
#include "base/unicode.h"
#include "cli/cli_tree.h"
#include "cli/command_context.h"
#include "cli/dispatch.h"
#include "config/paths.h"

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

base::log::Filter log_filter(const Env& env) {
  // The UTF-8 test comes first, so the filter parser is handed only well-formed text; either
  // failure falls through to the default.
  if (auto expr = env.get("PEMVO_LOG"); expr && base::is_valid_utf8(*expr)) {
    if (auto filter = base::log::Filter::parse(*expr)) return *filter;
  }
  return base::log::Filter::info();
}

bool console_colour(const Env& env) {
  auto no_color = env.get("NO_COLOR");
  // An empty value counts as unset: `NO_COLOR=` keeps colour, `NO_COLOR=1` turns it off.
  return !no_color || no_color->empty();
}

namespace {

std::shared_ptr<base::log::Sink> log_sink(LogDestination dest, const Env& env) {
  auto console = [&] { return base::log::console_sink(console_colour(env)); };
  if (dest == LogDestination::Console) return console();
  // Console has returned already, so anything but AgentLog means the rd log here; a further
  // destination would need its own branch.
  const Path path = dest == LogDestination::AgentLog ? agent_log_path(env) : rd_service_log_path(env);
  // A log file that cannot be opened (the folder is missing, say) means the
  // console; the folder is never created here.
  auto file = base::log::open_file_sink(path);
  if (!file.ok()) return console();
  return std::move(file).value();
}

}  // namespace

int agent_main(const std::vector<std::string>& args, const Env& env, std::ostream& out,
               std::ostream& err, std::istream& in, AgentMainOptions options) {
  ParseOutcome parsed = parse_command_line(args, env, out, err);
  if (!parsed.cli) return parsed.exit_status;

  if (options.install_logging) {
    // The destination has to be read before the command is moved into dispatch_command below.
    base::log::install_or_die(log_filter(env), log_sink(log_destination(parsed.cli->command), env));
  }

  CommandContext ctx{env, out, err, in};
  base::Result<int> result = dispatch_command(std::move(parsed.cli->command), ctx);
  if (!result.ok()) {
    out.flush();
    err << "Error: " << result.error().report() << "\n";
    err.flush();
    return 1;
  }
  return *result;
}

}  // namespace pemvo::agent
