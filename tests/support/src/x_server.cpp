/*
 * Starts X servers as child processes and draws on them as an ordinary client. start_xvfb and
 * start_xorg_dummy build a command line, and launch() runs it, reads the display number from a
 * pipe and waits until a client can connect. An XServer owns its child's pid and, for Xorg, a
 * scratch directory; pid_ is -1 whenever there is no child left to kill. restart() goes through
 * launch() again and takes over the new child.
 */
#include "test_support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/random.h"
#include "platform/broken_pipe.h"
#include "platform/x11_connect.h"

namespace pemvo::test_support {

using base::Error;
using base::Result;

namespace {

// Returns an empty string on failure and leaves errno for the caller to report.
std::string make_scratch_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pemvo-x-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

bool can_connect(const std::string& display) {
  xcb_connection_t* c = platform::connect_x_display(display).connection;
  if (c != nullptr) xcb_disconnect(c);
  return c != nullptr;
}

}  // namespace

Result<std::unique_ptr<XServer>> XServer::launch(std::vector<std::string> argv,
                                                 std::string scratch_dir,
                                                 const std::string& display) {
  // Tests kill their servers while clients still write to them.
  platform::ignore_broken_pipe();
  // Kept without the display and -displayfd, which launch() adds anew when restart() passes this
  // list again.
  std::vector<std::string> given = argv;
  if (!display.empty()) argv.insert(argv.begin() + 1, display);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno).context("pipe");
  // The write end must survive exec: hand the server a non-CLOEXEC copy.
  int child_fd = fcntl(fds[1], F_DUPFD, 3);
  // With a display given, the command becomes "Xvfb -displayfd 5 :1234 -screen ...", if child_fd
  // is 5.
  argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(child_fd)});
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return Error::from_errno(errno).context("fork");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // Its own process group keeps signals meant for the test's group, such as Ctrl-C in a
    // terminal, from reaching the server directly.
    setpgid(0, 0);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // With both write ends closed here, a server that dies early shows up as end of file on fds[0].
  close(child_fd);
  close(fds[1]);

  // From here on every early return destroys this object, which ends the child and removes the
  // scratch directory.
  auto server = std::unique_ptr<XServer>(new XServer());
  server->pid_ = pid;
  server->argv_ = std::move(given);
  server->scratch_dir_ = std::move(scratch_dir);

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number ends with a newline and may arrive in pieces: "12" alone could still become "123".
  // A poll that fails or times out goes round again, and the deadline check ends the loop.
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fds[0], POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    return Error(fmt::format("{} did not report a display number", argv[0]));
  }
  server->display_ = ":" + number;
  // A server that reported its number can still give up on it (another
  // server's lock): stop waiting once it has exited.
  bool exited = false;
  for (int i = 0; i < 100 && !can_connect(server->display_); ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been reaped, so its pid may be reused and must not be signalled later.
      server->pid_ = -1;
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // exited is checked first because connecting alone proves nothing: if our server gave up,
  // another one may be answering on that display.
  if (exited || !can_connect(server->display_)) {
    return Error(fmt::format("cannot connect to {} started by {}", server->display_, argv[0]));
  }
  return server;
}

Result<std::unique_ptr<XServer>> XServer::start_xvfb(const XvfbOptions& options) {
  // -noreset keeps the server from resetting when its last client leaves, which the connection
  // test in launch() would otherwise trigger.
  std::vector<std::string> argv{"Xvfb",   "-screen", "0",
                                fmt::format("{}x{}x24", options.width, options.height),
                                "-nolisten", "tcp", "-noreset"};
  if (!options.mit_shm) {
    argv.push_back("-extension");
    argv.push_back("MIT-SHM");
  }
  if (!options.restartable) return launch(std::move(argv), {});
  Result<std::unique_ptr<XServer>> last = Error("no display number tried");
  // A number without a lock file can still be taken before our server claims it. launch() then
  // fails and another number is tried; after 20 attempts the last error is returned.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto number = 1000 + base::OsRandom::instance().uniform(59000);
    if (std::filesystem::exists(fmt::format("/tmp/.X{}-lock", number))) continue;
    last = launch(argv, {}, fmt::format(":{}", number));
    if (last) return last;
  }
  return last;
}

Result<std::unique_ptr<XServer>> XServer::start_xorg_dummy(uint32_t width, uint32_t height) {
  if (geteuid() != 0) return Error("Xorg with the dummy driver needs root");
  std::string dir = make_scratch_dir();
  if (dir.empty()) return Error::from_errno(errno).context("mkdtemp");
  const std::string conf = dir + "/xorg.conf";
  {
    std::ofstream out(conf);
    // The modeline is worked out from the size, with 16 extra pixels and lines for blanking. For
    // 1280x720 the pixel clock is 1296 * 736 * 60 / 1000000 + 1 = 58 MHz, and the timings are 1280
    // 1284 1288 1296 and 720 724 728 736. The added 1 makes up for the division rounding down, so
    // the refresh rate does not fall below 60 Hz.
    out << "Section \"ServerFlags\"\n"
           "  Option \"AutoAddDevices\" \"false\"\n"
           "  Option \"AutoEnableDevices\" \"false\"\n"
           "  Option \"DontVTSwitch\" \"true\"\n"
           "EndSection\n"
           "Section \"Device\"\n"
           "  Identifier \"dummy\"\n"
           "  Driver \"dummy\"\n"
           "  VideoRam 512000\n"
           "EndSection\n"
           "Section \"Monitor\"\n"
           "  Identifier \"monitor\"\n"
           "  HorizSync 5.0-1000.0\n"
           "  VertRefresh 5.0-200.0\n"
        << fmt::format("  Modeline \"{0}x{1}\" {2} {0} {3} {4} {5} {1} {6} {7} {8}\n", width,
                       height, (width + 16) * (height + 16) * 60 / 1000000 + 1, width + 4,
                       width + 8, width + 16, height + 4, height + 8, height + 16)
        << "EndSection\n"
           "Section \"Screen\"\n"
           "  Identifier \"screen\"\n"
           "  Device \"dummy\"\n"
           "  Monitor \"monitor\"\n"
           "  DefaultDepth 24\n"
           "  SubSection \"Display\"\n"
           "    Depth 24\n"
        << fmt::format("    Modes \"{}x{}\"\n    Virtual {} {}\n", width, height, width, height)
        << "  EndSubSection\n"
           "EndSection\n";
  }
  std::vector<std::string> argv{"Xorg",     "-config",    conf,       "-configdir", dir,
                                "-logfile", dir + "/log", "-nolisten", "tcp",        "-noreset",
                                "-novtswitch", "-sharevts", "-keeptty"};
  // The directory goes along to the server object, since the configuration must outlive this call
  // for restart() to use it.
  return launch(std::move(argv), dir);
}

// Blocks until the command ends. The result is 127 if it could not be executed and -1 if the fork
// failed or a signal ended it. Its stdout is discarded, while stderr stays that of the test.
int XServer::run(const std::vector<std::string>& argv) const {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("DISPLAY", display_.c_str(), 1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void XServer::kill_now() {
  // Makes a second call harmless, such as the one from the destructor after a test has already
  // ended the server.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // SIGTERM lets the server remove its lock file and socket, which restart() relies on to get the
  // same display. After 100 waits of 20 ms, about 2 seconds, it is killed outright.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

Result<void> XServer::restart() {
  kill_now();
  // The scratch directory is not passed on: the temporary object would delete it on return, while
  // this object still needs the files in it.
  auto again = launch(argv_, {}, display_);
  if (!again) return std::move(again).error();
  if ((*again)->display_ != display_) {
    return Error(fmt::format("{} came back as {}", display_, (*again)->display_));
  }
  // Taking the pid out of the temporary object keeps its destructor from killing the new server.
  // In the error return above, that destructor does end the server.
  pid_ = std::exchange((*again)->pid_, -1);
  return {};
}

XServer::~XServer() {
  kill_now();
  if (!scratch_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir_, ec);
  }
}

// Closing the connection also makes the server destroy the windows made through it, so the painted
// areas last only as long as the painter.
struct XPainter::Impl {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  std::vector<xcb_window_t> windows;
  ~Impl() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

// Defined here because unique_ptr needs the complete Impl to delete it.
XPainter::~XPainter() = default;

Result<std::unique_ptr<XPainter>> XPainter::connect(const std::string& display) {
  auto p = std::unique_ptr<XPainter>(new XPainter());
  p->impl_ = std::make_unique<Impl>();
  const auto x = platform::connect_x_display(display);
  if (x.connection == nullptr) return Error(fmt::format("painter cannot connect to {}", display));
  p->impl_->c = x.connection;
  const int num = x.screen_number;
  // The setup data lists the screens in order, so stepping num times reaches the one chosen by the
  // connection.
  auto it = xcb_setup_roots_iterator(xcb_get_setup(p->impl_->c));
  for (int i = 0; i < num; ++i) xcb_screen_next(&it);
  p->impl_->screen = it.data;
  return p;
}

Result<void> XPainter::fill(int x, int y, uint32_t w, uint32_t h, uint32_t rgb) {
  xcb_connection_t* c = impl_->c;
  xcb_window_t win = xcb_generate_id(c);
  // The window's background is the colour: the server paints it on map
  // and again on every expose, like an application redrawing itself.
  uint32_t values[] = {rgb, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, impl_->screen->root, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                    0, XCB_WINDOW_CLASS_INPUT_OUTPUT, impl_->screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  impl_->windows.push_back(win);
  // Asking for the input focus is only a round trip: the server handles a client's requests in
  // order, so its reply means the window has been created and mapped. On a broken connection the
  // reply is null, which free accepts, and the check below reports the loss.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (xcb_connection_has_error(c) != 0) return Error("painter lost its X connection");
  return {};
}

}  // namespace pemvo::test_support
