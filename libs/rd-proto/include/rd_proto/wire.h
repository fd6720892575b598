// Run-time support for the generated message code: shared byte views, the
// boxed nested-message holder, the unknown-field store, the bounded input
// reader with its exact error texts, and the small varint/fixed writers.
//
// Generated code calls only what is declared here; keep it plain (no heavy
// templates) so that the big generated files compile quickly.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pemvo::rd_proto {

// An immutable view on shared byte storage. Copies share the storage; the
// storage lives until its last view is gone. An empty view owns nothing.
class Bytes {
 public:
  Bytes() noexcept = default;
  // Takes over the vector's storage without copying its bytes.
  explicit Bytes(std::vector<uint8_t>&& v);
  // A view on bytes kept alive by `owner`.
  Bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) noexcept
      : owner_(size ? std::move(owner) : nullptr), data_(size ? data : nullptr), size_(size) {}

  static Bytes copy_of(const void* data, size_t size);
  static Bytes copy_of(std::span<const uint8_t> s) { return copy_of(s.data(), s.size()); }
  static Bytes copy_of(std::string_view s) { return copy_of(s.data(), s.size()); }

  const uint8_t* data() const noexcept { return size_ ? data_ : empty_data(); }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  uint8_t operator[](size_t i) const noexcept { return data_[i]; }
  const uint8_t* begin() const noexcept { return data(); }
  const uint8_t* end() const noexcept { return data() + size_; }
  std::span<const uint8_t> span() const noexcept { return {data(), size_}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data()), size_};
  }
  std::vector<uint8_t> to_vector() const { return {begin(), end()}; }
  // A view on part of this view, sharing its storage.
  Bytes slice(size_t offset, size_t size) const { return Bytes(owner_, data_ + offset, size); }
  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

  // Content comparison (views, not messages, may be compared).
  bool operator==(const Bytes& o) const noexcept {
    return size_ == o.size_ && (size_ == 0 || std::memcmp(data_, o.data_, size_) == 0);
  }
  bool operator==(std::span<const uint8_t> o) const noexcept {
    return size_ == o.size() && (size_ == 0 || std::memcmp(data_, o.data(), size_) == 0);
  }

 private:
  static const uint8_t* empty_data() noexcept;
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A separately allocated, optional nested message with value semantics
// (copying copies the message). Absent costs one null pointer.
template <class T>
class Boxed {
 public:
  Boxed() noexcept = default;
  Boxed(const Boxed& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Boxed(Boxed&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Boxed(T v) : p_(new T(std::move(v))) {}  // NOLINT: implicit by design
  ~Boxed() { delete p_; }
  Boxed& operator=(const Boxed& o) {
    if (this != &o) {
      T* n = o.p_ ? new T(*o.p_) : nullptr;
      delete p_;
      p_ = n;
    }
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept {
    if (this != &o) {
      delete p_;
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Boxed& operator=(T v) {
    emplace(std::move(v));
    return *this;
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T* get() noexcept { return p_; }
  const T* get() const noexcept { return p_; }
  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_; }
  const T* operator->() const noexcept { return p_; }
  // Replaces whatever was held with a new value (a fresh default one when
  // called without argument) and returns it.
  T& emplace() {
    T* n = new T();
    delete p_;
    p_ = n;
    return *p_;
  }
  T& emplace(T&& v) {
    T* n = new T(std::move(v));
    delete p_;
    p_ = n;
    return *p_;
  }
  // The held value, created empty when absent.
  T& get_or_emplace() { return p_ ? *p_ : emplace(); }
  void reset() noexcept {
    delete p_;
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// Long byte and string fields a write leaves out, for the caller to copy
// straight into the final output (see encode_message): the output then needs
// no zero-filled room of its own size first, and each long run is copied once.
// The write goes on at the same place, so what it produces is the encoding
// with these runs cut out; compute_size(&long_runs) tells their total size.
class DeferredBytes {
 public:
  // Whether a run of `n` bytes is left out (shorter ones are written as usual).
  static constexpr bool is_long(size_t n) noexcept { return n >= 1024; }

  struct Run {
    size_t at;           // offset in the written output the run belongs before
    const uint8_t* src;  // the field's bytes (alive until the copy)
    size_t size;
  };

  explicit DeferredBytes(const uint8_t* base) noexcept : base_(base) {}

  // Records a run of `n` bytes from `src` belonging at `p`; returns `p`.
  uint8_t* defer(uint8_t* p, const uint8_t* src, size_t n) {
    runs_.push_back(Run{static_cast<size_t>(p - base_), src, n});
    return p;
  }
  const std::vector<Run>& runs() const noexcept { return runs_; }

 private:
  const uint8_t* base_;
  std::vector<Run> runs_;
};

// Values that arrived under one undeclared field number (or under a declared
// number with a wire type that field does not use), by wire type, each list
// in arrival order.
struct UnknownFieldValues {
  std::vector<uint32_t> fixed32;
  std::vector<uint64_t> fixed64;
  std::vector<uint64_t> varint;
  std::vector<Bytes> length_delimited;
};

// The store of unknown fields. Ordered by field number, so it walks (and is
// written back) in the same order in every run.
struct UnknownFields {
  std::map<uint32_t, UnknownFieldValues> by_number;

  void add_varint(uint32_t number, uint64_t v) { by_number[number].varint.push_back(v); }
  void add_fixed32(uint32_t number, uint32_t v) { by_number[number].fixed32.push_back(v); }
  void add_fixed64(uint32_t number, uint64_t v) { by_number[number].fixed64.push_back(v); }
  void add_length_delimited(uint32_t number, Bytes v) {
    by_number[number].length_delimited.push_back(std::move(v));
  }
  bool empty() const { return by_number.empty(); }
  size_t encoded_size(size_t* long_runs = nullptr) const;
  uint8_t* write_to(uint8_t* out, DeferredBytes* later = nullptr) const;
};

// Decode failures. The texts are part of the protocol's observable behaviour.
enum class DecodeError : uint8_t {
  kNone,
  kUnexpectedEof,        // "Unexpected EOF"
  kUnexpectedWireType,   // "Unexpected wire type"
  kIncorrectTag,         // "Incorrect tag"
  kIncorrectVarint,      // "Incorrect varint"
  kInvalidUtf8,          // "Invalid UTF-8 sequence"
  kOverRecursionLimit,   // "Over recursion limit"
  kTruncatedMessage,     // "Truncated message"
  kLimitOverflow,        // "Limit overflow"
  kLimitBeyondParent,    // "New limit must not be greater than current limit"
  kI32Overflow,          // "Value too large for i32: <value>"
};

// Bounded reader over one input buffer. Every read returns false on failure
// and records the error; generated `merge_from` functions return false at
// once, so the first error ends the whole decode.
class Reader {
 public:
  static constexpr int kRecursionLimit = 100;

  // `owner`, when given, keeps `data` alive: bytes fields then become views on
  // it instead of copies.
  explicit Reader(std::span<const uint8_t> data,
                  const std::shared_ptr<const void>* owner = nullptr) noexcept
      : begin_(data.data()), cur_(data.data()), lim_(data.data() + data.size()),
        end_(data.data() + data.size()), owner_(owner && *owner ? owner : nullptr) {}

  // True at the end of the current message (or of the input at top level).
  bool at_end() const noexcept { return cur_ == lim_; }
  size_t position() const noexcept { return static_cast<size_t>(cur_ - begin_); }

  bool read_tag(uint32_t& tag) { return read_varint32(tag); }

  bool read_varint64(uint64_t& v) {
    if (cur_ < lim_ && *cur_ < 0x80) {
      v = *cur_++;
      return true;
    }
    return read_varint64_slow(v);
  }
  bool read_varint32(uint32_t& v) {
    if (cur_ < lim_ && *cur_ < 0x80) {
      v = *cur_++;
      return true;
    }
    return read_varint32_slow(v);
  }

  bool read_int32(int32_t& v) {
    uint64_t u;
    if (!read_varint64(u)) return false;
    int64_t s = static_cast<int64_t>(u);
    if (s < INT32_MIN || s > INT32_MAX) return fail_i32(s);
    v = static_cast<int32_t>(s);
    return true;
  }
  bool read_int64(int64_t& v) {
    uint64_t u;
    if (!read_varint64(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  bool read_uint64(uint64_t& v) { return read_varint64(v); }
  bool read_uint32(uint32_t& v) { return read_varint32(v); }
  bool read_sint32(int32_t& v) {
    uint32_t u;
    if (!read_varint32(u)) return false;
    v = static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
    return true;
  }
  bool read_sint64(int64_t& v) {
    uint64_t u;
    if (!read_varint64(u)) return false;
    v = static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
    return true;
  }
  bool read_bool(bool& v) {
    uint64_t u;
    if (!read_varint64(u)) return false;
    v = u != 0;
    return true;
  }
  bool read_fixed32(uint32_t& v) {
    if (lim_ - cur_ < 4) return fail(DecodeError::kUnexpectedEof);
    std::memcpy(&v, cur_, 4);  // little-endian hosts only (x86-64)
    cur_ += 4;
    return true;
  }
  bool read_fixed64(uint64_t& v) {
    if (lim_ - cur_ < 8) return fail(DecodeError::kUnexpectedEof);
    std::memcpy(&v, cur_, 8);
    cur_ += 8;
    return true;
  }
  bool read_sfixed32(int32_t& v) { return read_fixed32(reinterpret_cast<uint32_t&>(v)); }
  bool read_sfixed64(int64_t& v) { return read_fixed64(reinterpret_cast<uint64_t&>(v)); }
  bool read_float(float& v) {
    uint32_t u;
    if (!read_fixed32(u)) return false;
    std::memcpy(&v, &u, 4);
    return true;
  }
  bool read_double(double& v) {
    uint64_t u;
    if (!read_fixed64(u)) return false;
    std::memcpy(&v, &u, 8);
    return true;
  }
  bool read_string(std::string& s);
  bool read_bytes(Bytes& b);

  // Nested message and packed-run limits. `Frame` holds the enclosing limit.
  struct Frame {
    const uint8_t* lim;
    bool limited;
  };
  bool enter_message(Frame& f);
  void leave_message(const Frame& f) noexcept {
    lim_ = f.lim;
    limited_ = f.limited;
    --depth_;
  }
  bool enter_packed(Frame& f);
  void leave_packed(const Frame& f) noexcept {
    lim_ = f.lim;
    limited_ = f.limited;
  }

  // Stores (or, for groups, skips) a field the message does not declare.
  bool read_unknown(uint32_t tag, Boxed<UnknownFields>& store);

  DecodeError error_kind() const noexcept { return err_; }
  std::string error_text() const;
  base::Error error() const { return base::Error(error_text()); }

 private:
  bool fail(DecodeError e) noexcept {
    err_ = e;
    return false;
  }
  bool fail_i32(int64_t v) noexcept {
    err_ = DecodeError::kI32Overflow;
    err_value_ = v;
    return false;
  }
  bool read_varint64_slow(uint64_t& v);
  bool read_varint32_slow(uint32_t& v);
  bool check_length(uint64_t len);
  bool enter_limit(Frame& f, uint64_t len);
  bool skip_group();

  const uint8_t* begin_;
  const uint8_t* cur_;
  const uint8_t* lim_;  // end of the current message; the input's end at top level
  const uint8_t* end_;
  const std::shared_ptr<const void>* owner_;
  bool limited_ = false;  // inside a nested message or packed run
  int depth_ = 0;
  DecodeError err_ = DecodeError::kNone;
  int64_t err_value_ = 0;
};

// Reads one nested message (length, then fields) into `m`, which the caller
// has freshly constructed.
template <class M>
inline bool read_message(Reader& r, M& m) {
  Reader::Frame f;
  if (!r.enter_message(f)) return false;
  if (!m.merge_from(r)) return false;
  r.leave_message(f);
  return true;
}

// ---- sizes and writers used by the generated code.

inline size_t varint_size(uint64_t v) noexcept {
  // 1 + floor(bits / 7), with 0 taking one byte.
  int bits = 64 - __builtin_clzll(v | 1);
  return static_cast<size_t>((bits * 9 + 64) / 64);
}
inline size_t size_int32(int32_t v) noexcept {
  return v < 0 ? 10 : varint_size(static_cast<uint32_t>(v));
}
inline size_t size_int64(int64_t v) noexcept { return varint_size(static_cast<uint64_t>(v)); }
inline size_t size_uint32(uint32_t v) noexcept { return varint_size(v); }
inline size_t size_uint64(uint64_t v) noexcept { return varint_size(v); }
inline uint32_t zigzag32(int32_t v) noexcept {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
inline uint64_t zigzag64(int64_t v) noexcept {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline size_t size_sint32(int32_t v) noexcept { return varint_size(zigzag32(v)); }
inline size_t size_sint64(int64_t v) noexcept { return varint_size(zigzag64(v)); }
inline size_t size_bool(bool) noexcept { return 1; }
inline size_t size_fixed32(uint32_t) noexcept { return 4; }
inline size_t size_fixed64(uint64_t) noexcept { return 8; }
inline size_t size_sfixed32(int32_t) noexcept { return 4; }
inline size_t size_sfixed64(int64_t) noexcept { return 8; }
inline size_t size_float(float) noexcept { return 4; }
inline size_t size_double(double) noexcept { return 8; }
inline size_t size_len(size_t n) noexcept { return varint_size(n) + n; }
// The same for a byte or string field, counting it in *long_runs when a
// DeferredBytes write would leave it out.
inline size_t size_len(size_t n, size_t* long_runs) noexcept {
  if (long_runs && DeferredBytes::is_long(n)) *long_runs += n;
  return varint_size(n) + n;
}

inline uint8_t* write_varint(uint8_t* p, uint64_t v) noexcept {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}
inline uint8_t* write_int32(uint8_t* p, int32_t v) noexcept {
  return write_varint(p, static_cast<uint64_t>(static_cast<int64_t>(v)));
}
inline uint8_t* write_int64(uint8_t* p, int64_t v) noexcept {
  return write_varint(p, static_cast<uint64_t>(v));
}
inline uint8_t* write_uint32(uint8_t* p, uint32_t v) noexcept { return write_varint(p, v); }
inline uint8_t* write_uint64(uint8_t* p, uint64_t v) noexcept { return write_varint(p, v); }
inline uint8_t* write_sint32(uint8_t* p, int32_t v) noexcept { return write_varint(p, zigzag32(v)); }
inline uint8_t* write_sint64(uint8_t* p, int64_t v) noexcept { return write_varint(p, zigzag64(v)); }
inline uint8_t* write_bool(uint8_t* p, bool v) noexcept {
  *p++ = v ? 1 : 0;
  return p;
}
inline uint8_t* write_fixed32(uint8_t* p, uint32_t v) noexcept {
  std::memcpy(p, &v, 4);
  return p + 4;
}
inline uint8_t* write_fixed64(uint8_t* p, uint64_t v) noexcept {
  std::memcpy(p, &v, 8);
  return p + 8;
}
inline uint8_t* write_sfixed32(uint8_t* p, int32_t v) noexcept {
  return write_fixed32(p, static_cast<uint32_t>(v));
}
inline uint8_t* write_sfixed64(uint8_t* p, int64_t v) noexcept {
  return write_fixed64(p, static_cast<uint64_t>(v));
}
inline uint8_t* write_float(uint8_t* p, float v) noexcept {
  std::memcpy(p, &v, 4);
  return p + 4;
}
inline uint8_t* write_double(uint8_t* p, double v) noexcept {
  std::memcpy(p, &v, 8);
  return p + 8;
}
inline uint8_t* write_raw(uint8_t* p, const void* data, size_t n) noexcept {
  if (n) std::memcpy(p, data, n);
  return p + n;
}
// A length prefix and the bytes; long runs are left to `later` when given.
inline uint8_t* write_len_raw(uint8_t* p, const void* data, size_t n, DeferredBytes* later) {
  p = write_varint(p, n);
  if (later && DeferredBytes::is_long(n))
    return later->defer(p, static_cast<const uint8_t*>(data), n);
  return write_raw(p, data, n);
}
inline uint8_t* write_len_string(uint8_t* p, const std::string& s,
                                 DeferredBytes* later = nullptr) {
  return write_len_raw(p, s.data(), s.size(), later);
}
inline uint8_t* write_len_bytes(uint8_t* p, const Bytes& b, DeferredBytes* later = nullptr) {
  return write_len_raw(p, b.data(), b.size(), later);
}

}  // namespace pemvo::rd_proto
