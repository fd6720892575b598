// The set-up texts a control server sends: the whole `GET /key` reply and
// the upgrade answer's head, read byte by byte as the client reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "control/setup_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pemvo::control;
  const std::span<const std::uint8_t> input(data, size);
  (void)parse_key_reply(input);

  HeadReader head;
  for (std::size_t i = 0; i < size; ++i) {
    auto r = head.push(data[i]);
    if (!r.ok()) {
      if (head.head().size() != kMaxResponseHead) std::abort();
      break;
    }
    if (*r) {
      (void)check_upgrade_head(head.head());
      break;
    }
  }
  return 0;
}
