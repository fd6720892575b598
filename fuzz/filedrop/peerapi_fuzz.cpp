// The PeerAPI's request handling on arbitrary bytes from a peer: requests,
// names, ranges and bodies, against a real receive folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "base/async.h"
#include "filedrop/receiver.h"
#include "memory_stream.h"

using namespace pemvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path folder = [] {
    char tmpl[] = "/tmp/filedrop-fuzz-XXXXXX";
    return std::filesystem::path(::mkdtemp(tmpl)) / "inbox";
  }();
  static int runs = 0;
  if (++runs % 256 == 0) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove_all(e.path(), ec);
  }
  if (size == 0) return 0;
  // The first byte picks the read size, so requests split everywhere.
  const size_t step = 1 + data[0] % 64;
  // Made per input, so that its disk thread ends with the input.
  auto receiver = *filedrop::filedrop_receiver_new(folder, 1);
  base::Runtime rt(1);
  auto stream = std::make_unique<filedrop::fuzzing::MemoryStream>(data + 1, size - 1, step);
  filedrop::CallerVerdict verdict = filedrop::FiledropSender{"nF", "fuzz"};
  rt.block_on(filedrop::peerapi_serve_conn(std::move(stream), std::move(verdict), receiver));
  return 0;
}
