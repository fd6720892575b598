/*
 * Holds the out-of-line parts of the wire codec: shared byte storage, the sizing and writing of
 * unknown fields, and the decoder's slower paths. Reads advance one cursor towards a current
 * limit, which entering a nested message or packed field narrows after saving the old one. A
 * failed read returns false at once and leaves the cursor and depth where they stood, so decoding
 * cannot resume from there. Unknown fields gathered while reading can later be sized and written
 * out, and those two passes must agree byte for byte.
 */
#include "rd_proto/wire.h"

#include <cinttypes>
#include <cstdio>

#include "base/unicode.h"

namespace pemvo::rd_proto {

namespace {
// Values announced at or above this size are not trusted for the choice
// between "Unexpected EOF" and "Truncated message" at top level.
constexpr uint64_t kLargeValue = 10'000'000;
}  // namespace

// ---------------------------------------------------------------- Bytes

Bytes::Bytes(std::vector<uint8_t>&& v) {
  if (v.empty()) return;
  // The vector moves to the heap first, so data_ stays valid when holder itself is moved into
  // owner_.
  auto holder = std::make_shared<std::vector<uint8_t>>(std::move(v));
  data_ = holder->data();
  size_ = holder->size();
  owner_ = std::move(holder);
}

Bytes Bytes::copy_of(const void* data, size_t size) {
  // Returning early means memcpy never sees a null pointer from an empty source.
  if (size == 0) return Bytes();
  std::shared_ptr<uint8_t[]> storage(new uint8_t[size]);
  std::memcpy(storage.get(), data, size);
  // Taken before the return because argument evaluation order is unspecified: storage.get() beside
  // std::move(storage) could yield null. The aliasing shared_ptr keeps the array's own deleter.
  const uint8_t* p = storage.get();
  return Bytes(std::shared_ptr<const void>(std::move(storage), p), p, size);
}

const uint8_t* Bytes::empty_data() noexcept {
  // One element because an array cannot have zero length; being static, its non-null address
  // outlives every caller.
  static const uint8_t kEmpty[1] = {0};
  return kEmpty;
}

// ---------------------------------------------------------------- unknown fields

size_t UnknownFields::encoded_size(size_t* long_runs) const {
  size_t n = 0;
  for (const auto& [number, v] : by_number) {
    // The wire type fills the low three bits, so leaving it out does not change the tag's length:
    // field 15 gives 120 to 127 (one byte), field 16 starts at 128 (two bytes).
    size_t tag = varint_size(static_cast<uint64_t>(number) << 3);
    n += v.fixed32.size() * (tag + 4);
    n += v.fixed64.size() * (tag + 8);
    for (uint64_t x : v.varint) n += tag + varint_size(x);
    for (const Bytes& b : v.length_delimited) n += tag + size_len(b.size(), long_runs);
  }
  return n;
}

uint8_t* UnknownFields::write_to(uint8_t* p, DeferredBytes* later) const {
  // Values come out grouped by wire type within a number, not in arrival order. Any change here
  // needs its match in encoded_size, since append_deferred aborts when the lengths differ. Example
  // key: field 5 as fixed32 is 40 | 5 = 45.
  for (const auto& [number, v] : by_number) {
    uint64_t key = static_cast<uint64_t>(number) << 3;
    for (uint32_t x : v.fixed32) p = write_fixed32(write_varint(p, key | 5), x);
    for (uint64_t x : v.fixed64) p = write_fixed64(write_varint(p, key | 1), x);
    for (uint64_t x : v.varint) p = write_varint(write_varint(p, key | 0), x);
    for (const Bytes& b : v.length_delimited)
      p = write_len_bytes(write_varint(p, key | 2), b, later);
  }
  return p;
}

// ---------------------------------------------------------------- Reader

bool Reader::read_varint64_slow(uint64_t& v) {
  uint64_t r = 0;
  for (int i = 0; i < 10; ++i) {
    if (cur_ == lim_) return fail(DecodeError::kUnexpectedEof);
    uint8_t b = *cur_++;
    if (i == 9) {
      // Nine bytes have supplied 63 bits, so the tenth may add bit 63 alone; a set continuation
      // bit also exceeds 1 and is refused.
      if (b > 1) return fail(DecodeError::kIncorrectVarint);
      r |= static_cast<uint64_t>(b) << 63;
      v = r;
      return true;
    }
    // Low groups come first: AC 02 gives 44, then 2 << 7 = 256, together 300.
    r |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      v = r;
      return true;
    }
  }
  return fail(DecodeError::kIncorrectVarint);  // not reached
}

bool Reader::read_varint32_slow(uint32_t& v) {
  uint32_t r = 0;
  for (int i = 0; i < 5; ++i) {
    if (cur_ == lim_) return fail(DecodeError::kUnexpectedEof);
    uint8_t b = *cur_++;
    if (i == 4) {
      // Four bytes have supplied 28 bits, leaving room for four more. FF FF FF FF 0F is the
      // largest value accepted; a longer varint is refused, not cut down to 32 bits.
      if (b > 15) return fail(DecodeError::kIncorrectVarint);
      r |= static_cast<uint32_t>(b) << 28;
      v = r;
      return true;
    }
    r |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      v = r;
      return true;
    }
  }
  return fail(DecodeError::kIncorrectVarint);  // not reached
}

// A length-delimited value of `len` bytes must fit what is left.
bool Reader::check_length(uint64_t len) {
  uint64_t avail = static_cast<uint64_t>(lim_ - cur_);
  if (len <= avail) return true;
  // Under a nested limit the size does not matter. At top level with 5 bytes left, a length of 20
  // reports an unexpected end, while 10,000,000 reports truncation.
  if (limited_) return fail(DecodeError::kTruncatedMessage);
  return fail(len >= kLargeValue ? DecodeError::kTruncatedMessage : DecodeError::kUnexpectedEof);
}

bool Reader::read_string(std::string& s) {
  uint32_t len;
  if (!read_varint32(len)) return false;
  if (!check_length(len)) return false;
  // Checked in place before assigning, so s keeps its old value on failure.
  if (!base::is_valid_utf8(std::span<const uint8_t>(cur_, len))) return fail(DecodeError::kInvalidUtf8);
  s.assign(reinterpret_cast<const char*>(cur_), len);
  cur_ += len;
  return true;
}

bool Reader::read_bytes(Bytes& b) {
  uint32_t len;
  if (!read_varint32(len)) return false;
  if (!check_length(len)) return false;
  if (len == 0) {
    b = Bytes();
  } else if (owner_) {
    // Points into the input under its owner instead of copying, so even a short field can keep the
    // whole input buffer alive.
    b = Bytes(*owner_, cur_, len);
  } else {
    b = Bytes::copy_of(cur_, len);
  }
  cur_ += len;
  return true;
}

bool Reader::enter_limit(Frame& f, uint64_t len) {
  uint64_t pos = static_cast<uint64_t>(cur_ - begin_);
  // The length is a full 64-bit value, so position plus length could wrap. At position 10,
  // UINT64_MAX - 9 is an overflow, while UINT64_MAX - 10 goes on to the next test.
  if (len > UINT64_MAX - pos) return fail(DecodeError::kLimitOverflow);
  if (len > static_cast<uint64_t>(lim_ - cur_)) {
    // Inside a nested message the new limit would pass the enclosing one. At
    // top level it would pass the end of the input: the value was cut off, so
    // it is refused rather than accepted with whatever fields are complete.
    return fail(limited_ ? DecodeError::kLimitBeyondParent : DecodeError::kUnexpectedEof);
  }
  // The enclosing limit is kept in the caller's frame, so nested frames must be undone innermost
  // first.
  f.lim = lim_;
  f.limited = limited_;
  lim_ = cur_ + len;
  limited_ = true;
  return true;
}

bool Reader::enter_message(Frame& f) {
  if (depth_ >= kRecursionLimit) return fail(DecodeError::kOverRecursionLimit);
  uint64_t len;
  if (!read_varint64(len)) return false;
  if (!enter_limit(f, len)) return false;
  // Raised last, so a refused length leaves the depth unchanged. Packed fields do not count, as
  // their elements cannot nest.
  ++depth_;
  return true;
}

bool Reader::enter_packed(Frame& f) {
  uint64_t len;
  if (!read_varint64(len)) return false;
  return enter_limit(f, len);
}

bool Reader::skip_group() {
  // Groups share the depth count with nested messages, which bounds this function's recursion on
  // hostile nesting.
  if (depth_ >= kRecursionLimit) return fail(DecodeError::kOverRecursionLimit);
  ++depth_;
  // An end of input before the end-group tag ends the group.
  while (!at_end()) {
    uint32_t tag;
    if (!read_varint32(tag)) return false;
    uint32_t wt = tag & 7;
    if ((tag >> 3) == 0 || wt > 5) return fail(DecodeError::kIncorrectTag);
    // Tested before the switch because a break inside it would leave the switch and not the loop.
    if (wt == 4) break;
    switch (wt) {
      case 0: {
        uint64_t v;
        if (!read_varint64(v)) return false;
        break;
      }
      case 1: {
        uint64_t v;
        if (!read_fixed64(v)) return false;
        break;
      }
      case 2: {
        uint32_t len;
        if (!read_varint32(len)) return false;
        if (!check_length(len)) return false;
        // Steps over the payload without building a Bytes, so nothing is copied or retained.
        cur_ += len;
        break;
      }
      case 3:
        if (!skip_group()) return false;
        break;
      case 5: {
        uint32_t v;
        if (!read_fixed32(v)) return false;
        break;
      }
    }
  }
  --depth_;
  return true;
}

bool Reader::read_unknown(uint32_t tag, Boxed<UnknownFields>& store) {
  uint32_t number = tag >> 3;
  uint32_t wt = tag & 7;
  if (number == 0 || wt > 5) return fail(DecodeError::kIncorrectTag);
  switch (wt) {
    case 0: {
      uint64_t v;
      if (!read_varint64(v)) return false;
      // The store is created after the value has been read, so a failed read does not leave an
      // empty one behind.
      store.get_or_emplace().add_varint(number, v);
      return true;
    }
    case 1: {
      uint64_t v;
      if (!read_fixed64(v)) return false;
      store.get_or_emplace().add_fixed64(number, v);
      return true;
    }
    case 2: {
      Bytes b;
      if (!read_bytes(b)) return false;
      store.get_or_emplace().add_length_delimited(number, std::move(b));
      return true;
    }
    case 3:
      // Groups are consumed but not stored, so they do not reappear when the message is written
      // again.
      return skip_group();
    case 4:
      // skip_group consumes the end tags of the groups it skips, so one arriving here has no group
      // open.
      return fail(DecodeError::kUnexpectedWireType);
    case 5: {
      uint32_t v;
      if (!read_fixed32(v)) return false;
      store.get_or_emplace().add_fixed32(number, v);
      return true;
    }
  }
  return fail(DecodeError::kIncorrectTag);
}

std::string Reader::error_text() const {
  switch (err_) {
    case DecodeError::kNone: return "";
    case DecodeError::kUnexpectedEof: return "Unexpected EOF";
    case DecodeError::kUnexpectedWireType: return "Unexpected wire type";
    case DecodeError::kIncorrectTag: return "Incorrect tag";
    case DecodeError::kIncorrectVarint: return "Incorrect varint";
    case DecodeError::kInvalidUtf8: return "Invalid UTF-8 sequence";
    case DecodeError::kOverRecursionLimit: return "Over recursion limit";
    case DecodeError::kTruncatedMessage: return "Truncated message";
    case DecodeError::kLimitOverflow: return "Limit overflow";
    case DecodeError::kLimitBeyondParent: return "New limit must not be greater than current limit";
    case DecodeError::kI32Overflow: {
      // The fixed text takes 25 characters and an int64_t at most 20 with its sign, so 46 bytes
      // with the terminator fit.
      char buf[64];
      std::snprintf(buf, sizeof buf, "Value too large for i32: %" PRId64, err_value_);
      return buf;
    }
  }
  return "";
}

}  // namespace pemvo::rd_proto
