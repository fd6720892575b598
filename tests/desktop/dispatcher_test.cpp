/*
 * Drives dispatch() as the page would, with a command name and JSON arguments, and checks the JSON
 * that comes back. Fixture wires the services to a temporary folder, an in-memory clipboard, a
 * scripted save dialog and one fake channel, while settings, downloads and autostart run their
 * real code against that folder. Its call() helper expects the answer before dispatch() returns,
 * so every service here answers on the spot. The rd_connect calls are all refused before a session
 * starts, which is why a null session runner and an I/O context that nobody runs are enough.
 */
#include "main/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/json_write.h"
#include "fake_channel.h"
#include "platform/autostart.h"
#include "platform/clipboard.h"
#include "test_support/process.h"

namespace pemvo::desktop {
namespace {

class MemoryClipboard : public platform::Clipboard {
 public:
  std::optional<std::string> get_text() override { return text; }
  base::Status set_text(std::string t) override {
    text = std::move(t);
    return base::ok_status();
  }
  // No value means a clipboard without text, which is not the same as an empty string.
  std::optional<std::string> text;
};

// Members are built in the order of their declaration, so dir must stay above autostart, whose
// initialiser reads its path, and io above sessions. The lambdas in services capture this, so a
// Fixture must not be copied or moved.
struct Fixture {
  Fixture()
      : autostart(platform::Env::fixed({{"XDG_CONFIG_DIRS", (dir / "etc").string()},
                                        {"XDG_CONFIG_HOME", (dir / "home").string()}}),
                  {"Pemvo Desktop", "pemvo-desktop", "/opt/pemvo/pemvo-desktop", {"--background"}}),
        sessions(io.get_executor(), nullptr, [] { return std::string("d"); }) {
    services.sessions = &sessions;
    services.downloads = &downloads;
    services.settings = {dir / "cfg", dir / "server.json"};
    services.clipboard = [this]() -> base::Result<platform::Clipboard*> { return &clipboard; };
    // Runs the job at once instead of on another thread, so that a clipboard command has answered
    // by the time call() looks at its reply.
    services.clipboard_jobs = [](std::function<void()> job) { job(); };
    services.autostart = &autostart;
    // Only channel 1 exists; any other id gives null, which the dispatcher reports as "no channel
    // 9" in the argument tests.
    services.channel = [this](uint64_t id) -> PageChannelPtr {
      return id == 1 ? channel : nullptr;
    };
    services.save_dialog = [this](std::string name, auto chosen) {
      suggested = name;
      chosen(dialog_answer);
    };
  }

  // Runs a call that answers at once; nullopt when the name is not ours.
  std::optional<IpcReply> call(std::string_view command, IpcArgs args = std::string_view("{}")) {
    std::optional<IpcReply> reply;
    // The callback writes to a local through a reference, so it must run before call() returns.
    // The expectation below reports a command that did not answer in time.
    if (!dispatch(services, command, args, [&](IpcReply r) { reply = std::move(r); })) return std::nullopt;
    EXPECT_TRUE(reply.has_value()) << command;
    return reply;
  }

  test_support::TempDir dir;
  boost::asio::io_context io;
  MemoryClipboard clipboard;
  platform::Autostart autostart;
  Downloads downloads;
  Sessions sessions;
  std::shared_ptr<testing::FakeChannel> channel = std::make_shared<testing::FakeChannel>();
  // Three outcomes can be scripted: a path, an empty optional for a cancelled dialog (the
  // default), or an error.
  base::Result<std::optional<std::filesystem::path>> dialog_answer = std::optional<std::filesystem::path>();
  std::string suggested;
  IpcServices services;
};

TEST(Dispatcher, NamesAreExact) {
  Fixture f;
  // Wrong case or a trailing space is enough to make a name foreign; dispatch() then returns
  // false, which call() turns into nullopt.
  for (const char* name : {"Load_settings", "load_settings ", "", "account"}) {
    EXPECT_FALSE(f.call(name).has_value()) << name;
  }
  EXPECT_TRUE(f.call("load_settings")->ok);
  EXPECT_TRUE(f.call("file_cancel")->ok);
}

TEST(Dispatcher, ArgumentErrorsNameArgumentAndCommand) {
  Fixture f;
  struct Case {
    const char* command;
    const char* args;
    const char* want;
  };
  // Several ids sit just outside their type: 4294967296 is 2^32, one past an unsigned 32-bit id,
  // and 2147483648 is 2^31, one past a signed one. The file_write row with -5 complains about
  // `data`, so a negative download id is accepted, while rd_close refuses -1.
  const Case cases[] = {
      {"rd_close", R"({"id":-1})", "invalid args `id` for command `rd_close`: invalid value: integer `-1`"},
      {"rd_input", R"({"id":4294967296,"input":1})", "invalid args `id` for command `rd_input`: invalid value"},
      {"rd_input", R"({"id":"7","input":1})", "invalid args `id` for command `rd_input`: invalid type: string"},
      {"rd_close", R"({"id":1.5})", "invalid args `id` for command `rd_close`: invalid type: floating point"},
      {"file_write", R"({"id":2147483648,"data":""})", "invalid args `id` for command `file_write`: invalid value"},
      {"file_write", R"({"id":-5})", "invalid args `data` for command `file_write`: command file_write missing required key data"},
      {"autostart_set", R"({"enabled":"true"})", "invalid args `enabled` for command `autostart_set`: invalid type: string"},
      {"save_settings", R"({"settings":{"clipboard":null}})", "invalid args `settings` for command `save_settings`: invalid type: unit value, expected a boolean"},
      {"rd_connect", R"({"opts":{},"events":{"__channel__":9},"video":{"__channel__":1}})",
       "invalid args `events` for command `rd_connect`: no channel 9"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.command, std::string_view(c.args));
    ASSERT_TRUE(r && !r->ok) << c.command << " " << c.args;
    // An error travels as a JSON string, hence the leading quote. rfind from position 0 is a
    // prefix test, so the rows need not spell out the end of each message.
    EXPECT_EQ(r->json.rfind(std::string("\"") + c.want, 0), 0u) << r->json;
  }
  // Raw bytes instead of an object: commands with arguments refuse, the
  // others run.
  auto raw = f.call("file_finish", std::nullopt);
  ASSERT_FALSE(raw->ok);
  EXPECT_NE(raw->json.find("`id`"), std::string::npos);
  EXPECT_TRUE(f.call("load_settings", std::nullopt)->ok);
}

TEST(Dispatcher, UnknownKeysAreIgnoredAndResultsAreJson) {
  Fixture f;
  // There is no session 7, yet closing it succeeds with null: hanging up on nothing is no error.
  auto closed = f.call("rd_close", std::string_view(R"({"id":7,"extra":[1,2]})"));
  EXPECT_TRUE(closed->ok);
  EXPECT_EQ(closed->json, "null");
  // Only `server` is given; the load below must show the defaults for the other keys and the
  // non-ASCII text unescaped.
  auto saved = f.call("save_settings", std::string_view(R"({"settings":{"server":"中"}})"));
  ASSERT_TRUE(saved->ok) << saved->json;
  EXPECT_EQ(f.call("load_settings")->json,
            R"({"api_url":"","clipboard":false,"server":"中","relay":"","key":"","force_relay":false,"recent":[]})");
  auto refused = f.call("rd_connect", std::string_view(
      R"({"opts":{"peer_id":" "},"events":{"__channel__":1},"video":{"__channel__":1}})"));
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->json, R"("要填對方的 ID")");
}

TEST(Dispatcher, ClipboardLimitInBothDirections) {
  Fixture f;
  EXPECT_EQ(f.call("clipboard_read")->json, R"("剪貼簿裡沒有文字")");
  const std::string largest(kClipboardLimit, 'x');
  // Exactly at the limit still passes; the write further down adds a single x and is refused.
  auto w = f.call("clipboard_write", std::string_view(R"({"text":")" + largest + R"("})"));
  EXPECT_TRUE(w->ok);
  EXPECT_EQ(f.call("clipboard_read")->json, '"' + largest + '"');
  auto too_big = f.call("clipboard_write", std::string_view(R"({"text":")" + largest + R"(x"})"));
  EXPECT_EQ(too_big->json, R"("剪貼簿文字超過 1 MiB")");
  EXPECT_EQ(f.clipboard.text->size(), kClipboardLimit);  // kept its old content
  std::string chinese;
  // Each of these characters takes 3 bytes in UTF-8, so 349,526 of them make 1,048,578 bytes, 2
  // more than 1 MiB. A limit that counted characters would let them through.
  for (int i = 0; i < 349'526; ++i) chinese += "中";
  // Set directly, because clipboard_write would refuse it and the check on reading would not be
  // reached.
  f.clipboard.text = chinese;
  EXPECT_EQ(f.call("clipboard_read")->json, R"("剪貼簿文字超過 1 MiB")");
}

TEST(Dispatcher, FileOpenAsksTheDialog) {
  Fixture f;
  auto cancelled = f.call("file_open", std::string_view(R"({"id":3,"name":"a.txt"})"));
  EXPECT_EQ(cancelled->json, "false");
  EXPECT_EQ(f.suggested, "a.txt");
  // With a path chosen the same call answers true, and id 3 becomes the active download that the
  // later steps must leave alone.
  f.dialog_answer = std::optional<std::filesystem::path>(f.dir / "a.txt");
  EXPECT_EQ(f.call("file_open", std::string_view(R"({"id":3,"name":"a.txt"})"))->json, "true");
  EXPECT_TRUE(f.call("file_write", std::string_view(R"({"id":3,"data":"aGk="})"))->ok);
  f.dialog_answer = std::optional<std::filesystem::path>();
  EXPECT_EQ(f.call("file_open", std::string_view(R"({"id":4,"name":"b"})"))->json, "false");
  EXPECT_TRUE(f.downloads.active());  // a cancelled dialog leaves the download running
  EXPECT_TRUE(f.call("file_finish", std::string_view(R"({"id":3})"))->ok);
  // A dialog that fails is told apart from a cancelled one: the reply is the error's text, not
  // false.
  f.dialog_answer = base::Error("dialog broke");
  EXPECT_EQ(f.call("file_open", std::string_view(R"({"id":5,"name":"c"})"))->json, R"("dialog broke")");
}

// The host names the file; the dialog is offered only its last component,
// so the name never picks the folder the file goes to.
TEST(Dispatcher, FileOpenOffersOnlyTheNamesLastComponent) {
  Fixture f;
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report.pdf"},
      {"a..b.txt", "a..b.txt"},
      {"../.bashrc", ".bashrc"},
      {"/home/someone/.ssh/authorized_keys", "authorized_keys"},
      {"..\\..\\start.cmd", "start.cmd"},
      {"C:\\Users\\x/y\\z.txt", "z.txt"},
      {"dir/", "download"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"a/..", "download"},
      {"a\\.", "download"},
  };
  for (const auto& [name, offered] : cases) {
    std::string args;
    // The JSON writer escapes the backslashes in the names; pasted into a literal they would be
    // read as JSON escapes.
    base::json::Writer(args).begin_object().member("id", 3).member("name", name).end_object();
    EXPECT_EQ(f.call("file_open", std::string_view(args))->json, "false") << name;
    EXPECT_EQ(f.suggested, offered) << name;
  }
}

TEST(Dispatcher, AutostartEntry) {
  Fixture f;
  EXPECT_EQ(f.call("autostart_status")->json, "false");
  // Switching off an entry that was never made succeeds, and so does switching on twice in the
  // loop below: the command sets a state and does not toggle it.
  EXPECT_TRUE(f.call("autostart_set", std::string_view(R"({"enabled":false})"))->ok);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(f.call("autostart_set", std::string_view(R"({"enabled":true})"))->ok);
  }
  EXPECT_EQ(f.call("autostart_status")->json, "true");
  EXPECT_TRUE(std::filesystem::exists(f.autostart.machine_file()));
  // The program path and each argument are quoted separately on the Exec line, so a space inside
  // one would not split it.
  EXPECT_EQ(f.autostart.entry_text(),
            "[Desktop Entry]\nType=Application\nName=Pemvo Desktop\n"
            "Exec=\"/opt/pemvo/pemvo-desktop\" \"--background\"\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(f.call("autostart_set", std::string_view(R"({"enabled":false})"))->ok);
  EXPECT_EQ(f.call("autostart_status")->json, "false");
  EXPECT_FALSE(std::filesystem::exists(f.autostart.machine_file()));
}

}  // namespace
}  // namespace pemvo::desktop
