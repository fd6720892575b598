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

// The TOML library's white-space test reaches a point it marks unreachable
// (undefined behaviour) for the code points U+FB26 to U+FEFE, wherever it
// looks for white space, including inside multi-line strings. Text holding
// one is refused before the library sees it.
struct UnsafeCodePoint {
  TomlPos at;
  char32_t cp;
};

std::optional<UnsafeCodePoint> find_unsafe_code_point(std::string_view text) {
  uint32_t line = 1;
  uint32_t column = 1;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      ++line;
      column = 1;
      ++i;
      continue;
    }
    size_t len = 1;
    if ((b >> 5) == 0x6) len = 2;
    else if ((b >> 4) == 0xE) len = 3;
    else if ((b >> 3) == 0x1E) len = 4;
    if (len == 3 && i + 2 < text.size()) {
      const char32_t cp = (char32_t(b & 0x0F) << 12) |
                          (char32_t(static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                          char32_t(static_cast<unsigned char>(text[i + 2]) & 0x3F);
      if (cp >= 0xFB26 && cp <= 0xFEFE) return UnsafeCodePoint{TomlPos{line, column}, cp};
    }
    i += std::min(len, text.size() - i);
    ++column;
  }
  return std::nullopt;
}

}  // namespace

base::Result<TomlRoot> parse_toml_root(std::string_view text) {
  if (auto bad = find_unsafe_code_point(text)) {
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
