// The session (`Message`) and rendezvous (`RendezvousMessage`) message
// families and the two entries through which a whole message becomes bytes
// and back.
//
// Message types are plain structs generated from rd.proto (see
// rd_proto/rd.pemvo.h in the build tree):
//   - scalars and enums are public members (`int32_t mask`, `NatType nat_type`);
//     an enum is an `enum class E : int32_t` holding any int32 number;
//   - strings are std::string, bytes fields are `Bytes` (shared immutable views);
//   - repeated fields are std::vector;
//   - a singular message field is `Boxed<T>` (absent or one owned T);
//   - a oneof `union` has `union_case()`, `clear_union()` and, per member m,
//     `has_m()`, `m()` (a pointer, or std::optional for scalars; empty unless m
//     is the set member), `set_m(v)`, and for non-scalars `mutable_m()` and
//     `take_m()`.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "rd_proto/rd.pemvo.h"
#include "rd_proto/wire.h"

namespace pemvo::rd_proto {

namespace detail {
// Messages with at least this many bytes in long byte runs are appended
// without zero-filling their room in the output first (for a big video frame
// the fill costs about as much as the write).
inline constexpr size_t kLongRunsWorthDeferring = 16 * 1024;
using WriteFn = uint8_t* (*)(const void* m, uint8_t* p, DeferredBytes* later);
// Appends the `n` bytes of `m`, `long_runs` of them in long byte runs (sizes
// already computed), copying the runs straight from their fields.
void append_deferred(std::vector<uint8_t>& out, size_t n, size_t long_runs, const void* m,
                     WriteFn write);
template <class M>
uint8_t* write_erased(const void* m, uint8_t* p, DeferredBytes* later) {
  return static_cast<const M*>(m)->write_to(p, later);
}
}  // namespace detail

// Appends the encoding of `m` to `out` (for instance after a frame header).
template <class M>
void encode_message_into(const M& m, std::vector<uint8_t>& out) {
  size_t long_runs = 0;
  size_t n = m.compute_size(&long_runs);
  if (long_runs >= detail::kLongRunsWorthDeferring) {
    detail::append_deferred(out, n, long_runs, &m, &detail::write_erased<M>);
    return;
  }
  size_t at = out.size();
  out.resize(at + n);
  m.write_to(out.data() + at);
}

// Sizes `m`, allocates exactly that many bytes and writes it.
template <class M>
std::vector<uint8_t> encode_message(const M& m) {
  std::vector<uint8_t> out;
  encode_message_into(m, out);
  return out;
}

// Decodes one complete byte string into a new message; nothing partial is
// returned. Bytes fields are copied out of `data`.
template <class M>
base::Result<M> decode_message(std::span<const uint8_t> data) {
  Reader r(data);
  base::Result<M> out{M{}};  // decoded in place: no move of a filled message
  if (!out->merge_from(r)) return r.error();
  return out;
}

// As above, but bytes fields become views sharing `data`'s storage (no copy;
// they keep that storage alive).
template <class M>
base::Result<M> decode_message(const Bytes& data) {
  Reader r(data.span(), &data.owner());
  base::Result<M> out{M{}};
  if (!out->merge_from(r)) return r.error();
  return out;
}

// Names the session and rendezvous code uses.
base::Status merge_session_message(Message& m, std::span<const uint8_t> data);
base::Status merge_rendezvous_message(RendezvousMessage& m, std::span<const uint8_t> data);
size_t session_message_size(const Message& m);
size_t rendezvous_message_size(const RendezvousMessage& m);
// Append the encoding to `out`.
void write_session_message(const Message& m, std::vector<uint8_t>& out);
void write_rendezvous_message(const RendezvousMessage& m, std::vector<uint8_t>& out);

}  // namespace pemvo::rd_proto
