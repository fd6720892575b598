#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "account/async.h"
#include "account/commands.h"
#include "account/service.h"
#include "test_support/fixture_process.h"

using namespace std::chrono_literals;
using pemvo::account::Account;
using pemvo::account::AccountSession;
using pemvo::account::ApiTiming;
using pemvo::account::LoginArgs;
using pemvo::test_support::FixtureProcess;
using Json = nlohmann::json;

namespace {

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FixtureProcess::start(
        {"/usr/bin/python3", std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/desktop/api_server.py"});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(s).value();
    base_ = "http://127.0.0.1:" + std::to_string(server_->ready()["port"].get<int>());
  }

  // `extra` is merged over the command and says what the answer holds: "json" for a JSON value,
  // "body" for raw text, "json_string_bytes" for a JSON string of a given size.
  void answer(const std::string& path, int status, const Json& extra) {
    Json cmd = {{"cmd", "answer"}, {"path", path}, {"status", status}};
    cmd.update(extra);
    ASSERT_TRUE(server_->command(cmd));
  }
  // Scripts a paged list by the number of rows on each page: {1000, 3} is a full first page and a
  // second one with three rows.
  void pages(const std::string& path, const Json& sizes) {
    ASSERT_TRUE(server_->command({{"cmd", "pages"}, {"path", path}, {"sizes", sizes}}));
  }
  // Puts the session in place directly, so that no login request shows up among those a test
  // counts.
  void sign_in() { ASSERT_TRUE(account_.store(AccountSession{base_, "tok-secret"})); }
  // The requests for `path` so far, once at least `expected` have been
  // reported (the stand-in's events trail its answers).
  std::vector<Json> requests(const std::string& path, size_t expected) {
    // seen_ remembers how many events were already waited for on each path, so a second call waits
    // just for the new ones. A wait that runs out after 10 seconds ends the loop, and the test's
    // own count check then fails. With `expected` 0 nothing is waited for.
    auto match = [&](const Json& e) { return e.value("ev", "") == "request" && e["path"] == path; };
    while (seen_[path] < expected && server_->wait(match, 10s)) ++seen_[path];
    return server_->all(match);
  }
  // A success gets the prefix "ok: ", so a test that expected an error shows the answer it got
  // instead.
  std::string error_of(const pemvo::base::Result<Json>& r) {
    return r ? "ok: " + r.value().dump() : r.error().message();
  }

  std::unique_ptr<FixtureProcess> server_;
  std::string base_;
  Account account_;
  ApiTiming timing_;
  pemvo::base::CancelToken stop_;
  std::map<std::string, size_t> seen_;
};

// Signing in takes two calls: the first answers "email_check" with a secret and stores no session,
// the second sends that secret with the code and stores the token.
TEST_F(AccountTest, EmailCodeSignIn) {
  ASSERT_TRUE(server_->command({{"cmd", "login_flow"}, {"code", "123456"}, {"token", "tok-1"}}));
  // The slash and the space after the address have to be gone from the stored session, which is
  // compared with plain base_ below. The quote in the password checks the escaping in the request
  // body.
  LoginArgs first{base_ + "/ ", "ann", "pa\"ss", "", ""};
  auto r1 = account_login(account_, first, "desk", timing_, stop_);
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1.value()["type"], "email_check");
  EXPECT_FALSE(account_.copy().value().has_value());

  LoginArgs second{base_, "ann", "pa\"ss", r1.value()["secret"], "123456"};
  auto r2 = account_login(account_, second, "desk", timing_, stop_);
  ASSERT_TRUE(r2) << r2.error().message();
  // The token goes into the session and is taken out of the answer that the caller sees.
  EXPECT_FALSE(r2.value().contains("access_token"));
  EXPECT_EQ(r2.value()["type"], "access_token");
  auto session = account_.copy().value();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->base, base_);
  EXPECT_EQ(session->token, "tok-1");

  auto sent = requests("/api/login", 2);
  ASSERT_EQ(sent.size(), 2u);
  // Every login attempt makes a new identifier of 32 lowercase hex digits. The two are compared
  // after the loop.
  std::vector<std::string> uuids;
  for (size_t i = 0; i < 2; ++i) {
    const std::string body = sent[i]["body"];
    const auto uuid = Json::parse(body)["uuid"].get<std::string>();
    ASSERT_EQ(uuid.size(), 32u);
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos);
    uuids.push_back(uuid);
    const std::string type = i == 0 ? "account" : "email_code";
    const std::string secret = i == 0 ? "" : "S-1";
    const std::string code = i == 0 ? "" : "123456";
    // The body is compared as text, not as parsed JSON, so the alphabetical order of the keys and
    // the absence of spaces are checked too.
    EXPECT_EQ(body, "{\"deviceInfo\":{\"name\":\"desk\",\"os\":\"windows\"},\"id\":\"pemvo-desktop\","
                    "\"password\":\"pa\\\"ss\",\"secret\":\"" + secret + "\",\"tfaCode\":\"" + code +
                    "\",\"type\":\"" + type + "\",\"username\":\"ann\",\"uuid\":\"" + uuid + "\"}");
    EXPECT_EQ(sent[i]["content_type"], "application/json");
    EXPECT_TRUE(sent[i]["auth"].is_null());
  }
  EXPECT_NE(uuids[0], uuids[1]);

  // A wrong code: the server's text, and the session stays.
  LoginArgs wrong{base_, "ann", "x", "S-1", "000000"};
  EXPECT_EQ(error_of(account_login(account_, wrong, "desk", timing_, stop_)), "驗證碼錯誤");
  EXPECT_EQ(account_.copy().value()->token, "tok-1");
}

// A token that is the number 5 is not a token to store: the answer comes back unchanged, with
// "access_token" still in it, and no session is made.
TEST_F(AccountTest, LoginAnswerWithoutStringTokenIsReturnedAsIs) {
  answer("/api/login", 200, {{"json", {{"access_token", 5}, {"x", 1}}}});
  auto r = account_login(account_, LoginArgs{base_, "a", "b", "", ""}, "d", timing_, stop_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), Json({{"access_token", 5}, {"x", 1}}));
  EXPECT_FALSE(account_.copy().value().has_value());
}

TEST_F(AccountTest, LogoutForgetsTheSessionEvenWhenRefused) {
  // Without a session logout succeeds with null and has nothing to send.
  auto none = account_logout(account_, timing_, stop_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none.value().is_null());
  EXPECT_TRUE(requests("/api/logout", 0).empty());

  sign_in();
  answer("/api/logout", 401, {{"json", {{"error", "no"}}}});
  auto r = account_logout(account_, timing_, stop_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("401"), std::string::npos) << r.error().message();
  auto sent = requests("/api/logout", 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["auth"], "Bearer tok-secret");
  EXPECT_EQ(sent[0]["body"], "");
  // The refused logout still dropped the session, so the device list now asks for a sign-in.
  EXPECT_EQ(error_of(account_devices(account_, timing_, stop_)), "請先登入 pemvo 帳號");
}

// Three books of 1003 rows each are listed one after the other: rows 0 to 1002 are the personal
// book, 1003 to 2005 "Team", 2006 to 3008 the book "s2". Of the four shared entries, the one whose
// guid is a number and the bare 3 are passed over.
TEST_F(AccountTest, DevicesWalkBooksAndPages) {
  sign_in();
  answer("/api/ab/personal", 200, {{"json", {{"guid", "me&you"}}}});
  answer("/api/ab/shared/profiles", 200,
         {{"json", {{"data", {{{"guid", "s1"}, {"name", "Team"}}, {{"guid", 7}}, {{"guid", "s2"}}, 3}}}}});
  pages("/api/ab/peers", {1000, 3});
  auto r = account_devices(account_, timing_, stop_);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r.value().size(), 3u * 1003);
  EXPECT_EQ(r.value()[0].dump(), R"({"book":"我的通訊錄","id":"me&you-1-0","name":"h0","platform":"Linux"})");
  EXPECT_EQ(r.value()[1003]["book"], "Team");
  // "s2" has no name, so its rows carry the general label for shared books.
  EXPECT_EQ(r.value()[2006]["book"], "共用通訊錄");
  EXPECT_EQ(r.value()[2006 + 1002]["id"], "s2-2-2");

  auto shared = requests("/api/ab/shared/profiles", 1);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0]["query"], "current=1&pageSize=1000");
  // Each book takes two requests: a full page of 1000 calls for the next, and the page of 3 ends
  // the book. The "&" in the guid has to arrive as %26, or it would split the query.
  std::vector<std::string> queries;
  for (const auto& p : requests("/api/ab/peers", 6)) {
    queries.push_back(p["query"]);
    EXPECT_EQ(p["auth"], "Bearer tok-secret");
  }
  EXPECT_EQ(queries, (std::vector<std::string>{
                         "ab=me%26you&current=1&pageSize=1000", "ab=me%26you&current=2&pageSize=1000",
                         "ab=s1&current=1&pageSize=1000", "ab=s1&current=2&pageSize=1000",
                         "ab=s2&current=1&pageSize=1000", "ab=s2&current=2&pageSize=1000"}));
}

// Each element gives a row, even one that is not an object. The id and the platform are passed on
// with whatever type they have, or as null when absent, while the name is the alias if it is
// usable text and otherwise empty in these cases.
TEST_F(AccountTest, PeerRowsFromOddElements) {
  sign_in();
  answer("/api/ab/personal", 200, {{"json", {{"guid", "p"}}}});
  answer("/api/ab/shared/profiles", 200, {{"json", {{"data", Json::array()}}}});
  answer("/api/ab/peers", 200,
         {{"json", {{"data", {{{"id", 12}, {"alias", "A"}, {"hostname", "h"}, {"platform", {{"x", 1}}}},
                              {{"alias", ""}, {"hostname", ""}},
                              {{"alias", 3}},
                              "text"}}}}});
  auto r = account_devices(account_, timing_, stop_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value().dump(),
            R"([{"book":"我的通訊錄","id":12,"name":"A","platform":{"x":1}},)"
            R"({"book":"我的通訊錄","id":null,"name":"","platform":null},)"
            R"({"book":"我的通訊錄","id":null,"name":"","platform":null},)"
            R"({"book":"我的通訊錄","id":null,"name":"","platform":null}])");
}

// The shared list goes on after a full page and stops after a short one or
// after page 100.
TEST_F(AccountTest, SharedPagesStop) {
  struct Case {
    std::vector<int> sizes;
    size_t requests;
  };
  // The second case scripts 101 full pages, one more than may be asked for, so a stop after 100
  // requests comes from the page limit and not from running out of rows.
  for (const Case& c : {Case{{1000, 999}, 2}, Case{std::vector<int>(101, 1000), 100}}) {
    SetUp();
    seen_.clear();
    sign_in();
    answer("/api/ab/personal", 200, {{"json", {{"guid", ""}}}});
    pages("/api/ab/shared/profiles", c.sizes);
    // The listing then stops at the first book's peers.
    answer("/api/ab/peers", 200, {{"json", {{"data", Json::object()}}}});
    // The peers' "data" is an object where a list is needed, which ends the whole listing with a
    // format error after one request.
    EXPECT_EQ(error_of(account_devices(account_, timing_, stop_)), "裝置清單格式無效");
    EXPECT_EQ(requests("/api/ab/shared/profiles", c.requests).size(), c.requests);
    EXPECT_EQ(requests("/api/ab/peers", 1).size(), 1u);
  }
}

// Twenty pages of 1000 are exactly the 20,000 rows allowed. One row on a 21st page makes 20,001,
// and the call fails as a whole instead of returning a shortened list.
TEST_F(AccountTest, TwentyThousandRowsAndOneMore) {
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    sign_in();
    answer("/api/ab/personal", 200, {{"json", {{"guid", "p"}}}});
    answer("/api/ab/shared/profiles", 200, {{"json", {{"data", Json::array()}}}});
    std::vector<int> sizes(20, 1000);
    if (extra) sizes.push_back(1);
    pages("/api/ab/peers", sizes);
    auto r = account_devices(account_, timing_, stop_);
    if (extra) {
      EXPECT_EQ(error_of(r), "通訊錄裝置超過 20,000 台");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r.value().size(), 20000u);
    }
  }
}

// What read_api_body makes of each answer, through the device list's first
// request.
TEST_F(AccountTest, AnswerTexts) {
  struct Case {
    int status;
    Json extra;
    std::string expect;
  };
  const std::string big(4'194'302, 'a');
  // The cases show the order of the checks. A body that is not JSON is reported with its HTTP
  // status. JSON with a status other than 200, or with an "error" key even if null, is a refusal,
  // worded by the server if the error is text, including empty text. Only then is the guid's type
  // looked at. The size limit is 4 × 1024 × 1024 = 4,194,304 bytes: at that size the answer fails
  // just for its shape, one byte more and it is too large.
  const std::vector<Case> cases = {
      {200, {{"body", ""}}, "伺服器未回傳 JSON（HTTP 200 OK）"},
      {502, {{"body", "<html><body>Bad</body></html>"}}, "伺服器未回傳 JSON（HTTP 502 Bad Gateway）"},
      {599, {{"body", "x"}}, "伺服器未回傳 JSON（HTTP 599 <unknown status code>）"},
      {302, {{"json", {{"guid", "g"}}}}, "伺服器拒絕此操作"},
      {302, {{"body", "moved"}}, "伺服器未回傳 JSON（HTTP 302 Found）"},
      {200, {{"json", {{"guid", "g"}, {"error", nullptr}}}}, "伺服器拒絕此操作"},
      {200, {{"json", {{"error", "停用"}}}}, "停用"},
      {401, {{"json", {{"error", ""}}}}, ""},
      {401, {{"json", Json::array()}}, "伺服器拒絕此操作"},
      {200, {{"json", {{"guid", 1}}}}, "個人通訊錄格式無效"},
      {200, {{"json_string_bytes", 4'194'304}}, "個人通訊錄格式無效"},
      {200, {{"json_string_bytes", 4'194'305}}, "伺服器回應過大"},
  };
  // One sign-in serves all cases: a 401 answer to the device list leaves the session in place, or
  // the cases after it would ask for a sign-in.
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump().substr(0, 60));
    answer("/api/ab/personal", c.status, c.extra);
    EXPECT_EQ(error_of(account_devices(account_, timing_, stop_)), c.expect);
  }
  // A redirect is not followed.
  EXPECT_TRUE(requests("/api/elsewhere", 0).empty());
}

// A stalled request ends with libcurl's time-limit text and holds up
// nothing else.
TEST_F(AccountTest, StallHitsTheLimitWhileOthersAnswer) {
  ASSERT_TRUE(server_->command({{"cmd", "stall"}, {"path", "/api/ab/personal"}, {"seconds", 5}}));
  // This answer has no access token, so the quick login leaves the session alone that the stalled
  // request is using.
  answer("/api/login", 200, {{"json", {{"ok", true}}}});
  sign_in();
  ApiTiming shrunk{std::chrono::milliseconds(800)};
  pemvo::base::Runtime rt(1);
  std::string stalled, quick;
  using Work = std::function<pemvo::base::Result<Json>(const pemvo::base::CancelToken&)>;
  Work slow_work = [&](const pemvo::base::CancelToken& stop) { return account_devices(account_, shrunk, stop); };
  Work quick_work = [&](const pemvo::base::CancelToken& stop) {
    return account_login(account_, LoginArgs{base_, "a", "b", "", ""}, "d", timing_, stop);
  };
  // Both outcomes are written to `stalled`, a success as "ok: ...", and main_task takes the text
  // as the sign that this task is done.
  auto slow_task = [&]() -> pemvo::base::Task<void> {
    auto r = co_await pemvo::account::off_runtime(slow_work);
    stalled = error_of(r);
  };
  auto main_task = [&]() -> pemvo::base::Task<void> {
    // The slow task is started first and detached on the same executor, so the quick request has
    // to get through while the other is pending.
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, slow_task(), boost::asio::detached);
    auto r = co_await pemvo::account::off_runtime(quick_work);
    quick = error_of(r);
    // The quick answer arrives while the stalled request still waits.
    EXPECT_TRUE(stalled.empty());
    while (stalled.empty()) co_await pemvo::base::sleep_for(10ms);
  };
  // main_task returns only after `stalled` is filled. The detached task refers to locals of this
  // test, so it has to be finished with them before block_on() returns.
  rt.block_on(main_task());
  EXPECT_EQ(quick, R"(ok: {"ok":true})");
  EXPECT_NE(stalled.find("Operation timed out"), std::string::npos) << stalled;
}

}  // namespace

namespace {

// The page's calls: arguments decoded, answered from the request's thread,
// the token never in an answer.
TEST_F(AccountTest, ServiceAnswersThePage) {
  answer("/api/login", 200, {{"json", {{"access_token", "tok-9"}, {"type", "access_token"}}}});
  answer("/api/ab/personal", 200, {{"json", {{"guid", "p"}}}});
  answer("/api/ab/shared/profiles", 200, {{"json", {{"data", Json::array()}}}});
  answer("/api/ab/peers", 200, {{"json", {{"data", {{{"id", "1"}, {"hostname", "pc"}}}}}}});
  // The function given here supplies the device name for logins. The service does not use the
  // fixture's account_, so it starts signed out.
  pemvo::account::AccountService service([] { return std::string("desk"); });
  // Turns the callback into a plain return value: the answer comes from another thread through a
  // bridge with room for one item.
  auto call = [&](std::string_view command, std::optional<std::string_view> args) {
    auto [tx, rx] = pemvo::base::thread_bridge<std::pair<bool, std::string>>(1);
    EXPECT_TRUE(service.run(command, args, [tx = tx](bool ok, std::string json) mutable {
      tx.push({ok, std::move(json)});
    }));
    // Drops this side's sender and leaves the callback's own copy. If no answer arrives within 10
    // seconds, the result is "no answer" and the comparison fails.
    tx = {};
    auto got = rx.receive_for(10s);
    return got.value_or(std::pair<bool, std::string>{false, "no answer"});
  };
  // Bad arguments still count as a command taken: run() returns true and the failure comes through
  // the callback, as a JSON string, hence the inner quotes.
  EXPECT_EQ(call("account_login", R"({"base":"x"})"),
            std::make_pair(false, std::string(R"("invalid args for command `account_login`: missing field `username`")")));
  const std::string args = R"({"base":")" + base_ + R"(","username":"u","password":"p","secret":"","code":""})";
  EXPECT_EQ(call("account_login", args), std::make_pair(true, std::string(R"({"type":"access_token"})")));
  // The calls from here on depend on the login before them: the list works with its session,
  // logout ends that session, and the same list call then fails.
  EXPECT_EQ(call("account_devices", std::nullopt),
            std::make_pair(true, std::string(R"([{"book":"我的通訊錄","id":"1","name":"pc","platform":null}])")));
  EXPECT_EQ(call("account_logout", std::nullopt), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("account_devices", std::nullopt), std::make_pair(false, std::string(R"("請先登入 pemvo 帳號")")));
  // A command that is not one of the account's makes run() return false, which tells the caller
  // that it was not taken here.
  EXPECT_FALSE(service.run("load_settings", std::nullopt, [](bool, std::string) {}));
}

}  // namespace
