/*
 * Collects the arguments without the program name, allowing for an `argc` of zero, and returns the
 * exit status of `agent_main`.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli/agent_main.h"
#include "config/env.h"
#include "platform/broken_pipe.h"

int main(int argc, char** argv) {
  pemvo::platform::ignore_broken_pipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto env = pemvo::agent::Env::process();
  return pemvo::agent::agent_main(args, env, std::cout, std::cerr, std::cin);
}
