// The pemvo-agent command tree on CLI11, plus the thin layer of ours that
// CLI11 lacks: environment fallbacks taken from an injected environment (with
// secret values kept out of help), help when a group is given alone, no value
// attached to a flag, no option value that looks like an option, decimal-only
// numbers, and the reading of the parse result into one `Cli` value.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/cli.h"
#include "config/env.h"

namespace CLI {
class App;
}

namespace pemvo::agent {

// The built tree: the CLI11 application and, per command, its arguments by id.
class CliTree {
 public:
  struct Impl;
  explicit CliTree(std::unique_ptr<Impl> impl);
  CliTree(CliTree&&) noexcept;
  CliTree& operator=(CliTree&&) noexcept;
  ~CliTree();

  CLI::App& root();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds the whole tree. The PEMVO_ variables are read from `env` now.
CliTree build_cli(const Env& env);

// Reads the parse result held by `tree` (after a successful parse) into a
// `Cli` value. Errors are parser errors: a missing argument or sub-command.
base::Result<Cli> read_cli(CliTree& tree);

// Parses `args` (without the program name). Help and version go to `out`
// with status 0; parser errors and a group given alone go to `err` with
// status 2. On success `cli` holds the value and the status is 0.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
};
ParseOutcome parse_command_line(const std::vector<std::string>& args, const Env& env,
                                std::ostream& out, std::ostream& err);

// Reads a count: ASCII decimal digits only (leading zeros are decimal),
// 0 to 4294967295.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

}  // namespace pemvo::agent
