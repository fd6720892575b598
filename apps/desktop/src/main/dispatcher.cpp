/*
 * Routes one page call to the service that carries it out and turns the outcome into a reply. Args
 * splits the arguments object into slices of the page's text, and each branch of dispatch decodes
 * what it needs before it touches a service. Simple commands answer before dispatch returns;
 * clipboard, dialog, session input, session close and account commands hand the Respond on, to be
 * called from their callbacks. The services are captured by pointer or reference, so they have to
 * outlive calls still waiting.
 */
#include "main/dispatcher.h"

#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_write.h"
#include "platform/autostart.h"
#include "platform/clipboard.h"

namespace pemvo::desktop {

namespace json = base::json;

std::string command_not_found(std::string_view command) {
  return fmt::format("command {} not found", command);
}

namespace {

std::string json_string(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// Takes text that is already JSON: success("false") answers the boolean, and the default answers
// null. Plain text has to go through json_string first, as failure does with its message.
IpcReply success(std::string json_text = "null") { return {true, std::move(json_text)}; }
IpcReply failure(std::string_view text) { return {false, json_string(text)}; }
IpcReply from_status(const base::Status& st) {
  return st.ok() ? success() : failure(st.error().message());
}

struct ChannelRef {
  uint64_t id = 0;
};
bool read_value(json::Reader& r, ChannelRef& v) {
  // The id is required, unlike the members of the settings records: {"__channel__":5} gives id 5,
  // while an empty object or an array is refused rather than read as channel 0.
  static const json::Record<ChannelRef> rec(
      "a channel", {json::member<&ChannelRef::id>("__channel__", json::Need::required)},
      json::RecordOptions{.allow_array = false});
  return rec.read(r, v);
}

// The call's arguments object, taken apart by member name once; each
// argument is then decoded from its own text on demand.
class Args {
 public:
  Args(std::string_view command, IpcArgs raw) : command_(command) {
    // Raw bytes leave object_ false. That is no error yet: only a command that asks for an
    // argument fails.
    if (!raw) return;
    json::Reader r(*raw);
    if (!r.enter_object()) return;
    for (;;) {
      std::string_view k;
      bool more = false;
      if (!r.next_key(k, more)) return;
      if (!more) break;
      std::string key(k);
      if (!r.expect_colon()) return;
      r.peek();
      // The slice runs from here to the reader's offset after the value, so {"id":7} stores "7"
      // under "id". It points into the page's text and must not be used after that text is gone.
      const size_t start = r.offset();
      if (!r.skip_value()) return;
      // A repeated key replaces the earlier slice, so the last one counts.
      members_[std::move(key)] = raw->substr(start, r.offset() - start);
    }
    // Set only once the object has closed and the text has ended properly. After an early return
    // above, the members gathered so far are not used, because find checks this flag first.
    object_ = r.leave_object() && r.finish();
  }

  // Decodes argument `name` into `out`; false with error() set on failure.
  template <class T>
  bool get(std::string_view name, T& out) {
    const std::string_view* text = find(name);
    if (!text) return false;
    json::ReaderOptions options;
    // A position would count from the start of this slice, not of the arguments object the page
    // sent.
    options.positions = false;
    base::Status st = json::parse(*text, [&](json::Reader& r) { return read_value(r, out); }, options);
    if (!st.ok()) return fail(name, st.error().message());
    return true;
  }
  // The argument's JSON text as it came.
  bool get_raw(std::string_view name, std::string_view& out) {
    const std::string_view* text = find(name);
    if (!text) return false;
    out = *text;
    return true;
  }
  bool get_channel(std::string_view name, const IpcServices& services, PageChannelPtr& out) {
    ChannelRef ref;
    if (!get(name, ref)) return false;
    // An unset lookup is treated like an unknown id, and both end in the "no channel" failure.
    out = services.channel ? services.channel(ref.id) : nullptr;
    if (!out) return fail(name, fmt::format("no channel {}", ref.id));
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  const std::string_view* find(std::string_view name) {
    // Tested before the lookup, so malformed arguments are reported as such and not as a missing
    // key.
    if (!object_) {
      fail(name, "the arguments are not a JSON object");
      return nullptr;
    }
    auto it = members_.find(std::string(name));
    if (it == members_.end()) {
      fail(name, fmt::format("command {} missing required key {}", command_, name));
      return nullptr;
    }
    return &it->second;
  }
  bool fail(std::string_view name, std::string_view why) {
    // For file_finish without an id the text is: invalid args `id` for command `file_finish`:
    // command file_finish missing required key id.
    error_ = fmt::format("invalid args `{}` for command `{}`: {}", name, command_, why);
    return false;
  }

  std::string_view command_;
  bool object_ = false;
  std::map<std::string, std::string_view> members_;
  std::string error_;
};

IpcReply clipboard_read(const IpcServices& s) {
  auto clipboard = s.clipboard();
  if (!clipboard.ok()) return failure(clipboard.error().message());
  std::optional<std::string> text = (*clipboard)->get_text();
  if (!text) return failure(kClipboardNoText);
  // The limit counts bytes, not characters: exactly 1,048,576 bytes pass, which is at most 349,525
  // characters of three bytes each.
  if (text->size() > kClipboardLimit) return failure(kClipboardTooLarge);
  return success(json_string(*text));
}

IpcReply clipboard_write(const IpcServices& s, std::string text) {
  // Tested before the clipboard is fetched, so an oversized text does not cause it to be opened.
  if (text.size() > kClipboardLimit) return failure(kClipboardTooLarge);
  auto clipboard = s.clipboard();
  if (!clipboard.ok()) return failure(clipboard.error().message());
  return from_status((*clipboard)->set_text(std::move(text)));
}

void file_open(IpcServices& s, int32_t id, std::string name, Respond respond) {
  Downloads* downloads = s.downloads;
  // The download becomes active only inside this callback, so the page has to wait for the answer
  // "true" before it sends chunks; until then file_write with this id is answered as cancelled.
  s.save_dialog(save_dialog_name(name), [downloads, id, respond = std::move(respond)](
                                     base::Result<std::optional<std::filesystem::path>> chosen) {
    if (!chosen.ok()) return respond(failure(chosen.error().message()));
    // Cancelling the dialog is a successful call with the result false, and no partial file is
    // created.
    if (!*chosen) return respond(success("false"));
    base::Status st = downloads->open(id, **chosen);
    respond(st.ok() ? success("true") : failure(st.error().message()));
  });
}

}  // namespace

bool dispatch(IpcServices& s, std::string_view command, IpcArgs raw, Respond respond) {
  Args args(command, raw);
  // Uses `respond` by reference, so it must run before a branch moves `respond` away.
  auto bad_args = [&] { respond(failure(args.error())); };

  if (command == "load_settings") {
    respond(success(settings_to_json(load_settings(s.settings))));
  } else if (command == "save_settings") {
    Settings settings;
    // A bad argument still returns true: the command is known and has been answered, so the shell
    // must not add its not-found error.
    if (!args.get("settings", settings)) return bad_args(), true;
    respond(from_status(save_settings(s.settings, std::move(settings))));
  } else if (command == "clipboard_read") {
    s.clipboard_jobs([&s, respond = std::move(respond)] { respond(clipboard_read(s)); });
  } else if (command == "clipboard_write") {
    std::string text;
    if (!args.get("text", text)) return bad_args(), true;
    // The job owns the decoded text, since it may run after this call and its argument slices are
    // gone. It is mutable so that the text can be moved out.
    s.clipboard_jobs([&s, text = std::move(text), respond = std::move(respond)]() mutable {
      respond(clipboard_write(s, std::move(text)));
    });
  } else if (command == "autostart_status") {
    auto on = s.autostart->enabled();
    respond(on.ok() ? success(*on ? "true" : "false") : failure(on.error().message()));
  } else if (command == "autostart_set") {
    bool enabled = false;
    if (!args.get("enabled", enabled)) return bad_args(), true;
    respond(from_status(s.autostart->set(enabled)));
  } else if (command == "file_write") {
    int32_t id = 0;
    std::string data;
    if (!args.get("id", id) || !args.get("data", data)) return bad_args(), true;
    respond(from_status(s.downloads->write(id, data)));
  } else if (command == "file_finish") {
    int32_t id = 0;
    if (!args.get("id", id)) return bad_args(), true;
    respond(from_status(s.downloads->finish(id)));
  } else if (command == "file_cancel") {
    s.downloads->cancel();
    respond(success());
  } else if (command == "account_login" || command == "account_logout" ||
             command == "account_devices") {
    if (s.account) {
      // Gets the arguments undecoded; the account service reads them itself.
      s.account(command, raw, std::move(respond));
    } else {
      respond(failure("account service unavailable"));
    }
  } else if (command == "rd_connect") {
    ConnectOpts opts;
    PageChannelPtr events, video;
    // Evaluation stops at the first failure, so the error names the earliest bad argument in the
    // order opts, events, video, and no session is started.
    if (!args.get("opts", opts) || !args.get_channel("events", s, events) ||
        !args.get_channel("video", s, video)) {
      return bad_args(), true;
    }
    auto id = s.sessions->connect(opts, std::move(events), std::move(video));
    // The session id in decimal digits is already a JSON number, so it needs no quoting.
    respond(id.ok() ? success(std::to_string(*id)) : failure(id.error().message()));
  } else if (command == "rd_input") {
    uint32_t id = 0;
    std::string_view input;
    // The event is passed on as the JSON text the page sent, so its content is not checked here.
    if (!args.get("id", id) || !args.get_raw("input", input)) return bad_args(), true;
    s.sessions->input(id, input, [respond = std::move(respond)](base::Status st) {
      respond(from_status(st));
    });
  } else if (command == "rd_close") {
    uint32_t id = 0;
    if (!args.get("id", id)) return bad_args(), true;
    s.sessions->close(id, [respond = std::move(respond)] { respond(success()); });
  } else if (command == "file_open") {
    int32_t id = 0;
    std::string name;
    if (!args.get("id", id) || !args.get("name", name)) return bad_args(), true;
    file_open(s, id, std::move(name), std::move(respond));
  } else {
    // `respond` has not been called or moved on this path.
    return false;
  }
  return true;
}

}  // namespace pemvo::desktop
