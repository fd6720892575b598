// The read side of the Noise transport over bytes an attacker chose.
// Input: byte 0 sets the destination size (1..256), byte 1 the size of the
// pieces the stream is fed in (1..256); the rest is the stream. The
// receive key is 32 bytes of 0x22 (the seeds are frames sealed with it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ts2021/noise_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pemvo::ts2021;
  if (size < 2) return 0;
  const std::size_t dst_size = std::size_t{data[0]} + 1;
  const std::size_t piece = std::size_t{data[1]} + 1;
  TransportKeys keys;
  keys.send_key.fill(0x11);
  keys.recv_key.fill(0x22);
  NoiseCodec codec(keys);
  std::vector<std::uint8_t> dst(dst_size);
  std::size_t at = 2;
  std::size_t delivered = 0;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    auto r = codec.read(dst);
    if (!r.ok()) {
      if (codec.buffered_plaintext() > 0) continue;  // hand out what opened before the error
      break;
    }
    if (r->kind == NoiseCodec::Read::kEnd) break;
    if (r->kind == NoiseCodec::Read::kData) {
      if (r->n == 0 || r->n > dst_size) std::abort();
      delivered += r->n;
      continue;
    }
    if (at == size) {
      codec.feed_end();
    } else {
      const std::size_t n = piece < size - at ? piece : size - at;
      codec.feed({data + at, n});
      at += n;
    }
  }
  if (delivered > size) std::abort();  // plaintext is never longer than the stream
  return 0;
}
