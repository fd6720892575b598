// Running a system tool to its end: argument list only (no shell), looked up
// on PATH, nothing on its input. The call blocks: run it where blocking is
// allowed.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace pemvo::platform {

struct ProgramOutcome {
  int exit_code = -1;  // -1: ended by a signal
  std::string output;  // standard output
  std::string errors;  // error output
};

// Fails only when the program cannot be started (the system's error).
base::Result<ProgramOutcome> run_program(const std::vector<std::string>& args);

}  // namespace pemvo::platform
