// pemvo-desktop's entry: one instance per session, the shell's window with
// the page, the tray, and the commands the page calls.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "account/service.h"
#include "base/background_runtime.h"
#include "base/job_thread.h"
#include "files/downloads.h"
#include "files/settings.h"
#include "main/dispatcher.h"
#include "main/main_loop.h"
#include "main/sessions.h"
#include "main/shell.h"
#include "platform/autostart.h"
#include "platform/clipboard.h"
#include "platform/env.h"
#include "platform/memory.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "rd_client/session.h"

namespace pemvo::desktop {
namespace {

constexpr const char* kAppId = "com.quillmark.pemvo.desktop";
constexpr unsigned kWorkerThreads = 2;

bool has_arg(const std::vector<std::string>& args, std::string_view want) {
  return std::find(args.begin(), args.end(), want) != args.end();
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("pemvo-desktop") : p;
}

std::filesystem::path config_folder(const platform::Env& env) {
  std::filesystem::path base;
  if (auto x = env.get_non_empty("XDG_CONFIG_HOME")) {
    base = *x;
  } else {
    base = std::filesystem::path(env.get("HOME").value_or("/")) / ".config";
  }
  return base / kAppId;
}

int app_main(int argc, char** argv) {
  // What a host sends can be large (16 MiB clipboard texts, cursor
  // pictures): once the page has taken it, the memory goes back. Video
  // packets (a few hundred KB) too: a page that has stopped reading holds
  // tens of MiB of them, which the heap kept after the page took them.
  platform::give_back_large_blocks(128u << 10);
  const std::vector<std::string> args(argv, argv + argc);
  const platform::Env env = platform::Env::process();

  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  auto instance = platform::SingleInstance::claim(env, kAppId, {cwd, args});
  if (!instance.ok()) startup_failure(instance.error().message());
  if (!*instance) return 0;  // handed over to the running instance

  if (!gtk_init_check(&argc, &argv)) startup_failure("cannot open the display");
  if (has_arg(args, "--quit")) return 0;

  const std::filesystem::path exe = executable_path();
  // The asynchronous run time the sessions and their pumps live on.
  base::BackgroundRuntime workers(kWorkerThreads);
  Sessions sessions(
      workers.executor(),
      [](rd_client::SessionConfig c, base::Receiver<rd_client::SessionInput> in,
         base::Sender<rd_client::SessionOutput> out) {
        return rd_client::run_session(std::move(c), std::move(in), std::move(out));
      },
      [] { return platform::host_name(platform::Env::process(), "pemvo-desktop"); });
  Downloads downloads;
  platform::Autostart autostart(env, {"Pemvo Desktop", "pemvo-desktop", exe, {"--background"}});
  std::unique_ptr<platform::Clipboard> clipboard;
  // Before the sessions' workers stop, so that no job is left unanswered
  // behind a stopped run time; after `clipboard`, which its jobs use.
  base::JobThread clipboard_thread;

  IpcServices services;
  std::unique_ptr<Shell> shell;
  const bool automation = env.get("PEMVO_DESKTOP_AUTOMATION") == "1";
  auto made = Shell::create(
      [&services](std::string_view command, IpcArgs a, Respond respond) {
        return dispatch(services, command, a, std::move(respond));
      },
      automation);
  if (!made.ok()) startup_failure(made.error().message());
  shell = std::move(*made);

  services.sessions = &sessions;
  services.downloads = &downloads;
  services.settings = {config_folder(env), exe.parent_path() / "server.json"};
  services.clipboard = [&clipboard]() -> base::Result<platform::Clipboard*> {
    if (!clipboard) {
      auto opened = platform::open_x11_clipboard("", kClipboardReadLimit);
      if (!opened.ok()) return std::move(opened).error();
      clipboard = std::move(*opened);
    }
    return clipboard.get();
  };
  services.clipboard_jobs = [&workers, &clipboard_thread](std::function<void()> job) {
    boost::asio::co_spawn(workers.executor(),
                          clipboard_thread.post([job = std::move(job)](const base::CancelToken&) { job(); }),
                          boost::asio::detached);
  };
  services.autostart = &autostart;
  account::AccountService account_service(
      [] { return platform::host_name(platform::Env::process(), "pemvo-desktop"); });
  services.account = [&account_service](std::string_view command, IpcArgs a, Respond respond) {
    account_service.run(command, a, [respond = std::move(respond)](bool ok, std::string json) {
      respond(IpcReply{ok, std::move(json)});
    });
  };
  services.channel = [&shell](uint64_t id) { return shell->channel(id); };
  services.save_dialog = [&shell](std::string name, auto chosen) {
    shell->save_dialog(std::move(name), std::move(chosen));
  };

  platform::TrayMenu menu;
  menu.id = "pemvo";
  menu.tooltip = "Pemvo Desktop";
  menu.icon = shell->icon();
  menu.items = {{"show", "開啟 Pemvo Desktop"}, {"quit", "結束"}};
  menu.on_activate = [&shell] { shell->show(); };
  menu.on_item = [&shell](const std::string& item) {
    if (item == "quit") gtk_main_quit();
    if (item == "show") shell->show();
  };
  auto tray = platform::Tray::start(std::move(menu));
  if (!tray.ok()) startup_failure(tray.error().message());

  (*instance)->listen([&shell](platform::SingleInstance::Handover h) {
    const bool quit = has_arg(h.args, "--quit");
    post_to_main([&shell, quit] {
      if (quit) {
        gtk_main_quit();
      } else {
        shell->show();
      }
    });
  });

  if (!has_arg(args, "--background")) shell->show();
  gtk_main();

  instance->reset();  // no more hand-overs reach the window
  tray->reset();
  workers.stop();
  shell.reset();
  return 0;
}

}  // namespace
}  // namespace pemvo::desktop

int main(int argc, char** argv) { return pemvo::desktop::app_main(argc, argv); }
