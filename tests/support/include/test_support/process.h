// Running outside programs (decoders, probes) from tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace pemvo::test_support {

struct CommandOutput {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (looked up on PATH) with the given arguments, no shell.
base::Result<CommandOutput> run_command(const std::vector<std::string>& argv);

// Runs `command` through the shell and returns what it wrote to standard
// output; `wait_status` gets pclose's status (-1 when no shell started).
std::string shell_output(const std::string& command, int* wait_status = nullptr);

// Starts argv[0] (looked up on PATH) without waiting for it: standard input
// from /dev/null, standard output and error both to `output` (created or
// truncated; /dev/null when empty). The child's process id, or -1.
int start_process(const std::vector<std::string>& argv, const std::filesystem::path& output = {});
// The same with exactly `env` ("NAME=value" each) as its environment.
int start_process_with_env(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::filesystem::path& output = {});

// True when `name` is an executable on PATH.
bool have_program(const std::string& name);

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace pemvo::test_support
