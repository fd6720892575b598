// The signed-in account and the three commands the page calls on it:
// sign-in, sign-out and the device list of the user's address books.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "account/api.h"

namespace pemvo::account {

// Base address and access token. The token goes only into the
// Authorization header of requests to `base`.
struct AccountSession {
  std::string base;
  std::string token;
};

inline constexpr std::string_view kBrokenLock = "內部狀態已損壞，請重新啟動 pemvo";
inline constexpr std::string_view kNotSignedIn = "請先登入 pemvo 帳號";

// The signed-in state, in memory only. The lock is held only to copy, store
// or take the session, never across a request. A holder that throws marks it
// broken; every later use then fails with kBrokenLock.
class Account {
 public:
  base::Result<std::optional<AccountSession>> copy() const;
  base::Result<std::optional<AccountSession>> take();
  base::Result<void> store(AccountSession session);

 private:
  mutable std::mutex mu_;
  mutable bool broken_ = false;
  std::optional<AccountSession> session_;
};

struct LoginArgs {
  std::string base;
  std::string username;
  std::string password;
  std::string secret;
  std::string code;
};

// The sign-in body, members in name order.
std::string login_body(const LoginArgs& args, std::string_view device_name, std::string_view uuid);

// One sign-in request; the server's answer without its access_token.
base::Result<nlohmann::json> account_login(Account& account, const LoginArgs& args,
                                           std::string_view device_name, const ApiTiming& timing,
                                           const base::CancelToken& stop);
// Signs out locally at once, then tells the server; null, or libcurl's text.
base::Result<nlohmann::json> account_logout(Account& account, const ApiTiming& timing,
                                            const base::CancelToken& stop);
// Every device row of every book (personal first), as one JSON array.
base::Result<nlohmann::json> account_devices(Account& account, const ApiTiming& timing,
                                             const base::CancelToken& stop);

}  // namespace pemvo::account
