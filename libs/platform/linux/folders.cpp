/*
 * Looks up facts about paths, lists folders and removes or renames entries, turning each failed
 * system call into an errno-based error.
 */
#include "platform/folders.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pemvo::platform {

base::Result<PathFacts> path_facts(const std::string& path) {
  struct stat st {};
  // stat follows links, so type, size and time are the target's, and a dangling link is an error.
  // The lstat below looks at the link itself.
  if (::stat(path.c_str(), &st) != 0) return base::Error::from_errno(errno);
  PathFacts f;
  f.folder = S_ISDIR(st.st_mode);
  struct stat own {};
  f.link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  f.size = f.folder ? 0 : static_cast<std::uint64_t>(st.st_size);
  f.modified_unix = st.st_mtim.tv_sec;
  return f;
}

bool is_folder_itself(const std::string& path) {
  struct stat own {};
  // A link to a folder gives false here, though path_facts calls it a folder.
  return ::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode);
}

base::Result<std::vector<std::string>> folder_names(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return base::Error::from_errno(errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return base::Error::from_errno(err);
      return names;
    }
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
}

base::Status remove_folder(const std::string& folder) {
  // Only an empty folder can be removed.
  if (::rmdir(folder.c_str()) != 0) return base::Error::from_errno(errno);
  return {};
}

base::Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Error::from_errno(errno);
  return {};
}

base::Status rename_path(const std::string& from, const std::string& to) {
  // An existing file at `to` is replaced.
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Error::from_errno(errno);
  return {};
}

}  // namespace pemvo::platform
