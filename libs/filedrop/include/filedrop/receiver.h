// The receiving side of the file drop: the receive folder with its partial
// files, and the HTTP/1.1 interface on the node's PeerAPI port through
// which the user's other devices upload into it (resumably).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "filedrop/access.h"
#include "filedrop/disk_workers.h"

namespace pemvo::rd_relay {
class PipeStream;
}

namespace pemvo::filedrop {

// Waits of the file drop that tests shrink.
struct FiledropTiming {
  // A request head must arrive within this (also while a kept-alive
  // connection waits for its next request).
  std::chrono::milliseconds head_limit{30000};
  // The sender's progress line is rewritten at most this often.
  std::chrono::milliseconds progress_interval{200};
};

class FiledropReceiver;

// Proof that one partial file is being written; giving it up lets the next
// upload of that file in.
class PartialClaim {
 public:
  PartialClaim(PartialClaim&& o) noexcept : owner_(std::move(o.owner_)), path_(std::move(o.path_)) {}
  PartialClaim& operator=(PartialClaim&&) = delete;
  ~PartialClaim();

 private:
  friend class FiledropReceiver;
  PartialClaim(std::shared_ptr<FiledropReceiver> owner, std::filesystem::path path)
      : owner_(std::move(owner)), path_(std::move(path)) {}
  std::shared_ptr<FiledropReceiver> owner_;
  std::filesystem::path path_;
};

class FiledropReceiver : public std::enable_shared_from_this<FiledropReceiver> {
 public:
  FiledropReceiver(std::filesystem::path folder, unsigned disk_threads);

  const std::filesystem::path& folder() const { return folder_; }
  DiskWorkers& workers() { return workers_; }
  // None when an upload of that partial file is already running.
  std::optional<PartialClaim> claim_partial(const std::filesystem::path& partial);

 private:
  friend class PartialClaim;
  std::filesystem::path folder_;
  std::mutex mu_;
  std::set<std::filesystem::path> in_progress_;
  DiskWorkers workers_;
};

// Creates the receive folder (and its parents) when missing.
base::Result<std::shared_ptr<FiledropReceiver>> filedrop_receiver_new(const std::filesystem::path& folder,
                                                                      unsigned disk_threads = 2);

// "{name}.{sender id}.partial"; when that is longer than a file name may be,
// "{32 hex digits of SHA-256 over name, NUL, sender id}.partial", which is
// the same on every retry.
std::filesystem::path partial_path(const std::filesystem::path& folder, std::string_view sender_id,
                                   std::string_view name);
// Names of the sender's partial files, sorted by bytes.
std::vector<std::string> list_partials(const std::filesystem::path& folder, std::string_view sender_id);

// The start of an open byte range "bytes=N-"; none for anything else.
std::optional<std::uint64_t> parse_range_start(std::string_view value);

// A finished file waiting in the receive folder.
struct ReceivedFile {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const ReceivedFile&) const = default;
};
// Regular files with UTF-8 names not ending in ".partial" (links and folders
// left out), by name bytes then size; empty when the folder cannot be read.
std::vector<ReceivedFile> list_received_files(const std::filesystem::path& folder);

// Serves one PeerAPI connection (requests one after another, kept alive)
// until the peer closes it or it fails.
boost::asio::awaitable<void> peerapi_serve_conn(std::unique_ptr<rd_relay::PipeStream> conn, CallerVerdict verdict,
                                                std::shared_ptr<FiledropReceiver> receiver,
                                                FiledropTiming timing = {});

}  // namespace pemvo::filedrop
