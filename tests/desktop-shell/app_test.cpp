// The program as a user starts it: its own copy in a fresh folder, private
// display, session bus and XDG folders, so that parallel runs share nothing.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_support/process.h"
#include "test_support/x_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pemvo::test_support::TempDir;
using pemvo::test_support::XServer;

// One child process, owned by this object: a test that leaves early still ends it, because the
// destructor kills and reaps what wait() has not seen exit.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Append mode lets several processes share one log, as all starts of the program in a test
      // do, without writing over each other's lines.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
      // execve finds the end of both arrays by a null pointer.
      a.push_back(nullptr);
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // Once wait() has reaped the child its pid may belong to another process, so it must not be
    // signalled any more.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, or -1 when it is still running after `limit`.
  int wait(std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs and its pid once it has ended, which
      // also reaps it.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal is told apart from a normal exit as a shell does it: SIGKILL, number
        // 9, gives 137. A program that could not be executed gives 127.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Polls a condition that another process changes.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  // The steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Runs one waiting event of the default GLib context without blocking. The Watcher's method
    // handler is called from here, so a plain sleep would leave its list empty.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Pixel (x, y) of the icon the program ships, 0xAARRGGBB.
uint32_t icon_pixel(int x, int y) {
  // Loaded on the first call and kept for the rest of the run. A failed load gives 0 for each
  // pixel.
  static GdkPixbuf* icon = gdk_pixbuf_new_from_file(PEMVO_SOURCE_DIR "/apps/desktop/ui/icon.png", nullptr);
  if (!icon) return 0;
  // Rows may be padded, so the step from one row to the next is the rowstride and not width times
  // channels.
  const guchar* p = gdk_pixbuf_read_pixels(icon) + ptrdiff_t(y) * gdk_pixbuf_get_rowstride(icon) +
                    x * gdk_pixbuf_get_n_channels(icon);
  // A picture without alpha counts as opaque, so pure red comes out as 0xFFFF0000.
  const uint32_t a = gdk_pixbuf_get_has_alpha(icon) ? p[3] : 255;
  return a << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Gives each test a folder, an X server and a session bus of its own. Members are destroyed in
// reverse order, so the bus daemon is killed first, then the X server goes, and the folder that
// holds their files goes last.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"rt", "cfg", "etc", "bin"}) fs::create_directories(dir_ / d);
    // The XDG rules ask for a runtime folder that its owner alone can enter.
    fs::permissions(dir_ / "rt", fs::perms::owner_all);
    // The program is copied so that the server.json beside it is the one written here.
    fs::copy_file(PEMVO_DESKTOP_BINARY, exe());
    std::ofstream(dir_ / "bin" / "server.json") << R"({"server":"seed.example"})";
    // The display must be up before env() can name it.
    auto x = XServer::start_xvfb();
    ASSERT_TRUE(x.ok()) << x.error().message();
    x_ = std::move(*x);
    bus_address_ = "unix:path=" + (dir_ / "bus").string();
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                                 "--nofork", "--address=" + bus_address_},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir_ / "bus.log");
    // The socket file exists from bind(), a moment before the daemon
    // listens: wait until it takes a connection.
    ASSERT_TRUE(eventually([&] {
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          bus_address_.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (c) g_object_unref(c);
      return c != nullptr;
    }));
  }

  fs::path exe() const { return dir_ / "bin" / "pemvo-desktop"; }

  // The whole environment of the child: execve adds nothing from the test's own, so settings of
  // the machine cannot leak in. Leaving out the display makes the start fail on purpose.
  std::vector<std::string> env(bool with_display = true) const {
    std::vector<std::string> e = {
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_.path().string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "rt").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "cfg").string(),
        "XDG_CONFIG_DIRS=" + (dir_ / "etc").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
        "NO_AT_BRIDGE=1",
    };
    if (with_display) e.push_back("DISPLAY=" + x_->display());
    return e;
  }

  std::unique_ptr<Child> start(std::vector<std::string> args = {}, bool with_display = true) {
    return start_with(env(with_display), std::move(args));
  }
  std::unique_ptr<Child> start_with(const std::vector<std::string>& environment, std::vector<std::string> args = {}) {
    // The path goes in front as argv[0], which Child also uses as the file to execute.
    args.insert(args.begin(), exe().string());
    return std::make_unique<Child>(args, environment, dir_ / "app.log");
  }

  // The first picture of the window's _NET_WM_ICON: width, height and its
  // pixel (x, y) as 0xAARRGGBB; zeros when there is none.
  std::array<uint32_t, 3> window_icon(const std::string& window, int x, int y) const {
    xcb_connection_t* c = xcb_connect(x_->display().c_str(), nullptr);
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 12, "_NET_WM_ICON"), nullptr);
    // Stays all zero if the atom, the property or the pixel asked for is not there.
    std::array<uint32_t, 3> out{0, 0, 0};
    if (atom) {
      // The length is counted in 32-bit units, so up to 4 MiB are read; a 128 × 128 icon needs 2 +
      // 16384 units.
      auto* r = xcb_get_property_reply(
          c, xcb_get_property(c, 0, std::stoul(window), atom->atom, XCB_ATOM_CARDINAL, 0, 1 << 20), nullptr);
      if (r && r->format == 32) {
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
        const size_t n = size_t(xcb_get_property_value_length(r)) / 4;
        // The two size words are read after the check that they exist. Then the whole picture must
        // fit in the data and the point must lie inside it.
        if (n >= 2 && n >= 2 + size_t(v[0]) * v[1] && uint32_t(x) < v[0] && uint32_t(y) < v[1]) {
          // Pixels follow the two size words row by row: in a picture 128 wide, (64, 64) is at 2 +
          // 64 * 128 + 64 = 8258.
          out = {v[0], v[1], v[2 + size_t(y) * v[0] + size_t(x)]};
        }
      }
      free(r);
      free(atom);
    }
    xcb_disconnect(c);
    return out;
  }

  // The main window's id when it is mapped.
  std::optional<std::string> visible_window() const {
    auto out = pemvo::test_support::run_command(
        {"env", "DISPLAY=" + x_->display(), "xdotool", "search", "--onlyvisible", "--name", "^Pemvo$"});
    // A failed search and an empty one both count as no window.
    if (!out.ok() || out->exit_code != 0 || out->out.empty()) return std::nullopt;
    // xdotool prints one id per line, and the first is taken.
    return out->out.substr(0, out->out.find('\n'));
  }

  // What a window manager sends when the user closes the window.
  void request_close(const std::string& window) const {
    xcb_connection_t* c = xcb_connect(x_->display().c_str(), nullptr);
    auto atom = [&](const char* name) {
      auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
      xcb_atom_t a = r->atom;
      free(r);
      return a;
    };
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = static_cast<xcb_window_t>(std::stoul(window));
    ev.type = atom("WM_PROTOCOLS");
    // By the X conventions a close request is a WM_PROTOCOLS message whose first word names
    // WM_DELETE_WINDOW and whose second is a time. The window stays, and its program decides what
    // to do.
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // Waits until the server has taken the request: a connection closed with
    // requests still unread is dropped whole, and the close would be lost.
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_send_event_checked(c, 0, ev.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev)));
    EXPECT_EQ(error, nullptr);
    free(error);
    xcb_disconnect(c);
  }

  // One close request; the window must go.
  bool close_and_wait_hidden(const std::string& window) const {
    request_close(window);
    return eventually([&] { return !visible_window().has_value(); });
  }

  // Holds the output of all starts in this test so far, since they append to the same file.
  std::string log() const {
    std::ifstream in(dir_ / "app.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  std::unique_ptr<XServer> x_;
  std::string bus_address_;
  std::unique_ptr<Child> bus_;
};

TEST_F(AppTest, NoDisplayIsAStartupFailure) {
  auto app = start({}, false);
  EXPECT_EQ(app->wait(), 101);
  // rfind with position 0 can match at the very start alone, so the log must begin with this text.
  EXPECT_EQ(log().rfind("Pemvo Desktop 啟動失敗: ", 0), 0u) << log();
}

TEST_F(AppTest, PageShowsCloseHidesAndQuitEndsBoth) {
  auto app = start();
  ASSERT_TRUE(eventually([&] { return visible_window().has_value(); })) << log();
  const std::string window = *visible_window();
  // The application icon is the window's.
  const auto [icon_width, icon_height, middle] = window_icon(window, 64, 64);
  EXPECT_EQ(icon_width, 128u);
  EXPECT_EQ(icon_height, 128u);
  // Compares the middle pixel with the shipped file, so an icon of the right size but with another
  // picture fails.
  EXPECT_EQ(middle, icon_pixel(64, 64));
  // The page painted: the window is not one flat colour.
  const fs::path shot = dir_ / "shot.png";
  // The window can be mapped before its page has painted, so a new shot is taken on each round.
  // identify prints the number of distinct colours, and "1" means a flat window.
  ASSERT_TRUE(eventually([&] {
    auto r = pemvo::test_support::run_command({"env", "DISPLAY=" + x_->display(), "import", "-window", window,
                                               shot.string()});
    auto colours = pemvo::test_support::run_command({"identify", "-format", "%k", shot.string()});
    return r.ok() && r->exit_code == 0 && colours.ok() && colours->out != "1";
  }));
  ASSERT_TRUE(close_and_wait_hidden(window)) << log();
  EXPECT_EQ(app->wait(1s), -1);  // still running in the tray
  // A second start shows the running instance's window and ends.
  auto second = start({"--background"});
  EXPECT_EQ(second->wait(), 0);
  ASSERT_TRUE(eventually([&] { return visible_window().has_value(); }));
  auto quit = start({"--quit"});
  EXPECT_EQ(quit->wait(), 0);
  EXPECT_EQ(app->wait(), 0);
}

TEST_F(AppTest, BackgroundStartsHiddenAndQuitAloneNeverStarts) {
  // With no instance running, --quit has nothing to end and still counts as success.
  auto quit_only = start({"--quit"});
  EXPECT_EQ(quit_only->wait(), 0);
  // Neither "--QUIT" nor "--quit=1" counts as --quit: the program must go on running, which the
  // wait below checks.
  auto app = start({"--background", "--QUIT", "--quit=1"});
  // The instance is up (a hand-over is taken) but shows nothing.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "rt" / "com.quillmark.pemvo.desktop" / "instance.sock"); }));
  // The two seconds also give a window that should not appear the time to do so.
  EXPECT_EQ(app->wait(2s), -1);
  EXPECT_FALSE(visible_window().has_value());
  auto quit = start({"--quit"});
  EXPECT_EQ(quit->wait(), 0);
  EXPECT_EQ(app->wait(), 0);
}

// Without a runtime folder the lock and the socket go to the user's cache
// folder, which no other account can create first; a folder there that is
// not this account's alone is refused.
TEST_F(AppTest, WithoutARuntimeFolderTheInstanceLivesInTheCacheFolder) {
  std::vector<std::string> no_runtime = env();
  // The other variables stay, so HOME still points into the test folder and the cache folder is
  // made there.
  std::erase_if(no_runtime, [](const std::string& v) { return v.rfind("XDG_RUNTIME_DIR=", 0) == 0; });
  const fs::path folder = dir_ / ".cache" / "com.quillmark.pemvo.desktop";
  auto app = start_with(no_runtime, {"--background"});
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "instance.sock"); })) << log();
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // Uses the same reduced environment, so that it looks for the instance in the cache folder too.
  auto quit = start_with(no_runtime, {"--quit"});
  EXPECT_EQ(quit->wait(), 0);
  EXPECT_EQ(app->wait(), 0);

  // A folder others may write into.
  fs::permissions(folder, fs::perms::all);
  // The first instance has ended by now, so this start has to judge the folder itself instead of
  // handing over.
  auto refused = start_with(no_runtime);
  EXPECT_EQ(refused->wait(), 101);
  // Searches the whole log, because the first two starts may have written to it before.
  EXPECT_NE(log().find("Pemvo Desktop 啟動失敗: instance folder " + folder.string() + " is not private to this user"),
            std::string::npos)
      << log();
}

// A StatusNotifierWatcher of our own on the private bus.
class Watcher {
 public:
  explicit Watcher(GDBusConnection* bus) : bus_(bus) {
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "</interface></node>";
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* inv, gpointer user) {
          const gchar* name = nullptr;
          // "&s" lends a pointer into the parameters; the list stores its own copy of the text.
          g_variant_get(params, "(&s)", &name);
          static_cast<Watcher*>(user)->items.push_back(name);
          // The call has no result, but without this empty reply the caller would wait until its
          // time-out.
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    // The object is registered before the name is taken, so that a program that sees the name
    // appear can call it at once. The handler gets this object's address, so a Watcher must stay
    // where it was built.
    reg_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                             nullptr, nullptr);
    own_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  ~Watcher() {
    g_bus_unown_name(own_);
    g_dbus_connection_unregister_object(bus_, reg_);
    g_dbus_node_info_unref(node_);
  }
  std::vector<std::string> items;

 private:
  GDBusConnection* bus_;
  GDBusNodeInfo* node_;
  guint reg_, own_;
};

TEST_F(AppTest, TrayItemWithItsMenu) {
  // Connects by address, because the usual session bus lookup would follow the environment of the
  // test process and not the private bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(bus);
  auto app = start({"--background"});
  // The name is made of the program's process id and a running number, here 1, so it is known
  // before the item appears.
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(app->pid()) + "-1";
  auto has_owner = [&] {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", item.c_str()), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // "(b)" writes a gboolean, which is as wide as an int, so a C++ bool would be too small. A
    // failed call leaves it FALSE and is tried again.
    gboolean owned = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
    }
    return owned == TRUE;
  };
  // No watcher on the bus: the item is published all the same.
  ASSERT_TRUE(eventually(has_owner)) << log();
  // A watcher that comes later is told about it.
  Watcher watcher(bus);
  ASSERT_TRUE(eventually([&] { return !watcher.items.empty(); }));
  EXPECT_EQ(watcher.items[0], item);

  auto call = [&](const char* path, const char* iface, const char* method, GVariant* args) {
    GError* error = nullptr;
    // The call takes over the floating arguments, and the result belongs to the caller, who must
    // release it.
    GVariant* r = g_dbus_connection_call_sync(bus, item.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_TRUE(r) << method << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return r;
  };
  auto property = [&](const char* name) {
    GVariant* r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    // Printed without type marks, a string comes out in single quotes, as the expected values
    // below show.
    gchar* text = g_variant_print(v, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  };
  EXPECT_EQ(property("Id"), "'pemvo'");
  // The application icon, as one 128 × 128 picture of A, R, G, B bytes.
  {
    GVariant* r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
    GVariant* pixmaps = nullptr;
    g_variant_get(r, "(v)", &pixmaps);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    // The pointer leads into the data of "bytes", which is therefore released after the pixels are
    // compared.
    const auto* argb = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(width, 128);
    EXPECT_EQ(height, 128);
    ASSERT_EQ(size, 128u * 128u * 4u);
    // The point (100, 20) lies off the diagonal, so exchanged x and y would be noticed. Its bytes
    // start at (20 * 128 + 100) * 4 = 10640.
    for (const auto& [x, y] : {std::pair{64, 64}, std::pair{0, 0}, std::pair{100, 20}}) {
      const uint8_t* p = argb + (size_t(y) * 128 + size_t(x)) * 4;
      EXPECT_EQ(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3], icon_pixel(x, y))
          << x << "," << y;
    }
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);
    g_variant_unref(r);
  }
  EXPECT_EQ(property("ToolTip"), "('', [], 'Pemvo Desktop', '')");
  const gchar* all_properties[] = {nullptr};
  // Asks for the tree below the root item 0: depth -1 means all levels, and an empty list of names
  // means all properties.
  GVariant* layout = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii^as)", 0, -1, all_properties));
  gchar* printed = g_variant_print(layout, FALSE);
  const std::string menu = printed;
  g_free(printed);
  g_variant_unref(layout);
  // The numbers 1 and 2 are the item ids that the click events below send back.
  EXPECT_NE(menu.find("<(1, {'label': <'開啟 Pemvo Desktop'>"), std::string::npos) << menu;
  EXPECT_NE(menu.find("<(2, {'label': <'結束'>"), std::string::npos) << menu;

  // The window must be hidden first, or its being visible later would not show that Activate
  // worked.
  ASSERT_FALSE(visible_window().has_value());
  g_variant_unref(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0)));
  ASSERT_TRUE(eventually([&] { return visible_window().has_value(); }));
  // Hidden again so that the click on the first menu item has something to change.
  ASSERT_TRUE(close_and_wait_hidden(*visible_window())) << log();
  g_variant_unref(call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u)));
  ASSERT_TRUE(eventually([&] { return visible_window().has_value(); }));
  g_variant_unref(call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u)));
  EXPECT_EQ(app->wait(), 0);
  g_object_unref(bus);
}

}  // namespace
