#include <fmt/format.h>

#include <cstring>
#include <system_error>

#include "base/zstd.h"
#include "control/wire.h"

namespace pemvo::control {

namespace {

constexpr uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

base::Error too_large(uint64_t size) {
  return base::Error(fmt::format("map 訊息過大：{} bytes", size));
}

}  // namespace

base::Result<std::optional<MapMessage>> decode_map_message(std::span<const uint8_t> buffer) {
  if (buffer.size() < 4) return std::optional<MapMessage>{};
  const uint32_t length = static_cast<uint32_t>(buffer[0]) |
                          static_cast<uint32_t>(buffer[1]) << 8 |
                          static_cast<uint32_t>(buffer[2]) << 16 |
                          static_cast<uint32_t>(buffer[3]) << 24;
  // Refused before the payload arrives, so one prefix cannot make the caller
  // buffer up to 4 GiB.
  if (length > kMaxMapMessage) return too_large(length);
  if (buffer.size() - 4 < length) return std::optional<MapMessage>{};
  const auto payload = buffer.subspan(4, length);

  std::vector<uint8_t> inflated;
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (payload.size() >= 4 && std::memcmp(payload.data(), kZstdMagic, 4) == 0) {
    auto out = base::zstd_decompress_capped(
        payload, {.window_limit = base::kZstdWindowLimit,
                  .max_output = kMaxMapMessage,
                  .refuse_trailing = false});
    if (!out) {
      if (out.error().code() == std::errc::value_too_large) return too_large(kMaxMapMessage + 1);
      return std::move(out).error();
    }
    inflated = std::move(*out);
    text = std::string_view(reinterpret_cast<const char*>(inflated.data()), inflated.size());
  }
  PEMVO_TRY(MapResponse response, parse_map_response(text));
  return std::optional<MapMessage>(MapMessage{std::move(response), size_t{4} + length});
}

}  // namespace pemvo::control
