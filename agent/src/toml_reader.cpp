// The only translation unit that includes the TOML library. It is used
// header-only here (with the TOML 1.1 additions it knows) so no other target
// has to agree with this one on its configuration.
//
// The library asserts an assumption about table headers that input can break
// (a header such as "[(" ); its own error path then reports the fault
// properly. Its checks must therefore neither abort (debug builds) nor turn
// into optimiser assumptions (release builds with NDEBUG), so they are
// switched off here.
#ifdef NDEBUG
#define PEMVO_TOML_HAD_NDEBUG 1
#undef NDEBUG
#endif
#define TOML_ASSERT(expr) static_cast<void>(0)
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>
#ifdef PEMVO_TOML_HAD_NDEBUG
#define NDEBUG 1
#endif

#include "toml_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <sstream>

namespace pemvo::agent {
namespace {

TomlPos pos_of(const toml::source_position& p) {
  return TomlPos{p.line == 0 ? 1u : p.line, p.column == 0 ? 1u : p.column};
}

bool before(const TomlPos& a, const TomlPos& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

template <typename T>
std::string streamed(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

TomlValue convert(const toml::node& node) {
  TomlValue v;
  v.begin = pos_of(node.source().begin);
  v.end = pos_of(node.source().end);
  switch (node.type()) {
    case toml::node_type::string:
      v.kind = TomlValue::Kind::String;
      v.text = node.as_string()->get();
      break;
    case toml::node_type::integer:
      v.kind = TomlValue::Kind::Integer;
      v.text = std::to_string(node.as_integer()->get());
      break;
    case toml::node_type::floating_point: {
      v.kind = TomlValue::Kind::Float;
      std::string t = fmt::format("{}", node.as_floating_point()->get());
      if (t.find_first_of(".eEni") == std::string::npos) t += ".0";
      v.text = std::move(t);
      break;
    }
    case toml::node_type::boolean:
      v.kind = TomlValue::Kind::Boolean;
      v.boolean = node.as_boolean()->get();
      v.text = v.boolean ? "true" : "false";
      break;
    case toml::node_type::date:
      v.kind = TomlValue::Kind::Date;
      v.text = streamed(node.as_date()->get());
      break;
    case toml::node_type::time:
      v.kind = TomlValue::Kind::Time;
      v.text = streamed(node.as_time()->get());
      break;
    case toml::node_type::date_time:
      v.kind = TomlValue::Kind::DateTime;
      v.text = streamed(node.as_date_time()->get());
      break;
    case toml::node_type::array:
      v.kind = TomlValue::Kind::Array;
      for (const toml::node& item : *node.as_array()) v.items.push_back(convert(item));
      break;
    case toml::node_type::table:
    case toml::node_type::none:
      v.kind = TomlValue::Kind::Table;
      break;
  }
  return v;
}

// Count of Unicode characters in a UTF-8 text (continuation bytes skipped).
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view line_of(std::string_view text, uint32_t line) {
  size_t start = 0;
  for (uint32_t i = 1; i < line; ++i) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t nl = text.find('\n', start);
  std::string_view l = text.substr(start, nl == std::string_view::npos ? text.size() - start
                                                                       : nl - start);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

std::string error_with_span(std::string_view text, TomlPos begin, size_t span_chars,
                            std::string_view message) {
  std::string_view content = line_of(text, begin.line);
  size_t line_chars = char_count(content);
  size_t col0 = begin.column - 1;
  size_t highlight = std::min(span_chars, line_chars > col0 ? line_chars - col0 : 0);
  if (highlight == 0) highlight = 1;
  std::string line_num = std::to_string(begin.line);
  std::string gutter(line_num.size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", begin.line,
                                begin.column);
  out += gutter + "|\n";
  out += line_num + " | ";
  out += content;
  out += "\n";
  out += gutter + "|" + std::string(begin.column, ' ') + std::string(highlight, '^') + "\n";
  out += message;
  return out;
}

void debug_escape(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

void basic_escaped(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The TOML library's white-space test has no answer for some code points: its
// table lookup lands on a point marked unreachable (undefined behaviour). The
// library runs that test on every character outside strings and comments, on
// the character after a backslash in a multi-line basic string, and on the
// white space a line-ending backslash trims there. A document with such a code
// point in one of those places is refused before the library sees it; inside
// string values and comments the same characters are ordinary text.
bool unclassifiable(char32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) ||
         (c >= 0xFB26 && c <= 0xFEFE);
}

// White space as the library's test answers it (horizontal only).
bool library_blank(char32_t c) {
  return c == ' ' || c == '\t' || c == 0xA0 || c == 0x1680 || c == 0x180E ||
         (c >= 0x2000 && c <= 0x200B) || c == 0x202F || c == 0x205F || c == 0x2060 ||
         c == 0x3000 || c == 0xFEFF;
}

bool library_line_space(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_hex(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters other than tab that no string may hold unescaped.
bool control(char32_t c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

struct UnsafeCodePoint {
  TomlPos at;
  char32_t cp;
};

// A bounds-checked view of the decoded text. A byte that starts no valid
// UTF-8 sequence becomes a code point of its own above U+10FFFF; the library
// stops with an error there.
class CodePoints {
 public:
  explicit CodePoints(std::string_view text) {
    uint32_t line = 1, column = 1;
    size_t i = 0;
    while (i < text.size()) {
      size_t len = 1;
      char32_t cp = decode(text.substr(i), len);
      if (cp > 0x10FFFF && readable_ == SIZE_MAX) readable_ = items_.size();
      items_.push_back(Item{cp, TomlPos{line, column}});
      if (cp == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
      i += len;
    }
    readable_ = std::min(readable_, items_.size());
  }
  // The code points before the first invalid byte: the library reads no
  // further.
  size_t size() const { return readable_; }
  size_t total() const { return items_.size(); }
  // 0 past the readable part, so look-ahead needs no separate check.
  char32_t operator[](size_t i) const { return i < readable_ ? items_[i].cp : 0; }
  char32_t raw(size_t i) const { return items_[i].cp; }
  TomlPos pos(size_t i) const { return items_[i].pos; }

 private:
  static char32_t decode(std::string_view s, size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    len = 1;
    if (b0 < 0x80) return b0;
    size_t need;
    char32_t cp, min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      return 0x110000 + b0;
    }
    if (s.size() <= need) return 0x110000 + b0;
    for (size_t k = 1; k <= need; ++k) {
      const auto b = static_cast<unsigned char>(s[k]);
      if ((b & 0xC0) != 0x80) return 0x110000 + b0;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0x110000 + b0;
    len = need + 1;
    return cp;
  }

  struct Item {
    char32_t cp;
    TomlPos pos;
  };
  std::vector<Item> items_;
  size_t readable_ = SIZE_MAX;
};

// Follows the document as the library reads it, far enough to know where its
// strings and comments begin and end. Outside them the library tests every
// character for white space: in keys, between tokens, and over the whole run
// of a number or date, which it scans up to the next terminator before it
// knows the value's type (so a quote inside such a run opens no string).
// Once the text breaks a string's rules the library has stopped with its own
// error; from there on any unclassifiable code point is refused, wherever it
// stands, since the two readings may no longer agree.
class UnsafeScan {
 public:
  explicit UnsafeScan(std::string_view text) : cp_(text) {}

  std::optional<UnsafeCodePoint> run() {
    enum class Open { Array, InlineTable };
    std::vector<Open> open;
    bool after_equals = false;
    size_t i = 0;
    while (i < cp_.size() && !found_ && !faulted_) {
      const char32_t c = cp_[i];
      if (unclassifiable(c)) {
        hit(i);
        break;
      }
      const bool value_place = after_equals || (!open.empty() && open.back() == Open::Array);
      switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
          ++i;
          break;
        case '#':
          while (i < cp_.size() && cp_[i] != '\n') ++i;
          break;
        case '"':
        case '\'':
          i = string(i);
          after_equals = false;
          break;
        case '=':
          after_equals = true;
          ++i;
          break;
        case '[':
        case '{':
          if (value_place) open.push_back(c == '[' ? Open::Array : Open::InlineTable);
          after_equals = false;
          ++i;
          break;
        case ']':
        case '}':
          if (!open.empty() && open.back() == (c == ']' ? Open::Array : Open::InlineTable))
            open.pop_back();
          after_equals = false;
          ++i;
          break;
        default:
          if (value_place && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            i = number_run(i);
          else
            ++i;
          after_equals = false;
          break;
      }
    }
    // Past a fault (or an invalid byte) the library has stopped with its own
    // error, but should the two readings differ there, refusing is the safe
    // side.
    if (faulted_) i = fault_at_ + 1;
    for (; !found_ && i < cp_.total(); ++i)
      if (unclassifiable(cp_.raw(i))) hit(i);
    return found_;
  }

 private:
  void hit(size_t i) { found_ = UnsafeCodePoint{cp_.pos(i), cp_.raw(i)}; }

  // Returns the index after the string opened at `i`.
  size_t string(size_t i) {
    const char32_t quote = cp_[i];
    if (cp_[i + 1] == quote && cp_[i + 2] == quote) {
      return quote == '"' ? multi_line_basic(i + 3) : multi_line_literal(i + 3);
    }
    size_t j = i + 1;
    while (j < cp_.size()) {
      const char32_t c = cp_[j];
      if (c == quote) return j + 1;
      if (control(c)) return fault(j);
      if (quote == '"' && c == '\\') {
        j = escape(j + 1);
        if (faulted_) return j;
        continue;
      }
      ++j;
    }
    return j;
  }

  // A line break right after the opening delimiter belongs to no value.
  size_t skip_first_line_break(size_t j) const {
    if (cp_[j] == '\n') return j + 1;
    if (cp_[j] == '\r' && cp_[j + 1] == '\n') return j + 2;
    return j;
  }

  // At a line ending inside a multi-line string: the index after it, or a
  // fault for a break the format does not know.
  size_t line_break(size_t j) {
    if (cp_[j] == '\n') return j + 1;
    if (cp_[j] == '\r' && cp_[j + 1] == '\n') return j + 2;
    return fault(j);
  }

  // Up to two quotes may stand before the closing three, so a run of five
  // closes the string with two quotes in its value; the reader takes no more.
  static size_t quote_run(const CodePoints& cp, size_t j, char32_t quote) {
    size_t n = 1;
    while (n < 5 && cp[j + n] == quote) ++n;
    return n;
  }

  size_t multi_line_literal(size_t j) {
    j = skip_first_line_break(j);
    while (j < cp_.size()) {
      const char32_t c = cp_[j];
      if (c == '\'') {
        const size_t n = quote_run(cp_, j, '\'');
        j += n;
        if (n >= 3) return j;
      } else if (c >= 0x0A && c <= 0x0D) {
        j = line_break(j);
        if (faulted_) return j;
      } else if (control(c)) {
        return fault(j);
      } else {
        ++j;
      }
    }
    return j;
  }

  size_t multi_line_basic(size_t j) {
    j = skip_first_line_break(j);
    // After a line-ending backslash the reader drops white space and line
    // breaks, testing each character until the first one that is neither.
    bool trimming = false;
    while (j < cp_.size()) {
      const char32_t c = cp_[j];
      if (c == '"') {
        const size_t n = quote_run(cp_, j, '"');
        j += n;
        if (n >= 3) return j;
        trimming = false;
      } else if (c == '\\') {
        trimming = false;
        ++j;
        const char32_t e = cp_[j];
        if (j >= cp_.size()) return j;
        if (unclassifiable(e)) return stop_at(j);
        if (library_blank(e) || library_line_space(e)) {
          // A line-ending backslash: only spaces and tabs may precede the break.
          while (library_blank(cp_[j])) {
            if (cp_[j] != ' ' && cp_[j] != '\t') return fault(j);
            ++j;
          }
          if (unclassifiable(cp_[j])) return stop_at(j);
          if (cp_[j] != '\n' && cp_[j] != '\r') return fault(j);
          j = line_break(j);
          if (faulted_) return j;
          trimming = true;
        } else {
          j = escape(j);
          if (faulted_) return j;
        }
      } else if (c >= 0x0A && c <= 0x0D) {
        j = line_break(j);
        if (faulted_) return j;
      } else if (control(c)) {
        return fault(j);
      } else {
        if (trimming) {
          if (unclassifiable(c)) return stop_at(j);
          trimming = library_blank(c);
        }
        ++j;
      }
    }
    return j;
  }

  // At the character after a backslash: the index after the escape sequence.
  size_t escape(size_t j) {
    size_t digits = 0;
    switch (cp_[j]) {
      case 'b': case 'f': case 'n': case 'r': case 't': case '"': case '\\': case 'e':
        return j + 1;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return fault(j);
    }
    for (size_t k = 1; k <= digits; ++k)
      if (!is_hex(cp_[j + k])) return fault(j + k);
    return j + 1 + digits;
  }

  // A number, date or time: every character up to the next terminator. A date
  // followed by a blank and a digit goes on as a date-time, and the library
  // then takes the character after that digit without asking whether it ends
  // the value. (It goes on only after ten characters that look like a date;
  // anywhere else a digit after the blank is a fault it reports there.)
  size_t number_run(size_t j) {
    for (;;) {
      while (j < cp_.size()) {
        const char32_t c = cp_[j];
        if (unclassifiable(c)) return stop_at(j);
        if (c == ' ' || c == '\t' || (c >= 0x0A && c <= 0x0D) || c == ']' || c == '}' ||
            c == ',' || c == '#')
          break;
        ++j;
      }
      if (cp_[j] == ' ' && cp_[j + 1] >= '0' && cp_[j + 1] <= '9') {
        j += 2;
        if (j >= cp_.size()) return j;
        if (unclassifiable(cp_[j])) return stop_at(j);
        ++j;
        continue;
      }
      return j;
    }
  }

  size_t stop_at(size_t j) {
    hit(j);
    return cp_.size();
  }

  // The library stops with an error at `j`, having tested nothing there.
  size_t fault(size_t j) {
    faulted_ = true;
    fault_at_ = j;
    return j;
  }

  CodePoints cp_;
  std::optional<UnsafeCodePoint> found_;
  bool faulted_ = false;
  size_t fault_at_ = 0;
};

}  // namespace

base::Result<TomlRoot> parse_toml_root(std::string_view text) {
  if (auto bad = UnsafeScan(text).run()) {
    return base::Error(error_with_span(
        text, bad->at, 1, fmt::format("unsupported character U+{:04X}", uint32_t(bad->cp))));
  }
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    TomlPos at = pos_of(e.source().begin);
    return base::Error(error_with_span(text, at, 1, e.description()));
  }
  TomlRoot root;
  root.entries.reserve(table.size());
  for (auto&& [key, node] : table) {
    TomlEntry entry;
    entry.key = std::string(key.str());
    entry.key_begin = pos_of(key.source().begin);
    entry.key_end = pos_of(key.source().end);
    entry.value = convert(node);
    root.entries.push_back(std::move(entry));
  }
  std::stable_sort(root.entries.begin(), root.entries.end(),
                   [](const TomlEntry& a, const TomlEntry& b) {
                     return before(a.key_begin, b.key_begin);
                   });
  return root;
}

std::string toml_error_text(std::string_view text, TomlPos begin, TomlPos end,
                            std::string_view message) {
  size_t span = 1;
  if (end.line == begin.line && end.column > begin.column)
    span = end.column - begin.column;
  else if (end.line > begin.line)
    span = SIZE_MAX;  // to the end of the first line
  return error_with_span(text, begin, span, message);
}

std::string toml_document_error_text(std::string_view text, std::string_view message) {
  return error_with_span(text, TomlPos{1, 1}, SIZE_MAX, message);
}

std::string toml_unexpected(const TomlValue& v) {
  using K = TomlValue::Kind;
  std::string out;
  switch (v.kind) {
    case K::String:
      out = "string ";
      debug_escape(out, v.text);
      return out;
    case K::Integer: return fmt::format("integer `{}`", v.text);
    case K::Float: return fmt::format("floating point `{}`", v.text);
    case K::Boolean: return fmt::format("boolean `{}`", v.text);
    case K::Date:
    case K::Time:
    case K::DateTime: return fmt::format("datetime `{}`", v.text);
    case K::Array: return "sequence";
    case K::Table: return "map";
  }
  return "value";
}

std::string toml_invalid_type(std::string_view text, const TomlValue& v,
                              std::string_view expected) {
  return toml_error_text(text, v.begin, v.end,
                         fmt::format("invalid type: {}, expected {}", toml_unexpected(v),
                                     expected));
}

std::string toml_string(std::string_view s) {
  bool newline = false, control = false, apostrophe = false, backslash_or_quote = false;
  bool triple_apostrophe = s.find("'''") != std::string_view::npos;
  for (unsigned char c : s) {
    if (c == '\n')
      newline = true;
    else if (c == '\'')
      apostrophe = true;
    else if (c == '\\' || c == '"')
      backslash_or_quote = true;
    else if ((c < 0x20 && c != '\t') || c == 0x7f)
      control = true;
  }
  std::string out;
  out.reserve(s.size() + 2);
  if (!control && !newline && !backslash_or_quote) {
    basic_escaped(out, s);  // escapes nothing but tabs here
    return out;
  }
  if (!control && !newline && !apostrophe) {
    out += '\'';
    out += s;
    out += '\'';
    return out;
  }
  if (!control && backslash_or_quote && !triple_apostrophe && s.back() != '\'') {
    // Multi-line literal: a line break right after the opening delimiter is
    // dropped by readers, so a text with line breaks starts on its own line.
    out += newline ? "'''\n" : "'''";
    out += s;
    out += "'''";
    return out;
  }
  basic_escaped(out, s);
  return out;
}

}  // namespace pemvo::agent
