// The page's IPC calls: a command name and a JSON object of named arguments
// in, one answer out (a JSON result, or a JSON string with the failure).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "files/downloads.h"
#include "files/settings.h"
#include "main/page_channel.h"
#include "main/sessions.h"

namespace pemvo::platform {
class Autostart;
class Clipboard;
}  // namespace pemvo::platform

namespace pemvo::desktop {

inline constexpr size_t kClipboardLimit = 1'048'576;
inline constexpr const char* kClipboardTooLarge = "剪貼簿文字超過 1 MiB";
inline constexpr const char* kClipboardNoText = "剪貼簿裡沒有文字";
// The longest a clipboard read may take in all: below the page's 800 ms
// poll, so a clipboard owner that stops answering never piles reads up.
inline constexpr std::chrono::milliseconds kClipboardReadLimit{500};

struct IpcReply {
  bool ok = true;
  std::string json;  // the result, or the failure text as a JSON string
};
// Answers one call; may run on any thread, exactly once.
using Respond = std::function<void(IpcReply)>;

// The arguments of one call as the page sent them: a JSON object's text, or
// nothing when the call carried raw bytes.
using IpcArgs = std::optional<std::string_view>;

// Everything the commands reach. The dispatcher runs on the GTK main thread.
struct IpcServices {
  Sessions* sessions = nullptr;
  Downloads* downloads = nullptr;
  SettingsPaths settings;
  // Opened on first use; called from `clipboard_jobs` only.
  std::function<base::Result<platform::Clipboard*>()> clipboard;
  // Runs a clipboard job off the main thread, one after another in call
  // order: a read waits on the clipboard's owner, another program.
  std::function<void(std::function<void()> job)> clipboard_jobs;
  const platform::Autostart* autostart = nullptr;
  // The send handle of the page's channel with this id.
  std::function<PageChannelPtr(uint64_t id)> channel;
  // Shows the save dialog (main thread); `chosen` gets the path, nothing when
  // the user cancelled, or the dialog's failure.
  std::function<void(std::string suggested,
                     std::function<void(base::Result<std::optional<std::filesystem::path>>)> chosen)>
      save_dialog;
  // The account commands (account_login, account_logout, account_devices).
  std::function<void(std::string_view command, IpcArgs args, Respond respond)> account;
};

// Runs one call. False when the name is not one of ours (the call is left
// unanswered for the shell's not-found error).
bool dispatch(IpcServices& services, std::string_view command, IpcArgs args, Respond respond);

// The shell's errors.
std::string command_not_found(std::string_view command);

}  // namespace pemvo::desktop
