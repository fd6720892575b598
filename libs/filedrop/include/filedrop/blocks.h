// The per-block SHA-256 list of a partial file, which lets a sender resume
// an upload where the receiver's bytes still match its own file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pemvo::filedrop {

inline constexpr std::size_t kBlockSize = 65536;

struct BlockChecksum {
  std::string checksum;  // 64 lower-case hex digits
  std::string algo = "sha256";
  std::uint64_t size = 0;
  bool operator==(const BlockChecksum&) const = default;
};

// {"checksum":…,"algo":…,"size":…} and a line feed.
std::string block_checksum_line(const BlockChecksum& block);
// The lines of a list, empty lines skipped, up to the first that is not a
// block record.
std::vector<BlockChecksum> parse_block_checksums(std::string_view body);

// One entry per 64 KiB block of the file (the last one shorter); empty for
// a file that does not exist.
base::Result<std::vector<BlockChecksum>> file_block_checksums(const std::filesystem::path& path);

// How many leading bytes of the local file the peer's list covers with
// matching blocks, stopping at the first entry that is not a sha256 block
// of 1..65536 bytes, that runs past the file's end or that differs.
base::Result<std::uint64_t> resume_offset(const std::filesystem::path& path,
                                          std::span<const BlockChecksum> peer_blocks);

}  // namespace pemvo::filedrop
