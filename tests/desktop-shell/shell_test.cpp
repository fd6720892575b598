// The real window and web view under a private display: the page's bridge,
// its commands and channels, and the secure context WebCodecs needs.
#include "main/shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include <xcb/xcb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/job_thread.h"
#include "base/thread.h"
#include "main/dispatcher.h"
#include "main/main_loop.h"
#include "main/sessions.h"
#include "page_script.h"
#include "platform/autostart.h"
#include "platform/clipboard.h"
#include "platform/env.h"
#include "test_support/process.h"
#include "test_support/x_server.h"

namespace pemvo::desktop {
namespace {

using namespace std::chrono_literals;

// Spins the main loop until `done` or the limit.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// A session that shows the page a route, an event and one key frame, then
// waits for its end.
base::Task<rd_client::SessionEnd> show_and_wait(rd_client::SessionConfig, base::Receiver<rd_client::SessionInput> in,
                                                base::Sender<rd_client::SessionOutput> out) {
  rd_client::SessionOutput route = rd_client::output::Route{"direct"};
  co_await out.send(std::move(route));
  rd_client::SessionOutput event = rd_viewer::Event(rd_viewer::event::WaitingAccept{});
  co_await out.send(std::move(event));
  rd_viewer::ScreenFrame frame;
  frame.key = true;
  frame.codec = 2;
  frame.data = rd_proto::Bytes(std::vector<uint8_t>(300'000, 7));
  rd_client::SessionOutput video = rd_client::output::Video{frame, nullptr};
  co_await out.send(std::move(video));
  while (auto item = co_await in.receive()) {
    if (std::holds_alternative<rd_client::input::Close>(*item)) break;
  }
  co_return std::nullopt;
}

unsigned long x11_window_id(GtkWidget* w);

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = test_support::XServer::start_xvfb();
    ASSERT_TRUE(x.ok()) << x.error().message();
    xserver_ = std::move(*x).release();
    setenv("DISPLAY", xserver_->display().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // The presenter a machine without a GPU gets, whatever this one has.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    std::atexit(stop_server_at_exit);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  // GTK keeps its display until the process ends (closing it leaves GTK
  // objects behind that complain), so the server is stopped at exit.
  static void stop_server_at_exit() { delete std::exchange(xserver_, nullptr); }

  void SetUp() override {
    io_thread_ = base::OwnedThread([this](const base::CancelToken&) {
      auto guard = boost::asio::make_work_guard(io_);
      io_.run();
    });
    sessions_ = std::make_unique<Sessions>(io_.get_executor(), show_and_wait, [] { return std::string("t"); });
    services_.sessions = sessions_.get();
    services_.downloads = &downloads_;
    services_.settings = {dir_ / "cfg", dir_ / "server.json"};
    auto made = Shell::create([this](std::string_view c, IpcArgs a, Respond r) {
      return dispatch(services_, c, a, std::move(r));
    });
    ASSERT_TRUE(made.ok()) << made.error().message();
    shell_ = std::move(*made);
    services_.channel = [this](uint64_t id) { return shell_->channel(id); };
    services_.save_dialog = [this](std::string name, auto chosen) {
      shell_->save_dialog(std::move(name), std::move(chosen));
    };
    services_.clipboard = [this]() -> base::Result<platform::Clipboard*> {
      if (!clipboard_) {
        auto opened = platform::open_x11_clipboard(xserver_->display(), kClipboardReadLimit);
        if (!opened.ok()) return std::move(opened).error();
        clipboard_ = std::move(*opened);
      }
      return clipboard_.get();
    };
    clipboard_thread_ = std::make_unique<base::JobThread>();
    services_.clipboard_jobs = [this](std::function<void()> job) {
      boost::asio::co_spawn(io_, clipboard_thread_->post([job = std::move(job)](const base::CancelToken&) { job(); }),
                            boost::asio::detached);
    };
    autostart_ = std::make_unique<platform::Autostart>(
        platform::Env::fixed({{"XDG_CONFIG_DIRS", (dir_ / "etc").string() + ":/nowhere"},
                              {"XDG_CONFIG_HOME", (dir_ / "home").string()}}),
        platform::AutostartEntry{"Pemvo Desktop", "pemvo-desktop", "/opt/pemvo/pemvo-desktop", {"--background"}});
    services_.autostart = autostart_.get();
    shell_->show();
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(shell_->view()); }));
  }

  void TearDown() override {
    clipboard_thread_.reset();
    clipboard_.reset();
    io_.stop();
    io_thread_.stop_and_join();
    shell_.reset();
    sessions_.reset();
  }

  // Runs an async function body in the page; its result as JSON.
  std::string run_js(const std::string& body) {
    auto result = run_page_script(shell_->view(), body, 60s);
    EXPECT_TRUE(result.has_value()) << "the page's script did not settle";
    return result.value_or("timed out");
  }

  static test_support::XServer* xserver_;
  test_support::TempDir dir_;
  boost::asio::io_context io_;
  base::OwnedThread io_thread_;
  Downloads downloads_;
  std::unique_ptr<Sessions> sessions_;
  IpcServices services_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<platform::Clipboard> clipboard_;
  std::unique_ptr<base::JobThread> clipboard_thread_;
  std::unique_ptr<platform::Autostart> autostart_;

  // Waits for a mapped top-level window that `is` picks.
  static GtkWidget* wait_window(const std::function<bool(GtkWidget*)>& is, std::chrono::seconds limit = 60s) {
    GtkWidget* found = nullptr;
    spin_until(
        [&] {
          GList* all = gtk_window_list_toplevels();
          for (GList* l = all; l; l = l->next) {
            if (is(GTK_WIDGET(l->data)) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
          }
          g_list_free(all);
          return found != nullptr;
        },
        limit);
    return found;
  }
  static bool is_save_dialog(GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }

  // Focuses `window` and types into it with xdotool.
  void type_into(GtkWidget* window, const std::vector<std::string>& keys) {
    const std::string xid = std::to_string(x11_window_id(window));
    std::vector<std::string> argv = {"env", "DISPLAY=" + xserver_->display(), "xdotool", "windowfocus", "--sync", xid};
    argv.insert(argv.end(), keys.begin(), keys.end());
    // GTK reports the dialog mapped before the X server has made it viewable; until then the
    // focus request fails with BadMatch, so it is repeated until the server takes it.
    std::string last_error;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto r = test_support::run_command(argv);
      if (r.ok() && r->exit_code == 0) return;
      last_error = r.ok() ? r->err : r.error().message();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << last_error;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits for the save dialog, focuses it and types into it.
  void answer_dialog(const std::vector<std::string>& keys) {
    GtkWidget* dialog = wait_window(is_save_dialog);
    ASSERT_TRUE(dialog);
    type_into(dialog, keys);
  }

  // Types `path` into the save dialog's name field, until the field holds
  // exactly that: the field completes names while they are typed, and on a
  // loaded machine a completion can land in the middle of the typing.
  void type_path(const std::string& path) {
    std::string shown;
    for (int attempt = 0; attempt < 3; ++attempt) {
      answer_dialog({"key", "ctrl+a", "type", path});
      GtkWidget* dialog = wait_window(is_save_dialog);
      ASSERT_TRUE(dialog);
      if (spin_until([&] { return (shown = name_field(dialog)) == path; }, 5s)) return;
    }
    FAIL() << "the name field holds " << shown << " after typing " << path;
  }

  static std::string name_field(GtkWidget* dialog) {
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
    std::string out = name ? name : "";
    g_free(name);
    return out;
  }

  // The dialogs now mapped, for a failure's message.
  static std::string dialogs_shown() {
    std::string out = "dialogs shown:";
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (!gtk_widget_get_mapped(w)) continue;
      if (GTK_IS_FILE_CHOOSER_DIALOG(w)) out += " a file chooser with the name " + name_field(w);
      if (GTK_IS_MESSAGE_DIALOG(w)) out += " a question";
    }
    g_list_free(all);
    return out;
  }
};
test_support::XServer* ShellTest::xserver_ = nullptr;

TEST_F(ShellTest, SecureContextHasTheDecoders) {
  EXPECT_EQ(run_js("return [isSecureContext, typeof VideoDecoder, typeof AudioDecoder];"),
            R"([true,"function","function"])");
  EXPECT_EQ(run_js("return location.href;"), R"("pemvo://app/index.html")");
  // Repaints go over in shared memory: the page is told to draw changed areas.
  EXPECT_EQ(run_js("return pemvo.drawChangedAreas;"), "true");
}

TEST_F(ShellTest, CommandsRoundTripThroughTheBridge) {
  EXPECT_EQ(run_js(R"(
    await pemvo.invoke('save_settings', {settings: {server: '中.example', recent: [{id: '1'}]}});
    const s = await pemvo.invoke('load_settings');
    return [s.server, s.recent[0].name, s.clipboard];)"),
            R"(["中.example","",false])");
  EXPECT_EQ(run_js(R"(
    const out = [];
    for (const [c, a] of [['Load_settings', {}], ['rd_close', {id: -1}], ['rd_connect', {opts: {peer_id: ' '}}]]) {
      try { await pemvo.invoke(c, a); out.push('resolved'); } catch (e) { out.push(e); }
    }
    return out;)"),
            R"(["command Load_settings not found","invalid args `id` for command `rd_close`: invalid value: integer `-1`, expected u32","invalid args `events` for command `rd_connect`: command rd_connect missing required key events"])");
}

TEST_F(ShellTest, ChannelsCarryEventsAndVideoInOrder) {
  EXPECT_EQ(run_js(R"(
    const events = new pemvo.Channel(), video = new pemvo.Channel();
    const got = [];
    const ended = new Promise((resolve) => {
      events.onmessage = (m) => { got.push(m.type); if (m.type === 'ended') resolve(); };
    });
    const frame = new Promise((resolve) => { video.onmessage = (b) => resolve(b); });
    const id = await pemvo.invoke('rd_connect', {opts: {peer_id: '1 2'}, events, video});
    const packet = new Uint8Array(await frame);
    await pemvo.invoke('rd_close', {id});
    await ended;
    return [id, got, packet.length, packet[1], String.fromCharCode(...packet.slice(12, 15))];)"),
            R"([1,["route","waiting_accept","ended"],300015,1,"vp8"])");
}

// One answer to the page carries up to 1 MiB and ends after the message under
// way; the page then asks again. Messages larger than that, and those sent
// while the page is between answers, must arrive whole, in order and of the
// right kind.
TEST_F(ShellTest, ChannelMessagesSurviveTheEndOfEachAnswer) {
  const std::string id = run_js(R"(
    const ch = new pemvo.Channel();
    const got = [];
    window.all = new Promise((resolve) => {
      ch.onmessage = (m) => {
        if (m instanceof ArrayBuffer) {
          const b = new Uint8Array(m);
          m = [b.length, b[0], b[b.length >> 1], b[b.length - 1], b.every((x) => x === b[0])];
        }
        if (got.push(m) === 12) resolve(got);
      };
    });
    return JSON.parse(JSON.stringify(ch)).__channel__;)");
  PageChannelPtr ch = shell_->channel(std::stoull(id));
  const size_t sizes[] = {600u << 10, 600u << 10, 1, 0, 3u << 20, 3};
  // What each message holds is let go once the page has asked again after
  // the answer that carried it.
  std::atomic<int> let_go = 0;
  auto held = [&let_go] { return PageChannel::Held(nullptr, [&let_go](const void*) { ++let_go; }); };
  // From another thread, as sessions send; every other text in parts.
  base::OwnedThread sender([&](const base::CancelToken&) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      ASSERT_TRUE(ch->send_binary(std::vector<uint8_t>(sizes[i], static_cast<uint8_t>(i + 1)), held()));
      if (i % 2) {
        ASSERT_TRUE(ch->send_text_parts({R"({"n":)", "", std::to_string(i), "}"}, held()));
      } else {
        ASSERT_TRUE(ch->send_text(R"({"n":)" + std::to_string(i) + "}", held()));
      }
    }
  });
  sender.stop_and_join();
  // Told when the page has taken all but a megabyte, and then all of it.
  std::atomic<int> room = 0;
  ch->when_at_most(1u << 20, [&] {
    EXPECT_LE(ch->unsent_bytes(), 1u << 20);
    ch->when_at_most(0, [&] { room = 2; });
    if (room == 0) room = 1;
  });
  EXPECT_EQ(run_js("return await window.all;"),
            R"([[614400,1,1,1,true],{"n":0},[614400,2,2,2,true],{"n":1},[1,3,3,3,true],{"n":2},)"
            R"([0,null,null,null,true],{"n":3},[3145728,5,5,5,true],{"n":4},[3,6,6,6,true],{"n":5}])");
  EXPECT_EQ(ch->unsent_bytes(), 0u);
  EXPECT_TRUE(spin_until([&] { return room == 2; }, 10s));
  // By the time the page has asked again, or is gone.
  webkit_web_view_reload(shell_->view());
  EXPECT_TRUE(spin_until([&] { return let_go == 12; }, 10s));
}

// The page's answer is waiting for the next message when a new page comes:
// the old page's channels close (sends fail, nothing stays queued) and the
// new page's channels carry messages.
TEST_F(ShellTest, ANewPageClosesTheOldPagesChannels) {
  const std::string channel_js = R"(
    const ch = new pemvo.Channel();
    window.got = [];
    ch.onmessage = (m) => window.got.push(m);
    return JSON.parse(JSON.stringify(ch)).__channel__;)";
  const auto got = [&](size_t n) {
    return run_js("while (window.got.length < " + std::to_string(n) +
                  ") await new Promise((r) => setTimeout(r, 5)); return window.got;");
  };
  PageChannelPtr old_page = shell_->channel(std::stoull(run_js(channel_js)));
  ASSERT_TRUE(old_page->send_text(R"("first")"));
  ASSERT_TRUE(old_page->send_binary(std::vector<uint8_t>(300'000, 7)));
  EXPECT_EQ(got(2), R"(["first",{}])");

  webkit_web_view_reload(shell_->view());
  ASSERT_TRUE(spin_until([&] { return webkit_web_view_is_loading(shell_->view()); }));
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(shell_->view()); }));
  EXPECT_FALSE(old_page->send_text(R"("late")"));
  EXPECT_EQ(old_page->unsent_bytes(), 0u);

  PageChannelPtr new_page = shell_->channel(std::stoull(run_js(channel_js)));
  EXPECT_NE(new_page, old_page);
  ASSERT_TRUE(new_page->send_text(R"("second")"));
  EXPECT_EQ(got(1), R"(["second"])");
}

TEST_F(ShellTest, NavigationOffTheAppSchemeIsRefused) {
  EXPECT_EQ(run_js(R"(
    location.href = 'http://127.0.0.1:9/';
    await new Promise((r) => setTimeout(r, 300));
    return location.href;)"),
            R"("pemvo://app/index.html")");
}

TEST_F(ShellTest, FileOpenCancelledInTheRealDialog) {
  ASSERT_TRUE(downloads_.open(9, dir_ / "running.bin").ok());
  run_js("window.answer = pemvo.invoke('file_open', {id: 5, name: 'x'}); return 0;");
  answer_dialog({"key", "Escape"});
  EXPECT_EQ(run_js("return await window.answer;"), "false");
  EXPECT_TRUE(downloads_.active());  // the running download goes on
  EXPECT_EQ(run_js("return await pemvo.invoke('file_write', {id: 9, data: ''});"), "null");
}

TEST_F(ShellTest, FileOpenAcceptsAPathTypedIntoTheRealDialog) {
  const auto target = dir_ / "saved" / "picked.bin";
  std::filesystem::create_directories(target.parent_path());
  run_js("window.answer = pemvo.invoke('file_open', {id: 5, name: 'x'}); return 0;");
  // xdotool's `type` takes every argument after it as text: Return is a second call.
  type_path(target.string());
  answer_dialog({"key", "Return"});
  EXPECT_EQ(run_js("return await window.answer;"), "true");
  EXPECT_EQ(run_js("return await pemvo.invoke('file_write', {id: 5, data: 'aGk='});"), "null");
  EXPECT_EQ(run_js("return await pemvo.invoke('file_finish', {id: 5});"), "null");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");
}

// The host names the file: a name that climbs out of the folder lands, when
// the user takes the name as offered, in the folder the dialog shows.
TEST_F(ShellTest, FileOpenKeepsAHostsNameInTheFolderShown) {
  const auto shown = dir_ / "shown" / "inner";
  std::filesystem::create_directories(shown);
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(shown);
  run_js("window.answer = pemvo.invoke('file_open', {id: 5, name: '../escape.bin'}); return 0;");
  GtkWidget* dialog = wait_window(is_save_dialog);
  ASSERT_TRUE(dialog);
  std::string folder;
  ASSERT_TRUE(spin_until([&] {
    char* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    if (f) folder = f;
    g_free(f);
    return !folder.empty();
  }));
  std::filesystem::current_path(before);
  type_into(dialog, {"key", "Return"});
  EXPECT_EQ(run_js("return await window.answer;"), "true");
  EXPECT_EQ(run_js("return await pemvo.invoke('file_write', {id: 5, data: 'aGk='});"), "null");
  EXPECT_EQ(run_js("return await pemvo.invoke('file_finish', {id: 5});"), "null");
  const std::filesystem::path landed = std::filesystem::path(folder) / "escape.bin";
  std::ifstream in(landed);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi") << landed;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder).parent_path() / "escape.bin"));
  std::filesystem::remove(landed);
}

// Choosing a file that exists asks first; declining keeps it as it was.
TEST_F(ShellTest, FileOpenAsksBeforeReplacingAFile) {
  const auto target = dir_ / "saved" / "kept.txt";
  std::filesystem::create_directories(target.parent_path());
  std::ofstream(target) << "old";
  run_js("window.answer = pemvo.invoke('file_open', {id: 6, name: 'kept.txt'}); return 0;");
  type_path(target.string());
  // GTK asks in a dialog of its own with a main loop of its own: a source
  // spots it from inside that loop, and another thread declines it.
  struct Question {
    std::mutex mu;
    std::string xid;
  } question;
  const guint spotter = g_timeout_add(
      20,
      +[](gpointer p) -> gboolean {
        auto* q = static_cast<Question*>(p);
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
            std::lock_guard lk(q->mu);
            q->xid = std::to_string(x11_window_id(GTK_WIDGET(l->data)));
          }
        }
        g_list_free(all);
        return G_SOURCE_CONTINUE;
      },
      &question);
  std::atomic<bool> declined = false;
  base::OwnedThread decliner([&](const base::CancelToken& stop) {
    while (!stop.is_cancelled()) {
      std::string xid;
      {
        std::lock_guard lk(question.mu);
        xid = question.xid;
      }
      if (!xid.empty()) {
        auto r = test_support::run_command(
            {"env", "DISPLAY=" + xserver_->display(), "xdotool", "windowfocus", "--sync", xid, "key", "Escape"});
        if (r.ok() && r->exit_code == 0) {
          declined = true;
          return;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // Save, as Return in the name field would press it. Asked of the dialog
  // itself: a Return typed there was once lost on a loaded machine, and a
  // second one could land on the question and replace the file.
  GtkWidget* chooser = wait_window(is_save_dialog);
  ASSERT_TRUE(chooser);
  gtk_window_activate_default(GTK_WINDOW(chooser));
  const bool asked = spin_until([&] { return declined.load(); }, 20s);
  decliner.stop_and_join();
  g_source_remove(spotter);
  ASSERT_TRUE(asked) << dialogs_shown() << "; the dialog answered " << run_js("return await window.answer;");
  answer_dialog({"key", "Escape"});
  EXPECT_EQ(run_js("return await window.answer;"), "false");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

// A program that takes the clipboard and then never answers for it.
class SilentOwner {
 public:
  explicit SilentOwner(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t win = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 9, "CLIPBOARD"), nullptr);
    if (!atom) return;
    xcb_set_selection_owner(c_, win, atom->atom, XCB_CURRENT_TIME);
    auto* owner = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atom->atom), nullptr);
    owns_ = owner && owner->owner == win;
    free(owner);
    free(atom);
  }
  ~SilentOwner() { xcb_disconnect(c_); }
  bool owns() const { return owns_; }

 private:
  xcb_connection_t* c_;
  bool owns_ = false;
};

// The page polls the clipboard every 800 ms: a read that waits on a silent
// owner must neither hold the window nor outlast the poll. Held, other calls
// would wait out the read's limit; answering meanwhile, they come well
// within it (a loaded machine with two cores took 269 ms).
TEST_F(ShellTest, ASilentClipboardOwnerLeavesTheWindowAnswering) {
  SilentOwner owner(xserver_->display());
  ASSERT_TRUE(owner.owns());
  const auto answering_ms = std::to_string(kClipboardReadLimit.count() * 4 / 5);
  EXPECT_EQ(run_js(R"(
    const start = performance.now();
    const read = pemvo.invoke('clipboard_read').then(() => 'text', (e) => e);
    await pemvo.invoke('load_settings');
    const meanwhile = performance.now() - start;
    const answer = await read;
    const whole = performance.now() - start;
    return [answer, meanwhile < )" + answering_ms + R"( || meanwhile, whole < 800 || whole];)"),
            R"(["剪貼簿裡沒有文字",true,true])");
}

TEST_F(ShellTest, ClipboardLimitAgainstAnotherProgram) {
  const std::string display = "DISPLAY=" + xserver_->display();
  const std::string largest(kClipboardLimit, 'x');
  EXPECT_EQ(run_js("return await pemvo.invoke('clipboard_write', {text: 'x'.repeat(1048576)});"), "null");
  auto out = test_support::run_command({"env", display, "xclip", "-selection", "clipboard", "-o"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, largest);
  EXPECT_EQ(run_js("try { await pemvo.invoke('clipboard_write', {text: 'y'.repeat(1048577)}); } catch (e) { return e; }"),
            R"("剪貼簿文字超過 1 MiB")");

  for (size_t size : {kClipboardLimit, kClipboardLimit + 1}) {
    const auto file = dir_ / "clip.txt";
    std::ofstream(file) << std::string(size, 'z');
    // xclip stays behind to serve the selection: keep it off our pipes.
    auto in = test_support::run_command(
        {"sh", "-c", "env \"$1\" xclip -selection clipboard -i \"$2\" >/dev/null 2>&1", "sh", display, file.string()});
    ASSERT_TRUE(in.ok() && in->exit_code == 0);
    // xclip takes the selection from its background process: wait until
    // it is the owner.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto now_held = test_support::run_command({"env", display, "xclip", "-selection", "clipboard", "-o"});
      if (now_held.ok() && now_held->out.size() == size) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    const std::string got = run_js(
        "try { const t = await pemvo.invoke('clipboard_read'); return t.length; } catch (e) { return e; }");
    if (size == kClipboardLimit) {
      EXPECT_EQ(got, std::to_string(size));
    } else {
      EXPECT_EQ(got, R"("剪貼簿文字超過 1 MiB")");
    }
  }
}

TEST_F(ShellTest, AutostartEntryInTheConfigFolders) {
  EXPECT_EQ(run_js(R"(
    const out = [await pemvo.invoke('autostart_status')];
    await pemvo.invoke('autostart_set', {enabled: true});
    out.push(await pemvo.invoke('autostart_status'));
    return out;)"),
            "[false,true]");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "etc" / "autostart" / "pemvo-desktop.desktop"));
  EXPECT_EQ(run_js("await pemvo.invoke('autostart_set', {enabled: false}); return await pemvo.invoke('autostart_status');"),
            "false");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "etc" / "autostart" / "pemvo-desktop.desktop"));
}

// Work handed to the main loop from another thread runs on the main thread,
// inside the loop, also when the loop is not running at that moment (a
// second start's --quit that arrives before the first enters gtk_main).
TEST(MainLoopTest, WorkFromAnotherThreadWaitsForTheLoop) {
  std::atomic<bool> ran = false;
  std::thread::id ran_on;
  base::OwnedThread other([&](const base::CancelToken&) {
    post_to_main([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  other.stop_and_join();
  EXPECT_FALSE(ran);
  ASSERT_TRUE(spin_until([&] { return ran.load(); }, 10s));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace pemvo::desktop

// Last: Xlib's macros (Status) clash with our names.
#include <gdk/gdkx.h>

namespace pemvo::desktop {
namespace {
unsigned long x11_window_id(GtkWidget* w) { return gdk_x11_window_get_xid(gtk_widget_get_window(w)); }
}  // namespace
}  // namespace pemvo::desktop
