// The body of the pemvo-agent executable: parse, set up logging, dispatch,
// report. Streams and environment are parameters so tests can run it in
// process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/cli.h"
#include "config/env.h"

namespace pemvo::agent {

enum class LogDestination { Console, AgentLog, RdServiceLog };

// `service run` logs to agent.log, `rd service run` and `rd service worker`
// to rd-service.log, every other command to the console.
LogDestination log_destination(const AgentCommand& command);

// The log filter from PEMVO_LOG: unset, not UTF-8 or not a valid expression
// gives "info", silently.
base::log::Filter log_filter(const Env& env);
// Console lines carry colour unless NO_COLOR is set to a non-empty value.
bool console_colour(const Env& env);

struct AgentMainOptions {
  // Installs the process-wide logger; in-process tests leave it off since a
  // process can install one only once.
  bool install_logging = true;
};

// `args` are the arguments after the program name. Returns the exit status:
// 0 success, help or version; 2 a command-line error or a group given alone;
// 1 a command error (printed as "Error: " and the error chain); for `vpn
// ping` the status that the node reported.
int agent_main(const std::vector<std::string>& args, const Env& env, std::ostream& out,
               std::ostream& err, std::istream& in, AgentMainOptions options = {});

}  // namespace pemvo::agent
