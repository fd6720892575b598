// Everything rd-core reads from a peer: socket addresses, sealed frames,
// signed messages, key texts, compressed clipboard and cursor data, and the
// controller's transfer record fed with hostile host answers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rd_core/crypto.h"
#include "rd_core/exchange_rules.h"
#include "rd_core/file_transfer.h"
#include "rd_core/input.h"
#include "rd_core/socket_addr.h"

using namespace pemvo::rd_core;

// The first byte picks one of eight cases by its remainder, and the bytes after it are that case's
// input. Results are dropped except in the address case, which encodes and decodes again and traps
// on a difference. The transfer case drives one object through a whole sequence of calls instead
// of handing the input to a reader once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (selector % 8) {
    case 0: {
      if (auto addr = decode_socket_addr(in); addr && !addr->is_v6) {
        // Whatever decodes as IPv4 must survive a round trip.
        auto again = decode_socket_addr(encode_socket_addr(*addr, 0x12345678));
        if (!again || !(*again == *addr)) __builtin_trap();
      }
      break;
    }
    case 1: {
      Key32 key{};
      FrameKey recv(key);
      (void)open_frame(recv, in);
      break;
    }
    case 2: {
      Key32 pk{};
      // The key is the first 32 bytes of the same input that is then opened; a shorter input
      // leaves it all zero.
      if (in.size() >= 32) std::copy(in.begin(), in.begin() + 32, pk.begin());
      (void)sign_open(in, pk);
      break;
    }
    case 3:
      (void)decode_key_base64(text);
      (void)parse_signing_key(text);
      (void)normalize_2fa_code(text);
      break;
    case 4:
      (void)clipboard_text({true, in, 0}, kHostClipboardLimits);
      (void)clipboard_text({false, in, 0}, kControllerClipboardLimits);
      break;
    case 5:
      (void)decode_cursor_pixels(8, 8, 1, 1, in);
      break;
    case 6: {
      KeyEventValues e;
      e.member = static_cast<KeyMember>(selector % 6);
      e.seq = std::string(text);
      e.press = true;
      if (in.size() >= 4) {
        e.chr = static_cast<uint32_t>(in[0] | in[1] << 8 | in[2] << 16 | in[3] << 24);
        e.unicode = e.chr;
        e.control_key = static_cast<int32_t>(e.chr);
        e.mode = in[0] % 4;
        // The products are taken on the unsigned value, so a large one wraps around; on a signed
        // int it would be undefined behaviour.
        MouseEventValues m{static_cast<int32_t>(e.chr), static_cast<int32_t>(e.chr * 7),
                           static_cast<int32_t>(e.chr * 13), {}};
        (void)mouse_steps(m);
      }
      (void)key_steps(e);
      break;
    }
    case 7: {
      ft::ControllerTransfer t;
      t.download(1, "/");
      // Twice the input's length is announced, but the blocks below carry it only once: 100 bytes
      // announce 200, then come as blocks of 64 and 36 before on_done.
      t.on_digest({1, 0, 0, in.size() * 2u, false});
      uint32_t blk = 0;
      for (size_t off = 0; off < in.size(); off += 64) {
        auto piece = in.subspan(off, std::min<size_t>(64, in.size() - off));
        // A piece holds at least one byte because off is below the input's size, so piece[0] can
        // be read; its low bit sets the block's flag.
        t.on_block({1, 0, ft::Bytes(piece.begin(), piece.end()), (piece[0] & 1) != 0, blk++});
      }
      t.on_done({1, 0});
      break;
    }
  }
  return 0;
}
