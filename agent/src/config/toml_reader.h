// A small, library-free view of a parsed TOML document's root table, and the
// error texts our configuration readers show. Only toml_reader.cpp includes
// the TOML library, so the readers stay cheap to compile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pemvo::agent {

// 1-based line and column; columns count Unicode characters.
struct TomlPos {
  uint32_t line = 1;
  uint32_t column = 1;
};

struct TomlValue {
  enum class Kind { String, Integer, Float, Boolean, Date, Time, DateTime, Array, Table };
  Kind kind = Kind::String;
  TomlPos begin;
  TomlPos end;  // one past the value
  std::string text;  // String: the value; Integer, Float, Boolean, dates: as written for messages
  bool boolean = false;
  std::vector<TomlValue> items;  // Array: the elements
};

struct TomlEntry {
  std::string key;
  TomlPos key_begin;
  TomlPos key_end;
  TomlValue value;
};

// The root table's entries in the order they appear in the text, so that a
// reader that stops at its first fault reports the first one in the file.
struct TomlRoot {
  std::vector<TomlEntry> entries;
};

// Parses a whole document. A syntax error (a key given twice included) is an
// error whose message is toml_error_text() at the fault.
base::Result<TomlRoot> parse_toml_root(std::string_view text);

// "TOML parse error at line L, column C", the offending line under a gutter,
// carets under the faulty span (at least one), then the specific message.
std::string toml_error_text(std::string_view text, TomlPos begin, TomlPos end,
                            std::string_view message);

// The same for a fault of the whole document (a missing field): the span is
// the document from its first character.
std::string toml_document_error_text(std::string_view text, std::string_view message);

// serde-style description of an unexpected value: `string "x"`, `integer `1``,
// `boolean `true``, `sequence`, `map`, ...
std::string toml_unexpected(const TomlValue& v);

// "invalid type: {found}, expected {expected}" at the value's place.
std::string toml_invalid_type(std::string_view text, const TomlValue& v,
                              std::string_view expected);

// Strings the configuration writers emit: basic "..." when nothing needs
// escaping but tabs, literal '...' for texts with a backslash or a double
// quote (so Windows paths keep single backslashes), and the multi-line or
// escaped forms otherwise.
std::string toml_string(std::string_view s);

}  // namespace pemvo::agent
