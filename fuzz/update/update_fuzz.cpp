// What the update server sends: the manifest and the response head. The
// first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace upd = pemvo::update;
  if (data[0] & 1) {
    auto m = upd::parse_manifest(text);
    if (m.ok()) {
      for (const auto& [key, info] : m->files) (void)upd::is_newer_version(m->version, key);
    }
  } else {
    auto head = upd::read_response_head(text, "/dl/agent/manifest.json");
    if (head.ok()) (void)upd::check_content_length(*head, size);
  }
  return 0;
}
