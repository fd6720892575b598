// The page channels' transport: each channel's messages wait in a queue
// until the page's long poll on the IPC scheme carries them, in an answer
// body that stays open and is read as messages come.
#include "main/shell_channel.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include "main/main_loop.h"
#include "main/shell.h"

namespace pemvo::desktop {

void finish_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, int64_t length,
                        const char* content_type, bool cors, bool with_csp, unsigned status) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (cors) soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  if (with_csp) soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const char* content_type,
                       bool cors, bool with_csp, guint status) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_with_stream(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), content_type, cors,
                     with_csp, status);
  g_object_unref(stream);
}

namespace {

// Page-channel messages on their way to the page, each a kind byte (0 JSON
// text, 1 binary), a 32-bit little-endian length and its bytes. A message's
// bytes are kept as handed over, in the parts they came in (no copy into one
// buffer), and freed as soon as they have been read out. What they hold of a
// budget is kept until the page asks again: until then the answer's bytes
// may still be in WebKit's hands in this process.
class MessageQueue {
 public:
  using Bytes = std::variant<std::string, std::vector<uint8_t>>;

  void push(uint8_t kind, std::vector<Bytes> parts, PageChannel::Held held) {
    Message m{{}, std::move(parts), std::move(held)};
    size_t size = 0;
    for (const auto& p : m.parts) size += span_of(p).size();
    m.head = {kind, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    m.size = m.head.size() + size;
    total_ += m.size;
    messages_.push_back(std::move(m));
  }
  bool empty() const { return messages_.empty(); }
  size_t total() const { return total_; }
  // Between two messages: nothing of the front one has been read.
  bool at_boundary() const { return offset_ == 0; }

  // Copies up to `n` bytes out, stopping at the end of the front message
  // when `one_message`; what is copied leaves the queue.
  size_t read(void* out, size_t n, bool one_message) {
    auto* to = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < n && !messages_.empty()) {
      Message& m = messages_.front();
      while (done < n && offset_ < m.size) {
        // The part under way and how far into it.
        std::span<const uint8_t> piece(m.head);
        size_t at = offset_;
        for (size_t i = 0; at >= piece.size(); ++i) {
          at -= piece.size();
          piece = span_of(m.parts[i]);
        }
        const size_t k = std::min(piece.size() - at, n - done);
        std::memcpy(to + done, piece.data() + at, k);
        done += k;
        offset_ += k;
      }
      if (offset_ == m.size) {
        if (m.held) carried_.push_back(std::move(m.held));
        messages_.pop_front();
        offset_ = 0;
        if (one_message) break;
      }
    }
    total_ -= done;
    return done;
  }

  // What the messages read out since the last call held.
  std::vector<PageChannel::Held> take_carried() { return std::exchange(carried_, {}); }

  // Drops what is left of a message an abandoned answer had begun.
  void drop_partial() {
    if (offset_ == 0) return;
    total_ -= messages_.front().size - offset_;
    messages_.pop_front();
    offset_ = 0;
  }

 private:
  struct Message {
    std::array<uint8_t, 5> head;
    std::vector<Bytes> parts;
    PageChannel::Held held;
    size_t size = 0;  // head included
  };
  static std::span<const uint8_t> span_of(const Bytes& b) {
    return std::visit(
        [](const auto& v) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()); },
        b);
  }
  std::deque<Message> messages_;
  std::vector<PageChannel::Held> carried_;
  size_t offset_ = 0;  // read so far of the front message, header included
  size_t total_ = 0;
};

}  // namespace

class PolledChannel;

namespace {

struct PemvoReadResult;

// A read WebKit has asked for: what to fill, whom to answer, and the outcome
// once there is one.
struct PendingRead {
  void* buffer = nullptr;
  gsize count = 0;
  GAsyncReadyCallback callback = nullptr;
  gpointer user = nullptr;
  GCancellable* cancellable = nullptr;  // owned
  GSource* cancel_watch = nullptr;      // while waiting for messages
  bool decided = false;
  gssize got = 0;
  GError* error = nullptr;
};

// The body of one poll's answer: it stays open and carries messages as they
// are sent, until it has carried kAnswerBudget (then it ends after the message
// under way and the page asks again) or the channel closes (then it fails and
// the page stops). One open answer per channel saves a request per message;
// the budget bounds what a page that stops reading can leave in the web
// process, as the bytes WebKit has read count as sent. It is kept small
// because the web process copies the list of what an answer has carried so
// far each time a read arrives: at 8 MiB that copying took a sixth of the
// page's time at full video rate.
//
// Reads are kept under WebKit's limit for an IPC message sent inline: each
// larger read would cross to the web process through a shared memory segment
// of its own, which costs more than the copy.
struct PemvoChannelBody {
  GInputStream parent;
  std::shared_ptr<PolledChannel>* channel;
  PendingRead* read;  // the read under way, if any
  // Hands a decided read's outcome to WebKit on the next main-loop turn; one
  // source for the answer's life instead of a task and an idle source per
  // read (a 200 KB packet is some fifty reads).
  GSource* completion;
  PemvoReadResult* result;  // reused while no one else holds it
  size_t carried;
};
struct PemvoChannelBodyClass {
  GInputStreamClass parent;
};

constexpr size_t kInlineRead = 3968;
constexpr size_t kAnswerBudget = 1u << 20;
// Reads answered in one main-loop turn (about 16 KB): more holds other
// sources back and slowed the channel down in measurements.
constexpr int kReadsPerTurn = 4;

// The outcome of one read as WebKit's callback receives it.
struct PemvoReadResult {
  GObject parent;
  GObject* source;  // the body; not owned (the pending read holds it)
  gpointer user;
  gssize got;
  GError* error;
};
struct PemvoReadResultClass {
  GObjectClass parent;
};

void pemvo_read_result_async_init(GAsyncResultIface* iface);
void channel_body_read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                             GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user);

G_DEFINE_TYPE_WITH_CODE(PemvoReadResult, pemvo_read_result, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_ASYNC_RESULT, pemvo_read_result_async_init))

void pemvo_read_result_init(PemvoReadResult* self) {
  self->source = nullptr;
  self->user = nullptr;
  self->got = 0;
  self->error = nullptr;
}

void pemvo_read_result_class_init(PemvoReadResultClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {
    auto* r = reinterpret_cast<PemvoReadResult*>(object);
    if (r->error) g_error_free(r->error);
    G_OBJECT_CLASS(pemvo_read_result_parent_class)->finalize(object);
  };
}

void pemvo_read_result_async_init(GAsyncResultIface* iface) {
  iface->get_user_data = [](GAsyncResult* r) -> gpointer { return reinterpret_cast<PemvoReadResult*>(r)->user; };
  iface->get_source_object = [](GAsyncResult* r) -> GObject* {
    GObject* source = reinterpret_cast<PemvoReadResult*>(r)->source;
    return source ? G_OBJECT(g_object_ref(source)) : nullptr;
  };
  iface->is_tagged = [](GAsyncResult*, gpointer tag) -> gboolean {
    return tag == reinterpret_cast<gpointer>(&channel_body_read_async);
  };
}

G_DEFINE_TYPE(PemvoChannelBody, pemvo_channel_body, G_TYPE_INPUT_STREAM)

}  // namespace

// Messages for one page channel, queued until the page's open answer carries
// them. Sends come from any thread and never wait; answers and the wake-up
// run on the main thread.
class PolledChannel final : public LongPollChannel, public std::enable_shared_from_this<PolledChannel> {
 public:
  ~PolledChannel() override = default;

  bool send_text(std::string text, Held held) override {
    std::vector<MessageQueue::Bytes> parts;
    parts.emplace_back(std::move(text));
    return put(0, std::move(parts), std::move(held));
  }
  bool send_text_parts(std::vector<std::string> texts, Held held) override {
    std::vector<MessageQueue::Bytes> parts;
    for (auto& t : texts) parts.emplace_back(std::move(t));
    return put(0, std::move(parts), std::move(held));
  }
  bool send_binary(std::vector<uint8_t> bytes, Held held) override {
    std::vector<MessageQueue::Bytes> parts;
    parts.emplace_back(std::move(bytes));
    return put(1, std::move(parts), std::move(held));
  }
  size_t unsent_bytes() const override {
    std::lock_guard lk(mu_);
    return queued_.total();
  }

  // Main thread: the page asks for messages.
  void poll(WebKitURISchemeRequest* request) override {
    {
      // The page has read the answers before this one to their end.
      std::vector<Held> carried;
      {
        std::lock_guard lk(mu_);
        carried = queued_.take_carried();
      }
    }
    if (open_) {  // an older answer the page gave up on
      end(open_, false);
      open_ = nullptr;
      std::function<void()> room;
      {
        std::lock_guard lk(mu_);
        queued_.drop_partial();
        room = room_locked();
      }
      if (room) room();
    }
    bool closed = false;
    {
      std::lock_guard lk(mu_);
      closed = closed_;
    }
    if (closed) return gone(request);
    auto* body = static_cast<PemvoChannelBody*>(g_object_new(pemvo_channel_body_get_type(), nullptr));
    *body->channel = shared_from_this();
    open_ = body;
    finish_with_stream(request, G_INPUT_STREAM(body), -1, "application/octet-stream", true, false);
    g_object_unref(body);
  }

  // Main thread: the page that made this channel is gone.
  void close() override {
    std::function<void()> room;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      queued_ = MessageQueue();
      room = room_locked();
    }
    if (room) room();
    if (open_) {
      end(open_, true);
      open_ = nullptr;
    }
  }

  // Main thread: a read of `body`'s; false while nothing is queued (the
  // read waits for the next send).
  bool read(PemvoChannelBody* body, void* buffer, gsize count, gssize* got, GError** error) {
    std::function<void()> room;
    bool decided = false;
    {
      std::lock_guard lk(mu_);
      decided = read_locked(body, buffer, count, got, error);
      room = room_locked();
    }
    if (room) room();
    return decided;
  }

  void when_at_most(size_t bytes, std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      room_waiter_ = {bytes, std::move(fn)};
      fn = room_locked();
    }
    if (fn) fn();
  }

  // Main thread: `body` is finalized.
  void forget(PemvoChannelBody* body) {
    if (open_ == body) open_ = nullptr;
  }

 private:
  bool put(uint8_t kind, std::vector<MessageQueue::Bytes> parts, Held held) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      queued_.push(kind, std::move(parts), std::move(held));
      wake = !std::exchange(wake_posted_, true);
    }
    if (wake) {
      post_to_main([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deliver();
      });
    }
    return true;
  }

  bool read_locked(PemvoChannelBody* body, void* buffer, gsize count, gssize* got, GError** error) {
    if (closed_) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "the page channel is closed");
      return true;
    }
    if (body != open_) {
      *got = 0;  // replaced by a newer answer
      return true;
    }
    const bool spent = body->carried >= kAnswerBudget;
    if (spent && queued_.at_boundary()) {
      open_ = nullptr;
      *got = 0;
      return true;
    }
    if (queued_.empty()) return false;
    *got = static_cast<gssize>(queued_.read(buffer, std::min<gsize>(count, kInlineRead), spent));
    body->carried += static_cast<size_t>(*got);
    return true;
  }

  // The waiter for room, taken out when its wish is met (mu_ held).
  std::function<void()> room_locked() {
    if (!room_waiter_.second || (!closed_ && queued_.total() > room_waiter_.first)) return nullptr;
    return std::exchange(room_waiter_, {}).second;
  }

  void deliver();
  static void end(PemvoChannelBody* body, bool failed);

  static void gone(WebKitURISchemeRequest* request) {
    GBytes* bytes = g_bytes_new_static("", 0);
    finish_with_bytes(request, bytes, "application/octet-stream", true, false, 410);
    g_bytes_unref(bytes);
  }

  mutable std::mutex mu_;
  MessageQueue queued_;
  bool closed_ = false;
  bool wake_posted_ = false;
  PemvoChannelBody* open_ = nullptr;  // main thread only; not owned
  std::pair<size_t, std::function<void()>> room_waiter_;
};

namespace {

// Hands the decided read of `body` to WebKit's callback, now.
void complete_read(PemvoChannelBody* body) {
  std::unique_ptr<PendingRead> read(std::exchange(body->read, nullptr));
  g_source_set_ready_time(body->completion, -1);
  if (read->cancel_watch) {
    g_source_destroy(read->cancel_watch);
    g_source_unref(read->cancel_watch);
  }
  // Whoever kept the last result (to finish it later) keeps it.
  if (body->result && g_atomic_int_get(&G_OBJECT(body->result)->ref_count) > 1) g_clear_object(&body->result);
  if (!body->result) body->result = static_cast<PemvoReadResult*>(g_object_new(pemvo_read_result_get_type(), nullptr));
  PemvoReadResult* result = body->result;
  result->source = G_OBJECT(body);
  result->user = read->user;
  result->got = read->got;
  if (result->error) g_error_free(result->error);
  result->error = read->error;
  g_clear_object(&read->cancellable);
  read->callback(G_OBJECT(body), G_ASYNC_RESULT(result), read->user);
  g_object_unref(body);  // the pending read's reference
}

// Answers `body`'s decided reads: each answer's callback asks for the next
// read, and while the queue has bytes that one is decided at once. Answering
// it here, after the callback has returned, spares a main-loop turn per read;
// the limit keeps other sources from waiting long behind a big message.
void complete_reads(PemvoChannelBody* body) {
  g_object_ref(body);
  for (int n = 0; n < kReadsPerTurn && body->read && body->read->decided; ++n) complete_read(body);
  g_object_unref(body);
}

// Decides the pending read of `body`, if any, from the queue; false while it
// has to wait for a send.
bool decide_read(PemvoChannelBody* body) {
  PendingRead* read = body->read;
  if (!read) return false;
  if (!read->decided) {
    read->decided = (*body->channel)->read(body, read->buffer, read->count, &read->got, &read->error);
  }
  return read->decided;
}

// Decides the pending read of `body`, if still open, as the answer's end:
// no bytes, or `error` (taken).
void end_read(PemvoChannelBody* body, GError* error) {
  PendingRead* read = body->read;
  if (!read || read->decided) {
    if (error) g_error_free(error);
    return;
  }
  read->decided = true;
  read->got = error ? -1 : 0;
  read->error = error;
}

gssize channel_body_read(GInputStream*, void*, gsize, GCancellable*, GError** error) {
  // WebKit reads asynchronously; a blocking read has nothing to wait on.
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "page channel answers are read asynchronously");
  return -1;
}

void channel_body_read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                             GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user) {
  auto* body = reinterpret_cast<PemvoChannelBody*>(stream);
  auto* read = new PendingRead;
  read->buffer = buffer;
  read->count = count;
  read->callback = callback;
  read->user = user;
  read->cancellable = cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr;
  body->read = read;
  g_object_ref(body);
  if (cancellable && g_cancellable_is_cancelled(cancellable)) {
    end_read(body, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the read was cancelled"));
  }
  if (decide_read(body)) {
    // The caller hears back from the main loop, never from inside this call.
    if (g_source_get_priority(body->completion) != priority) g_source_set_priority(body->completion, priority);
    g_source_set_ready_time(body->completion, 0);
    return;
  }
  if (!cancellable) return;
  read->cancel_watch = g_cancellable_source_new(cancellable);
  g_source_set_callback(
      read->cancel_watch,
      G_SOURCE_FUNC(+[](GCancellable*, gpointer user) -> gboolean {
        auto* body = static_cast<PemvoChannelBody*>(user);
        end_read(body, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the read was cancelled"));
        complete_read(body);
        return G_SOURCE_REMOVE;
      }),
      body, nullptr);
  g_source_attach(read->cancel_watch, g_main_context_get_thread_default());
}

gssize channel_body_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  auto* r = reinterpret_cast<PemvoReadResult*>(result);
  if (r->error) {
    g_propagate_error(error, std::exchange(r->error, nullptr));
    return -1;
  }
  return r->got;
}

GSourceFuncs completion_funcs = {
    nullptr, nullptr,
    [](GSource*, GSourceFunc callback, gpointer user) -> gboolean { return callback(user); },
    nullptr, nullptr, nullptr};

void pemvo_channel_body_init(PemvoChannelBody* self) {
  self->channel = new std::shared_ptr<PolledChannel>();
  self->read = nullptr;
  self->result = nullptr;
  self->carried = 0;
  self->completion = g_source_new(&completion_funcs, sizeof(GSource));
  g_source_set_callback(
      self->completion,
      +[](gpointer user) -> gboolean {
        auto* body = static_cast<PemvoChannelBody*>(user);
        if (body->read && body->read->decided) {
          complete_reads(body);
        } else {
          g_source_set_ready_time(body->completion, -1);
        }
        return G_SOURCE_CONTINUE;
      },
      self, nullptr);
  g_source_attach(self->completion, g_main_context_get_thread_default());
}

void pemvo_channel_body_class_init(PemvoChannelBodyClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {
    auto* body = reinterpret_cast<PemvoChannelBody*>(object);
    // A pending read holds a reference, so none is left here.
    if (*body->channel) (*body->channel)->forget(body);
    delete body->channel;
    g_source_destroy(body->completion);
    g_source_unref(body->completion);
    g_clear_object(&body->result);
    G_OBJECT_CLASS(pemvo_channel_body_parent_class)->finalize(object);
  };
  auto* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = channel_body_read;
  input->read_async = channel_body_read_async;
  input->read_finish = channel_body_read_finish;
}

}  // namespace

void PolledChannel::deliver() {
  {
    std::lock_guard lk(mu_);
    wake_posted_ = false;
  }
  // A read that waited for this is answered now: its caller has long returned.
  if (open_ && open_->read && !open_->read->decided && decide_read(open_)) complete_reads(open_);
}

void PolledChannel::end(PemvoChannelBody* body, bool failed) {
  if (!body->read || body->read->decided) return;
  end_read(body, failed ? g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the page channel is closed") : nullptr);
  complete_read(body);
}

std::shared_ptr<LongPollChannel> LongPollChannel::create() { return std::make_shared<PolledChannel>(); }

}  // namespace pemvo::desktop
