// Writing events for the page. Every object lists its keys in ascending byte
// order of their names, nested ones included, so each writer below puts
// `type` (and `kind`) where it sorts.
#include <algorithm>
#include <string_view>
#include <type_traits>

#include "base/json_write.h"
#include "rd_viewer/event.h"

namespace pemvo::rd_viewer {

namespace {

using base::json::Writer;

void write_display(Writer& w, const DisplaySummary& d) {
  // Keys come out in the order of the calls, so a member added to such a chain has to be placed by
  // its name, not by its place in the struct.
  w.begin_object()
      .member("height", d.height)
      .member("name", d.name)
      .member("width", d.width)
      .member("x", d.x)
      .member("y", d.y)
      .end_object();
}

// An empty list gives [], not null. The caller has to write the key first, as this writes the
// value alone.
void write_displays(Writer& w, const std::vector<DisplaySummary>& displays) {
  w.begin_array();
  for (const auto& d : displays) write_display(w, d);
  w.end_array();
}

// Writes the inner object of a `file` event. Its alternatives are told apart by `kind`, since the
// outer `type` is "file" for all of them.
void write_file_event(Writer& w, const FileEvent& fe) {
  namespace ft = rd_core::ft;
  w.begin_object();
  std::visit(
      [&w](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ft::DirectoryEvent>) {
          // `entries` sorts before `kind`, so the whole listing stands ahead of the word that says
          // what the object is.
          w.key("entries").begin_array();
          for (const auto& entry : e.entries) {
            w.begin_object()
                .member("directory", entry.directory)
                .member("name", entry.name)
                .member("size", entry.size)
                .end_object();
          }
          w.end_array().member("kind", "directory").member("path", e.path);
        } else if constexpr (std::is_same_v<T, ft::ReadyEvent>) {
          w.member("id", e.id).member("kind", "ready");
        } else if constexpr (std::is_same_v<T, ft::ChunkEvent>) {
          w.member("data", e.data).member("id", e.id).member("kind", "chunk");
        } else if constexpr (std::is_same_v<T, ft::ProgressEvent>) {
          w.member("id", e.id)
              .member("kind", "progress")
              .member("total", e.total)
              .member("transferred", e.transferred);
        } else if constexpr (std::is_same_v<T, ft::DoneEvent>) {
          w.member("id", e.id).member("kind", "done");
        } else {
          // A new file event without a branch fails to build here rather than being written as an
          // error.
          static_assert(std::is_same_v<T, ft::ErrorEvent>);
          w.member("id", e.id).member("kind", "error").member("message", e.message);
        }
      },
      fe);
  w.end_object();
}

// Writes the members alone; the caller opens and closes the object around them. `type` comes from
// event_type, so the names have one source.
void write_fields(Writer& w, const Event& ev) {
  const std::string_view type = event_type(ev);
  std::visit(
      [&w, type](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::File>) {
          w.key("event");
          write_file_event(w, e.event);
          w.member("type", type);
        } else if constexpr (std::is_same_v<T, event::AudioFormat>) {
          w.member("channels", e.channels).member("sample_rate", e.sample_rate).member("type", type);
        } else if constexpr (std::is_same_v<T, event::Audio>) {
          w.member("data", e.data).member("type", type);
        } else if constexpr (std::is_same_v<T, event::Connected>) {
          const PeerSummary& p = e.peer;
          // The peer object stays open across write_displays, which supplies the value of
          // `displays`. The next chain goes on with `hostname` and closes it, so `secure` and
          // `type` land in the outer object.
          w.key("peer").begin_object().member("current_display", p.current_display).key("displays");
          write_displays(w, p.displays);
          w.member("hostname", p.hostname)
              .member("platform", p.platform)
              .member("username", p.username)
              .member("version", p.version)
              .end_object();
          w.member("secure", e.secure).member("type", type);
        } else if constexpr (std::is_same_v<T, event::WaitingAccept>) {
          w.member("click_only", e.click_only).member("type", type);
        } else if constexpr (std::is_same_v<T, event::NeedPassword> ||
                             std::is_same_v<T, event::LoginError>) {
          w.member("message", e.message).member("type", type);
        } else if constexpr (std::is_same_v<T, event::Need2fa>) {
          // `trust` sorts before `type`, because r comes before y, so `type` stands in the middle.
          w.member("trust", e.trust).member("type", type).member("wrong", e.wrong);
        } else if constexpr (std::is_same_v<T, event::Displays>) {
          w.key("displays");
          write_displays(w, e.displays);
          w.member("type", type);
        } else if constexpr (std::is_same_v<T, event::SwitchDisplay>) {
          w.member("display", e.display)
              .member("height", e.height)
              .member("type", type)
              .member("width", e.width)
              .member("x", e.x)
              .member("y", e.y);
        } else if constexpr (std::is_same_v<T, event::Delay>) {
          w.member("bitrate", e.bitrate).member("ms", e.ms).member("type", type);
        } else if constexpr (std::is_same_v<T, event::Rtt>) {
          w.key("ms").f64(e.ms).member("type", type);  // null when not finite
        } else if constexpr (std::is_same_v<T, event::Permission>) {
          w.member("enabled", e.enabled).member("name", e.name).member("type", type);
        } else if constexpr (std::is_same_v<T, event::Clipboard> ||
                             std::is_same_v<T, event::Chat>) {
          // `text` has to stay the first member: serialize_event_parts cuts the JSON at the first
          // place where that key opens its string.
          w.member("text", e.text).member("type", type);
        } else if constexpr (std::is_same_v<T, event::BlockInput>) {
          w.member("ok", e.ok).member("on", e.on).member("type", type);
        } else if constexpr (std::is_same_v<T, event::Msgbox>) {
          w.member("msgtype", e.msgtype)
              .member("text", e.text)
              .member("title", e.title)
              .member("type", type);
        } else if constexpr (std::is_same_v<T, event::CursorData>) {
          w.member("height", e.height)
              .member("hotx", e.hotx)
              .member("hoty", e.hoty)
              .member("id", e.id)
              .member("rgba", e.rgba)
              .member("type", type)
              .member("width", e.width);
        } else if constexpr (std::is_same_v<T, event::CursorId>) {
          w.member("id", e.id).member("type", type);
        } else if constexpr (std::is_same_v<T, event::CursorPosition>) {
          w.member("type", type).member("x", e.x).member("y", e.y);
        } else if constexpr (std::is_same_v<T, event::FollowDisplay>) {
          w.member("display", e.display).member("type", type);
        } else {
          static_assert(std::is_same_v<T, event::Closed>);
          w.member("reason", e.reason).member("type", type);
        }
      },
      ev);
}

// The bulk of an event's text: base64 data, clipboard text.
size_t payload_size(const Event& ev) {
  // The result feeds a reserve and nothing else, so an event that gives 0, such as cursor pixels,
  // is still written in full and merely lets the string grow.
  if (const auto* f = std::get_if<event::File>(&ev)) {
    if (const auto* c = std::get_if<rd_core::ft::ChunkEvent>(&f->event)) return c->data.size();
  }
  if (const auto* a = std::get_if<event::Audio>(&ev)) return a->data.size();
  if (const auto* c = std::get_if<event::Clipboard>(&ev)) return c->text.size();
  return 0;
}

}  // namespace

std::string serialize_event(const Event& event) {
  std::string out;
  // The extra 128 bytes are room for braces, keys and short values; escaped text can need more,
  // and the string then grows.
  out.reserve(payload_size(event) + 128);
  Writer w(out);
  w.begin_object();
  write_fields(w, event);
  w.end_object();
  return out;
}

// Joined in order, the parts equal what serialize_event gives: a clipboard text hi becomes
// {"text":" then hi then ","type":"clipboard"}. Plain text, even when empty, gives three parts and
// everything else one. Once its text is moved out, the caller's event is left with an empty one.
std::vector<std::string> serialize_event_parts(Event&& event) {
  std::string* text = nullptr;
  if (auto* c = std::get_if<event::Clipboard>(&event)) text = &c->text;
  if (auto* c = std::get_if<event::Chat>(&event)) text = &c->text;
  // What the writer escapes: the quote, the backslash and bytes below 0x20.
  const bool plain = text && std::none_of(text->begin(), text->end(), [](char ch) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative without the cast and count
    // as below 0x20, so non-ASCII text would lose its own part. The test must keep in step with
    // the writer: a byte escaped there but missed here would go out raw.
    return ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20;
  });
  std::vector<std::string> parts;
  if (!plain) {
    parts.push_back(serialize_event(event));
    return parts;
  }
  std::string moved = std::move(*text);
  // A moved-from string has an unspecified value, and the cut below needs an empty one.
  text->clear();
  // With the text left empty, its place is between the quotes after "text":.
  std::string json = serialize_event(event);
  constexpr std::string_view kKey = R"("text":")";
  // The search cannot miss, as text is set for clipboard and chat alone and both write that key.
  // In {"text":"","type":"chat"} the key is found at 1 and is 8 long, so at is 9, just after the
  // opening quote.
  const size_t at = json.find(kKey) + kKey.size();
  parts.push_back(json.substr(0, at));
  parts.push_back(std::move(moved));
  parts.push_back(json.substr(at));
  return parts;
}

}  // namespace pemvo::rd_viewer
