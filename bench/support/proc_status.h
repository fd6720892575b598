// What /proc says of a process: its status lines and its children.
#pragma once

#include <sys/types.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pemvo::bench {

// A "VmRSS:"-style line of /proc/<pid>/<file> (status, smaps_rollup), in
// MiB; -1 when absent.
inline double proc_mib(pid_t pid, const char* file, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stod(line.substr(std::strlen(name))) / 1024.0;
  }
  return -1;
}

inline double status_mib(pid_t pid, const char* name) { return proc_mib(pid, "status", name); }

// The processes whose parent is `parent` and whose command name (at most
// 15 characters, as the kernel keeps it) starts with `name`.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto open = text.find('('), close = text.rfind(") ");
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = text.substr(open + 1, close - open - 1);
    const pid_t ppid = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
    if (ppid == parent && comm.rfind(name.substr(0, 15), 0) == 0) out.push_back(std::stoi(pid_text));
  }
  return out;
}

}  // namespace pemvo::bench
