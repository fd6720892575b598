// Through the program's own dispatcher: a device list stalled on the server
// holds up no other command; it ends with libcurl's time-limit text.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "account/service.h"
#include "main/dispatcher.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"

namespace {

using namespace std::chrono_literals;
using pemvo::desktop::IpcReply;

TEST(AccountDispatch, StalledDeviceListHoldsUpNothing) {
  auto server = pemvo::test_support::FixtureProcess::start(
      {"/usr/bin/python3", std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/desktop/api_server.py"});
  ASSERT_TRUE(server) << server.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->ready()["port"].get<int>());
  // The stall of 10 s is far longer than the 800 ms given to the account service below, so the
  // request ends by the client's limit and not by a late answer.
  ASSERT_TRUE((*server)->command({{"cmd", "stall"}, {"path", "/api/ab/personal"}, {"seconds", 10}}));

  pemvo::account::AccountService account([] { return std::string("desk"); },
                                         pemvo::account::ApiTiming{std::chrono::milliseconds(800)});
  // The stored session gives the device list a server address and a token to ask with.
  ASSERT_TRUE(account.account().store(pemvo::account::AccountSession{base, "tok"}));
  pemvo::test_support::TempDir dir;
  pemvo::desktop::IpcServices services;
  services.settings = {dir / "cfg", dir / "server.json"};
  // Turns the account service's (ok, json) callback into the dispatcher's IpcReply. The responder
  // is moved into the callback because the answer can come long after this function has returned.
  services.account = [&account](std::string_view command, pemvo::desktop::IpcArgs a, pemvo::desktop::Respond respond) {
    account.run(command, a, [respond = std::move(respond)](bool ok, std::string json) {
      respond(IpcReply{ok, std::move(json)});
    });
  };

  std::promise<IpcReply> devices;
  ASSERT_TRUE(pemvo::desktop::dispatch(services, "account_devices", std::string_view("{}"),
                                       [&devices](IpcReply r) { devices.set_value(std::move(r)); }));
  auto devices_answer = devices.get_future();
  // The server holds the request before the quick command is sent.
  ASSERT_TRUE((*server)->wait(
      [](const nlohmann::json& e) { return e.value("ev", "") == "request" && e["path"] == "/api/ab/personal"; }, 10s));

  // A plain optional is enough here, since this reply is written before dispatch returns; the
  // device reply arrives later and needs the promise.
  std::optional<IpcReply> settings;
  ASSERT_TRUE(pemvo::desktop::dispatch(services, "load_settings", std::nullopt,
                                       [&settings](IpcReply r) { settings = std::move(r); }));
  ASSERT_TRUE(settings.has_value());  // answered before dispatch returned
  EXPECT_TRUE(settings->ok) << settings->json;
  // A wait of zero only looks: a timeout means the device list is still pending, so the settings
  // answer did overtake it.
  EXPECT_EQ(devices_answer.wait_for(0s), std::future_status::timeout);

  ASSERT_EQ(devices_answer.wait_for(20s), std::future_status::ready);
  // A future gives its value once, so the reply is kept for both checks.
  const IpcReply r = devices_answer.get();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.json.find("Operation timed out"), std::string::npos) << r.json;
}

}  // namespace
