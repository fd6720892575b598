#include "main/sessions.h"

#include <deque>
#include <exception>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/json.h"
#include "base/json_write.h"
#include "base/unicode.h"
#include "rd_core/crypto.h"
#include "rd_core/exchange_rules.h"
#include "rd_viewer/codecs.h"
#include "rd_viewer/command.h"
#include "rd_viewer/event.h"

namespace pemvo::desktop {

namespace json = base::json;
using rd_client::SessionEnd;
using rd_client::SessionInput;
using rd_client::SessionOutput;

std::vector<uint8_t> encode_video_packet(const rd_viewer::ScreenFrame& frame) {
  std::string codec;
  if (frame.key) codec = rd_viewer::webcodecs_codec_string(frame.codec, frame.data);
  const size_t n = std::min<size_t>(codec.size(), 255);
  std::vector<uint8_t> out(12 + n + frame.data.size());
  out[0] = frame.codec;
  out[1] = frame.key ? 1 : 0;
  out[2] = frame.display;
  out[3] = static_cast<uint8_t>(n);
  const uint64_t pts = static_cast<uint64_t>(frame.pts);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(pts >> (8 * i));
  std::copy_n(codec.data(), n, out.begin() + 12);
  std::copy(frame.data.begin(), frame.data.end(), out.begin() + 12 + static_cast<ptrdiff_t>(n));
  return out;
}

namespace {

std::string remove_unicode_space(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto c = base::decode_utf8(text, i);
    if (!c) {  // not UTF-8 here; the page only sends valid text
      out.push_back(text[i++]);
      continue;
    }
    if (!base::is_unicode_space(c->scalar)) out.append(text.substr(i, c->length));
    i += c->length;
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(rd_core::trim_unicode_space(s)); }

std::string ended_json(const SessionEnd& end) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (end) w.member("code", end->code).member("error", end->message);
  w.member("type", "ended").end_object();
  return out;
}

std::string route_json(const std::string& route) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("route", route).member("type", "route").end_object();
  return out;
}

}  // namespace

rd_client::SessionConfig session_config(const ConnectOpts& opts, std::string device_name) {
  rd_client::SessionConfig c;
  c.connect.server = trimmed(opts.server);
  c.connect.relay = trimmed(opts.relay);
  c.connect.key = trimmed(opts.key);
  c.connect.force_relay = opts.force_relay;
  c.viewer.peer_id = remove_unicode_space(opts.peer_id);
  c.viewer.password = opts.password;
  c.viewer.prefer = "auto";
  c.viewer.my_id = "pemvo-desktop";
  c.viewer.my_name = std::move(device_name);
  c.viewer.vp9 = opts.vp9;
  c.viewer.vp8 = false;
  c.viewer.av1 = opts.av1;
  c.viewer.h264 = opts.h264;
  c.viewer.h265 = false;
  return c;
}

base::Result<SessionInput> read_session_input(std::string_view text) {
  // Only the members "login" and "2fa" use; a member given twice counts with
  // its last value, as for any JSON object read as a map.
  std::optional<std::string> tag, password, code;
  std::optional<bool> trust;
  {
    json::Reader r(text);
    if (r.peek() == '{' && r.enter_object()) {
      for (;;) {
        std::string_view k;
        bool more = false;
        if (!r.next_key(k, more) || !more) break;
        const std::string key(k);
        if (!r.expect_colon()) break;
        const int c = r.peek();
        std::optional<std::string>* text_member = key == "t"          ? &tag
                                                  : key == "password" ? &password
                                                  : key == "code"     ? &code
                                                                      : nullptr;
        if (text_member) {
          text_member->reset();
          if (c == '"') {
            std::string s;
            if (!r.read_string(s)) break;
            *text_member = std::move(s);
            continue;
          }
        } else if (key == "trust") {
          trust.reset();
          if (c == 't' || c == 'f') {
            bool b = false;
            if (!r.read_bool(b)) break;
            trust = b;
            continue;
          }
        }
        if (!r.skip_value()) break;
      }
    }
  }
  if (tag == "login") return SessionInput(rd_client::input::Password{password.value_or("")});
  if (tag == "2fa") {
    return SessionInput(rd_client::input::SecondFactor{code.value_or(""), trust.value_or(false)});
  }
  auto command = rd_viewer::deserialize_command(text);
  if (!command.ok()) return base::Error(std::string(kBadCommand) + command.error().message());
  return SessionInput(rd_client::input::Command{std::move(*command)});
}

// One session's input side: the sender and the calls waiting to put their
// items in, forwarded one by one in call order.
struct Sessions::Entry {
  struct Pending {
    SessionInput item;
    std::function<void(bool)> done;
  };
  explicit Entry(base::Sender<SessionInput> s) : sender(std::move(s)) {}
  base::Sender<SessionInput> sender;
  base::CancelToken hang_up;  // the session's, cancelled by close
  std::mutex mu;
  std::deque<Pending> fifo;
  bool forwarding = false;
};

struct Sessions::Shared : std::enable_shared_from_this<Shared> {
  boost::asio::any_io_executor executor;
  RunSession run;
  std::function<std::string()> device_name;
  SessionLimits limits;
  mutable std::mutex mu;
  std::map<uint32_t, std::shared_ptr<Entry>> table;
  std::atomic<uint32_t> next_id{0};

  std::shared_ptr<Entry> find(uint32_t id) {
    std::lock_guard lk(mu);
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  }

  void enqueue(std::shared_ptr<Entry> e, SessionInput item, std::function<void(bool)> done) {
    bool start = false;
    {
      std::lock_guard lk(e->mu);
      e->fifo.push_back({std::move(item), std::move(done)});
      start = !std::exchange(e->forwarding, true);
    }
    if (start) boost::asio::co_spawn(executor, forward(std::move(e)), boost::asio::detached);
  }

  static base::Task<void> forward(std::shared_ptr<Entry> e) {
    for (;;) {
      std::optional<Entry::Pending> p;
      {
        std::lock_guard lk(e->mu);
        if (e->fifo.empty()) {
          e->forwarding = false;
          co_return;
        }
        p.emplace(std::move(e->fifo.front()));
        e->fifo.pop_front();
      }
      SessionInput item = std::move(p->item);
      const bool sent = co_await e->sender.send(std::move(item));
      p->done(sent);
    }
  }

  static base::Task<void> session_task(std::shared_ptr<Shared> self, rd_client::SessionConfig config,
                                       base::Receiver<SessionInput> input,
                                       base::Sender<SessionOutput> output, uint32_t id,
                                       std::shared_ptr<Entry> entry, PageChannelPtr events) {
    SessionEnd end;
    try {
      end = co_await self->run(std::move(config), std::move(input), std::move(output));
    } catch (const std::exception& e) {
      end = rd_client::ConnectError{"io", e.what()};
    }
    {
      std::lock_guard lk(self->mu);
      auto it = self->table.find(id);
      if (it != self->table.end() && it->second == entry) self->table.erase(it);
    }
    entry.reset();
    events->send_text(ended_json(end));
  }

  // Waits until the page has at most `cap` bytes unsent on both channels.
  static base::Task<void> room_for(PageChannel& events, PageChannel& video, size_t cap) {
    for (;;) {
      const size_t e = events.unsent_bytes(), v = video.unsent_bytes();
      if (e + v <= cap) co_return;
      PageChannel& fuller = e >= v ? events : video;
      const size_t other = std::min(e, v);
      auto [tx, rx] = base::oneshot<bool>();
      auto sender = std::make_shared<base::OneshotSender<bool>>(std::move(tx));
      fuller.when_at_most(cap > other ? cap - other : 0, [sender] { sender->send(true); });
      co_await rx.receive();
    }
  }

  // Hands the session's outputs to the page. Each message the page channels
  // keep holds its own size of the session's budget until the page takes it,
  // so that the session, which waits for room in that budget before it reads
  // on, counts what waits for the page wherever it is.
  static base::Task<void> pump(std::shared_ptr<Shared> self, uint32_t id,
                               base::Receiver<SessionOutput> output, PageChannelPtr events,
                               PageChannelPtr video, std::shared_ptr<rd_client::QueueBudget> budget) {
    std::set<uint8_t> dropping;  // displays whose deltas wait for a key frame
    const size_t cap = self->limits.unsent;
    for (;;) {
      // A page that has stopped reading holds the session back: what the host
      // sends then waits in the kernel, not here.
      co_await room_for(*events, *video, cap);
      auto item = co_await output.receive();
      if (!item) break;
      bool sent = true;
      if (auto* route = std::get_if<rd_client::output::Route>(&*item)) {
        auto text = route_json(route->route);
        auto held = budget->hold(text.size());
        sent = events->send_text(std::move(text), std::move(held));
      } else if (auto* event = std::get_if<rd_client::output::Event>(&*item)) {
        // A big text goes over as it is when JSON needs no escapes in it;
        // else its escaped form is made and the decoded one freed at once.
        auto parts = rd_viewer::serialize_event_parts(std::move(event->event));
        size_t size = 0;
        for (const auto& p : parts) size += p.size();
        auto held = budget->hold(size);
        item.reset();
        sent = events->send_text_parts(std::move(parts), std::move(held));
      } else {
        const auto& frame = std::get<rd_client::output::Video>(*item).frame;
        if (frame.key) {
          dropping.erase(frame.display);
        } else if (dropping.count(frame.display)) {
          continue;
        }
        auto packet = encode_video_packet(frame);
        if (!frame.key && events->unsent_bytes() + video->unsent_bytes() + packet.size() > cap) {
          // The page has stopped reading: keep only what starts a picture
          // again and ask for it once. The delta that would pass the cap is
          // the first one dropped, so unsent video stays within it.
          dropping.insert(frame.display);
          if (auto e = self->find(id)) {
            rd_viewer::command::RefreshDisplay refresh{frame.display};
            e->sender.try_send(SessionInput(rd_client::input::Command{refresh}));
          }
          continue;
        }
        auto held = budget->hold(packet.size());
        item.reset();
        sent = video->send_binary(std::move(packet), std::move(held));
      }
      if (!sent) break;
    }
  }
};

Sessions::Sessions(boost::asio::any_io_executor executor, RunSession run,
                   std::function<std::string()> device_name, SessionLimits limits)
    : shared_(std::make_shared<Shared>()) {
  shared_->limits = limits;
  shared_->executor = std::move(executor);
  shared_->run = std::move(run);
  shared_->device_name = std::move(device_name);
}

Sessions::~Sessions() = default;

base::Result<uint32_t> Sessions::connect(const ConnectOpts& opts, PageChannelPtr events,
                                         PageChannelPtr video) {
  if (remove_unicode_space(opts.peer_id).empty()) return base::Error(kNeedPeerId);
  const uint32_t id = shared_->next_id.fetch_add(1) + 1;
  auto [in_tx, in_rx] = base::channel<SessionInput>(kSessionQueue);
  auto [out_tx, out_rx] = base::channel<SessionOutput>(kSessionQueue);
  auto entry = std::make_shared<Entry>(std::move(in_tx));
  {
    std::lock_guard lk(shared_->mu);
    shared_->table[id] = entry;
  }
  auto config = session_config(opts, shared_->device_name());
  config.hang_up = entry->hang_up;
  // Room for the largest a frame decodes to, a clipboard text.
  config.budget = std::make_shared<rd_client::QueueBudget>(
      shared_->limits.unsent, std::min(shared_->limits.unsent, rd_core::kControllerClipboardLimits.max_decompressed));
  boost::asio::co_spawn(boost::asio::make_strand(shared_->executor),
                        Shared::pump(shared_, id, std::move(out_rx), events, std::move(video), config.budget),
                        boost::asio::detached);
  boost::asio::co_spawn(boost::asio::make_strand(shared_->executor),
                        Shared::session_task(shared_, std::move(config), std::move(in_rx),
                                             std::move(out_tx), id, std::move(entry), std::move(events)),
                        boost::asio::detached);
  return id;
}

void Sessions::input(uint32_t id, std::string_view input_json, std::function<void(base::Status)> done) {
  auto entry = shared_->find(id);
  if (!entry) return done(base::Error(kSessionEnded));
  auto item = read_session_input(input_json);
  if (!item.ok()) return done(std::move(item).error());
  shared_->enqueue(std::move(entry), std::move(*item), [done = std::move(done)](bool sent) {
    done(sent ? base::ok_status() : base::Status(base::Error(kSessionEnded)));
  });
}

void Sessions::close(uint32_t id, std::function<void()> done) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lk(shared_->mu);
    auto it = shared_->table.find(id);
    if (it != shared_->table.end()) {
      entry = std::move(it->second);
      shared_->table.erase(it);
    }
  }
  if (!entry) return done();
  // The session stops waiting for the page at once; the Close goes behind
  // the inputs already queued, so a hang-up never overtakes them.
  entry->hang_up.cancel();
  shared_->enqueue(std::move(entry), SessionInput(rd_client::input::Close{}),
                   [done = std::move(done)](bool) { done(); });
}

size_t Sessions::size() const {
  std::lock_guard lk(shared_->mu);
  return shared_->table.size();
}

}  // namespace pemvo::desktop
