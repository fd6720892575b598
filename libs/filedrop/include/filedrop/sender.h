// The sending side of the file drop: one file over an open byte stream to
// the peer's receiver, resuming where the peer's partial file still
// matches, with a progress line for people.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "filedrop/disk_workers.h"
#include "filedrop/receiver.h"

namespace pemvo::rd_relay {
class PipeStream;
}

namespace pemvo::filedrop {

struct SentFile {
  std::uint64_t size = 0;    // the whole file
  std::uint64_t offset = 0;  // what the peer already held
};

// Longest answer body taken in full, other than the block list.
inline constexpr std::size_t kMaxAnswerBody = 65536;
// Longest block list taken for a local file of `size` bytes: one line per
// 64 KiB block at 128 bytes a line (a line is at most 109).
std::uint64_t block_list_cap(std::uint64_t size);

// GET of the peer's block list, then PUT of the rest of `path` as `name`,
// both on `stream`; `host` goes into the host header. The progress line is
// rewritten on `progress`. Errors carry the text for people.
boost::asio::awaitable<base::Result<SentFile>> send_file(rd_relay::PipeStream& stream, std::filesystem::path path,
                                                         std::string name, std::string host, DiskWorkers& workers,
                                                         std::ostream& progress, FiledropTiming timing = {});

}  // namespace pemvo::filedrop
