/*
 * Checks and encodes file names, hashes files, and moves a finished file into a folder under a
 * name that is still free. unique_file_name drives the move: it walks the names from
 * candidate_name, compares contents where one is taken, and hands a free one to place, which
 * settles races with other writers. The source disappears only once its bytes are in place or an
 * identical file has been found. The functions share no state, so what holds between concurrent
 * callers comes from the file system.
 */
#include "filedrop/names.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/unicode.h"
#include "platform/disk_file.h"

namespace pemvo::filedrop {
namespace fs = std::filesystem;

namespace {

bool ascii_upper_equals(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// Only the part before the first dot counts, in any case: "con.txt" and "Lpt1.tar.gz" are
// reserved, while "console.txt", "COM0" and "COM10" are not.
bool reserved_stem(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL"})
    if (ascii_upper_equals(stem, r)) return true;
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9')
    return ascii_upper_equals(stem.substr(0, 3), "COM") || ascii_upper_equals(stem.substr(0, 3), "LPT");
  return false;
}

bool forbidden_char(char32_t c) {
  // These are the control ranges below space and from DEL through 0x9F. They are tested on decoded
  // characters, because the same values occur as continuation bytes inside ordinary UTF-8 text.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool filedrop_name_ok(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (name == "." || name == "..") return false;
  // A finished file with this ending would be left out by list_received_files and could be taken
  // for a partial one by list_partials.
  if (name.ends_with(kPartialSuffix)) return false;
  for (size_t at = 0; at < name.size();) {
    const auto ch = base::decode_utf8(name, at);
    if (!ch || forbidden_char(ch->scalar)) return false;
    at += ch->length;
  }
  if (name.back() == ' ' || name.back() == '.' || name.front() == ' ') return false;
  return !reserved_stem(name);
}

std::string percent_encode_name(std::string_view name) { return base::percent_encode(name); }

std::optional<std::string> percent_decode_name(std::string_view text) {
  auto decoded = base::percent_decode(text);
  // Escapes can spell any byte, so the check has to follow the decoding: "%FF" decodes well but is
  // no UTF-8.
  if (!decoded.ok() || !base::is_valid_utf8(*decoded)) return std::nullopt;
  return std::move(*decoded);
}

base::Result<Sha256> sha256_file(const fs::path& path) {
  PEMVO_TRY(auto file, platform::DiskFile::open_read(path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<std::uint8_t> buf(262144);
  for (std::uint64_t at = 0;;) {
    PEMVO_TRY(size_t n, file.read_at(at, buf));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
    at += n;
    // A read shorter than the buffer is taken as the end, which saves one more empty read.
    if (n < buf.size()) break;
  }
  Sha256 out{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

namespace {

// The longest start of `text` that ends on a character boundary and takes
// at most `bytes` bytes.
std::string_view utf8_prefix(std::string_view text, size_t bytes) {
  // Past this check text[bytes] exists. The loop below steps back while the cut would fall inside
  // a character: a two-byte character with a limit of 1 gives an empty result.
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

}  // namespace

std::string candidate_name(std::string_view name, int i) {
  if (i == 0) return std::string(name);
  // Searching from the second character keeps ".bashrc" whole, giving ".bashrc (1)", while
  // "a.tar.gz" gives "a (1).tar.gz".
  const size_t dot = name.size() > 1 ? name.find('.', 1) : std::string_view::npos;
  std::string_view stem = name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  const std::string mark = fmt::format(" ({})", i);
  // Whole characters come off the end of the stem so that the candidate
  // stays a name the file system takes; the extension stays, unless it is
  // so long that not even the stem's first character would fit.
  const auto lead = stem.empty() ? std::nullopt : base::decode_utf8(stem, 0);
  const std::string_view first = stem.substr(0, stem.empty() ? 0 : lead ? lead->length : 1);
  if (first.size() + mark.size() + extension.size() > kMaxNameBytes) {
    stem = first;
    // The subtraction can't wrap: the first character takes at most 4 bytes and the mark at most 6
    // for the numbers up to 999 that unique_file_name uses.
    extension = utf8_prefix(extension, kMaxNameBytes - first.size() - mark.size());
  } else {
    // For 250 letters plus ".txt" and mark " (1)", the stem may keep 255 - 4 - 4 = 247 bytes, so
    // the result is exactly 255 long.
    stem = utf8_prefix(stem, kMaxNameBytes - mark.size() - extension.size());
  }
  return fmt::format("{}{}{}", stem, mark, extension);
}

namespace {

base::Error io_error(const std::error_code& ec) { return base::Error::from_code(ec); }

// Whether an existing entry holds exactly the source's bytes.
base::Result<bool> same_content(const fs::path& existing, const fs::path& source) {
  std::error_code ec;
  const auto existing_size = fs::file_size(existing, ec);
  if (ec) return io_error(ec);
  const auto source_size = fs::file_size(source, ec);
  if (ec) return io_error(ec);
  // Different sizes settle the question without reading either file.
  if (existing_size != source_size) return false;
  PEMVO_TRY(Sha256 a, sha256_file(existing));
  PEMVO_TRY(Sha256 b, sha256_file(source));
  return a == b;
}

// A path that is already gone counts as success, since fs::remove sets no error for it.
base::Status remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return io_error(ec);
  return {};
}

// Puts `source` at the free path `target`: link, else rename, else copy,
// none of which replaces a file that appeared there meanwhile.
base::Result<platform::Placed> place(const fs::path& source, const fs::path& target) {
  auto linked = platform::link_new(source, target);
  // Only a failed link leads on to the next method. A target that turns out to be taken is an
  // answer in itself and goes back to the caller, who picks another name.
  if (linked.ok()) {
    if (*linked == platform::Placed::placed) PEMVO_CHECK(remove_file(source));
    return linked;
  }
  auto renamed = platform::rename_new(source, target);
  // A rename takes the source away itself, so unlike the link and the copy it needs no removal
  // afterwards.
  if (renamed.ok()) return renamed;
  PEMVO_TRY(auto copied, platform::copy_new(source, target));
  if (copied == platform::Placed::placed) PEMVO_CHECK(remove_file(source));
  return copied;
}

}  // namespace

base::Result<UniqueName> unique_file_name(const fs::path& source, const fs::path& folder, std::string_view name) {
  for (int i = 0; i < 1000; ++i) {
    const fs::path candidate = folder / candidate_name(name, i);
    std::error_code ec;
    const auto st = fs::status(candidate, ec);
    // This look only saves work; place decides. A status error is therefore treated like a free
    // name, because place will not overwrite whatever is there.
    if (ec || !fs::exists(st)) {
      PEMVO_TRY(auto placed, place(source, candidate));
      if (placed == platform::Placed::placed) return UniqueName{candidate, false};
      continue;  // taken since the look
    }
    // Sending the same file again thus adds no copy: if "a.txt" differs but "a (1).txt" is
    // identical, the latter is returned as a duplicate. The search ends at the first free name, so
    // later numbers are not compared.
    PEMVO_TRY(bool same, same_content(candidate, source));
    if (same) {
      PEMVO_CHECK(remove_file(source));
      return UniqueName{candidate, true};
    }
  }
  return base::Error("同名的檔案太多");
}

// The unit is chosen from the exact byte count before rounding, so 1048575 shows as "1024.0 KiB"
// and only 1048576 becomes "1.0 MiB".
std::string format_size(std::uint64_t bytes) {
  constexpr double kKi = 1024.0;
  if (bytes < 1024) return fmt::format("{} B", bytes);
  const double b = static_cast<double>(bytes);
  if (bytes < 1048576ULL) return fmt::format("{:.1f} KiB", b / kKi);
  if (bytes < 1073741824ULL) return fmt::format("{:.1f} MiB", b / (kKi * kKi));
  return fmt::format("{:.1f} GiB", b / (kKi * kKi * kKi));
}

}  // namespace pemvo::filedrop
