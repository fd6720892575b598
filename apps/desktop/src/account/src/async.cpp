#include "account/async.h"

#include "base/thread.h"

namespace pemvo::account {

base::Task<base::Result<nlohmann::json>> off_runtime(
    std::function<base::Result<nlohmann::json>(const base::CancelToken&)> work) {
  auto [tx, rx] = base::thread_bridge<base::Result<nlohmann::json>>(1);
  // Destroyed when this task ends or is dropped: that cancels the token
  // (aborting the transfer) and joins the thread.
  base::OwnedThread thread([tx = std::move(tx), work = std::move(work)](const base::CancelToken& stop) mutable {
    tx.push(work(stop), stop);
  });
  auto received = co_await rx.receive();
  if (!received) co_return base::Error("account request thread ended without an answer");
  base::Result<nlohmann::json> answer = std::move(received.value());
  co_return answer;
}

}  // namespace pemvo::account
