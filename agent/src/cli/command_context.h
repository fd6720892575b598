// What every command handler gets besides its parsed value: the environment
// and the standard streams (injected so commands can run inside tests).
#pragma once

#include <iosfwd>
#include <string_view>

#include "base/result.h"
#include "config/env.h"

namespace pemvo::agent {

struct CommandContext {
  const Env& env;
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
};

// The error of a command whose subsystem this build does not contain yet.
base::Error not_available(std::string_view command_words);

}  // namespace pemvo::agent
