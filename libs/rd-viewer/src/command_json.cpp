// Reading the page's command objects: {"t":"mouse","mask":1,"x":2,"y":3}.
// A first pass finds the tag anywhere in the object (and checks the whole
// text); a second pass reads the variant's fields from the same text.
#include <string>
#include <utility>

#include "base/json.h"
#include "rd_viewer/command.h"

namespace pemvo::rd_viewer {

namespace json = base::json;
using json::Need;

namespace {

constexpr json::ReaderOptions kOptions{.positions = false};
constexpr std::string_view kCommandExpecting = "internally tagged enum Command";

// The array form: the tag, then the fields by position.
constexpr json::RecordOptions kPositional{.positional_prefix = 1, .surplus_invalid_length = true};
// For variants read from an object alone; read_files and the codec case refuse the array form
// before a record with these options runs.
constexpr json::RecordOptions kObjectOnly{.allow_array = false};

// Reads the variant's fields into a T from the whole text.
template <class T>
base::Result<Command> read_fields(std::string_view text, const json::Record<T>& record, T obj = {}) {
  // Fields the record does not require keep the value obj came in with, which lets a caller pass
  // defaults. The reader walks the whole text again, so the tag `t` is met once more here although
  // no record lists it.
  base::Status st = json::parse(text, [&](json::Reader& r) { return record.read(r, obj); }, kOptions);
  if (!st.ok()) return std::move(st).error();
  return Command(std::move(obj));
}

// ---- file operations, tagged by `op` (a name or its position) ----

constexpr size_t kOpCount = 5;

// Takes the operation as a name or as its place in the list, so "download" and 1 both set op to 1.
// The order of the names must match the cases in read_files.
bool read_op(json::Reader& r, size_t& op) {
  const int c = r.peek();
  // A minus sign counts as the start of a number, so -1 gets the number wording below instead of
  // being read as a name.
  if (c != '-' && (c < '0' || c > '9')) {
    return json::read_variant(r, {"list", "download", "upload", "chunk", "cancel"}, op);
  }
  json::Number n;
  if (!r.read_number(n)) return false;
  // A number of this class is refused by its value, the others by their type: 7 is an index out of
  // range, while -1 and 1.5 are no identifiers at all.
  if (n.cls == json::NumberClass::U64) {
    if (n.u < kOpCount) {
      op = static_cast<size_t>(n.u);
      return true;
    }
    return r.fail_here("invalid value: integer `" + std::to_string(n.u) +
                       "`, expected variant index 0 <= i < 5");
  }
  const std::string found = n.cls == json::NumberClass::I64
                                ? "integer `" + std::to_string(n.i) + "`"
                                : "floating point `" + json::describe_float(n.f) + "`";
  return r.fail_here("invalid type: " + found + ", expected variant identifier");
}

// Finds `op` wherever it stands among the keys. The values of other keys are skipped without a
// type check, since the operation that decides their types may not be known yet.
bool scan_op(json::Reader& r, size_t& op) {
  if (!r.enter_object("struct variant Command::Files")) return false;
  bool have = false;
  for (;;) {
    std::string_view key;
    bool more = false;
    if (!r.next_key(key, more)) return false;
    if (!more) break;
    const bool is_op = key == "op";
    if (!r.expect_colon()) return false;
    if (!is_op) {
      if (!r.skip_value()) return false;
      continue;
    }
    // A second `op` is refused even when it equals the first, so the question of which one wins
    // does not arise.
    if (have) return r.fail_here(json::duplicate_field("op"));
    have = true;
    if (!read_op(r, op)) return false;
  }
  if (!r.leave_object()) return false;
  // Checked after the closing brace, as `op` may be the last key.
  if (!have) return r.fail_here(json::missing_field("op"));
  return true;
}

// The operation starts value-initialised, gets its fields from the whole text and is then wrapped
// twice: as a FilesOp alternative and as the Files command that carries it.
template <class Op>
base::Result<Command> read_file_op(std::string_view text, const json::Record<Op>& record) {
  Op obj{};
  base::Status st = json::parse(text, [&](json::Reader& r) { return record.read(r, obj); }, kOptions);
  if (!st.ok()) return std::move(st).error();
  return Command(command::Files{FilesOp(std::move(obj))});
}

// A `files` command takes three passes: the caller found `t`, scan_op finds `op`, and the chosen
// record then reads the fields.
base::Result<Command> read_files(std::string_view text, bool array_form) {
  if (array_form) {
    return base::Error("invalid type: sequence, expected struct variant Command::Files");
  }
  size_t op = 0;
  base::Status st = json::parse(text, [&](json::Reader& r) { return scan_op(r, op); }, kOptions);
  if (!st.ok()) return std::move(st).error();
  using namespace files;
  switch (op) {
    case 0: {
      // Built by the first call that gets here and shared by later ones, as are the other records
      // in these switches.
      static const json::Record<List> rec(
          "struct variant Command::List",
          {json::member<&List::path>("path", Need::required), json::member<&List::hidden>("hidden")},
          kObjectOnly);
      return read_file_op(text, rec);
    }
    case 1: {
      static const json::Record<Download> rec(
          "struct variant Command::Download",
          {json::member<&Download::id>("id", Need::required),
           json::member<&Download::path>("path", Need::required)},
          kObjectOnly);
      return read_file_op(text, rec);
    }
    case 2: {
      static const json::Record<Upload> rec(
          "struct variant Command::Upload",
          {json::member<&Upload::id>("id", Need::required),
           json::member<&Upload::path>("path", Need::required),
           json::member<&Upload::name>("name", Need::required),
           json::member<&Upload::size>("size", Need::required)},
          kObjectOnly);
      return read_file_op(text, rec);
    }
    case 3: {
      static const json::Record<Chunk> rec(
          "struct variant Command::Chunk",
          {json::member<&Chunk::id>("id", Need::required),
           json::member<&Chunk::data>("data", Need::required)},
          kObjectOnly);
      return read_file_op(text, rec);
    }
    default: {
      static const json::Record<Cancel> rec("struct variant Command::Cancel",
                                            {json::member<&Cancel::id>("id", Need::required)},
                                            kObjectOnly);
      return read_file_op(text, rec);
    }
  }
}

// ---- the command's own variants ----

// In table order: the unknown-variant message lists them so, and an index
// names the Command alternative below.
enum Tag : size_t {
  // An entry added here has to go at the same place in the name list in deserialize_command:
  // scan_tagged gives a position in that list, which is then read as a Tag. "mouse" is 1 and
  // "os_password" is 18.
  kFiles, kMouse, kKey, kCtrlAltDel, kRefresh, kRefreshDisplay, kDisplays, kQuality, kFps,
  kCodec, kToggle, kLockScreen, kRestart, kClipboard, kTypeText, kChat, kRecord, kChar,
  kOsPassword,
};

// The record is a static for each T and keeps the expecting text of the first call, so a type has
// to come with the same text at each call site.
template <class T>
base::Result<Command> read_text_command(std::string_view text, std::string_view expecting) {
  // One record per variant type; the expectation names the variant.
  static const json::Record<T> rec(expecting, {json::member<&T::text>("text", Need::required)},
                                   kPositional);
  return read_fields(text, rec);
}

base::Result<Command> read_variant_fields(std::string_view text, size_t tag, bool array_form) {
  using namespace command;
  switch (tag) {
    case kFiles:
      return read_files(text, array_form);
    case kMouse: {
      // The order of the members is part of the array form: ["mouse",1,2,3,false,true,false,false]
      // gives mask 1, x 2, y 3 and ctrl held. Swapping two members of one type would change what
      // such arrays mean without an error.
      static const json::Record<Mouse> rec(
          "struct variant Command::Mouse",
          {json::member<&Mouse::mask>("mask", Need::required),
           json::member<&Mouse::x>("x", Need::required), json::member<&Mouse::y>("y", Need::required),
           json::member<&Mouse::alt>("alt"), json::member<&Mouse::ctrl>("ctrl"),
           json::member<&Mouse::shift>("shift"), json::member<&Mouse::meta>("meta")},
          kPositional);
      return read_fields(text, rec);
    }
    case kKey: {
      static const json::Record<Key> rec(
          "struct variant Command::Key",
          {json::member<&Key::down>("down", Need::required),
           json::member<&Key::scancode>("scancode", Need::required),
           json::member<&Key::caps>("caps"), json::member<&Key::num>("num")},
          kPositional);
      return read_fields(text, rec);
    }
    // Variants without fields take any other keys and elements.
    case kCtrlAltDel:
      // The tag pass has already checked the text as a whole, so nothing is left to read.
      return Command(CtrlAltDel{});
    case kRefresh:
      return Command(Refresh{});
    case kLockScreen:
      return Command(LockScreen{});
    case kRestart:
      return Command(Restart{});
    case kRefreshDisplay: {
      static const json::Record<RefreshDisplay> rec(
          "struct variant Command::RefreshDisplay",
          {json::member<&RefreshDisplay::display>("display", Need::required)},
          kPositional);
      return read_fields(text, rec);
    }
    case kDisplays: {
      static const json::Record<Displays> rec(
          "struct variant Command::Displays", {json::member<&Displays::set>("set", Need::required)},
          kPositional);
      return read_fields(text, rec);
    }
    case kQuality: {
      static const json::Record<Quality> rec(
          "struct variant Command::Quality",
          {json::member<&Quality::level>("level", Need::required)}, kPositional);
      return read_fields(text, rec);
    }
    case kFps: {
      static const json::Record<Fps> rec("struct variant Command::Fps",
                                         {json::member<&Fps::fps>("fps", Need::required)},
                                         kPositional);
      return read_fields(text, rec);
    }
    case kCodec: {
      // The tag pass reports the array form instead of refusing it, so it is turned away by hand
      // before the object-only record runs.
      if (array_form) {
        return base::Error("invalid type: sequence, expected struct variant Command::Codec");
      }
      static const json::Record<Codec> rec(
          "struct variant Command::Codec",
          {json::member<&Codec::prefer>("prefer", Need::required),
           json::member<&Codec::i444>("i444"), json::member<&Codec::vp9>("vp9"),
           json::member<&Codec::vp8>("vp8"), json::member<&Codec::av1>("av1"),
           json::member<&Codec::h264>("h264"), json::member<&Codec::h265>("h265")},
          kObjectOnly);
      Codec defaults;
      defaults.vp9 = true;  // the one decoder offered unless the page says otherwise
      // With "prefer":"auto" alone vp9 stays true; "vp9":false clears it.
      return read_fields(text, rec, std::move(defaults));
    }
    case kToggle: {
      static const json::Record<Toggle> rec(
          "struct variant Command::Toggle",
          {json::member<&Toggle::name>("name", Need::required),
           json::member<&Toggle::on>("on", Need::required)},
          kPositional);
      return read_fields(text, rec);
    }
    case kClipboard:
      return read_text_command<command::Clipboard>(text, "struct variant Command::Clipboard");
    case kTypeText:
      return read_text_command<TypeText>(text, "struct variant Command::TypeText");
    case kChat:
      return read_text_command<Chat>(text, "struct variant Command::Chat");
    case kChar:
      return read_text_command<Char>(text, "struct variant Command::Char");
    case kOsPassword:
      return read_text_command<OsPassword>(text, "struct variant Command::OsPassword");
    // Record, the one Tag without a case of its own; a new Tag needs a case above or it would be
    // read as this one.
    default: {
      static const json::Record<Record> rec("struct variant Command::Record",
                                            {json::member<&Record::on>("on", Need::required)},
                                            kPositional);
      return read_fields(text, rec);
    }
  }
}

// The shared reader words null as a unit value; the page's messages say null.
base::Error page_wording(base::Error e) {
  constexpr std::string_view kUnit = "invalid type: unit value";
  std::string text(e.message());
  // Just the leading words change: "invalid type: unit value, expected x" becomes "invalid type:
  // null, expected x".
  if (text.starts_with(kUnit)) return base::Error("invalid type: null" + text.substr(kUnit.size()));
  return e;
}

}  // namespace

// Fails on malformed JSON, an absent or unknown tag, or a field that does not fit its variant.
// Errors of both passes go through page_wording, and a failure hands back no partly filled
// command.
base::Result<Command> deserialize_command(std::string_view text) {
  size_t tag = 0;
  bool array_form = false;
  base::Status scanned = json::parse(
      text,
      [&](json::Reader& r) {
        return json::scan_tagged(
            r, "t",
            {"files", "mouse", "key", "ctrl_alt_del", "refresh", "refresh_display", "displays",
             "quality", "fps", "codec", "toggle", "lock_screen", "restart", "clipboard",
             "type_text", "chat", "record", "char", "os_password"},
            kCommandExpecting, tag, array_form);
      },
      kOptions);
  if (!scanned.ok()) return page_wording(std::move(scanned).error());
  // The fields wait until the tag is known, because `t` may stand after them in the object.
  auto command = read_variant_fields(text, tag, array_form);
  if (!command.ok()) return page_wording(std::move(command).error());
  return command;
}

}  // namespace pemvo::rd_viewer
