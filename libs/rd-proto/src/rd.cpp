#include "rd_proto/rd.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace pemvo::rd_proto {

namespace detail {

void append_deferred(std::vector<uint8_t>& out, size_t n, size_t long_runs, const void* m,
                     WriteFn write) {
  // The write produces the encoding with the long runs cut out (small: tags,
  // lengths, short fields) and records where each run belongs; the pieces are
  // then appended in order, each run straight from its field.
  size_t short_size = n - long_runs;
  uint8_t on_stack[512];
  std::unique_ptr<uint8_t[]> on_heap;
  uint8_t* scratch = on_stack;
  if (short_size > sizeof on_stack) {
    on_heap.reset(new uint8_t[short_size]);
    scratch = on_heap.get();
  }
  DeferredBytes later(scratch);
  const uint8_t* end = write(m, scratch, &later);
  // compute_size and the write count the same runs, so the cut-out encoding
  // filled the scratch exactly.
  if (static_cast<size_t>(end - scratch) != short_size) std::abort();

  size_t want = out.size() + n;
  if (out.capacity() < want) out.reserve(std::max(want, out.capacity() * 2));
  size_t from = 0;
  for (const DeferredBytes::Run& run : later.runs()) {
    out.insert(out.end(), scratch + from, scratch + run.at);
    out.insert(out.end(), run.src, run.src + run.size);
    from = run.at;
  }
  out.insert(out.end(), scratch + from, scratch + short_size);
}

}  // namespace detail

base::Status merge_session_message(Message& m, std::span<const uint8_t> data) {
  Reader r(data);
  if (!m.merge_from(r)) return r.error();
  return {};
}

base::Status merge_rendezvous_message(RendezvousMessage& m, std::span<const uint8_t> data) {
  Reader r(data);
  if (!m.merge_from(r)) return r.error();
  return {};
}

size_t session_message_size(const Message& m) { return m.compute_size(); }
size_t rendezvous_message_size(const RendezvousMessage& m) { return m.compute_size(); }

void write_session_message(const Message& m, std::vector<uint8_t>& out) {
  encode_message_into(m, out);
}

void write_rendezvous_message(const RendezvousMessage& m, std::vector<uint8_t>& out) {
  encode_message_into(m, out);
}

}  // namespace pemvo::rd_proto
