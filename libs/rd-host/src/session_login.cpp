// The login of a session: the password through the process-wide gate, the
// local approval box, and the second factor.
#include <fmt/format.h>

#include "base/log.h"
#include "rd_core/exchange_rules.h"
#include "rd_host/identity.h"
#include "session_parts.h"

namespace pemvo::rd_host::session_parts {
namespace {


Message login_error(std::string text) {
  Message m;
  m.mutable_login_response().set_error(std::move(text));
  return m;
}

// Used in logs and error texts: the bare id when the controller sent no name, otherwise both, so
// the name "Ann" with id "123" gives "Ann（123）".
std::string peer_label(const rd_proto::LoginRequest& r) {
  if (r.my_name.empty()) return r.my_id;
  return fmt::format("{}（{}）", r.my_name, r.my_id);
}

// Looks at every byte even after a mismatch, so the time taken does not tell how much of a guess
// was right. The XORs are gathered in `diff`, which stays 0 only if all pairs match. The length
// test comes first because the loop indexes `got` by the size of `want`.
bool digest_equal(const rd_proto::Bytes& got, const rd_core::Digest& want) {
  if (got.size() != want.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= got.data()[i] ^ want[i];
  return diff == 0;
}


}  // namespace


// Closes a shown approval box on the job thread (closing joins the box's
// own thread); its answer is never used.
Task<void> drop_approval(SessionCtx& s) {
  if (!s.approval) co_return;
  // Moving the box out empties `s.approval` before the first suspension, so nothing can poll a box
  // that is already being closed.
  std::shared_ptr<PendingApproval> box = std::move(s.approval);
  base::JobThread::Job close = [box](const base::CancelToken&) mutable { box.reset(); };
  // Gives up this coroutine's reference before the job is posted. Otherwise the last one could be
  // released here, and the join would block the session instead of the job thread.
  box.reset();
  co_await s.jobs.post(std::move(close));
}

Task<base::Status> send_login_error(SessionCtx& s, std::string text) {
  co_return co_await s.ch.send_message(login_error(std::move(text)));
}

// Runs after the password matched. `tries` is login's own counter, so both kinds of failure add
// up: after two wrong passwords, the first wrong code makes it 3 and ends the session.
Task<base::Result<LoginOk>> second_factor(SessionCtx& s, LoginOk ok, uint32_t& tries) {
  auto sent = co_await send_login_error(s, "2FA Required");
  if (!sent.ok()) co_return sent.error();
  // Set once, after the code was asked for; wrong codes and unrelated messages do not extend it.
  const auto deadline = s.opt.clock->steady_now() + s.opt.timing.second_factor;
  for (;;) {
    auto r = s.ch.take();
    if (!r) {
      // Tested only when no message is waiting, so a code that has already been read is still
      // checked after the deadline.
      if (s.opt.clock->steady_now() >= deadline) {
        co_return base::Error(fmt::format("{} 秒內沒有輸入兩步驟驗證碼",
                                          std::chrono::duration_cast<std::chrono::seconds>(s.opt.timing.second_factor).count()));
      }
      co_await wait_any(s.ch, *s.opt.clock, deadline, *s.wake);
      continue;
    }
    if (r->kind == ReadResult::kClosed) co_return base::Error("對方在輸入兩步驟驗證碼前就關了");
    if (r->kind == ReadResult::kError) co_return *r->error;
    const auto* auth = r->message.auth_2fa();
    if (!auth) continue;
    // Whoever got this far knows the password: codes pass the same gate as
    // passwords, or 32 connections could each guess a few at once.
    co_await s.opt.clock->sleep_until(s.opt.guard->check_slot(s.opt.clock->steady_now()));
    // Read after the gate's wait, because the code depends on the time and the wait may have been
    // long.
    const int64_t now = s.opt.clock->unix_seconds();
    if (check_totp(*s.opt.guard, s.identity.totp, auth->code, now)) {
      // The guard hears of success only here when a second factor is set; a right password alone
      // does not count as a passed login.
      s.opt.guard->login_passed();
      PEMVO_INFO(kTarget, label_text("兩步驟驗證通過"), {"peer", ok.label});
      co_return ok;
    }
    ++tries;
    PEMVO_WARN(kTarget, label_text("兩步驟驗證碼錯誤"), {"peer", ok.label}, {"tries", tries});
    auto e = co_await send_login_error(s, "Wrong 2FA Code");
    if (!e.ok()) co_return e.error();
    if (tries >= 3) co_return base::Error(fmt::format("{} 密碼或兩步驟驗證碼錯誤 {} 次", ok.label, 3));
  }
}

Task<void> start_approval(SessionCtx& s, const rd_proto::LoginRequest& req, std::string label,
                          Clock::time_point& deadline) {
  PEMVO_INFO(kTarget, label_text("連線要求：等這台按接受"), {"peer", label});
  ApprovalRequest ar{req.my_id, req.my_name, req.has_file_transfer()};
  // A weak reference, so an answer given after the session has gone neither keeps its Notify alive
  // nor touches freed memory. The callback only wakes the session; login then reads the result
  // through `answer()`.
  std::weak_ptr<base::Notify> wake = s.wake;
  auto on_answer = [wake] {
    if (auto w = wake.lock()) w->notify_one();
  };
  if (s.opt.approver) {
    // Showing the box talks to the display server.
    auto show = [&approver = s.opt.approver, ar, on_answer](const base::CancelToken&) { return approver(ar, on_answer); };
    s.approval = co_await s.jobs.call(std::move(show));
  } else {
    // Without an approver the request is refused at once, through the same path in login as a
    // pressed refusal.
    struct Refused : PendingApproval {
      std::optional<bool> answer() override { return false; }
    };
    s.approval = std::make_unique<Refused>();
  }
  // The wait for a person can only extend the login deadline: with 10 s left and an approval time
  // of 60 s it becomes 60 s, while a shorter approval time changes nothing.
  deadline = std::max(deadline, s.opt.clock->steady_now() + s.opt.timing.approval);
  // Kept because the answer is seen in a later pass of login's loop, when the message holding
  // `req` is gone.
  s.approval_request = LoginOk{req, label};
}

Task<base::Result<LoginOk>> login(SessionCtx& s) {
  Message hash;
  auto* h = &hash.mutable_hash();
  h->salt = s.identity.salt;
  // New for each login and part of the digest, so a digest recorded from one session does not fit
  // the next.
  h->challenge = random_text(8);
  const std::string challenge = h->challenge;
  auto sent = co_await s.ch.send_message(hash);
  if (!sent.ok()) co_return sent.error();

  // A setting that does not parse counts as Password, so it never opens an approval box.
  const ApproveMode mode = parse_approve_mode(s.identity.approve).value_or(ApproveMode::Password);
  auto deadline = s.opt.clock->steady_now() + s.opt.timing.login;
  uint32_t tries = 0;
  for (;;) {
    std::optional<ReadResult> r;
    // A message left in `s.pending` goes before anything on the channel; with `r` set, neither the
    // box nor the channel is looked at in this pass.
    if (s.pending) {
      r = ReadResult{ReadResult::kMessage, std::move(*s.pending), std::nullopt};
      s.pending.reset();
    }
    // Look at the approval's answer and the connection in a random order.
    const bool approval_first = random_below(2) == 0;
    std::optional<bool> answer;
    if (!r && s.approval && approval_first) answer = s.approval->answer();
    if (!r && !answer) r = s.ch.take();
    if (!r && !answer && s.approval && !approval_first) answer = s.approval->answer();
    if (answer) {
      // Set together with `s.approval` by start_approval, so it is present here. The login granted
      // is the one that opened the box, not a later request.
      LoginOk ok = std::move(*s.approval_request);
      co_await drop_approval(s);
      s.approval_request.reset();
      if (*answer) {
        PEMVO_INFO(kTarget, label_text("連線要求：這台按了接受"), {"peer", ok.label});
        co_return ok;
      }
      PEMVO_WARN(kTarget, label_text("連線要求：按了拒絕或沒有人回應"), {"peer", ok.label});
      auto e = co_await send_login_error(s, "對方沒有接受這次連線（按了拒絕或沒有人回應）");
      if (!e.ok()) co_return e.error();
      co_return base::Error(fmt::format("{} 的連線要求沒有被接受", ok.label));
    }
    if (!r) {
      if (s.opt.clock->steady_now() >= deadline) co_return base::Error("沒有在時限內登入");
      co_await wait_any(s.ch, *s.opt.clock, deadline, *s.wake);
      continue;
    }
    if (r->kind == ReadResult::kClosed) co_return base::Error("對方在登入前就關了");
    if (r->kind == ReadResult::kError) co_return *r->error;
    const auto* req = r->message.login_request();
    if (!req) continue;
    const std::string label = peer_label(*req);
    const bool empty = req->password.empty();
    if (mode == ApproveMode::Password && empty) {
      auto e = co_await send_login_error(s, "Empty Password");
      if (!e.ok()) co_return e.error();
      continue;
    }
    // Click opens the box whatever password came; Both opens it only for an empty one and lets the
    // rest fall through to the check below.
    if (mode == ApproveMode::Click || (mode == ApproveMode::Both && empty)) {
      if (mode == ApproveMode::Click) {
        auto e = co_await send_login_error(s, "No Password Access");
        if (!e.ok()) co_return e.error();
      }
      // Further requests while a box is open neither open a second one nor move the deadline.
      if (!s.approval) co_await start_approval(s, *req, label, deadline);
      continue;
    }
    // The password check. Repeated failures anywhere in the process slow
    // every further check down, so a short password cannot be guessed by
    // trying; the approval path above never waits here.
    co_await s.opt.clock->sleep_until(s.opt.guard->check_slot(s.opt.clock->steady_now()));
    const auto want = rd_core::login_digest(s.identity.password, s.identity.salt, challenge);
    if (digest_equal(req->password, want)) {
      LoginOk ok{*req, label};
      if (!s.identity.totp.empty()) co_return co_await second_factor(s, std::move(ok), tries);
      s.opt.guard->login_passed();
      co_return ok;
    }
    ++tries;
    PEMVO_WARN(kTarget, label_text("密碼錯誤"), {"peer", label}, {"tries", tries});
    // Sent before the limit is tested, so the controller is told of the third failure too.
    auto e = co_await send_login_error(s, "Wrong Password");
    if (!e.ok()) co_return e.error();
    if (tries >= 3) co_return base::Error(fmt::format("{} 密碼錯誤 {} 次", label, 3));
  }
}

}  // namespace pemvo::rd_host::session_parts
