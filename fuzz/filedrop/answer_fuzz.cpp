// The sender on arbitrary answers from a peer: the block list (capped and
// drained), the resume test against a local file and the upload's answer.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/async.h"
#include "filedrop/blocks.h"
#include "filedrop/sender.h"
#include "memory_stream.h"

using namespace pemvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path file = [] {
    char tmpl[] = "/tmp/filedrop-fuzz-XXXXXX";
    auto p = std::filesystem::path(::mkdtemp(tmpl)) / "local.bin";
    std::ofstream(p, std::ios::binary) << std::string(70000, 'z');
    return p;
  }();
  (void)filedrop::parse_block_checksums(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  filedrop::DiskWorkers workers(1);
  base::Runtime rt(1);
  filedrop::fuzzing::MemoryStream stream(data + 1, size - 1, step);
  std::ostringstream progress;
  auto sent = rt.block_on(filedrop::send_file(stream, file, "local.bin", "peer", workers, progress));
  (void)sent;
  return 0;
}
