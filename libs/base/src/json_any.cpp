/*
 * Converts between JSON text and a nlohmann value tree, using the streaming Reader and Writer.
 * Reading picks a branch from the next character and recurses through arrays and objects; writing
 * walks the tree the same way by stored type. A false result from read_any stops the whole read,
 * and the reader holds the error.
 */
#include "base/json_any.h"

#include <nlohmann/json.hpp>

namespace pemvo::base::json {

bool read_any(Reader& r, nlohmann::json& out) {
  int c = r.peek();
  switch (c) {
    case '[': {
      out = nlohmann::json::array();
      return read_array(r, [&out](Reader& rr) {
        // The element is added as null first and then filled in place, which avoids a move.
        out.push_back(nullptr);
        return read_any(rr, out.back());
      });
    }
    case '{': {
      out = nlohmann::json::object();
      return read_map(r, [&out](Reader& rr, std::string_view key) {
        nlohmann::json v;
        if (!read_any(rr, v)) return false;
        // Stored only once its value was read in full; a repeated key that gets this far replaces
        // the earlier value.
        out[std::string(key)] = std::move(v);
        return true;
      });
    }
    case '"': {
      std::string s;
      if (!r.read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = b;
      return true;
    }
    case 'n': {
      bool is_null = false;
      if (!r.read_null_if_present(is_null)) return false;
      out = nullptr;
      return true;
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!r.read_number(n)) return false;
    // The number class decides the stored type, so large unsigned integers are not forced through
    // a double.
    switch (n.cls) {
      case NumberClass::U64: out = n.u; break;
      case NumberClass::I64: out = n.i; break;
      case NumberClass::F64: out = n.f; break;
    }
    return true;
  }
  // A negative peek means that the input has ended.
  if (c < 0) return r.fail_at_next("EOF while parsing a value");
  return r.fail_at_next("expected value");
}

Result<nlohmann::json> parse_any(std::string_view text, ReaderOptions options) {
  nlohmann::json v;
  Status st = parse(text, [&v](Reader& r) { return read_any(r, v); }, options);
  // A partly filled tree is dropped here, and the caller gets only the error.
  if (!st.ok()) return std::move(st).error();
  return v;
}

void write_any(Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.null();
      return;
    case nlohmann::json::value_t::boolean:
      w.boolean(v.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.i64(v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.u64(v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.f64(v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      w.string(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_any(w, e);
      w.end_array();
      return;
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_any(w, it.value());
      }
      w.end_object();
      return;
    // JSON has no binary type, so such a value is written as null, like a discarded one.
    case nlohmann::json::value_t::binary:
      w.null();
      return;
  }
}

}  // namespace pemvo::base::json
