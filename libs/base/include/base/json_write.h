// JSON writer: compact ("{\"a\":1}") or pretty (two-space indent, "key": value,
// one member or element per line, empty containers as {} and []). Keys come
// out in the order the caller writes them.
//
// Strings escape exactly the quote, the backslash and bytes below 0x20
// (\b \t \n \f \r, else \u00xx in lower-case hex); everything else, DEL and
// non-ASCII UTF-8 included, is written as is, and '/' is not escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pemvo::base::json {

// Appends s as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);

class Writer {
 public:
  enum class Style : uint8_t { compact, pretty };

  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // Inside an object: the next member's name; its value follows.
  Writer& key(std::string_view name);

  Writer& string(std::string_view s);
  Writer& i64(int64_t v);
  Writer& u64(uint64_t v);
  // Finite values as "1.0", "0.5", "1e30"; NaN and infinities as null.
  Writer& f64(double v);
  Writer& boolean(bool v);
  Writer& null();
  // A value already in JSON form, written as is.
  Writer& raw(std::string_view json);

  // Convenience: key(name) then the value.
  Writer& member(std::string_view name, std::string_view s) { return key(name).string(s); }
  Writer& member(std::string_view name, const char* s) { return key(name).string(s); }
  Writer& member(std::string_view name, bool v) { return key(name).boolean(v); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Writer& member(std::string_view name, I v) {
    key(name);
    if constexpr (std::is_signed_v<I>) {
      return i64(static_cast<int64_t>(v));
    } else {
      return u64(static_cast<uint64_t>(v));
    }
  }

 private:
  void before_value();
  void open(char c);
  void close(char c);

  std::string& out_;
  Style style_;
  // One entry per open container: whether it holds anything yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace pemvo::base::json
