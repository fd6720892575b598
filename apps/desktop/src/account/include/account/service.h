// The account commands as the page calls them: a name and the arguments'
// JSON text in, one answer out. Every call runs on a thread of its own, so a
// slow management server holds up neither the UI thread nor any session;
// destroying the service aborts the transfers still running and joins their
// threads.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/commands.h"
#include "base/thread.h"

namespace pemvo::account {

class AccountService {
 public:
  // ok: `json` is the result; else `json` is the failure text as a JSON string.
  using Done = std::function<void(bool ok, std::string json)>;

  AccountService(std::function<std::string()> device_name, ApiTiming timing = {});
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  Account& account() { return account_; }

  // account_login, account_logout or account_devices; `done` runs once, on
  // the request's thread. False for another name (nothing runs).
  bool run(std::string_view command, std::optional<std::string_view> args, Done done);

 private:
  struct Job {
    base::OwnedThread thread;
    bool finished = false;
  };
  void start(std::function<base::Result<nlohmann::json>(const base::CancelToken&)> work, Done done);

  std::function<std::string()> device_name_;
  ApiTiming timing_;
  Account account_;
  std::mutex mu_;
  std::list<std::shared_ptr<Job>> jobs_;
};

}  // namespace pemvo::account
