/*
 * Drives one file transfer at a time on the controller side and supplies the path, name and offset
 * rules for the host side, without doing any I/O itself. Each controller call or incoming message
 * returns an Output holding messages for the peer and events for the caller. A download goes from
 * request through directory and digest to numbered blocks; an upload sends its request and digest,
 * then waits for a confirmation before chunks are passed on. In both directions an empty block
 * moves the phase from Active to Finishing, and the peer's Done then brings it back to Idle.
 */
#include "rd_core/file_transfer.h"

#include <filesystem>

#include "base/zstd.h"
#include "rd_core/crypto.h"
#include "rd_core/exchange_rules.h"

namespace pemvo::rd_core::ft {

namespace {
Output only_event(Event e) {
  Output out;
  out.events.push_back(std::move(e));
  return out;
}
}  // namespace

// Going Idle here frees the object for a new transfer at once, while the peer is told to stop and
// the caller learns why.
Output ControllerTransfer::abort(int32_t id, std::string message) {
  phase_ = Phase::Idle;
  Output out;
  out.messages.push_back(Cancel{id});
  out.events.push_back(ErrorEvent{id, std::move(message)});
  return out;
}

Output ControllerTransfer::list(std::string path, bool hidden) {
  Output out;
  out.messages.push_back(ReadDir{std::move(path), hidden});
  return out;
}

Output ControllerTransfer::download(int32_t id, std::string path) {
  // Id 0 is refused because on_directory() takes a reply with id 0 for a plain folder listing.
  if (id <= 0 || phase_ != Phase::Idle) return only_event(ErrorEvent{id, std::string(kTransferBusy)});
  Output out;
  out.messages.push_back(SendRequest{id, std::move(path), false, 0});
  phase_ = Phase::Active;
  id_ = id;
  total_ = moved_ = 0;
  next_block_ = 0;
  upload_ = accepted_ = false;
  return out;
}

Output ControllerTransfer::upload(int32_t id, std::string path, std::string name, uint64_t size) {
  if (id <= 0 || phase_ != Phase::Idle) return only_event(ErrorEvent{id, std::string(kTransferBusy)});
  // Checked before any member changes, so a refused upload leaves the object Idle and ready for
  // another try.
  if (!upload_name_acceptable(name) || size > kMaxFileSize) {
    return only_event(ErrorEvent{id, std::string(kBadUpload)});
  }
  Output out;
  Entry entry;
  entry.name = std::move(name);
  entry.size = size;
  out.messages.push_back(ReceiveRequest{id, std::move(path), {std::move(entry)}, 0, size});
  Digest digest;
  digest.id = id;
  digest.file_size = size;
  digest.is_upload = true;
  out.messages.push_back(digest);
  phase_ = Phase::Active;
  id_ = id;
  total_ = size;
  moved_ = 0;
  next_block_ = 0;
  upload_ = true;
  accepted_ = false;
  return out;
}

Output ControllerTransfer::chunk(int32_t id, std::string_view base64_data) {
  if (phase_ != Phase::Active || !upload_ || !accepted_ || id != id_) return {};
  std::optional<Bytes> data;
  // The text length is tested before decoding, so an oversized string is never decoded; data then
  // stays unset and is reported as a bad chunk below.
  if (base64_data.size() <= kUploadChunkChars) data = decode_base64_strict(base64_data);
  // These refusals send no Cancel and change no state, so the caller can pass a corrected chunk
  // and go on with the same block number.
  if (!data || data->size() > kUploadChunkBytes || moved_ + data->size() > total_) {
    return only_event(ErrorEvent{id, std::string(kBadChunk)});
  }
  // An empty chunk is the end marker and is valid only once every announced byte was sent. With a
  // total of 10 and 6 moved it is refused; after 4 more bytes it ends the upload. A file of size 0
  // needs just this one chunk.
  if (data->empty() && moved_ != total_) {
    return only_event(ErrorEvent{id, std::string(kChunkEarlyEnd)});
  }
  // Must be worked out before the data is moved into the Block below.
  const bool last = data->empty();
  moved_ += data->size();
  phase_ = last ? Phase::Finishing : Phase::Active;
  Output out;
  out.messages.push_back(Block{id, 0, std::move(*data), false, next_block_++});
  out.events.push_back(ProgressEvent{id, moved_, total_});
  if (last) out.messages.push_back(Done{id, 0});
  return out;
}

Output ControllerTransfer::cancel(int32_t id) {
  if (!matches(id)) return {};
  phase_ = Phase::Idle;
  Output out;
  out.messages.push_back(Cancel{id});
  return out;
}

Output ControllerTransfer::on_directory(const Directory& dir) {
  if (dir.id == 0) {
    DirectoryEvent ev;
    ev.path = dir.path;
    for (const Entry& e : dir.entries) {
      // Longer listings are cut off here without an error.
      if (ev.entries.size() == kMaxListingEntries) break;
      ev.entries.push_back({e.name, e.entry_type == 0 || e.entry_type == 2, e.size});
    }
    return only_event(std::move(ev));
  }
  if (!matches(dir.id) || upload_) return {};
  // A download must be a single file, which the peer describes as exactly one entry with an empty
  // name; any other shape aborts the transfer.
  if (dir.entries.size() != 1 || !dir.entries[0].name.empty() ||
      dir.entries[0].size > kMaxFileSize) {
    return abort(id_, std::string(kNotOneFile));
  }
  // This size is provisional: on_digest() replaces it before any block is accepted.
  total_ = dir.entries[0].size;
  return {};
}

Output ControllerTransfer::on_digest(const Digest& d) {
  if (!matches(d.id) || upload_) return {};
  if (d.file_num != 0 || d.file_size > kMaxFileSize) return abort(id_, std::string(kBadDigest));
  total_ = d.file_size;
  accepted_ = true;
  Output out;
  SendConfirm confirm;
  confirm.id = id_;
  confirm.member = SendConfirm::Member::OffsetBlk;
  out.messages.push_back(confirm);
  return out;
}

Output ControllerTransfer::on_block(const Block& b) {
  if (phase_ != Phase::Active || upload_ || !accepted_ || b.id != id_) return {};
  // Blocks must arrive as 0, 1, 2 and so on; a gap or a repeat aborts. The size tested here is the
  // size as received, so compressed data gets a second cap on its expanded size below.
  if (b.file_num != 0 || b.blk_id != next_block_ || b.data.size() > kMaxDownloadBlock) {
    return abort(id_, std::string(kBlockOrder));
  }
  Bytes decoded;
  if (b.compressed) {
    auto out = base::zstd_decompress_capped(b.data, {.max_output = kMaxDownloadBlock});
    if (!out) return abort(id_, std::string(kBadBlockSize));
    decoded = std::move(*out);
  } else {
    decoded = b.data;
  }
  if (moved_ + decoded.size() > total_) return abort(id_, std::string(kBadBlockSize));
  next_block_ = b.blk_id + 1;
  moved_ += decoded.size();
  // An empty block only marks the end; whether all bytes came is decided in on_done().
  phase_ = decoded.empty() ? Phase::Finishing : Phase::Active;
  Output out;
  if (!decoded.empty()) out.events.push_back(ChunkEvent{id_, encode_base64(decoded)});
  out.events.push_back(ProgressEvent{id_, moved_, total_});
  return out;
}

Output ControllerTransfer::on_done(const Done& d) {
  if (!matches(d.id)) return {};
  // Applies to both directions: a Done that comes before the empty end block, or with bytes still
  // owed, aborts instead of reporting success.
  if (phase_ != Phase::Finishing || moved_ != total_) return abort(id_, std::string(kIncomplete));
  phase_ = Phase::Idle;
  return only_event(DoneEvent{d.id});
}

Output ControllerTransfer::on_error(const Error& e) {
  if (matches(e.id)) phase_ = Phase::Idle;
  // The error is reported whatever its id, but only one for the current transfer ends it.
  return only_event(ErrorEvent{e.id, e.error});
}

Output ControllerTransfer::on_send_confirm(const SendConfirm& c) {
  if (!matches(c.id) || !upload_ || c.file_num != 0 || accepted_) return {};
  // Uploads run only from the first byte, so a request to skip the file or resume at a later block
  // aborts.
  if (c.member == SendConfirm::Member::OffsetBlk && c.offset_blk == 0) {
    accepted_ = true;
    return only_event(ReadyEvent{c.id});
  }
  return abort(id_, std::string(kNotFromStart));
}

// ---- host side ----

base::Status check_new_name(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) {
    return base::Error(std::string(kRenameHasPath));
  }
  return {};
}

bool upload_name_acceptable(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the trailing NUL in the set; built from the bare literal, the view
  // would stop before it and names containing NUL would pass.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

base::Result<std::string> upload_target(std::string_view folder, std::span<const Entry> files,
                                        int32_t file_num) {
  // The sign is tested first because the cast would turn a negative number into a huge index.
  if (file_num < 0 || static_cast<size_t>(file_num) >= files.size()) {
    return base::Error(std::string(kNoSuchFileNum));
  }
  const std::string& name = files[static_cast<size_t>(file_num)].name;
  // An entry without a name means that the folder argument is already the full target path.
  if (name.empty()) return std::string(folder);
  return (std::filesystem::path(std::string(folder)) / name).string();
}

base::Result<Bytes> upload_block_bytes(std::span<const uint8_t> data, bool compressed) {
  if (!compressed) return Bytes(data.begin(), data.end());
  auto out = base::zstd_decompress_capped(data, {.max_output = kMaxDownloadBlock});
  if (!out) return base::Error(std::string(kCannotDecompress));
  return std::move(*out);
}

HostSendJob::Confirmed HostSendJob::on_confirm(const SendConfirm& c) {
  Confirmed r;
  if (c.id != id_ || c.file_num != current_) return r;
  // A Skip member whose flag is false falls through and opens the file from its default offset.
  if (c.member == SendConfirm::Member::Skip && c.skip) {
    if (auto next = advance()) {
      r.kind = Confirmed::Kind::NextFile;
      r.file_num = *next;
    } else {
      r.kind = Confirmed::Kind::Finished;
      r.file_num = last_index();
    }
    return r;
  }
  r.kind = Confirmed::Kind::Open;
  // Widened to 64 bits before multiplying, so a large block number does not wrap.
  if (c.member == SendConfirm::Member::OffsetBlk) r.offset = uint64_t{c.offset_blk} * kBlockSize;
  return r;
}

std::optional<int32_t> HostSendJob::advance() {
  // Adding 1 on the left, rather than subtracting from count_, stays correct when count_ is 0.
  // With 3 files and current_ at 2 there is no next file and current_ stays put.
  if (static_cast<size_t>(current_) + 1 >= count_) return std::nullopt;
  return ++current_;
}

}  // namespace pemvo::rd_core::ft
