// A whole session with this host's real devices: the scripted controller
// (tests/fixtures/rd/controller.py) moves the pointer, types, shares the
// clipboard and moves files both ways, on a display server the test started.
#include "rd_host/session_devices.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/x11_connect.h"
#include "rd_host/host.h"
#include "rd_host/identity.h"
#include "rd_host/session.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/sound_server.h"
#include "test_support/x_server.h"

namespace pemvo::rd_host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FixtureProcess;
using Json = FixtureProcess::Json;

// Packs three bytes into 24 bits and emits four 6-bit digits. The uint8_t casts keep bytes from
// 0x80 up from being sign-extended where char is signed. Example: "hi" is 0x68 0x69, so v is
// 0x686900, whose digits 26, 6 and 36 give "aGk" plus one '='.
std::string b64(std::string_view s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < s.size(); i += 3) {
    const uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One leftover byte needs two digits, two leftover bytes need three, and '=' fills up to four.
  // With empty input or a multiple of three, i equals the size here and neither branch runs.
  if (i + 1 == s.size()) {
    const uint32_t v = uint8_t(s[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    const uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// Collects six bits per character and emits a byte as soon as eight are there. Padding, line
// breaks and other characters outside the alphabet are skipped, not reported. "aGk=" gives 18
// bits: two bytes, and the last two bits are dropped.
std::string unb64(const std::string& s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most one byte is ready per character, since no more than 6 bits wait before the next 6
    // arrive. Bytes already emitted stay in acc, so the 0xFF mask cuts them off; later shifts push
    // them out of the unsigned value.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Key presses that reach a focused full-screen window.
class KeyRecorder {
 public:
  explicit KeyRecorder(const std::string& display) {
    c_ = platform::connect_x_display(display).connection;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t w = xcb_generate_id(c_);
    // The order must follow the mask bits, lowest first: override-redirect, then the event mask.
    // Override-redirect lets the window map without a window manager's say.
    const uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, w);
    // X refuses the focus to a window that is not viewable, so the map request has to come first.
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    // Waiting for a reply flushes the queued requests and shows that the server has processed
    // them, so keys typed after the constructor returns find the window focused. The reply belongs
    // to the caller, hence free.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~KeyRecorder() { xcb_disconnect(c_); }
  // Polls until `want` presses are recorded in total, counting those of earlier calls, or until
  // the limit passes. On a timeout it returns the shorter list, so the caller has to compare the
  // result.
  std::vector<int> presses(size_t want, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got_.size() < want && std::chrono::steady_clock::now() < end) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (!e) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      // The top bit of response_type only marks events sent by another client, so it is masked off
      // before comparing. `detail` is the keycode, not the character.
      if ((e->response_type & 0x7F) == XCB_KEY_PRESS) got_.push_back(reinterpret_cast<xcb_key_press_event_t*>(e)->detail);
      free(e);
    }
    return got_;
  }

 private:
  xcb_connection_t* c_;
  std::vector<int> got_;
};

// Builds a predicate for FixtureProcess::wait. `kind` is captured by value so the predicate does
// not depend on the caller's string, and a missing field reads as "" and simply does not match.
auto is_msg(const std::string& kind) {
  return [kind](const Json& e) { return e.value("ev", "") == "msg" && e.value("kind", "") == kind; };
}

TEST(SessionDevices, PointerTypingClipboardAndFilesBothWays) {
  if (!test_support::have_program("xclip") || !test_support::have_program("xdotool")) {
    GTEST_SKIP() << "xclip or xdotool missing";
  }
  auto x = test_support::XServer::start_xvfb();
  ASSERT_TRUE(x) << x.error().report();
  const std::string display = (*x)->display();
  // Declared after the display server, so its connection closes before the server is torn down.
  KeyRecorder keys(display);
  test_support::TempDir dir;

  auto id_server = FixtureProcess::start_rd("id_server.py");
  ASSERT_TRUE(id_server) << id_server.error().report();
  SessionOptions opt;
  opt.device_name = "test-host";
  opt.timing.probe = 300ms;
  // No sound server here: audio reports itself off and the session goes on.
  opt.devices = local_session_devices(display, "unix:" + (dir / "no-sound").string());
  HostOptions options;
  options.timing.register_period = 2s;
  options.timing.lan_wait = 10s;
  options.session = session_runner(opt);
  const auto identity_path = dir / "rd-identity.json";
  HostConfig config{"127.0.0.1:" + std::to_string((*id_server)->ready()["port"].get<int>()), "SERVERKEY",
                    identity_path, "test-host"};
  auto host = host_new(config, options);
  ASSERT_TRUE(host);
  asio::io_context ioc;
  base::CancelToken cancel;
  asio::co_spawn(ioc, run_host(*host, cancel), asio::detached);
  std::thread runner([&] { ioc.run(); });
  // Destroyed before the context, the token and the host, and also when an ASSERT returns early.
  // Without the join, the destructor of a still joinable std::thread would terminate the whole
  // test program.
  struct Stop {
    base::CancelToken& c;
    asio::io_context& i;
    std::thread& t;
    ~Stop() {
      c.cancel();
      i.stop();
      t.join();
    }
  } stop{cancel, ioc, runner};
  // The host must have registered before the ID server is asked to pass an order on to it.
  ASSERT_TRUE((*id_server)->wait([](const Json& e) { return e.value("kind", "") == "RegisterPeer"; }, 5s));

  std::optional<Json> addr;
  // The order travels by UDP and can get lost, so it is repeated up to three times, with 2 s for
  // each answer.
  for (int i = 0; i < 3 && !addr; ++i) {
    ASSERT_TRUE((*id_server)->command({{"cmd", "fetch_local_addr"}, {"addr", "127.0.0.1:1"}}));
    addr = (*id_server)->wait([](const Json& e) { return e.value("kind", "") == "LocalAddr"; }, 2s);
  }
  ASSERT_TRUE(addr);
  auto c = FixtureProcess::start_rd("controller.py", {"--identity", identity_path.string(), "--key-mode", "seal",
                                                      "--connect", (*addr)["fields"]["local_addr"].get<std::string>()});
  ASSERT_TRUE(c) << c.error().report();
  ASSERT_TRUE((*c)->wait(is_msg("hash"), 10s));
  (*c)->send({{"cmd", "login"}, {"password", load_identity(identity_path)->password}, {"my_id", "123456789"}});
  auto lr = (*c)->wait(is_msg("login_response"), 15s);
  ASSERT_TRUE(lr);
  // A refused login also arrives as a login_response, so receiving the message is not enough.
  ASSERT_FALSE((*lr)["body"]["login_response"].contains("error"));
  auto send = [&](const Json& m) { (*c)->send({{"cmd", "send"}, {"message", m}}); };
  std::this_thread::sleep_for(700ms);  // the clipboard watcher has taken its first look

  // Pointer and typing.
  send({{"mouse_event", {{"mask", 0}, {"x", 321}, {"y", 123}}}});
  send({{"key_event", {{"press", true}, {"seq", "hi"}}}});
  // With the usual evdev keymap, X keycodes are the Linux key numbers plus 8: h is 35 + 8 = 43 and
  // i is 23 + 8 = 31.
  EXPECT_EQ(keys.presses(2, 5s), (std::vector<int>{43, 31}));  // h, i
  auto where = test_support::run_command({"env", "DISPLAY=" + display, "xdotool", "getmouselocation"});
  ASSERT_TRUE(where);
  // Cuts the output before the screen and window fields, since the window id differs between runs.
  EXPECT_EQ(where->out.substr(0, where->out.find(" screen")), "x:321 y:123");

  // Clipboard both ways.
  send({{"clipboard", {{"content", b64("from the controller")}}}});
  std::string pasted;
  // Polls because the host takes the clipboard at its own pace. A failed xclip run counts as empty
  // text and is tried again.
  for (int i = 0; i < 100 && pasted != "from the controller"; ++i) {
    std::this_thread::sleep_for(30ms);
    auto r = test_support::run_command({"env", "DISPLAY=" + display, "xclip", "-selection", "clipboard", "-o"});
    pasted = r ? r->out : "";
  }
  EXPECT_EQ(pasted, "from the controller");
  // xclip stays in the background to serve the selection. Its output goes to /dev/null so that it
  // does not hold the command's captured output open.
  ASSERT_EQ(test_support::run_command({"sh", "-c", "printf 'from the host' | DISPLAY=" + display +
                                                        " xclip -selection clipboard -i >/dev/null 2>&1"})->exit_code,
            0);
  auto clip = (*c)->wait(is_msg("clipboard"), 5s);
  ASSERT_TRUE(clip);
  EXPECT_EQ(unb64((*clip)["body"]["clipboard"]["content"].get<std::string>()), "from the host");

  // Download: 200,000 bytes in two blocks and the empty one.
  std::string content(200000, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power-of-two block size, so
  // swapped blocks of such a size would show. Byte 9, for example, is 279 % 251 = 28.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the host is asked for it.
  std::ofstream(dir / "down.bin", std::ios::binary) << content;
  send({{"file_action", {{"send", {{"id", 1}, {"path", (dir / "down.bin").string()}}}}}});
  auto digest = (*c)->wait([](const Json& e) { return is_msg("file_response")(e) && e["body"]["file_response"].contains("digest"); }, 5s);
  ASSERT_TRUE(digest);
  // The data is awaited only after this confirmation, which names the same transfer id, the first
  // file and offset 0.
  send({{"file_action", {{"send_confirm", {{"id", 1}, {"file_num", 0}, {"offset_blk", 0}}}}}});
  std::string received;
  // Joins the blocks until "done". Each wait has its own 5 s limit, so a stalled transfer fails
  // here instead of hanging.
  for (;;) {
    auto ev = (*c)->wait(is_msg("file_response"), 5s);
    ASSERT_TRUE(ev);
    const Json& r = (*ev)["body"]["file_response"];
    if (r.contains("done")) break;
    if (r.contains("dir") || r.contains("digest")) continue;  // the answer to the request itself
    ASSERT_TRUE(r.contains("block")) << ev->dump();
    // A block without data reads as "" and adds nothing, which covers the empty closing block.
    received += unb64(r["block"].value("data", ""));
  }
  // Compared as a bool, so a mismatch does not print 200,000 bytes.
  EXPECT_TRUE(received == content);

  // Upload into a sub-folder named with the controller's separator.
  send({{"file_action", {{"receive", {{"id", 2}, {"path", (dir / "up").string()}, {"files", {{{"name", "sub\\u.txt"}}}}}}}}});
  send({{"file_response", {{"digest", {{"id", 2}, {"file_num", 0}, {"is_upload", true}}}}}});
  // The host has to accept the announced file before its blocks are sent.
  auto confirm = (*c)->wait(is_msg("file_action"), 5s);
  ASSERT_TRUE(confirm);
  EXPECT_TRUE((*confirm)["body"]["file_action"].contains("send_confirm"));
  send({{"file_response", {{"block", {{"id", 2}, {"data", b64("uploaded bytes")}}}}}});
  send({{"file_response", {{"block", {{"id", 2}}}}}});
  send({{"file_response", {{"done", {{"id", 2}}}}}});
  auto done = (*c)->wait([](const Json& e) { return is_msg("file_response")(e) && e["body"]["file_response"].contains("done"); }, 5s);
  ASSERT_TRUE(done);
  std::ifstream in(dir / "up" / "sub" / "u.txt", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "uploaded bytes");
  // A finished upload must not remain under its ".part" name.
  EXPECT_FALSE(std::filesystem::exists(dir / "up" / "sub" / "u.txt.part"));
}


// Linux lists one entry per thread of the process here, the calling one included. The number is a
// snapshot, so callers poll while threads are ending.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Ctrl-C while a session uses the screen, the sound, the clipboard and the
// input: the host has ended within 2 s, and every thread it started is gone
// once it is dropped.
TEST(SessionDevices, StoppingTheHostEndsEveryDeviceThread) {
  if (!test_support::have_program("xclip")) GTEST_SKIP() << "xclip missing";
  auto sound = test_support::SoundServer::start("s16le", 48000);
  if (!sound) GTEST_SKIP() << "no sound server";
  auto x = test_support::XServer::start_xvfb();
  ASSERT_TRUE(x) << x.error().report();
  const std::string display = (*x)->display();
  // Process-wide, and set before the thread that runs the host starts, because setenv must not
  // race with readers of the environment. Unset removes it so later tests do not inherit a display
  // that is gone.
  setenv("DISPLAY", display.c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("DISPLAY"); }
  } unset;
  test_support::TempDir dir;
  auto id_server = FixtureProcess::start_rd("id_server.py");
  ASSERT_TRUE(id_server) << id_server.error().report();
  // Taken once the display, sound and ID servers are up, so whatever threads their helpers hold
  // belong to the baseline; the runner and the controller come later and must be gone by the final
  // count.
  const size_t threads_before = thread_count();

  std::promise<void> host_ended;
  auto host_done = host_ended.get_future();
  asio::io_context ioc;
  base::CancelToken cancel;
  const auto identity_path = dir / "rd-identity.json";
  {
    // The options and the host live in an inner scope, so afterwards this function holds no
    // reference that could keep devices alive.
    SessionOptions opt;
    opt.device_name = "test-host";
    opt.timing.probe = 300ms;
    opt.devices = local_session_devices(display, sound->server());
    opt.video = default_video_hooks();
    HostOptions options;
    options.timing.register_period = 2s;
    options.timing.lan_wait = 10s;
    options.session = session_runner(std::move(opt));
    HostConfig config{"127.0.0.1:" + std::to_string((*id_server)->ready()["port"].get<int>()), "SERVERKEY",
                      identity_path, "test-host"};
    auto host = host_new(config, options);
    ASSERT_TRUE(host);
    // The host is moved into the coroutine, leaving it to be dropped with run_host. The handler
    // runs on a normal end and on an exception alike; both count as ended.
    asio::co_spawn(ioc, run_host(std::move(*host), cancel), [&](std::exception_ptr) { host_ended.set_value(); });
  }
  std::thread runner([&] { ioc.run(); });
  struct Stop {
    base::CancelToken& c;
    asio::io_context& i;
    std::thread& t;
    ~Stop() {
      c.cancel();
      i.stop();
      // On the successful path the runner is already joined below, and joining it twice would
      // throw.
      if (t.joinable()) t.join();
    }
  } stop{cancel, ioc, runner};
  ASSERT_TRUE((*id_server)->wait([](const Json& e) { return e.value("kind", "") == "RegisterPeer"; }, 5s));

  std::optional<Json> addr;
  for (int i = 0; i < 3 && !addr; ++i) {
    ASSERT_TRUE((*id_server)->command({{"cmd", "fetch_local_addr"}, {"addr", "127.0.0.1:1"}}));
    addr = (*id_server)->wait([](const Json& e) { return e.value("kind", "") == "LocalAddr"; }, 2s);
  }
  ASSERT_TRUE(addr);
  {
    auto c = FixtureProcess::start_rd("controller.py", {"--identity", identity_path.string(), "--key-mode", "seal",
                                                        "--connect", (*addr)["fields"]["local_addr"].get<std::string>()});
    ASSERT_TRUE(c) << c.error().report();
    ASSERT_TRUE((*c)->wait(is_msg("hash"), 10s));
    (*c)->send({{"cmd", "login"}, {"password", load_identity(identity_path)->password}, {"my_id", "123456789"}});
    auto lr = (*c)->wait(is_msg("login_response"), 15s);
    ASSERT_TRUE(lr);
    ASSERT_FALSE((*lr)["body"]["login_response"].contains("error"));
    auto send = [&](const Json& m) { (*c)->send({{"cmd", "send"}, {"message", m}}); };
    // Gives the host clipboard text to hold, so the stop also has to end a clipboard owner at
    // work.
    send({{"clipboard", {{"content", b64("left on the host")}}}});
    send({{"key_event", {{"press", true}, {"seq", "typed"}}}});
    // The devices at work before the stop. A thread-sanitizer build on a
    // busy machine took 6-14 s to its first picture (capture and conversion
    // run instrumented): the waits leave room for that.
    ASSERT_TRUE((*c)->wait(is_msg("video_frame"), 30s));
    ASSERT_TRUE(sound->play_tone(440, 48000, 0.3));
    ASSERT_TRUE((*c)->wait(is_msg("audio_frame"), 30s));
    // The runner accounts for one extra thread. The strict comparison asks for at least three:
    // with a baseline of 4, the count must reach 7.
    EXPECT_GT(thread_count(), threads_before + 2) << "video, sound and clipboard threads run";

    const auto asked = std::chrono::steady_clock::now();
    cancel.cancel();
    ASSERT_EQ(host_done.wait_for(2s), std::future_status::ready) << "the host did not end within 2 s";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    // The controller must also see its connection close, not just the host return.
    EXPECT_TRUE((*c)->wait_for("closed", 5s));
  }
  // The runner itself counts as a thread, so it is stopped and joined before the final comparison.
  ioc.stop();
  runner.join();
  // The host and its options (and with them the process-wide clipboard
  // owner) went with run_host; the encoder's helper threads end on their own
  // shortly after its context is dropped.
  for (int i = 0; i < 200 && thread_count() > threads_before; ++i) std::this_thread::sleep_for(10ms);
  // The loop above allows about 2 s for late threads. Equality is stricter than "no more than
  // before": a lost baseline thread fails too.
  EXPECT_EQ(thread_count(), threads_before);
}

}  // namespace
}  // namespace pemvo::rd_host
