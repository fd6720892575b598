/*
 * Switches starting at login on and off by writing or deleting one desktop entry, in the
 * machine-wide autostart folder or, where that is refused, in the user's own. The constructor
 * fixes both folders from the environment. After that enabled() and set() work on the files
 * themselves and keep no state, so a change made by another program is seen on the next call.
 */
#include "platform/autostart.h"

#include <cerrno>
#include <system_error>

#include "base/fs.h"

namespace pemvo::platform {

namespace {

// Takes the first folder of the colon-separated list: "/a:/b" gives "/a". An unset or empty list,
// or one starting with a colon, gives /etc/xdg.
std::filesystem::path first_config_dir(const Env& env) {
  const std::string dirs = env.get("XDG_CONFIG_DIRS").value_or("");
  const std::string first = dirs.substr(0, dirs.find(':'));
  return first.empty() ? std::filesystem::path("/etc/xdg") : std::filesystem::path(first);
}

std::filesystem::path user_config_dir(const Env& env) {
  if (auto home = env.get_non_empty("XDG_CONFIG_HOME")) return *home;
  return std::filesystem::path(env.get("HOME").value_or("/")) / ".config";
}

// Quoting of one argument of an Exec line: inside double quotes, the
// characters ", `, $ and \ are escaped with a backslash, and a literal %
// is doubled.
std::string exec_quote(const std::string& arg) {
  // For example, 50% $x becomes "50%% \$x", with the outer quotes as part of the result.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// These errors mean the place may not be written. set() then turns to the user's folder, while
// others, such as a full disk, are returned.
bool refused(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system;
}

// Present and not switched off by Hidden=true.
base::Result<bool> entry_on(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return base::Error::from_code(ec);
    return false;
  }
  auto text = base::read_file(file);
  if (!text.ok()) return std::move(text).error();
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    // A last line without a newline is still compared; `at` then passes the size and ends the
    // loop.
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + at, end - at);
    if (line == "Hidden=true") return false;
    at = end + 1;
  }
  return true;
}

base::Status write_entry(const std::filesystem::path& dir, const std::string& name,
                         const std::string& text) {
  if (auto st = base::create_private_dir(dir); !st.ok()) return st;
  return base::write_file_atomic(dir / name, text, 0644);
}

}  // namespace

Autostart::Autostart(const Env& env, AutostartEntry entry)
    : entry_(std::move(entry)),
      machine_dir_(first_config_dir(env) / "autostart"),
      user_dir_(user_config_dir(env) / "autostart") {}

std::string Autostart::entry_text() const {
  std::string exec = exec_quote(entry_.executable.string());
  for (const auto& a : entry_.arguments) exec += " " + exec_quote(a);
  return "[Desktop Entry]\nType=Application\nName=" + entry_.name + "\nExec=" + exec +
         "\nX-GNOME-Autostart-enabled=true\n";
}

base::Result<bool> Autostart::enabled() const {
  auto machine = entry_on(machine_file());
  if (!machine.ok()) return machine;
  // The user's entry counts only when the machine's is missing or hidden.
  if (*machine) return true;
  return entry_on(user_file());
}

base::Status Autostart::set(bool on) const {
  if (on) {
    base::Status st = write_entry(machine_dir_, file_name(), entry_text());
    if (st.ok() || !refused(st.error().code())) return st;
    return write_entry(user_dir_, file_name(), entry_text());
  }
  std::error_code ec;
  std::filesystem::remove(machine_file(), ec);
  // A refusal here must not keep the user's own entry from being removed. A file that is already
  // gone sets no error.
  if (ec && !refused(ec)) return base::Error::from_code(ec);
  ec.clear();
  std::filesystem::remove(user_file(), ec);
  if (ec) return base::Error::from_code(ec);
  return base::ok_status();
}

}  // namespace pemvo::platform
