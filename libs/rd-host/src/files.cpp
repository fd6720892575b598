/*
 * Carries out a controller's file actions on the local disk and runs transfers in both directions,
 * with the state between calls held in FileTransfers. To send, a request lists the files and
 * offers a digest of the first, a confirm opens it, and repeated calls for blocks read it until an
 * empty block ends it and the next digest follows. To receive, an action registers the job, each
 * digest opens a .part file, blocks are appended to it, and an empty block renames it into place.
 * Handlers return the messages to send back, and an empty list means there is no reply.
 */
#include "rd_host/files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/unicode.h"
#include "platform/env.h"

#include "rd_core/file_transfer.h"

namespace pemvo::rd_host {

namespace rp = rd_proto;
namespace ft = rd_core::ft;

// Unless finished is set, dropping the object discards the partial file. It is closed before it is
// deleted because some systems refuse to delete an open file.
ReceiveFile::~ReceiveFile() {
  if (!finished && !part_path.empty()) {
    (void)file.close();
    (void)platform::remove_file(part_path);  // a failure to delete is ignored
  }
}

// Uses the same test by which send_file_blocks picks its job, so when this is false a call there
// returns nothing.
bool FileTransfers::sending() const {
  for (const auto& job : send_jobs) {
    if (job.open()) return true;
  }
  return false;
}

std::string os_error_text(int err) { return base::Error::from_errno(err).message(); }

// Turns backslashes into slashes, so "docs\a.txt" becomes "docs/a.txt". Names built by
// list_all_files use backslashes and pass through here again before the disk is touched.
std::string local_path(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// USERPROFILE is tried before HOME, and the root folder is the last resort, so the result is a
// usable path even with neither set.
std::string home_folder() {
  const platform::Env env = platform::Env::process();
  if (auto v = env.get("USERPROFILE")) return *v;
  if (auto v = env.get("HOME")) return *v;
  return "/";
}

namespace {

// An empty name gives the base itself. A job that sends a single file relies on this: its one
// entry has no name and its path is the file.
std::string join_local(const std::string& base, std::string_view name_text) {
  if (name_text.empty()) return base;
  return (std::filesystem::path(base) / local_path(name_text)).string();
}

rp::Message response_message(rp::FileResponse r) {
  rp::Message m;
  m.set_file_response(std::move(r));
  return m;
}

rp::Message error_reply(int32_t id, int32_t file_num, std::string text) {
  rp::FileResponse r;
  auto& e = r.mutable_error();
  e.id = id;
  e.file_num = file_num;
  e.error = std::move(text);
  return response_message(std::move(r));
}

rp::Message done_reply(int32_t id, int32_t file_num) {
  rp::FileResponse r;
  auto& d = r.mutable_done();
  d.id = id;
  d.file_num = file_num;
  return response_message(std::move(r));
}

rp::Message directory_reply(int32_t id, std::string path, std::vector<rp::FileEntry> entries) {
  rp::FileResponse r;
  auto& d = r.mutable_dir();
  d.id = id;
  // Only the path is converted here, since make_file_entry has already done the same for the entry
  // names.
  d.path = base::to_valid_utf8(path);
  d.entries = std::move(entries);
  return response_message(std::move(r));
}

rp::Message digest_reply(int32_t id, int32_t file_num, const rp::FileEntry& entry) {
  rp::FileResponse r;
  auto& d = r.mutable_digest();
  d.id = id;
  d.file_num = file_num;
  // Time and size come from the entry made when the files were listed; the disk is not asked
  // again.
  d.last_modified = entry.modified_time;
  d.file_size = entry.size;
  return response_message(std::move(r));
}

// Removes every job with this id, not just the first, because on_send_request appends without
// looking for an earlier job with the same id.
void remove_send_jobs(FileTransfers& t, int32_t id) {
  std::erase_if(t.send_jobs, [id](const SendJob& j) { return j.id == id; });
}

// The pointer leads into the vector, so it must not be used after a job is added or removed.
SendJob* first_send_job(FileTransfers& t, int32_t id) {
  for (auto& j : t.send_jobs) {
    if (j.id == id) return &j;
  }
  return nullptr;
}

std::string resolved_or_home(const std::string& text) { return text.empty() ? home_folder() : text; }

// Creates the folder and its missing parents; an existing folder is no error.
std::optional<std::string> create_folders(const std::string& local) {
  // With an error_code the call reports a failed creation as a value, which becomes the text of
  // the error reply.
  std::error_code ec;
  std::filesystem::create_directories(local, ec);
  if (ec) return os_error_text(ec.value());
  return std::nullopt;
}

// The path with its last component replaced by `name`.
std::string renamed_path(const std::string& local, const std::string& name) {
  std::string p = local;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  // Such a path has no name that could be replaced, so the new name goes inside it: "a/.." with
  // "c" gives "a/../c".
  if (last.empty() || last == "." || last == ".." || p == "/") {
    return (std::filesystem::path(local) / name).string();
  }
  // Everything up to and including the last slash is kept: "/a/b/" with "c" gives "/a/c", and
  // "old" with "new" gives just "new".
  return p.substr(0, slash == std::string::npos ? 0 : slash + 1) + name;
}

std::vector<rp::Message> one(rp::Message m) {
  std::vector<rp::Message> out;
  out.push_back(std::move(m));
  return out;
}

// The reply carries the path as the controller wrote it, while the job keeps the converted local
// one. The job is stored last, so an error on the way leaves none behind.
std::vector<rp::Message> on_send_request(FileTransfers& t, const rp::FileTransferSendRequest& req) {
  const std::string path = resolved_or_home(req.path);
  const std::string local = local_path(path);
  auto facts = platform::path_facts(local);
  if (!facts) return one(error_reply(req.id, 0, facts.error().message()));
  std::vector<rp::FileEntry> files;
  if (!facts->folder) {
    facts->link = false;  // the file sent, not the link
    files.push_back(make_file_entry("", *facts));
  } else {
    std::string error;
    auto listed = list_all_files(local, req.include_hidden, &error);
    if (!listed) return one(error_reply(req.id, 0, std::move(error)));
    files = std::move(*listed);
  }
  std::vector<rp::Message> out;
  // The list is copied into this reply because the digest and the job below still need it.
  out.push_back(directory_reply(req.id, path, files));
  // With nothing to send the transfer is done at once and no job is stored. Stored jobs therefore
  // have at least one file, which next_send_file needs when it computes the last index.
  if (files.empty()) {
    out.push_back(done_reply(req.id, 0));
    return out;
  }
  out.push_back(digest_reply(req.id, 0, files[0]));
  SendJob job;
  job.id = req.id;
  job.path = local;
  job.files = std::move(files);
  t.send_jobs.push_back(std::move(job));
  return out;
}

// Opens the file the job is waiting on and sets where reading starts. It sends no data itself; the
// blocks go out through later calls of send_file_blocks.
std::vector<rp::Message> on_send_confirm(FileTransfers& t, const rp::FileTransferSendConfirmRequest& c) {
  SendJob* job = first_send_job(t, c.id);
  if (!job) return {};
  // A confirm for any file but the job's current one is ignored. The sign is checked first, as a
  // negative number would turn into a huge one in the cast.
  if (c.file_num < 0 || job->file_num != static_cast<uint64_t>(c.file_num)) return {};
  uint64_t offset = 0;
  if (auto blk = c.offset_blk()) offset = *blk;
  // A skipped file is never opened; the reply is the next digest, or done after the last file.
  if (auto skip = c.skip(); skip && *skip) return next_send_file(t, c.id);
  const auto& entry = job->files[job->file_num];
  const std::string file = join_local(job->path, entry.name);
  const auto file_num = static_cast<int32_t>(job->file_num);
  auto opened = platform::DiskFile::open_read(file);
  if (!opened) {
    remove_send_jobs(t, c.id);
    return one(error_reply(c.id, file_num, opened.error().message()));
  }
  // A start past what a file offset can hold is refused as the system
  // refuses such a seek.
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / kFileBlockBytes) {
    remove_send_jobs(t, c.id);
    return one(error_reply(c.id, file_num, os_error_text(EINVAL)));
  }
  job->file = std::move(*opened);
  // The controller counts in blocks, the disk in bytes: offset 3 starts reading at 3 *
  // kFileBlockBytes and numbers the first block 3.
  job->read_offset = offset * kFileBlockBytes;
  job->next_blk = static_cast<uint32_t>(offset);
  return {};
}

std::vector<rp::Message> on_rename(const rp::FileRename& r) {
  // The name is checked before renamed_path runs, because that function appends it as given.
  if (!ft::check_new_name(r.new_name)) return one(error_reply(r.id, 0, std::string(ft::kRenameHasPath)));
  const std::string from = local_path(r.path);
  const std::string to = renamed_path(from, r.new_name);
  if (auto st = platform::rename_path(from, to); !st) return one(error_reply(r.id, 0, st.error().message()));
  return one(done_reply(r.id, 0));
}

}  // namespace

rp::FileEntry make_file_entry(std::string name, const platform::PathFacts& facts) {
  rp::FileEntry e;
  // A leading dot is the only sign of a hidden entry used here, and front() may not be called on
  // an empty name.
  e.is_hidden = !name.empty() && name.front() == '.';
  if (facts.folder) {
    e.entry_type = facts.link ? rp::FileType::kDirLink : rp::FileType::kDir;
  } else {
    e.entry_type = facts.link ? rp::FileType::kFileLink : rp::FileType::kFile;
  }
  e.size = facts.folder ? 0 : facts.size;
  // The field is unsigned, so times before 1970 are sent as 0 instead of wrapping to a huge value.
  e.modified_time = facts.modified_unix > 0 ? static_cast<uint64_t>(facts.modified_unix) : 0;
  e.name = base::to_valid_utf8(name);
  return e;
}

// Fails only if the folder's names cannot be read; an entry whose facts cannot be had is left out.
// The error text is written only when a pointer for it was given.
std::optional<std::vector<rp::FileEntry>> list_directory(const std::string& folder, bool include_hidden,
                                                        std::string* error) {
  auto names = platform::folder_names(folder);
  if (!names) {
    if (error) *error = names.error().message();
    return std::nullopt;
  }
  std::vector<rp::FileEntry> out;
  for (const auto& name : *names) {
    // Adds a slash only where one is lacking, so "/" and "etc" give "/etc".
    const std::string full = folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
    auto facts = platform::path_facts(full);
    if (!facts) continue;  // e.g. a link to a missing target
    auto entry = make_file_entry(name, *facts);
    if (!include_hidden && entry.is_hidden) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

// Walks the tree with a stack of paths relative to the root, starting with the empty path for the
// root itself. Files are named by that relative path: "b.txt" in folder "a" becomes "a\b.txt".
// Without include_hidden, a hidden folder is left out with all it contains.
std::optional<std::vector<rp::FileEntry>> list_all_files(const std::string& root, bool include_hidden,
                                                        std::string* error) {
  std::vector<std::string> stack{""};
  std::vector<rp::FileEntry> out;
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    auto listed = list_directory(join_local(root, rel), include_hidden, error);
    // One unreadable subfolder fails the whole listing, and what was gathered so far is dropped.
    if (!listed) return std::nullopt;
    for (auto& entry : *listed) {
      std::string child = rel.empty() ? entry.name : rel + "\\" + entry.name;
      // Only real folders are entered. A link to a folder is neither followed nor listed, so links
      // that form a loop cannot keep the walk going.
      if (entry.entry_type == rp::FileType::kDir) {
        stack.push_back(std::move(child));
      } else if (entry.entry_type == rp::FileType::kFile || entry.entry_type == rp::FileType::kFileLink) {
        entry.name = std::move(child);
        out.push_back(std::move(entry));
      }
    }
  }
  return out;
}

// Subfolders go first so that a folder is removed only after those inside it. No file is deleted
// here. The first error stops the work, and folders already removed stay removed.
std::optional<std::string> remove_empty_dir_tree(const std::string& folder) {
  auto names = platform::folder_names(folder);
  if (!names) return names.error().message();
  std::vector<std::string> subfolders;
  for (const auto& name : *names) {
    const std::string full = folder + "/" + name;
    if (platform::is_folder_itself(full)) subfolders.push_back(full);
  }
  for (const auto& sub : subfolders) {
    if (auto err = remove_empty_dir_tree(sub)) return err;
  }
  if (auto st = platform::remove_folder(folder); !st) return st.error().message();
  return std::nullopt;
}

std::vector<rp::Message> handle_file_action(FileTransfers& t, const rp::FileAction& action) {
  using Case = rp::FileAction::UnionCase;
  switch (action.union_case()) {
    case Case::kNone:
      return {};
    case Case::kReadDir: {
      const auto& r = *action.read_dir();
      const std::string path = resolved_or_home(r.path);
      std::string error;
      auto entries = list_directory(local_path(path), r.include_hidden, &error);
      // Both replies to this action carry id 0, as no id is taken from the request.
      if (!entries) return one(error_reply(0, 0, std::move(error)));
      return one(directory_reply(0, path, std::move(*entries)));
    }
    case Case::kAllFiles: {
      const auto& r = *action.all_files();
      const std::string path = resolved_or_home(r.path);
      std::string error;
      auto entries = list_all_files(local_path(path), r.include_hidden, &error);
      if (!entries) return one(error_reply(r.id, 0, std::move(error)));
      return one(directory_reply(r.id, path, std::move(*entries)));
    }
    case Case::kReadEmptyDirs: {
      rp::FileResponse r;
      r.mutable_empty_dirs().path = action.read_empty_dirs()->path;
      return one(response_message(std::move(r)));
    }
    case Case::kCreate: {
      const auto& r = *action.create();
      if (auto err = create_folders(local_path(r.path))) return one(error_reply(r.id, 0, std::move(*err)));
      return one(done_reply(r.id, 0));
    }
    case Case::kRemoveDir: {
      const auto& r = *action.remove_dir();
      const std::string local = local_path(r.path);
      std::optional<std::string> err;
      if (r.recursive) {
        err = remove_empty_dir_tree(local);
      } else if (auto st = platform::remove_folder(local); !st) {
        err = st.error().message();
      }
      if (err) return one(error_reply(r.id, 0, std::move(*err)));
      return one(done_reply(r.id, 0));
    }
    case Case::kRemoveFile: {
      const auto& r = *action.remove_file();
      if (auto st = platform::remove_file(local_path(r.path)); !st) {
        return one(error_reply(r.id, r.file_num, st.error().message()));
      }
      return one(done_reply(r.id, r.file_num));
    }
    case Case::kRename:
      return on_rename(*action.rename());
    case Case::kSend:
      return on_send_request(t, *action.send());
    case Case::kReceive: {
      const auto& r = *action.receive();
      ReceiveJob job;
      job.path = r.path;
      job.files = r.files;
      // A new job replaces an earlier one with the same id, and the earlier one's unfinished file
      // is discarded with it.
      t.receive_jobs.insert_or_assign(r.id, std::move(job));
      return {};
    }
    case Case::kSendConfirm:
      return on_send_confirm(t, *action.send_confirm());
    case Case::kCancel: {
      // The id may belong to either direction, so both lists are cleared of it. Erasing a receive
      // job also discards its unfinished file through the destructor of ReceiveFile.
      const int32_t id = action.cancel()->id;
      remove_send_jobs(t, id);
      t.receive_jobs.erase(id);
      return {};
    }
  }
  return {};
}

// Moves a job past its current file, after a skip or after its last block. With two files, the
// first call goes from 0 to 1 and offers file 1; the second reaches 2, removes the job and reports
// done for file 1.
std::vector<rp::Message> next_send_file(FileTransfers& t, int32_t id) {
  auto it = std::find_if(t.send_jobs.begin(), t.send_jobs.end(), [id](const SendJob& j) { return j.id == id; });
  if (it == t.send_jobs.end()) return {};
  it->file_num += 1;
  if (it->file_num < it->files.size()) {
    (void)it->file.close();
    // Only the digest is sent now; the next file is opened when the controller confirms it.
    return one(digest_reply(id, static_cast<int32_t>(it->file_num), it->files[it->file_num]));
  }
  // Worked out before the erase, which makes the iterator invalid.
  const auto last = static_cast<int32_t>(it->files.size() - 1);
  t.send_jobs.erase(it);
  return one(done_reply(id, last));
}

// Reads one block per call, from the first open job in the list, so a later job waits while an
// earlier one is open.
std::vector<rp::Message> send_file_blocks(FileTransfers& t) {
  auto it = std::find_if(t.send_jobs.begin(), t.send_jobs.end(), [](const SendJob& j) { return j.open(); });
  if (it == t.send_jobs.end()) return {};
  // Copied out because the job may be gone by the time the replies are built.
  const int32_t id = it->id;
  const auto file_num = static_cast<int32_t>(it->file_num);
  std::vector<uint8_t> buffer(kFileBlockBytes);
  auto got = it->file.read_at(it->read_offset, buffer);
  if (!got) {
    // A read error ends the whole job, including the files not yet sent.
    remove_send_jobs(t, id);
    return one(error_reply(id, file_num, got.error().message()));
  }
  const size_t n = *got;
  // Advances by what was really read, so a short read leaves no gap before the next block.
  it->read_offset += n;
  buffer.resize(n);
  rp::FileResponse r;
  auto& b = r.mutable_block();
  b.id = id;
  b.file_num = file_num;
  b.blk_id = it->next_blk;
  b.data = rp::Bytes(std::move(buffer));
  it->next_blk += 1;
  auto out = one(response_message(std::move(r)));
  // A read of 0 bytes is the end of the file. Its empty block is still sent as the end mark, and
  // the next digest or the done reply follows it in the same list.
  if (n > 0) return out;
  for (auto& m : next_send_file(t, id)) out.push_back(std::move(m));
  return out;
}

namespace {

std::vector<rp::Message> on_upload_digest(FileTransfers& t, const rp::FileTransferDigest& d) {
  auto it = t.receive_jobs.find(d.id);
  if (it == t.receive_jobs.end()) return {};
  ReceiveJob& job = it->second;
  if (d.file_num < 0 || static_cast<size_t>(d.file_num) >= job.files.size()) {
    return one(error_reply(d.id, d.file_num, std::string(ft::kNoSuchFileNum)));
  }
  const std::string final_path = join_local(local_path(job.path), job.files[static_cast<size_t>(d.file_num)].name);
  // Data gathers beside the target under another name, so an existing target stays as it is until
  // the closing rename.
  const std::string part_path = final_path + ".part";
  const auto parent = std::filesystem::path(final_path).parent_path();
  if (!parent.empty()) {
    if (auto err = create_folders(parent.string())) return one(error_reply(d.id, d.file_num, std::move(*err)));
  }
  // Opened before the job's current file is touched, so a failure here leaves that file in place.
  auto opened = platform::DiskFile::open_replace(part_path);
  if (!opened) return one(error_reply(d.id, d.file_num, opened.error().message()));
  if (job.current) job.current->finished = true;  // an unfinished earlier file stays on disk as it is
  auto file = std::make_unique<ReceiveFile>();
  file->final_path = final_path;
  file->part_path = part_path;
  file->file = std::move(*opened);
  file->file_num = d.file_num;
  job.current = std::move(file);
  rp::Message m;
  auto& c = m.mutable_file_action().mutable_send_confirm();
  c.id = d.id;
  c.file_num = d.file_num;
  // Block 0 is asked for every time: an upload starts from the beginning, matching the freshly
  // opened file.
  c.set_offset_blk(0);
  return one(std::move(m));
}

std::vector<rp::Message> on_upload_block(FileTransfers& t, const rp::FileTransferBlock& b) {
  auto it = t.receive_jobs.find(b.id);
  if (it == t.receive_jobs.end()) return {};
  ReceiveJob& job = it->second;
  // Blocks for a file other than the open one are dropped without a reply, as are those that come
  // after the file was ended.
  if (!job.current || job.current->file_num != b.file_num) return {};
  if (b.data.empty()) {
    // Taken out of the job first, so on every way out the job has no current file and this
    // object's destructor decides what happens to the partial one.
    std::unique_ptr<ReceiveFile> file = std::move(job.current);
    (void)file->file.close();
    if (auto st = platform::rename_path(file->part_path, file->final_path); !st) {
      return one(error_reply(b.id, b.file_num, st.error().message()));  // `file` deletes the partial file
    }
    // Set only once the rename has worked; before that the destructor would still delete the
    // partial file.
    file->finished = true;
    return {};
  }
  auto bytes = ft::upload_block_bytes(b.data.span(), b.compressed);
  if (!bytes) return one(error_reply(b.id, b.file_num, std::string(ft::kCannotDecompress)));
  ReceiveFile& file = *job.current;
  // Each block goes right after the bytes already written. Its blk_id is not consulted, so blocks
  // must arrive in order.
  if (auto st = file.file.write_at(file.written, *bytes); !st) {
    std::string text = st.error().message();
    // After this erase the references job and file are dead too, so the error text was taken
    // beforehand.
    t.receive_jobs.erase(it);  // discards the partial file
    return one(error_reply(b.id, b.file_num, std::move(text)));
  }
  file.written += bytes->size();
  return {};
}

}  // namespace

std::vector<rp::Message> receive_file_block(FileTransfers& t, const rp::FileResponse& response) {
  using Case = rp::FileResponse::UnionCase;
  switch (response.union_case()) {
    case Case::kBlock:
      return on_upload_block(t, *response.block());
    case Case::kDigest:
      return on_upload_digest(t, *response.digest());
    case Case::kDone: {
      const auto& d = *response.done();
      // Erasing the job discards a file whose empty closing block has not arrived. The done reply
      // is sent even when the id is unknown.
      t.receive_jobs.erase(d.id);
      return one(done_reply(d.id, d.file_num));
    }
    case Case::kError: {
      // An error from the controller ends the transfer in whichever direction the id is used, and
      // gets no reply.
      const int32_t id = response.error()->id;
      t.receive_jobs.erase(id);
      remove_send_jobs(t, id);
      return {};
    }
    default:
      return {};
  }
}

}  // namespace pemvo::rd_host
