// Datagrams and frames from the ID server: the registration state machine,
// the NAT answer parser and the debug text of whatever decodes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rd_host/rendezvous.h"
#include "rd_host/rendezvous_text.h"
#include "rd_proto/rd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pemvo;
  const std::span<const uint8_t> bytes(data, size);
  const std::chrono::steady_clock::time_point t0{};
  rd_host::RegistrationCore core(t0);
  rd_host::Identity id;
  id.id = "123456789";
  id.uuid = "00000000-0000-0000-0000-000000000000";
  const uint8_t pk[32] = {};
  (void)core.register_pk(t0, id, pk);
  (void)core.on_datagram(t0, bytes);
  (void)rd_host::parse_test_nat_response(bytes);
  if (auto m = rd_proto::decode_message<rd_proto::RendezvousMessage>(bytes); m.ok()) {
    (void)rd_host::render_rendezvous_slot(*m);
  }
  if (auto order = rd_core::demangle_address(bytes)) (void)rd_host::canonical_ip(*order);
  return 0;
}
