// The one download the page may have running: a partial file beside the
// destination the user chose, filled chunk by chunk and renamed over the
// destination at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/random.h"
#include "base/result.h"

namespace pemvo::desktop {

inline constexpr size_t kMaxChunkText = 2'097'152;
inline constexpr const char* kChunkTooLarge = "區塊過大";
inline constexpr const char* kDownloadCancelled = "下載已取消";

// `destination` with its extension (after the last dot of the file name,
// unless that dot is the name's first character) replaced by `.`, 16
// lower-case hex digits of `nonce` and ".pemvo-part".
std::filesystem::path partial_path(const std::filesystem::path& destination, uint64_t nonce);

// What the save dialog offers for the host's name of a file: its last path
// component (after the last "/" or backslash), or kFallbackSaveName when it is
// empty, "." or "..". The host's name never chooses the folder.
inline constexpr const char* kFallbackSaveName = "download";
std::string save_dialog_name(std::string_view host_name);

class Downloads {
 public:
  explicit Downloads(base::Random& random = base::OsRandom::instance()) : random_(random) {}
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // Creates the partial file for `destination` (never an existing one) and
  // makes it the active download, discarding an older one.
  base::Status open(int32_t id, const std::filesystem::path& destination);
  // Appends one base64 chunk.
  base::Status write(int32_t id, std::string_view data);
  // Renames the partial file over the destination.
  base::Status finish(int32_t id);
  // Discards whatever download is active.
  void cancel();

  bool active() const;

 private:
  struct Active {
    int fd = -1;
    std::filesystem::path destination;
    std::filesystem::path partial;
    int32_t id = 0;
  };
  static void discard(Active& a);

  base::Random& random_;
  mutable std::mutex mu_;
  std::optional<Active> active_;
};

}  // namespace pemvo::desktop
