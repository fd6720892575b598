// Helpers for the generated test oracle (rd.oracle.cpp): random values that
// favour edge cases, unknown fields, and conversions of the unknown-field
// store to and from protoc's own C++ classes.
#pragma once

#include <google/protobuf/unknown_field_set.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>

#include "rd_proto/wire.h"

namespace pemvo::rd_proto::oracle {

inline constexpr int kMaxDepth = 5;

// A seed fixes the whole run: the standard defines the output of mt19937_64 exactly, and values
// are cut out with % rather than by library distributions, which may differ between
// implementations. Adding or removing a draw shifts the later values for the same seed.
class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  // Strings and byte strings are then now and then long: around the length
  // from which encode_message copies them straight from the field, or tens
  // of kilobytes.
  Rng& with_long_runs() {
    // Returning the object lets a temporary be set up inside a call, as in
    // Rng(6001).with_long_runs(); round_trip then takes its own copy.
    long_runs_ = true;
    return *this;
  }
  bool chance() { return g_() & 1; }
  int count() { return static_cast<int>(g_() % 4); }
  // Gives 0 to n - 1, so n must be positive: zero would divide by zero.
  int pick(int n) { return static_cast<int>(g_() % static_cast<uint64_t>(n)); }
  uint64_t raw() { return g_(); }

  // Two of the six cases fall to default, so about a third of the values are arbitrary bit
  // patterns. The range 0 to 299 covers varints of one byte and of two, as the step comes at 128.
  int32_t value_int32() {
    switch (g_() % 6) {
      case 0: return -1;
      case 1: return std::numeric_limits<int32_t>::min();
      case 2: return std::numeric_limits<int32_t>::max();
      case 3: return static_cast<int32_t>(g_() % 300);
      default: return static_cast<int32_t>(g_());
    }
  }
  int64_t value_int64() {
    switch (g_() % 5) {
      case 0: return -1;
      case 1: return std::numeric_limits<int64_t>::min();
      case 2: return std::numeric_limits<int64_t>::max();
      case 3: return static_cast<int64_t>(g_() % 300);
      default: return static_cast<int64_t>(g_());
    }
  }
  // -1 turns into 4294967295 and the int32 minimum into 2147483648, so the signed edges serve as
  // unsigned ones too.
  uint32_t value_uint32() { return static_cast<uint32_t>(value_int32()); }
  uint64_t value_uint64() { return static_cast<uint64_t>(value_int64()); }
  int32_t value_sint32() { return value_int32(); }
  int64_t value_sint64() { return value_int64(); }
  bool value_bool() { return chance(); }
  uint32_t value_fixed32() { return value_uint32(); }
  uint64_t value_fixed64() { return value_uint64(); }
  int32_t value_sfixed32() { return value_int32(); }
  int64_t value_sfixed64() { return value_int64(); }
  double value_double() {
    switch (g_() % 5) {
      case 0: return 1.0;
      case 1: return -0.0;
      case 2: return std::nan("");
      case 3: return -std::numeric_limits<double>::infinity();
      default: return static_cast<double>(static_cast<int64_t>(g_())) / 1e9;
    }
  }
  float value_float() { return static_cast<float>(value_double()); }
  // Enum numbers, named or not.
  int32_t enum_value() {
    if (g_() % 8 == 0) return value_int32();
    return static_cast<int32_t>(g_() % 110) - 2;
  }
  // Valid UTF-8 with one- to four-byte characters.
  std::string text() {
    static const char* const pieces[] = {"a", "Z", "0", " ", "\xC3\xA9", "\xE4\xB8\xAD",
                                         "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7F", ""};
    std::string s;
    size_t want = long_length();
    // One piece is empty, so a long string is driven by the size reached, not by a count; i may go
    // below zero meanwhile. Pieces have at most four bytes, so the end lies at most three bytes
    // past want.
    for (int i = static_cast<int>(g_() % 7); i > 0 || s.size() < want; --i) s += pieces[g_() % 10];
    return s;
  }
  Bytes bytes() {
    size_t n = long_length();
    std::string s(n ? n : g_() % 12, '\0');
    for (char& c : s) c = static_cast<char>(g_());
    return Bytes::copy_of(s);
  }

 private:
  // 0 (short as usual) or the length of a long run.
  size_t long_length() {
    // Without long runs the first test ends the condition before a draw, so this call leaves the
    // sequence of a seed untouched.
    if (!long_runs_ || g_() % 3 != 0) return 0;
    static constexpr size_t kEdges[] = {1022, 1023, 1024, 1025};
    return g_() % 2 ? kEdges[g_() % 4] : 1000 + g_() % 40000;
  }

  std::mt19937_64 g_;
  bool long_runs_ = false;
};

// Builds the path to a difference from the inside out: a field noted first and its parent second
// read as "field <- parent". The fixed false lets a comparison return this call's result directly.
inline bool note(std::string& where, const char* what) {
  if (!where.empty()) where += " <- ";
  where += what;
  return false;
}

template <class T>
bool same_value(const T& a, const T& b) {
  return a == b;
}
inline bool same_value(const double& a, const double& b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}
inline bool same_value(const float& a, const float& b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

// Adds a few fields under numbers the message does not declare.
inline void fill_unknown(Boxed<UnknownFields>& u, Rng& rng, std::initializer_list<int> declared) {
  if (rng.pick(4) != 0) return;
  for (int i = 1 + rng.pick(3); i > 0; --i) {
    uint32_t number;
    // Draws again while the number is declared, since decoding would take it for the known field.
    // At least one of 1 to 45 or 1000 to 1004 has to be undeclared, or the loop has no end. A
    // number may come twice, with equal or different wire types.
    for (;;) {
      number = rng.chance() ? 1 + static_cast<uint32_t>(rng.pick(45)) : 1000 + rng.pick(5);
      bool taken = false;
      for (int d : declared) taken = taken || static_cast<uint32_t>(d) == number;
      if (!taken) break;
    }
    UnknownFields& s = u.get_or_emplace();
    switch (rng.pick(4)) {
      case 0: s.add_varint(number, rng.value_uint64()); break;
      case 1: s.add_fixed32(number, rng.value_uint32()); break;
      case 2: s.add_fixed64(number, rng.value_uint64()); break;
      default: s.add_length_delimited(number, rng.bytes()); break;
    }
  }
}

inline void unknown_to_pb(const Boxed<UnknownFields>& u, google::protobuf::UnknownFieldSet& out) {
  if (!u) return;
  // The order of values within one number and type has to survive, because same_unknown compares
  // it; the store does not record the order across types.
  for (const auto& [number, v] : u->by_number) {
    for (uint32_t x : v.fixed32) out.AddFixed32(static_cast<int>(number), x);
    for (uint64_t x : v.fixed64) out.AddFixed64(static_cast<int>(number), x);
    for (uint64_t x : v.varint) out.AddVarint(static_cast<int>(number), x);
    for (const Bytes& b : v.length_delimited)
      out.AddLengthDelimited(static_cast<int>(number), std::string(b.view()));
  }
}

inline void unknown_from_pb(const google::protobuf::UnknownFieldSet& in,
                            Boxed<UnknownFields>& u) {
  using F = google::protobuf::UnknownField;
  for (int i = 0; i < in.field_count(); ++i) {
    const F& f = in.field(i);
    uint32_t n = static_cast<uint32_t>(f.number());
    switch (f.type()) {
      case F::TYPE_VARINT: u.get_or_emplace().add_varint(n, f.varint()); break;
      case F::TYPE_FIXED32: u.get_or_emplace().add_fixed32(n, f.fixed32()); break;
      case F::TYPE_FIXED64: u.get_or_emplace().add_fixed64(n, f.fixed64()); break;
      case F::TYPE_LENGTH_DELIMITED:
        u.get_or_emplace().add_length_delimited(n, Bytes::copy_of(f.length_delimited()));
        break;
      // Groups are dropped here because our decoder drops unknown groups as well.
      case F::TYPE_GROUP: break;
    }
  }
}

inline bool same_unknown(const Boxed<UnknownFields>& a, const Boxed<UnknownFields>& b) {
  // An unset store and an empty one count as equal.
  bool ea = !a || a->empty(), eb = !b || b->empty();
  if (ea || eb) return ea == eb;
  // With equal sizes, finding each number of a in b proves that b has no others.
  if (a->by_number.size() != b->by_number.size()) return false;
  for (const auto& [n, va] : a->by_number) {
    auto it = b->by_number.find(n);
    if (it == b->by_number.end()) return false;
    const UnknownFieldValues& vb = it->second;
    if (va.fixed32 != vb.fixed32 || va.fixed64 != vb.fixed64 || va.varint != vb.varint ||
        va.length_delimited != vb.length_delimited)
      return false;
  }
  return true;
}

}  // namespace pemvo::rd_proto::oracle
