// Self-update: the manifest the server publishes, version comparison, the
// checks a downloaded image must pass, and the rules for the one HTTP/1.1
// response of a download. No I/O here; the download is in fetch.h and
// the files in install.h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pemvo::update {

// The asset key of this build: the file is "/dl/agent/{key}". A Linux agent
// must never fetch another platform's image.
#if defined(_WIN32)
inline constexpr std::string_view kAssetKey = "windows-amd64.exe";
#else
inline constexpr std::string_view kAssetKey = "linux-amd64";
#endif
inline constexpr std::string_view kManifestPath = "/dl/agent/manifest.json";
inline constexpr uint64_t kManifestCap = 1'048'576;
inline constexpr uint64_t kImageCap = 536'870'912;
// Room for the response head above a cap, and the longest head taken.
inline constexpr uint64_t kHeadRoom = 65'536;

struct FileInfo {
  uint64_t size = 0;       // 0: not stated
  std::string sha256;      // 64 hex digits, either case, white space around allowed
  std::string sig;         // 128 hex digits of the Ed25519 signature of the digest
};

struct Manifest {
  std::string version;
  bool auto_update = false;
  std::map<std::string, FileInfo> files;  // a repeated asset key keeps the last
};

// Strict reader: known keys once each and of the right type, unknown keys
// skipped, only white space after the object. The error is the reader's text.
base::Result<Manifest> parse_manifest(std::string_view body);

// Three numbers from each text (see the comparison rules in update.cpp);
// true only when `offered` is greater.
bool is_newer_version(std::string_view offered, std::string_view current);

// The host part of "host:port": the text before the last ':', brackets
// stripped; a text without ':' whole.
std::string server_host_name(std::string_view server);

// An Ed25519 public key built into release builds.
using ReleaseKey = std::array<uint8_t, 32>;
using Digest = std::array<uint8_t, 32>;

// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The checks of a downloaded image, given its length and digest, in order:
// size (when stated), digest, then with a key: a signature present, its
// form, the key itself, and strict Ed25519 verification over the 32 digest
// bytes. The error is the user-facing text alone.
base::Status verify_update(uint64_t length, const Digest& digest, const FileInfo& entry,
                           const std::optional<ReleaseKey>& key);

// The request bytes of one GET.
std::string http_get_request(std::string_view path, std::string_view host,
                             std::string_view agent_version);

// What the response head says. `head` is everything before the first blank
// line. Fails with "{path}：{status line}" when the status word is not
// exactly "200".
struct ResponseHead {
  std::optional<uint64_t> content_length;  // absent or not a number: none
};
base::Result<ResponseHead> read_response_head(std::string_view head, std::string_view path);

// The final length test: "下載不完整（{body} / {stated} bytes）".
base::Status check_content_length(const ResponseHead& head, uint64_t body_length);

}  // namespace pemvo::update
