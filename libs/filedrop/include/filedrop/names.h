// File names of the file drop: the one rule both the sender and the
// receiver apply, how a name travels in a request path, how a finished file
// is placed in a folder without overwriting anything, and sizes for people.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pemvo::filedrop {

// Suffix of the receiver's unfinished files; no accepted name ends in it.
inline constexpr std::string_view kPartialSuffix = ".partial";

// The longest file name, in bytes of its UTF-8 form.
inline constexpr size_t kMaxNameBytes = 255;

// 1..255 bytes, not "." or "..", no ".partial" end, no control characters
// or "*/:<>?\| , no leading space, no trailing space or dot, no reserved
// device stem (CON, PRN, AUX, NUL, COM1-9, LPT1-9).
bool filedrop_name_ok(std::string_view name);

// The name's UTF-8 bytes with everything but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode_name(std::string_view name);
// %XX (either case) back to bytes, "+" kept; none for a cut or non-hex
// escape or when the bytes are not UTF-8.
std::optional<std::string> percent_decode_name(std::string_view text);

using Sha256 = std::array<std::uint8_t, 32>;
// SHA-256 of the whole file, read in 256 KiB pieces.
base::Result<Sha256> sha256_file(const std::filesystem::path& path);

struct UniqueName {
  std::filesystem::path path;
  bool duplicate = false;  // an identical file was there; the source was deleted
};

// The candidate names tried for `name`: 0 is the name itself, i >= 1 puts
// " (i)" before the first dot that is not the first character. A candidate
// never passes kMaxNameBytes: the part before that dot loses whole
// characters from its end (keeping at least its first one; only then is
// the rest cut too).
std::string candidate_name(std::string_view name, int i);

// Moves `source` into `folder` as `name`, or as "name (1)" ... "name (999)"
// when taken; an identical file already under a candidate name counts as
// delivered (the source is deleted). Never replaces an existing file, also
// when another writer takes a candidate at the same moment.
base::Result<UniqueName> unique_file_name(const std::filesystem::path& source,
                                          const std::filesystem::path& folder, std::string_view name);

// "0 B", "1023 B", "1.5 KiB", "1024.0 KiB", "2.0 MiB", "1.0 GiB".
std::string format_size(std::uint64_t bytes);

}  // namespace pemvo::filedrop
