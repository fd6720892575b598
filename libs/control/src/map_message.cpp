#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <system_error>

#include "base/zstd.h"
#include "control/wire.h"

namespace pemvo::control {

namespace {

constexpr uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr base::ZstdLimits kMapLimits{.window_limit = base::kZstdWindowLimit,
                                      .max_output = kMaxMapMessage,
                                      .refuse_trailing = false};

base::Error too_large(uint64_t size) {
  return base::Error(fmt::format("map 訊息過大：{} bytes", size));
}

// A compressed map read as it is decompressed, so that the text is never
// held whole beside the records made from it.
class InflatedText final : public json::TextSource {
 public:
  explicit InflatedText(base::ZstdReader reader, std::span<const uint8_t> frame)
      : reader_(std::move(reader)), frame_(frame) {}

  size_t read(char* dst, size_t cap) override {
    return reader_.read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(dst), cap));
  }
  std::unique_ptr<json::TextSource> restart() const override {
    auto again = base::ZstdReader::open(frame_, kMapLimits);
    if (!again.ok()) return nullptr;
    return std::make_unique<InflatedText>(std::move(*again), frame_);
  }
  base::ZstdReader& reader() { return reader_; }

 private:
  base::ZstdReader reader_;
  std::span<const uint8_t> frame_;
};

// A frame that fails (malformed, cut short, over the size cap) fails the
// message with the decoder's error whatever the JSON read so far says, as
// when it was decompressed whole before reading.
base::Result<MapResponse> parse_inflated(std::span<const uint8_t> frame) {
  auto reader = base::ZstdReader::open(frame, kMapLimits);
  if (!reader.ok()) return std::move(reader).error();
  InflatedText text(std::move(*reader), frame);
  MapResponse response{};
  base::Status read =
      json::parse(text, [&](json::Reader& r) { return read_value(r, response); },
                  map_reader_options());
  if (base::Status inflated = text.reader().finish(); !inflated.ok()) {
    if (inflated.error().code() == std::errc::value_too_large) return too_large(kMaxMapMessage + 1);
    return std::move(inflated).error();
  }
  if (!read.ok()) return std::move(read).error();
  return response;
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

  const bool compressed = payload.size() >= 4 && std::memcmp(payload.data(), kZstdMagic, 4) == 0;
  PEMVO_TRY(MapResponse response,
            compressed ? parse_inflated(payload)
                       : parse_map_response(std::string_view(
                             reinterpret_cast<const char*>(payload.data()), payload.size())));
  return std::optional<MapMessage>(MapMessage{std::move(response), size_t{4} + length});
}

}  // namespace pemvo::control
