/*
 * Puts new contents in place by filling a temporary file beside the target and renaming it over
 * the old one. Links are resolved and folders made first, because both decide where the temporary
 * file goes. Up to the rename, a failure removes the temporary file and leaves the old one
 * untouched.
 */
#include "private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace pemvo::rd_host::detail {
namespace {

namespace fs = std::filesystem;

// Follows links in the last path component only. A missing file ends the walk, so a dangling link
// yields the place where its target is to be created. The limit of 40 ends a loop of links.
fs::path resolve_links(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::error_code ec;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative target counts from the link's folder: /a/key pointing to ../b/key becomes
    // /a/../b/key.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

base::Status make_folders(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::from_errno(ENOTDIR);
  }
  if (errno != ENOENT) return base::Error::from_errno(errno);
  // The root is its own parent, so the comparison stops the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) PEMVO_CHECK(make_folders(dir.parent_path()));
  // EEXIST means that someone else made the folder after the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Error::from_errno(errno);
  return {};
}

base::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::from_errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Status replace_private_file(const fs::path& path, std::string_view data) {
  const fs::path target = resolve_links(path);
  const fs::path dir = target.parent_path();
  PEMVO_CHECK(make_folders(dir));

  struct stat old;
  const bool replacing = ::stat(target.c_str(), &old) == 0;
  if (replacing && S_ISDIR(old.st_mode)) return base::Error::from_errno(EISDIR);

  // rename cannot cross file systems, hence the same folder. mkstemp fills in the X's in place, so
  // tmpl then holds the name to unlink.
  std::string tmpl = (dir.empty() ? fs::path(".") : dir) / ("." + target.filename().string() + ".tmp-XXXXXX");
  int fd = ::mkstemp(tmpl.data());  // created 0600
  if (fd < 0) return base::Error::from_errno(errno);
  // Takes errno as an argument, before close and unlink can change it.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return base::Error::from_errno(err);
  };
  if (replacing) {
    // Keep who may read the secret exactly as it was. Changing the owner
    // needs privileges we may not have; the mode is applied regardless.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) return fail(errno);
    // After fchown, which may clear the set-ID bits.
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno);
  }
  if (auto st = write_all(fd, data); !st.ok()) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::move(st).error();
  }
  // The data must reach the disk before the rename does, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return base::Error::from_errno(err);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return base::Error::from_errno(err);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace pemvo::rd_host::detail
