// The window shell on GTK 3 and WebKitGTK: the main window with its web
// view, the page's assets on the app scheme, the IPC bridge (commands over
// script messages with replies; page channels as long polls on the IPC
// scheme) and the save dialog. GTK and WebKit are touched on the main thread
// only; anything another thread hands over is posted to the main loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "main/dispatcher.h"
#include "main/page_channel.h"
#include "platform/tray.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace pemvo::desktop {

inline constexpr const char* kAppScheme = "pemvo";
inline constexpr const char* kIpcScheme = "pemvo-ipc";
inline constexpr const char* kStartPage = "pemvo://app/index.html";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: pemvo-ipc://localhost";

class LongPollChannel;

class Shell {
 public:
  using Dispatch = std::function<bool(std::string_view command, IpcArgs args, Respond respond)>;

  // After gtk_init. The window is created hidden; show() maps it. With
  // `allow_automation` a WebDriver session may take over the web view (tests
  // only; the program allows it when PEMVO_DESKTOP_AUTOMATION=1).
  static base::Result<std::unique_ptr<Shell>> create(Dispatch dispatch, bool allow_automation = false);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shows, raises and focuses the main window.
  void show();
  void hide();
  bool visible() const;

  GtkWidget* window() const { return window_; }
  // The application icon (the window's too) as the tray shows it.
  const platform::TrayPixmap& icon() const { return icon_; }
  WebKitWebView* view() const { return view_; }

  // The send handle of the page's channel `id` (main thread).
  PageChannelPtr channel(uint64_t id);

  // The save dialog, without title, filters or starting folder.
  void save_dialog(std::string suggested,
                   std::function<void(base::Result<std::optional<std::filesystem::path>>)> chosen);

 private:
  Shell() = default;
  static void serve_app(WebKitURISchemeRequest* request, void* self);
  static void serve_ipc(WebKitURISchemeRequest* request, void* self);
  std::shared_ptr<LongPollChannel> long_poll(uint64_t id);
  void close_channels();

  Dispatch dispatch_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::map<uint64_t, std::shared_ptr<LongPollChannel>> channels_;
  platform::TrayPixmap icon_;
};

// "Pemvo Desktop 啟動失敗: " and the description on standard error, exit 101.
[[noreturn]] void startup_failure(std::string_view description);

}  // namespace pemvo::desktop
