// The receive folder: partial files, claims and the listing of finished files.
#include <openssl/sha.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/unicode.h"
#include "filedrop/names.h"
#include "filedrop/receiver.h"

namespace pemvo::filedrop {
namespace fs = std::filesystem;

// Moving a claim empties the source's owner_, so a moved-from claim returns here and the path is
// released once, by the claim that ends up holding it.
PartialClaim::~PartialClaim() {
  if (!owner_) return;
  std::lock_guard lk(owner_->mu_);
  owner_->in_progress_.erase(path_);
}

FiledropReceiver::FiledropReceiver(fs::path folder, unsigned disk_threads)
    : folder_(std::move(folder)), workers_(disk_threads) {}

// The insert is both the test and the claim, under one lock, so two uploads can't both win the
// same path. The claim holds a shared_ptr to the receiver, which keeps mu_ and in_progress_ alive
// until the release; shared_from_this therefore needs a receiver owned by a shared_ptr, as
// filedrop_receiver_new makes it.
std::optional<PartialClaim> FiledropReceiver::claim_partial(const fs::path& partial) {
  {
    std::lock_guard lk(mu_);
    if (!in_progress_.insert(partial).second) return std::nullopt;
  }
  return PartialClaim(shared_from_this(), partial);
}

base::Result<std::shared_ptr<FiledropReceiver>> filedrop_receiver_new(const fs::path& folder, unsigned disk_threads) {
  PEMVO_CHECK(base::create_private_dir(folder));
  return std::make_shared<FiledropReceiver>(folder, disk_threads);
}

fs::path partial_path(const fs::path& folder, std::string_view sender_id, std::string_view name) {
  std::string plain = fmt::format("{}.{}{}", name, sender_id, kPartialSuffix);
  if (plain.size() <= 255) return folder / plain;
  std::string keyed(name);
  // The NUL keeps the two parts apart: without it, name "ab" with id "c" and name "a" with id "bc"
  // would hash alike.
  keyed.push_back('\0');
  keyed.append(sender_id);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(keyed.data()), keyed.size(), digest);
  return folder / (base::hex_encode(digest, 16) + std::string(kPartialSuffix));
}

std::vector<std::string> list_partials(const fs::path& folder, std::string_view sender_id) {
  const std::string suffix = fmt::format(".{}{}", sender_id, kPartialSuffix);
  std::vector<std::string> names;
  std::error_code ec;
  // An error ends the walk without being reported: an unreadable folder gives an empty list, a
  // later failure the names found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!base::is_valid_utf8(name) || !name.ends_with(suffix)) continue;
    // For sender id "n5", "a.txt.n5.partial" becomes "a.txt".
    name.resize(name.size() - suffix.size());
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::uint64_t> parse_range_start(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  value = trim(value);
  constexpr std::string_view kPrefix = "bytes=";
  // The length check asks for at least one character between "bytes=" and the dash, so "bytes=-"
  // fails while "bytes=0-" passes. Closed ranges such as "bytes=5-9" fail on the missing final
  // dash.
  if (!value.starts_with(kPrefix) || !value.ends_with('-') || value.size() < kPrefix.size() + 2) return std::nullopt;
  std::string_view number = trim(value.substr(kPrefix.size(), value.size() - kPrefix.size() - 1));
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so `out` can't wrap: 18446744073709551615 is still accepted, and
    // one more is refused at its last digit.
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

std::vector<ReceivedFile> list_received_files(const fs::path& folder) {
  std::vector<ReceivedFile> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Each entry has its own error code, so a file that vanishes during the walk is skipped
    // without ending the loop through `ec`.
    std::error_code entry_ec;
    // symlink_status looks at the link itself; following it would list a link as the file it
    // points to.
    const auto type = it->symlink_status(entry_ec).type();
    if (entry_ec || type == fs::file_type::directory || type == fs::file_type::symlink) continue;
    std::string name = it->path().filename().string();
    if (!base::is_valid_utf8(name) || name.ends_with(kPartialSuffix)) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    files.push_back(ReceivedFile{std::move(name), size});
  }
  std::stable_sort(files.begin(), files.end(), [](const ReceivedFile& a, const ReceivedFile& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.size < b.size;
  });
  return files;
}

}  // namespace pemvo::filedrop
