#include "rd_host/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/unicode.h"

#include "rd_core/file_transfer.h"

namespace pemvo::rd_host {

namespace rp = rd_proto;
namespace ft = rd_core::ft;

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
OwnedFd::~OwnedFd() { reset(); }
void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ReceiveFile::~ReceiveFile() {
  if (!finished && !part_path.empty()) {
    file.reset();
    ::unlink(part_path.c_str());  // a failure to delete is ignored
  }
}

bool FileTransfers::sending() const {
  for (const auto& job : send_jobs) {
    if (job.open()) return true;
  }
  return false;
}

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string local_path(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string home_folder() {
  if (const char* v = std::getenv("USERPROFILE")) return v;
  if (const char* v = std::getenv("HOME")) return v;
  return "/";
}

namespace {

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
  d.path = base::to_valid_utf8(path);
  d.entries = std::move(entries);
  return response_message(std::move(r));
}

rp::Message digest_reply(int32_t id, int32_t file_num, const rp::FileEntry& entry) {
  rp::FileResponse r;
  auto& d = r.mutable_digest();
  d.id = id;
  d.file_num = file_num;
  d.last_modified = entry.modified_time;
  d.file_size = entry.size;
  return response_message(std::move(r));
}

void remove_send_jobs(FileTransfers& t, int32_t id) {
  std::erase_if(t.send_jobs, [id](const SendJob& j) { return j.id == id; });
}

SendJob* first_send_job(FileTransfers& t, int32_t id) {
  for (auto& j : t.send_jobs) {
    if (j.id == id) return &j;
  }
  return nullptr;
}

std::string resolved_or_home(const std::string& text) { return text.empty() ? home_folder() : text; }

// Creates the folder and its missing parents; an existing folder is no error.
std::optional<std::string> create_folders(const std::string& local) {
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
  if (last.empty() || last == "." || last == ".." || p == "/") {
    return (std::filesystem::path(local) / name).string();
  }
  return p.substr(0, slash == std::string::npos ? 0 : slash + 1) + name;
}

std::vector<rp::Message> one(rp::Message m) {
  std::vector<rp::Message> out;
  out.push_back(std::move(m));
  return out;
}

std::vector<rp::Message> on_send_request(FileTransfers& t, const rp::FileTransferSendRequest& req) {
  const std::string path = resolved_or_home(req.path);
  const std::string local = local_path(path);
  struct ::stat st {};
  if (::stat(local.c_str(), &st) != 0) return one(error_reply(req.id, 0, os_error_text(errno)));
  std::vector<rp::FileEntry> files;
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(make_file_entry("", st, false));
  } else {
    std::string error;
    auto listed = list_all_files(local, req.include_hidden, &error);
    if (!listed) return one(error_reply(req.id, 0, std::move(error)));
    files = std::move(*listed);
  }
  std::vector<rp::Message> out;
  out.push_back(directory_reply(req.id, path, files));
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

std::vector<rp::Message> on_send_confirm(FileTransfers& t, const rp::FileTransferSendConfirmRequest& c) {
  SendJob* job = first_send_job(t, c.id);
  if (!job) return {};
  if (c.file_num < 0 || job->file_num != static_cast<uint64_t>(c.file_num)) return {};
  uint64_t offset = 0;
  if (auto blk = c.offset_blk()) offset = *blk;
  if (auto skip = c.skip(); skip && *skip) return next_send_file(t, c.id);
  const auto& entry = job->files[job->file_num];
  const std::string file = join_local(job->path, entry.name);
  const auto file_num = static_cast<int32_t>(job->file_num);
  OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    remove_send_jobs(t, c.id);
    return one(error_reply(c.id, file_num, os_error_text(err)));
  }
  if (::lseek(fd.get(), static_cast<off_t>(offset * kFileBlockBytes), SEEK_SET) < 0) {
    const int err = errno;
    fd.reset();
    remove_send_jobs(t, c.id);
    return one(error_reply(c.id, file_num, os_error_text(err)));
  }
  job->file = std::move(fd);
  job->next_blk = static_cast<uint32_t>(offset);
  return {};
}

std::vector<rp::Message> on_rename(const rp::FileRename& r) {
  if (!ft::check_new_name(r.new_name)) return one(error_reply(r.id, 0, std::string(ft::kRenameHasPath)));
  const std::string from = local_path(r.path);
  const std::string to = renamed_path(from, r.new_name);
  if (::rename(from.c_str(), to.c_str()) != 0) return one(error_reply(r.id, 0, os_error_text(errno)));
  return one(done_reply(r.id, 0));
}

}  // namespace

rp::FileEntry make_file_entry(std::string name, const struct ::stat& st, bool link) {
  rp::FileEntry e;
  const bool folder = S_ISDIR(st.st_mode);
  e.is_hidden = !name.empty() && name.front() == '.';
  if (folder) {
    e.entry_type = link ? rp::FileType::kDirLink : rp::FileType::kDir;
  } else {
    e.entry_type = link ? rp::FileType::kFileLink : rp::FileType::kFile;
  }
  e.size = folder ? 0 : static_cast<uint64_t>(st.st_size);
  e.modified_time = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
  e.name = base::to_valid_utf8(name);
  return e;
}

// Collects the names in `folder` (without "." and ".."); the system's error
// text when it cannot be read to the end.
static std::optional<std::string> read_dir_names(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return os_error_text(errno);
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return os_error_text(err);
      return std::nullopt;
    }
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
}

std::optional<std::vector<rp::FileEntry>> list_directory(const std::string& folder, bool include_hidden,
                                                        std::string* error) {
  std::vector<std::string> names;
  if (auto err = read_dir_names(folder, names)) {
    if (error) *error = std::move(*err);
    return std::nullopt;
  }
  std::vector<rp::FileEntry> out;
  for (const auto& name : names) {
    const std::string full = folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
    struct ::stat st {};
    if (::stat(full.c_str(), &st) != 0) continue;  // e.g. a link to a missing target
    struct ::stat own {};
    const bool link = ::lstat(full.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    auto entry = make_file_entry(name, st, link);
    if (!include_hidden && entry.is_hidden) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::vector<rp::FileEntry>> list_all_files(const std::string& root, bool include_hidden,
                                                        std::string* error) {
  std::vector<std::string> stack{""};
  std::vector<rp::FileEntry> out;
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    auto listed = list_directory(join_local(root, rel), include_hidden, error);
    if (!listed) return std::nullopt;
    for (auto& entry : *listed) {
      std::string child = rel.empty() ? entry.name : rel + "\\" + entry.name;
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

std::optional<std::string> remove_empty_dir_tree(const std::string& folder) {
  std::vector<std::string> names;
  if (auto err = read_dir_names(folder, names)) return err;
  std::vector<std::string> subfolders;
  for (const auto& name : names) {
    const std::string full = folder + "/" + name;
    struct ::stat own {};
    if (::lstat(full.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) subfolders.push_back(full);
  }
  for (const auto& sub : subfolders) {
    if (auto err = remove_empty_dir_tree(sub)) return err;
  }
  if (::rmdir(folder.c_str()) != 0) return os_error_text(errno);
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
      } else if (::rmdir(local.c_str()) != 0) {
        err = os_error_text(errno);
      }
      if (err) return one(error_reply(r.id, 0, std::move(*err)));
      return one(done_reply(r.id, 0));
    }
    case Case::kRemoveFile: {
      const auto& r = *action.remove_file();
      if (::unlink(local_path(r.path).c_str()) != 0) return one(error_reply(r.id, r.file_num, os_error_text(errno)));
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
      t.receive_jobs.insert_or_assign(r.id, std::move(job));
      return {};
    }
    case Case::kSendConfirm:
      return on_send_confirm(t, *action.send_confirm());
    case Case::kCancel: {
      const int32_t id = action.cancel()->id;
      remove_send_jobs(t, id);
      t.receive_jobs.erase(id);
      return {};
    }
  }
  return {};
}

std::vector<rp::Message> next_send_file(FileTransfers& t, int32_t id) {
  auto it = std::find_if(t.send_jobs.begin(), t.send_jobs.end(), [id](const SendJob& j) { return j.id == id; });
  if (it == t.send_jobs.end()) return {};
  it->file_num += 1;
  if (it->file_num < it->files.size()) {
    it->file.reset();
    return one(digest_reply(id, static_cast<int32_t>(it->file_num), it->files[it->file_num]));
  }
  const auto last = static_cast<int32_t>(it->files.size() - 1);
  t.send_jobs.erase(it);
  return one(done_reply(id, last));
}

std::vector<rp::Message> send_file_blocks(FileTransfers& t) {
  auto it = std::find_if(t.send_jobs.begin(), t.send_jobs.end(), [](const SendJob& j) { return j.open(); });
  if (it == t.send_jobs.end()) return {};
  const int32_t id = it->id;
  const auto file_num = static_cast<int32_t>(it->file_num);
  std::vector<uint8_t> buffer(kFileBlockBytes);
  ssize_t n;
  do {
    n = ::read(it->file.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    remove_send_jobs(t, id);
    return one(error_reply(id, file_num, os_error_text(err)));
  }
  buffer.resize(static_cast<size_t>(n));
  rp::FileResponse r;
  auto& b = r.mutable_block();
  b.id = id;
  b.file_num = file_num;
  b.blk_id = it->next_blk;
  b.data = rp::Bytes(std::move(buffer));
  it->next_blk += 1;
  auto out = one(response_message(std::move(r)));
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
  const std::string part_path = final_path + ".part";
  const auto parent = std::filesystem::path(final_path).parent_path();
  if (!parent.empty()) {
    if (auto err = create_folders(parent.string())) return one(error_reply(d.id, d.file_num, std::move(*err)));
  }
  OwnedFd fd(::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return one(error_reply(d.id, d.file_num, os_error_text(errno)));
  if (job.current) job.current->finished = true;  // an unfinished earlier file stays on disk as it is
  auto file = std::make_unique<ReceiveFile>();
  file->final_path = final_path;
  file->part_path = part_path;
  file->file = std::move(fd);
  file->file_num = d.file_num;
  job.current = std::move(file);
  rp::Message m;
  auto& c = m.mutable_file_action().mutable_send_confirm();
  c.id = d.id;
  c.file_num = d.file_num;
  c.set_offset_blk(0);
  return one(std::move(m));
}

bool write_all(int fd, const uint8_t* data, size_t size, int* err) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<rp::Message> on_upload_block(FileTransfers& t, const rp::FileTransferBlock& b) {
  auto it = t.receive_jobs.find(b.id);
  if (it == t.receive_jobs.end()) return {};
  ReceiveJob& job = it->second;
  if (!job.current || job.current->file_num != b.file_num) return {};
  if (b.data.empty()) {
    std::unique_ptr<ReceiveFile> file = std::move(job.current);
    file->file.reset();
    if (::rename(file->part_path.c_str(), file->final_path.c_str()) != 0) {
      const int err = errno;
      return one(error_reply(b.id, b.file_num, os_error_text(err)));  // `file` deletes the partial file
    }
    file->finished = true;
    return {};
  }
  auto bytes = ft::upload_block_bytes(b.data.span(), b.compressed);
  if (!bytes) return one(error_reply(b.id, b.file_num, std::string(ft::kCannotDecompress)));
  int err = 0;
  if (!write_all(job.current->file.get(), bytes->data(), bytes->size(), &err)) {
    t.receive_jobs.erase(it);  // discards the partial file
    return one(error_reply(b.id, b.file_num, os_error_text(err)));
  }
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
      t.receive_jobs.erase(d.id);
      return one(done_reply(d.id, d.file_num));
    }
    case Case::kError: {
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
