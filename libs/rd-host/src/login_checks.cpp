// What a login is checked against: the gate of password and code checks,
// the places of connections not logged in, the TOTP check with the process's
// last step, and the approval box's texts.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/unicode.h"
#include "rd_host/identity.h"
#include "rd_host/rendezvous.h"
#include "rd_host/session.h"

namespace pemvo::rd_host {

std::chrono::milliseconds LoginGuard::check_delay() const {
  std::lock_guard lk(gate_mu_);
  return delay_locked();
}

std::chrono::milliseconds LoginGuard::delay_locked() const {
  const int over = attempts_ - kFreeFailures;
  if (over < 0) return std::chrono::milliseconds(0);
  // 250 ms, 500 ms, 1 s, 2 s, then 4 s for every further failure in a row.
  const auto delay = std::chrono::milliseconds(250) * (int64_t{1} << std::min(over, 5));
  return std::min(delay, kMaxDelay);
}

LoginGuard::Clock::time_point LoginGuard::check_slot(Clock::time_point now) {
  std::lock_guard lk(gate_mu_);
  const auto slot = std::max(now, next_check_);
  next_check_ = slot + delay_locked();
  // Counted when asked, not when answered: checks that wait in parallel
  // are spaced like checks one after another.
  ++attempts_;
  return slot;
}

LoginGuard::Place LoginGuard::take_place(Clock::time_point now) {
  if (not_logged_in_.fetch_add(1) < max_not_logged_in_) return Place(&not_logged_in_);
  not_logged_in_.fetch_sub(1);
  std::lock_guard lk(refusal_mu_);
  if (!last_refusal_log_ || now - *last_refusal_log_ >= std::chrono::minutes(1)) {
    last_refusal_log_ = now;
    PEMVO_WARN("rd_host", fmt::format("{} 未登入的連線太多，關掉新來的", kProtocolLabel),
               {"limit", std::to_string(max_not_logged_in_)});
  }
  return Place();
}

void LoginGuard::login_passed() {
  std::lock_guard lk(gate_mu_);
  attempts_ = 0;
}

bool LoginGuard::accept_totp_step(int64_t step) {
  int64_t seen = last_step_.load();
  while (seen < step) {
    if (last_step_.compare_exchange_weak(seen, step)) return true;
  }
  return false;
}

std::optional<std::vector<uint8_t>> decode_totp_secret(std::string_view text) {
  // Secrets are typed or pasted by people: white space, "=" and "-" are
  // separators, and what is left goes to the base32 reader with its
  // leftover bits dropped.
  std::string symbols;
  for (size_t i = 0; i < text.size();) {
    const auto d = base::decode_utf8(text, i);
    if (!d) return std::nullopt;
    i += d->length;
    if (base::is_unicode_space(d->scalar) || d->scalar == U'=' || d->scalar == U'-') continue;
    if (d->scalar >= 0x80) return std::nullopt;
    symbols.push_back(static_cast<char>(d->scalar));
  }
  auto bytes = base::base32_decode(symbols, base::Base32Tail::drop_tail);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

bool check_totp(LoginGuard& guard, std::string_view secret, std::string_view code, int64_t unix_time) {
  auto bytes = decode_totp_secret(secret);
  if (!bytes || bytes->empty()) return false;
  const auto m = totp_check(*bytes, code, std::max<int64_t>(unix_time, 0), guard.last_totp_step());
  if (!m.matched) return false;
  return guard.accept_totp_step(m.step);
}

std::string approval_title(unsigned n) { return fmt::format("pemvo 遠端連線要求 #{:04d}", n % 10000); }

std::string approval_text(const ApprovalRequest& request) {
  const std::string id = base::sanitize_peer_text(request.controller_id);
  const std::string name = base::sanitize_peer_text(request.controller_name);
  const std::string label = name.empty() ? id : fmt::format("{}（{}）", name, id);
  return fmt::format("{} 想要{}這台電腦。\n\n允許連線嗎？（{} 秒內沒有回應就拒絕）", label,
                     request.file_transfer ? "傳送檔案到" : "遠端控制", 60);
}

}  // namespace pemvo::rd_host
