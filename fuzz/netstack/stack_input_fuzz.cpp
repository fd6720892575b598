// Packets a peer may send to the node's stack: the SYN screening and the
// stack's own segment handling, with a listener so that handshakes, data and
// accepts happen. One stack for the whole run (one per process).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/async.h"
#include "netstack/netstack.h"

using namespace pemvo;
using namespace pemvo::wg;
using namespace pemvo::netstack;

namespace {

const IpAddr kOwn4 = IpAddr::v4(100, 64, 0, 1);
const IpAddr kOwn6 = IpAddr::v6({0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

class NullLink final : public StackLink {
 public:
  std::vector<IpAddr> own_addresses() const override { return {kOwn4, kOwn6}; }
  base::Status send_packet(std::span<const std::uint8_t>) override { return {}; }
};

struct Stack {
  base::Runtime rt;
  base::CancelToken cancel;
  NetstackHandle handle{netstack_start(rt.executor(), std::make_shared<NullLink>(), false, cancel)};
  std::optional<base::Receiver<NetstackStream>> accepted;

  Stack() {
    accepted = rt.block_on([](NetstackHandle h) -> base::Task<std::optional<base::Receiver<NetstackStream>>> {
      auto r = co_await netstack_listen(h, 80);
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    }(handle));
  }
};

}  // namespace

// The stack lives across inputs (one per process) and keeps what they set up
// (half-open handshakes, timers), so per-input leak checks would scan the
// heap after nearly every input; leaks are still reported at exit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char no_per_input_leak_check[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, no_per_input_leak_check);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

// Input: packets, each behind a two-byte big-endian length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack stack;
  const std::vector<IpAddr> own = {kOwn4, kOwn6};
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(in[0] << 8 | in[1]), in.size() - 2);
    const auto packet = in.subspan(2, len);
    if (auto syn = is_inbound_syn(packet, own); syn && packet.size() < 20) __builtin_trap();
    netstack_inject_packet(stack.handle, std::vector<std::uint8_t>(packet.begin(), packet.end()));
    in = in.subspan(2 + len);
  }
  auto& ctx = stack.rt.context();
  ctx.restart();
  ctx.poll();
  // Accepted connections are taken and dropped, so the queue keeps room.
  if (stack.accepted) {
    while (stack.accepted->try_receive()) {
    }
  }
  return 0;
}
