// The ID server's answers as the connect road reads them: a rendezvous
// frame, then the punch answer (address, refusal) or the relay answer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rd_client/road.h"
#include "rd_rules/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = pemvo::rd_rules::accept_rendezvous_frame(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  if (const auto* r = m->punch_hole_response()) {
    auto answer = pemvo::rd_client::read_punch_answer(*r);
    if (answer.ok() && answer->addr) (void)answer->addr->to_string();
  }
  if (const auto* rr = m->relay_response()) {
    (void)rr->uuid.size();
    if (const auto* pk = rr->pk()) (void)pk->size();
  }
  return 0;
}
