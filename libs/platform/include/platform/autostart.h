// Start at login: an XDG autostart entry (a desktop entry file in the
// autostart folder) that runs the program with fixed arguments.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace pemvo::platform {

struct AutostartEntry {
  std::string name;        // shown by the desktop: "Pemvo Desktop"
  std::string file_stem;   // the entry's file name without ".desktop"
  std::filesystem::path executable;
  std::vector<std::string> arguments;
};

class Autostart {
 public:
  // The machine's folder is autostart/ of the first $XDG_CONFIG_DIRS folder
  // (/etc/xdg when unset), the user's autostart/ of $XDG_CONFIG_HOME
  // (~/.config when unset).
  Autostart(const Env& env, AutostartEntry entry);

  // Whether an entry is present in either folder and not switched off there.
  base::Result<bool> enabled() const;
  // On: writes the machine's entry, or the user's when the machine's folder
  // refuses us. Off: removes both; an absent entry is no failure.
  base::Status set(bool on) const;

  std::filesystem::path machine_file() const { return machine_dir_ / file_name(); }
  std::filesystem::path user_file() const { return user_dir_ / file_name(); }
  // The desktop entry's text.
  std::string entry_text() const;

 private:
  std::string file_name() const { return entry_.file_stem + ".desktop"; }
  AutostartEntry entry_;
  std::filesystem::path machine_dir_;
  std::filesystem::path user_dir_;
};

}  // namespace pemvo::platform
