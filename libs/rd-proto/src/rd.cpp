#include "rd_proto/rd.h"

namespace pemvo::rd_proto {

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
