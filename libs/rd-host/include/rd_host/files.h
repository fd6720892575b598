// The host side of the controller's file browser and file transfers.
//
// Paths are the controller's text. On this host "/" and "\" both separate
// components for local access; relative paths are relative to the working
// directory. Names sent back keep the wire form: the components of a
// relative name are joined with "\".
//
//   FileTransfers t;                       // one per session
//   for (auto& m : handle_file_action(t, action)) send(m);
//   for (auto& m : receive_file_block(t, response)) send(m);
//   while (t.sending()) for (auto& m : send_file_blocks(t)) send(m);
//
// Everything here blocks for the file system calls: sessions run it on
// their job thread, never on their task. Nothing is shared between sessions.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disk_file.h"
#include "platform/folders.h"
#include "rd_proto/rd.h"

namespace pemvo::rd_host {

inline constexpr size_t kFileBlockBytes = 131072;

struct SendJob {
  int32_t id = 0;
  std::string path;  // local form
  std::vector<rd_proto::FileEntry> files;
  uint32_t next_blk = 0;
  uint64_t file_num = 0;
  platform::DiskFile file;  // open while a file of the job is being read
  uint64_t read_offset = 0;  // where the next block of `file` starts
  bool open() const { return file.is_open(); }
};

// A file being received; dropping it while it is still being written closes
// it and deletes the partial file.
struct ReceiveFile {
  std::string final_path;
  std::string part_path;
  platform::DiskFile file;
  uint64_t written = 0;  // where the next block goes
  int32_t file_num = 0;
  bool finished = false;  // set once renamed (or given up): nothing to delete
  ReceiveFile() = default;
  ReceiveFile(ReceiveFile&&) = default;
  ~ReceiveFile();
};

struct ReceiveJob {
  std::string path;  // as the controller gave it
  std::vector<rd_proto::FileEntry> files;
  std::unique_ptr<ReceiveFile> current;
};

// One session's transfer state.
struct FileTransfers {
  std::deque<SendJob> send_jobs;
  std::map<int32_t, ReceiveJob> receive_jobs;
  // Whether a send job has an open file (then send_file_blocks has work).
  bool sending() const;
};

// Handles one file action of the controller; the replies in order.
std::vector<rd_proto::Message> handle_file_action(FileTransfers& t, const rd_proto::FileAction& action);
// Moves the first send job of `id` to its next file.
std::vector<rd_proto::Message> next_send_file(FileTransfers& t, int32_t id);
// One block of the first send job with an open file (and what follows an end of file).
std::vector<rd_proto::Message> send_file_blocks(FileTransfers& t);
// Handles one file response of the controller (upload digests and blocks, done, error).
std::vector<rd_proto::Message> receive_file_block(FileTransfers& t, const rd_proto::FileResponse& response);

// The error text sent to the controller: "<system text> (os error N)".
std::string os_error_text(int err);

// The controller's path text as a local path ("\" becomes "/").
std::string local_path(std::string_view text);
// $USERPROFILE, else $HOME, else "/" (a variable set to "" counts as set).
std::string home_folder();

// Entries of one folder in enumeration order ("." and ".." left out).
std::optional<std::vector<rd_proto::FileEntry>> list_directory(const std::string& folder, bool include_hidden,
                                                              std::string* error);
// Every file below `root`, names relative with "\" between components.
std::optional<std::vector<rd_proto::FileEntry>> list_all_files(const std::string& root, bool include_hidden,
                                                              std::string* error);
// Removes a tree of folders that holds no files; the error text or nothing.
std::optional<std::string> remove_empty_dir_tree(const std::string& folder);
// A listing entry from a name and what the path names.
rd_proto::FileEntry make_file_entry(std::string name, const platform::PathFacts& facts);

}  // namespace pemvo::rd_host
