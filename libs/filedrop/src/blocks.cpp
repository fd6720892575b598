/*
 * Describes a file as a run of hashed 64 KiB blocks, carries that description as one JSON object
 * per line, and measures how far a peer's description agrees with a local file. The side holding a
 * partial file produces the list with file_block_checksums and block_checksum_line; the other side
 * feeds the parsed list to resume_offset to learn where to go on. Entries carry no offset: a
 * block's position is the sum of the sizes before it, so order matters and no entry may be left
 * out.
 */
#include "filedrop/blocks.h"

#include <openssl/sha.h>

#include <cerrno>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/json_write.h"
#include "platform/disk_file.h"

namespace pemvo::filedrop {
namespace json = base::json;

namespace {

std::string block_digest_hex(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  return base::hex_encode(digest, sizeof digest);
}

}  // namespace

std::string block_checksum_line(const BlockChecksum& block) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("checksum").string(block.checksum).key("algo").string(block.algo);
  w.key("size").u64(block.size).end_object();
  out.push_back('\n');
  return out;
}

std::vector<BlockChecksum> parse_block_checksums(std::string_view body) {
  static const json::Record<BlockChecksum> record(
      "struct BlockChecksum", {json::member<&BlockChecksum::checksum>("checksum", json::Need::required),
                               json::member<&BlockChecksum::algo>("algo", json::Need::required),
                               json::member<&BlockChecksum::size>("size", json::Need::required)});
  std::vector<BlockChecksum> out;
  while (!body.empty()) {
    const size_t end = body.find('\n');
    // A last line without a line feed still counts: `end` is then npos and substr takes the whole
    // rest.
    const std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (line.empty()) continue;
    auto parsed = record.parse(line);
    // Skipping a bad line instead of stopping would shift the position of every later block.
    if (!parsed.ok()) break;
    out.push_back(std::move(*parsed));
  }
  return out;
}

base::Result<std::vector<BlockChecksum>> file_block_checksums(const std::filesystem::path& path) {
  auto file = platform::DiskFile::open_read(path);
  if (!file.ok()) {
    // A missing partial file means that nothing has arrived yet, which is a normal start and not a
    // failure.
    if (file.error().code() == std::errc::no_such_file_or_directory) return std::vector<BlockChecksum>{};
    return std::move(file).error();
  }
  std::vector<BlockChecksum> out;
  std::vector<std::uint8_t> buf(kBlockSize);
  for (std::uint64_t at = 0;;) {
    PEMVO_TRY(size_t n, file->read_at(at, buf));
    if (n == 0) break;
    out.push_back(BlockChecksum{block_digest_hex(std::span(buf).first(n)), "sha256", n});
    at += n;
    // A short read is taken as the end of the file. 100000 bytes give entries of 65536 and 34464;
    // an exact multiple of the block size ends at the empty read above instead.
    if (n < kBlockSize) break;
  }
  return out;
}

base::Result<std::uint64_t> resume_offset(const std::filesystem::path& path,
                                          std::span<const BlockChecksum> peer_blocks) {
  PEMVO_TRY(auto file, platform::DiskFile::open_read(path));
  std::vector<std::uint8_t> buf(kBlockSize);
  std::uint64_t sum = 0;
  for (const BlockChecksum& block : peer_blocks) {
    // The upper bound keeps `want` within `buf`, which the span below relies on.
    if (block.algo != "sha256" || block.size == 0 || block.size > kBlockSize) break;
    const auto want = static_cast<size_t>(block.size);
    PEMVO_TRY(size_t n, file.read_at(sum, std::span(buf).first(want)));
    if (n < want) break;
    if (!base::equal_ignoring_ascii_case(block.checksum, block_digest_hex(std::span(buf).first(want)))) break;
    sum += block.size;
  }
  // With blocks of 65536, 65536 and 100 bytes where the second differs, this is 65536: a later
  // match can't count after a gap.
  return sum;
}

}  // namespace pemvo::filedrop
