/*
 * Keeps at most one download and moves it from open through write to finish or cancel. The bytes
 * collect in a partial file in the destination's own folder, so the closing rename stays within
 * one directory and the destination is untouched until then. A mutex guards the active record, and
 * write and finish must give the id that open stored, or they are answered as cancelled.
 */
#include "files/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/encoding.h"

namespace pemvo::desktop {

std::filesystem::path partial_path(const std::filesystem::path& destination, uint64_t nonce) {
  std::string name = destination.filename().string();
  const size_t dot = name.rfind('.');
  // "report.tar.gz" with nonce 42 gives "report.tar.000000000000002a.pemvo-part"; ".profile" keeps
  // its whole name, since its only dot comes first.
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  name += fmt::format(".{:016x}.pemvo-part", nonce);
  return destination.parent_path() / name;
}

std::string save_dialog_name(std::string_view host_name) {
  const size_t cut = host_name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? host_name : host_name.substr(cut + 1);
  // A name that ends in a separator, such as "docs/", leaves an empty last part.
  if (last.empty() || last == "." || last == "..") return kFallbackSaveName;
  return std::string(last);
}

Downloads::~Downloads() {
  std::lock_guard lk(mu_);
  if (active_) discard(*active_);
}

void Downloads::discard(Active& a) {
  if (a.fd >= 0) ::close(a.fd);
  a.fd = -1;
  std::error_code ignored;
  std::filesystem::remove(a.partial, ignored);
}

base::Status Downloads::open(int32_t id, const std::filesystem::path& destination) {
  Active a;
  a.destination = destination;
  a.partial = partial_path(destination, random_.next_u64());
  a.id = id;
  a.fd = ::open(a.partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // Returning here leaves an older download running, because it is discarded only once the new
  // file exists.
  if (a.fd < 0) return base::Error::from_errno(errno);
  std::lock_guard lk(mu_);
  if (active_) discard(*active_);
  active_ = std::move(a);
  return base::ok_status();
}

base::Status Downloads::write(int32_t id, std::string_view data) {
  // Checked before decoding, which bounds the decoded chunk at 1,572,864 bytes.
  if (data.size() > kMaxChunkText) return base::Error(kChunkTooLarge);
  auto bytes = base::base64_decode(data);
  if (!bytes.ok()) return std::move(bytes).error();
  std::lock_guard lk(mu_);
  if (!active_ || active_->id != id) return base::Error(kDownloadCancelled);
  const uint8_t* p = bytes->data();
  size_t left = bytes->size();
  while (left > 0) {
    // One call may take fewer bytes than asked, so the loop moves on by what was written.
    const ssize_t n = ::write(active_->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::from_errno(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return base::ok_status();
}

base::Status Downloads::finish(int32_t id) {
  std::lock_guard lk(mu_);
  if (!active_ || active_->id != id) return base::Error(kDownloadCancelled);
  // Taken out first, so that success and failure alike end with no active download.
  Active a = std::move(*active_);
  active_.reset();
  if (::fsync(a.fd) != 0) {
    // Saved because the close and remove in discard can overwrite errno.
    const int err = errno;
    discard(a);
    return base::Error::from_errno(err);
  }
  ::close(a.fd);
  // Keeps discard from closing a descriptor number that may already belong to another file.
  a.fd = -1;
  if (std::rename(a.partial.c_str(), a.destination.c_str()) != 0) {
    const int err = errno;
    discard(a);
    return base::Error::from_errno(err);
  }
  discard(a);
  return base::ok_status();
}

void Downloads::cancel() {
  std::lock_guard lk(mu_);
  if (active_) discard(*active_);
  active_.reset();
}

bool Downloads::active() const {
  std::lock_guard lk(mu_);
  return active_.has_value();
}

}  // namespace pemvo::desktop
