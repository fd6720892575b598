// The session task: secure channel, key exchange, login and message loop.
// Everything runs in the one coroutine that serves the connection; device
// threads reach it only through the session's inbox. Work that blocks (round
// trips to the display server, file-tree walks, clipboard reads, joins) runs
// on the session's job thread, in the order the controller asked for it.
#include "rd_host/session.h"

#include "base/log.h"
#include "rd_rules/handshake.h"
#include "session_parts.h"

namespace pemvo::rd_host {

using namespace session_parts;

Task<base::Result<std::string>> run_session(HostSocket& stream, const Identity& identity, const HostKey& key,
                                            const SessionOptions& options) {
  // Connections that have not logged in are few: a further one is closed
  // at once, before any work or memory is spent on it.
  LoginGuard::Place place = options.guard->take_place(options.clock->steady_now());
  if (!place) co_return not_logged_in_refusal();
  SessionChannel ch(stream, options.timing.send_stall);
  // Declared in this order so that the job thread is joined before the
  // devices its jobs use are dropped.
  Media m;
  base::JobThread jobs;
  SessionCtx s{ch, identity, options, std::make_shared<base::Notify>(), jobs, std::nullopt, nullptr, std::nullopt};

  // Key exchange.
  const auto ephemeral = rd_core::EphemeralKey::generate();
  {
    auto sent = co_await ch.send_message(rd_rules::host_signed_id_message(key, identity.id, ephemeral));
    if (!sent.ok()) co_return sent.error();
    const auto deadline = options.clock->steady_now() + options.timing.key_exchange;
    std::optional<ReadResult> r;
    for (;;) {
      r = ch.take();
      if (r) break;
      if (options.clock->steady_now() >= deadline) co_return base::Error("deadline has elapsed");
      co_await wait_any(ch, *options.clock, deadline, *s.wake);
    }
    if (r->kind == ReadResult::kError) co_return *r->error;
    std::optional<Message> answer;
    if (r->kind == ReadResult::kMessage) answer = std::move(r->message);
    auto outcome = rd_rules::host_accept_key(std::move(answer), ephemeral);
    if (!outcome.ok()) co_return outcome.error();
    if (outcome->session_key) ch.install_key(*outcome->session_key);
    if (outcome->log) PEMVO_INFO(kTarget, *outcome->log);
    s.pending = std::move(outcome->pending);
  }

  auto logged = co_await login(s);
  // The login is decided: an approval box still shown (mode both, logged in
  // by password) is closed and its answer never used.
  co_await drop_approval(s);
  place.release();
  if (!logged.ok()) co_return logged.error();

  m.settings = session_settings(*logged);
  m.inbox = std::make_shared<Inbox>(s.wake);
  std::vector<CaptureDisplay> listed;
  if (!m.settings.file_transfer && options.video.list) {
    listed = co_await list_displays_off_strand(s, m.settings.codec);
    if (!listed.empty()) {
      PEMVO_INFO(kTarget, label_text("畫面編碼"), {"peer", m.settings.label}, {"codec", codec_name(m.settings.codec)});
    }
  }
  const uint32_t current = first_primary(listed);
  auto sent = co_await ch.send_message(peer_info_message(options.device_name, listed, current));
  if (!sent.ok()) co_return sent.error();

  if (!listed.empty()) {
    m.displays = std::make_unique<DisplayControl>(std::move(listed), m.settings.video, stream_starter(options, m));
  }
  co_await media_start(s, m);
  if (m.settings.file_transfer && m.has_files) {
    // A file-transfer session opens on the home folder's listing, as if
    // the controller had asked for it.
    FileWork home = [](FileHandle& f) {
      rd_proto::FileAction read_home;
      read_home.mutable_read_dir();
      return f.on_action(read_home);
    };
    co_await file_work(s, m, std::move(home));
  }
  auto result = co_await message_loop(s, m);
  // The streams and the audio stop here; the blocking devices are dropped
  // on the job thread (the clipboard watcher may be in a slow read), once
  // the text being typed has stopped.
  m.input_stop.cancel();
  m.inbox->close();
  auto drop = [&m](const base::CancelToken&) { m.blocking.release(); };
  co_await jobs.call(std::move(drop));
  m.release();
  co_return result;
}

SessionRunner session_runner(SessionOptions options) {
  auto opt = std::make_shared<SessionOptions>(std::move(options));
  return [opt](HostSocket& stream, const SessionStart& start) -> Task<base::Result<std::string>> {
    SessionOptions o = *opt;
    if (o.device_name.empty() && start.host) o.device_name = start.host->config().hostname;
    co_return co_await run_session(stream, start.identity, start.host->key(), o);
  };
}

}  // namespace pemvo::rd_host

