// derp_read_frame over a stream that hands the input out in small pieces,
// frame after frame until the first error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/async.h"
#include "derp/frame.h"

namespace {

using namespace pemvo;

class PieceStream final : public derp::ByteStream {
 public:
  explicit PieceStream(std::span<const std::uint8_t> in) : in_(in) {}
  derp::Awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // The byte at the cursor also decides how much this read returns.
    const std::size_t want = in_.empty() ? 0 : 1 + in_[0] % 13;
    const std::size_t n = std::min({buf.size(), in_.size(), want});
    std::copy_n(in_.begin(), n, buf.begin());
    in_ = in_.subspan(n);
    co_return n;
  }
  derp::Awaitable<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    co_return buf.size();
  }
  void close() override {}

 private:
  std::span<const std::uint8_t> in_;
};

base::Task<void> read_all(PieceStream& s) {
  for (int i = 0; i < 64; ++i) {
    auto f = co_await derp::derp_read_frame(s);
    if (!f.ok()) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PieceStream s(std::span(data, size));
  base::Runtime rt;
  rt.block_on(read_all(s));
  return 0;
}
