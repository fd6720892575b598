/*
 * Opens a DERP session in a fixed order: read the server's key, send the sealed client
 * information, read the sealed answer, then mark this relay as preferred. Any failure ends the
 * exchange at once, and the server's key is returned only after its answer has opened and the note
 * is sent.
 */
#include "derp/key_exchange.h"

#include <algorithm>

#include "derp/box.h"

namespace pemvo::derp {

Awaitable<base::Result<Key32>> derp_key_exchange(ByteStream& stream, const Key32& node_private,
                                                 base::Random& random) {
  PEMVO_CO_TRY(DerpFrame server_key, co_await derp_read_frame(stream));
  const auto& sk = server_key.payload;
  // The size test comes first, so that the comparison and the copy stay inside the payload: 8
  // magic bytes and 32 key bytes make 40. Longer payloads pass and the rest is ignored.
  if (server_key.type != kServerKey || sk.size() < 40 ||
      !std::equal(kServerKeyMagic.begin(), kServerKeyMagic.end(), sk.begin()))
    co_return base::Error("DERP 伺服器金鑰格式不對");
  Key32 server_public{};
  std::copy_n(sk.begin() + 8, 32, server_public.begin());

  Nonce24 nonce{};
  // Both key pairs can stay the same across connections, so each exchange needs a fresh nonce.
  random.fill(nonce);
  const auto info = std::span(reinterpret_cast<const std::uint8_t*>(kClientInfoText.data()), kClientInfoText.size());
  auto sealed = derp_box_seal(node_private, server_public, nonce, info);
  if (!sealed) co_return base::Error("DERP 伺服器金鑰格式不對");  // a low-order key: no box to it
  std::vector<std::uint8_t> client_info;
  client_info.reserve(kClientInfoPayload);
  const Key32 node_public = public_key_of(node_private);
  // The public key and nonce go ahead in clear because the server needs them to open the box: 32 +
  // 24 + 48 = 104 bytes.
  client_info.insert(client_info.end(), node_public.begin(), node_public.end());
  client_info.insert(client_info.end(), nonce.begin(), nonce.end());
  client_info.insert(client_info.end(), sealed->begin(), sealed->end());
  PEMVO_CO_CHECK(co_await derp_write_frame(stream, kClientInfo, client_info));

  PEMVO_CO_TRY(DerpFrame server_info, co_await derp_read_frame(stream));
  // 25 is the 24-byte nonce and at least one byte of box; derp_box_open refuses a box under 16
  // bytes.
  if (server_info.type != kServerInfo || server_info.payload.size() < 25)
    co_return base::Error("DERP 拒絕這把金鑰（節點沒註冊或已過期？）");
  Nonce24 info_nonce{};
  std::copy_n(server_info.payload.begin(), info_nonce.size(), info_nonce.begin());
  // The plaintext is dropped. Opening it is what shows that the sender holds the private half of
  // the announced key.
  if (!derp_box_open(node_private, server_public, info_nonce, std::span(server_info.payload).subspan(24)))
    co_return base::Error("DERP ServerInfo 解不開");

  const std::uint8_t preferred[1] = {0x01};
  PEMVO_CO_CHECK(co_await derp_write_frame(stream, kNotePreferred, preferred));
  co_return server_public;
}

}  // namespace pemvo::derp
