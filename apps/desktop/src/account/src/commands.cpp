/*
 * Implements sign-in, sign-out and the device list on top of http_post and api_request, with the
 * session kept in an Account. Sign-in checks the address, posts the credentials and stores address
 * and token together; the device list works on a copy of that pair, and sign-out takes it away.
 * The Account's mutex is held only while the session is copied, moved or replaced, never during a
 * request, so a slow server does not block the other commands.
 */
#include "account/commands.h"

#include <nlohmann/json.hpp>

#include "account/web_url.h"
#include "base/json_write.h"
#include "base/random.h"

namespace pemvo::account {

namespace {

constexpr std::string_view kPersonalBookName = "我的通訊錄";
constexpr std::string_view kSharedBookName = "共用通訊錄";
// Bounds each paging loop, so a server that keeps sending full pages cannot hold it forever.
constexpr int kMaxPages = 100;
constexpr size_t kPageSize = 1000;
constexpr size_t kMaxRows = 20'000;

// One address book to read devices from: the guid goes into the query, the name into each row.
struct Book {
  std::string guid;
  std::string name;
};

}  // namespace

// A holder that throws leaves the lock marked broken (the session may be half
// written); later users then fail instead of trusting it.
#define PEMVO_ACCOUNT_LOCKED(body)                               \
  std::lock_guard lock(mu_);                                     \
  if (broken_) return base::Error(std::string(kBrokenLock));     \
  try {                                                          \
    body                                                         \
  } catch (...) {                                                \
    broken_ = true;                                              \
    throw;                                                       \
  }

// Hands out a copy, so the caller can use address and token for a long time without the lock.
base::Result<std::optional<AccountSession>> Account::copy() const {
  PEMVO_ACCOUNT_LOCKED(return session_;)
}

// Reads and clears under one lock, so of two sign-outs at the same time only one gets the session.
// The reset is needed because a moved-from optional still holds a value and would look signed in.
base::Result<std::optional<AccountSession>> Account::take() {
  PEMVO_ACCOUNT_LOCKED(std::optional<AccountSession> out = std::move(session_);
                       session_.reset(); return out;)
}

base::Result<void> Account::store(AccountSession session) {
  PEMVO_ACCOUNT_LOCKED(session_ = std::move(session); return {};)
}

#undef PEMVO_ACCOUNT_LOCKED

// Each member is written, even when its value is empty, and they stand in name order. A non-empty
// secret switches "type" from "account" to "email_code".
std::string login_body(const LoginArgs& args, std::string_view device_name, std::string_view uuid) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("deviceInfo").begin_object().member("name", device_name).member("os", "windows").end_object();
  w.member("id", "pemvo-desktop");
  w.member("password", args.password);
  w.member("secret", args.secret);
  w.member("tfaCode", args.code);
  w.member("type", args.secret.empty() ? "account" : "email_code");
  w.member("username", args.username);
  w.member("uuid", uuid);
  w.end_object();
  return out;
}

// An answer without a string access_token is passed on unchanged, and the stored session stays as
// it was. With one, the new session replaces any earlier one.
base::Result<nlohmann::json> account_login(Account& account, const LoginArgs& args,
                                           std::string_view device_name, const ApiTiming& timing,
                                           const base::CancelToken& stop) {
  // Must come first: the password is posted to this address, so nothing is sent until the check
  // has passed.
  auto base = check_web_url(args.base);
  if (!base) return std::move(base).error();
  HttpRequest request;
  request.url = base.value() + "/api/login";
  // Each attempt carries a new random uuid.
  request.json_body = login_body(args, device_name, base::OsRandom::instance().hex(16));
  auto answer = http_post(request, timing, stop);
  if (!answer) return std::move(answer).error();
  auto value = read_api_body(answer.value().status, answer.value().body);
  if (!value) return value;
  nlohmann::json& v = value.value();
  if (v.is_object()) {
    auto token = v.find("access_token");
    if (token != v.end() && token->is_string()) {
      // Stores the checked base along with the token, so later requests go to the server that
      // issued it. If the lock is broken the sign-in fails and the token is dropped.
      auto stored = account.store(AccountSession{base.value(), token->get<std::string>()});
      if (!stored) return std::move(stored).error();
      // The token stays on this side; the caller gets the rest of the answer without it.
      v.erase("access_token");
    }
  }
  return value;
}

base::Result<nlohmann::json> account_logout(Account& account, const ApiTiming& timing,
                                            const base::CancelToken& stop) {
  // The session is removed before the server is asked, so the user is signed out locally even when
  // the request fails and an error is returned.
  auto taken = account.take();
  if (!taken) return std::move(taken).error();
  // Not being signed in counts as success, with no request sent.
  if (!taken.value()) return nlohmann::json(nullptr);
  const AccountSession& session = *taken.value();
  HttpRequest request;
  request.url = session.base + "/api/logout";
  request.bearer = session.token;
  // The body is not read here, so the HTTP status is the only sign of a refusal and has to become
  // an error.
  request.fail_on_error = true;
  request.keep_body = false;
  auto answer = http_post(request, timing, stop);
  if (!answer) return std::move(answer).error();
  return nlohmann::json(nullptr);
}

// Collects the books first, then the devices of each book in that order, personal book first. A
// failed request or a malformed page ends the whole call with an error, so a partial list is never
// returned.
base::Result<nlohmann::json> account_devices(Account& account, const ApiTiming& timing,
                                             const base::CancelToken& stop) {
  auto copied = account.copy();
  if (!copied) return std::move(copied).error();
  if (!copied.value()) return base::Error(std::string(kNotSignedIn));
  // A sign-out during the paging does not change this copy; the remaining requests still use the
  // old token.
  const AccountSession session = *copied.value();

  std::vector<Book> books;
  {
    auto personal = api_request(session.base, session.token, "/api/ab/personal", {}, timing, stop);
    if (!personal) return personal;
    const auto& v = personal.value();
    if (!v.is_object() || !v.contains("guid") || !v["guid"].is_string()) {
      return base::Error("個人通訊錄格式無效");
    }
    books.push_back({v["guid"].get<std::string>(), std::string(kPersonalBookName)});
  }
  for (int page = 1; page <= kMaxPages; ++page) {
    QueryPairs query{{"current", std::to_string(page)}, {"pageSize", std::to_string(kPageSize)}};
    auto answer = api_request(session.base, session.token, "/api/ab/shared/profiles", query, timing, stop);
    if (!answer) return answer;
    const auto& v = answer.value();
    if (!v.is_object() || !v.contains("data") || !v["data"].is_array()) {
      return base::Error("共用通訊錄格式無效");
    }
    const auto& data = v["data"];
    for (const auto& profile : data) {
      // A profile without a string guid cannot be queried, so it is skipped without failing the
      // list.
      if (!profile.is_object() || !profile.contains("guid") || !profile["guid"].is_string()) continue;
      auto name = profile.find("name");
      books.push_back({profile["guid"].get<std::string>(),
                       name != profile.end() && name->is_string() ? name->get<std::string>()
                                                                  : std::string(kSharedBookName)});
    }
    // A short page is the last one. With 2,300 entries the pages hold 1000, 1000 and 300, so three
    // requests are made; with exactly 1000 a second, empty page is needed to find the end. The
    // size counts skipped entries too, as they fill the page all the same.
    if (data.size() < kPageSize) break;
  }

  nlohmann::json rows = nlohmann::json::array();
  for (const Book& book : books) {
    for (int page = 1; page <= kMaxPages; ++page) {
      QueryPairs query{{"ab", book.guid},
                       {"current", std::to_string(page)},
                       {"pageSize", std::to_string(kPageSize)}};
      auto answer = api_request(session.base, session.token, "/api/ab/peers", query, timing, stop);
      if (!answer) return answer;
      const auto& v = answer.value();
      if (!v.is_object() || !v.contains("data") || !v["data"].is_array()) {
        return base::Error("裝置清單格式無效");
      }
      const auto& data = v["data"];
      for (const auto& peer : data) {
        // Members in name order: book, id, name, platform.
        nlohmann::json row = nlohmann::json::object();
        row["book"] = book.name;
        // Defaults for members the server leaves out. An entry that is not an object still yields
        // a row with these values, so each entry has its row.
        row["id"] = nullptr;
        row["name"] = "";
        row["platform"] = nullptr;
        if (peer.is_object()) {
          if (auto id = peer.find("id"); id != peer.end()) row["id"] = *id;
          auto alias = peer.find("alias");
          auto host = peer.find("hostname");
          // A non-empty alias wins over the host name. With alias "" and hostname "PC-7" the row
          // is named "PC-7"; with neither, the name stays "".
          if (alias != peer.end() && alias->is_string() && !alias->get_ref<const std::string&>().empty()) {
            row["name"] = *alias;
          } else if (host != peer.end() && host->is_string()) {
            row["name"] = *host;
          }
          if (auto platform = peer.find("platform"); platform != peer.end()) row["platform"] = *platform;
        }
        rows.push_back(std::move(row));
      }
      // Counted over all books and after each page: 20 full pages give exactly 20,000 rows and
      // pass, one more row fails.
      if (rows.size() > kMaxRows) return base::Error("通訊錄裝置超過 20,000 台");
      if (data.size() < kPageSize) break;
    }
  }
  return rows;
}

}  // namespace pemvo::account
