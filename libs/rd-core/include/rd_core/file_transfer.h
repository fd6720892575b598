// File transfer between controller and host as plain state machines: the
// controller's one-transfer record, and the host's checks on the requests it
// serves. They do no I/O; the sessions send what they return.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace pemvo::rd_core {

namespace ft {

using Bytes = std::vector<uint8_t>;

inline constexpr uint64_t kMaxFileSize = 268435456;      // 256 MiB
inline constexpr size_t kUploadChunkBytes = 131072;      // 128 KiB
inline constexpr size_t kUploadChunkChars = 174764;      // its base64 length
inline constexpr size_t kMaxDownloadBlock = 1048576;     // 1 MiB
inline constexpr size_t kMaxListingEntries = 20000;
inline constexpr uint64_t kBlockSize = 131072;           // offset_blk unit

struct Entry {
  int32_t entry_type = 0;
  std::string name;
  bool is_hidden = false;
  uint64_t size = 0;
  uint64_t modified_time = 0;
};

// ---- messages (members of the file action and file response unions) ----

struct ReadDir {
  std::string path;
  bool include_hidden = false;
};
struct SendRequest {
  int32_t id = 0;
  std::string path;
  bool include_hidden = false;
  int32_t file_num = 0;
};
struct ReceiveRequest {
  int32_t id = 0;
  std::string path;
  std::vector<Entry> files;
  int32_t file_num = 0;
  uint64_t total_size = 0;
};
struct Cancel {
  int32_t id = 0;
};
struct SendConfirm {
  enum class Member { None, Skip, OffsetBlk };
  int32_t id = 0;
  int32_t file_num = 0;
  Member member = Member::None;
  bool skip = false;
  uint32_t offset_blk = 0;
};
struct Block {
  int32_t id = 0;
  int32_t file_num = 0;
  Bytes data;
  bool compressed = false;
  uint32_t blk_id = 0;
};
struct Done {
  int32_t id = 0;
  int32_t file_num = 0;
};
struct Digest {
  int32_t id = 0;
  int32_t file_num = 0;
  uint64_t last_modified = 0;
  uint64_t file_size = 0;
  bool is_upload = false;
};
struct Directory {
  int32_t id = 0;
  std::string path;
  std::vector<Entry> entries;
};
struct Error {
  int32_t id = 0;
  std::string error;
  int32_t file_num = 0;
};

// What a side sends, in order.
using Outgoing = std::variant<ReadDir, SendRequest, ReceiveRequest, Cancel, SendConfirm, Block,
                              Done, Digest>;

// ---- controller: events to its page ----

struct ListedEntry {
  std::string name;
  bool directory = false;
  uint64_t size = 0;
};
struct DirectoryEvent {
  std::string path;
  std::vector<ListedEntry> entries;
};
struct ReadyEvent {
  int32_t id = 0;
};
struct ChunkEvent {
  int32_t id = 0;
  std::string data;  // base64
};
struct ProgressEvent {
  int32_t id = 0;
  uint64_t transferred = 0;
  uint64_t total = 0;
};
struct DoneEvent {
  int32_t id = 0;
};
struct ErrorEvent {
  int32_t id = 0;
  std::string message;
};
using Event =
    std::variant<DirectoryEvent, ReadyEvent, ChunkEvent, ProgressEvent, DoneEvent, ErrorEvent>;

struct Output {
  std::vector<Outgoing> messages;
  std::vector<Event> events;
};

// The controller's single transfer (download or upload of one file).
class ControllerTransfer {
 public:
  enum class Phase { Idle, Active, Finishing };

  // Page operations.
  Output list(std::string path, bool hidden);
  Output download(int32_t id, std::string path);
  Output upload(int32_t id, std::string path, std::string name, uint64_t size);
  Output chunk(int32_t id, std::string_view base64_data);
  Output cancel(int32_t id);

  // Host answers (members of a received file response).
  Output on_directory(const Directory& dir);
  Output on_digest(const Digest& digest);
  Output on_block(const Block& block);
  Output on_done(const Done& done);
  Output on_error(const Error& error);
  // The one host request the controller serves.
  Output on_send_confirm(const SendConfirm& confirm);

  // Ends the transfer: cancel to the host, error to the page.
  Output abort(int32_t id, std::string message);

  Phase phase() const { return phase_; }
  int32_t id() const { return id_; }
  uint64_t moved() const { return moved_; }
  uint64_t total() const { return total_; }

 private:
  bool matches(int32_t id) const { return phase_ != Phase::Idle && id == id_; }
  Phase phase_ = Phase::Idle;
  int32_t id_ = 0;
  uint64_t total_ = 0;
  uint64_t moved_ = 0;
  uint32_t next_block_ = 0;
  bool upload_ = false;
  bool accepted_ = false;
};

// Texts the controller shows.
inline constexpr std::string_view kTransferBusy = "已有檔案正在傳送，請先完成或取消";
inline constexpr std::string_view kBadUpload = "檔名無效，或檔案超過 256 MiB";
inline constexpr std::string_view kBadChunk = "檔案區塊無效";
inline constexpr std::string_view kChunkEarlyEnd = "檔案尚未傳完";
inline constexpr std::string_view kNotOneFile = "請選單一檔案下載（上限 256 MiB）";
inline constexpr std::string_view kBadDigest = "下載大小或檔案編號無效";
inline constexpr std::string_view kBlockOrder = "檔案區塊順序錯誤";
inline constexpr std::string_view kBadBlockSize = "檔案區塊大小無效";
inline constexpr std::string_view kIncomplete = "檔案未完整傳送";
inline constexpr std::string_view kNotFromStart = "對方未接受從頭上傳";

// ---- host side ----

inline constexpr std::string_view kRenameHasPath = "新名字不能有路徑";
inline constexpr std::string_view kNoSuchFileNum = "沒有這個檔案編號";
inline constexpr std::string_view kCannotDecompress = "解不開壓縮的資料";

// A new name must be one path component.
base::Status check_new_name(std::string_view new_name);

// The name an upload may be announced with (controller refuses the rest).
bool upload_name_acceptable(std::string_view name);

// The target of an announced upload file: the folder joined with the entry's
// name (the folder itself for an empty name). Error: "沒有這個檔案編號".
base::Result<std::string> upload_target(std::string_view folder, std::span<const Entry> files,
                                        int32_t file_num);

// The bytes an upload block adds; error "解不開壓縮的資料" when compressed
// data does not decode within 1 MiB.
base::Result<Bytes> upload_block_bytes(std::span<const uint8_t> data, bool compressed);

// A download the host serves: the files of the job and which one is current.
class HostSendJob {
 public:
  HostSendJob(int32_t id, size_t file_count) : id_(id), count_(file_count) {}

  struct Confirmed {
    enum class Kind { Ignore, Open, NextFile, Finished };
    Kind kind = Kind::Ignore;
    uint64_t offset = 0;   // Open: byte offset to start reading at
    int32_t file_num = 0;  // NextFile: the file whose digest goes out next; Finished: last index
  };
  Confirmed on_confirm(const SendConfirm& confirm);
  // After the current file's end block: the next file's number, or nothing
  // when the job is finished (send done with the last index).
  std::optional<int32_t> advance();

  int32_t id() const { return id_; }
  int32_t current() const { return current_; }
  int32_t last_index() const { return static_cast<int32_t>(count_) - 1; }

 private:
  int32_t id_;
  size_t count_;
  int32_t current_ = 0;
};

}  // namespace ft
}  // namespace pemvo::rd_core
