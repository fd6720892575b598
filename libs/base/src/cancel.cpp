#include "base/cancel.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace pemvo::base {

struct CancelToken::State {
  std::stop_source source;
  // A child's link to its parent. Owned by the child's state, so the parent
  // forgets a child as soon as the child's last handle is gone.
  std::unique_ptr<Registration::Callback> parent_link;

  ~State() {
    // Unregister from the parent before the source goes away.
    parent_link.reset();
  }
};

CancelToken::Registration::Registration(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
CancelToken::Registration::~Registration() = default;

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const { state_->source.request_stop(); }

bool CancelToken::is_cancelled() const { return state_->source.stop_requested(); }

CancelToken CancelToken::child() const {
  auto st = std::make_shared<State>();
  // The link holds only the child's stop source, never the child's state,
  // so a parent never keeps its children alive.
  std::stop_source child_source = st->source;
  st->parent_link = std::make_unique<Registration::Callback>(
      state_->source.get_token(),
      std::function<void()>([child_source]() mutable { child_source.request_stop(); }));
  return CancelToken(std::move(st));
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> fn) const {
  return Registration(
      std::make_unique<Registration::Callback>(state_->source.get_token(), std::move(fn)));
}

std::stop_token CancelToken::stop_token() const { return state_->source.get_token(); }

namespace {
// Blocks the calling thread until `token` is cancelled or, when given,
// `timeout` has passed; true when it was cancelled.
bool block_until_cancelled(const CancelToken& token, std::optional<std::chrono::steady_clock::duration> timeout) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto reg = token.on_cancel([&] {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  const auto cancelled = [&] { return done; };
  if (!timeout) {
    cv.wait(lk, cancelled);
    return true;
  }
  return cv.wait_for(lk, *timeout, cancelled);
}
}  // namespace

void CancelToken::wait() const {
  if (!is_cancelled()) block_until_cancelled(*this, std::nullopt);
}

bool CancelToken::wait_for(std::chrono::steady_clock::duration timeout) const {
  return is_cancelled() || block_until_cancelled(*this, timeout);
}

}  // namespace pemvo::base
