// PEMVO_RELEASE_KEY_HEX: the release-signing public key as 64 hex digits
// (none: updates are checked by size and digest alone).
// PEMVO_SHORT_UPDATE_TIMING: test builds check for updates soon after start.
#include "build_settings.h"

#include "base/encoding.h"

namespace pemvo::agent {

const BuildSettings& build_settings() {
  static const BuildSettings settings = [] {
    BuildSettings s;
#ifdef PEMVO_RELEASE_KEY_HEX
    update::ReleaseKey key{};
    static_assert(sizeof(PEMVO_RELEASE_KEY_HEX) == 65, "the release key is 64 hex digits");
    if (base::hex_decode_into(PEMVO_RELEASE_KEY_HEX, key.data(), key.size())) s.release_key = key;
#endif
#ifdef PEMVO_SHORT_UPDATE_TIMING
    s.update.first_check = std::chrono::milliseconds(300);
    s.update.period = std::chrono::hours(1);
#endif
    return s;
  }();
  return settings;
}

}  // namespace pemvo::agent
