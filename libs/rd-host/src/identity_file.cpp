// Reading, creating and saving rd-identity.json.
#include <fmt/format.h>


#include "base/fs.h"
#include "base/json.h"
#include "base/unicode.h"
#include "rd_host/host_key.h"
#include "rd_host/identity.h"

namespace pemvo::rd_host {

base::Result<Identity> parse_identity(std::string_view text) {
  namespace json = base::json;
  // Built once and reused. Unknown members are skipped, so a file with additional fields still
  // loads, but saving an Identity read from it writes only the members known here.
  static const json::Record<Identity> record(
      "struct Identity",
      {json::member<&Identity::id>("id", json::Need::required),
       json::member<&Identity::uuid>("uuid", json::Need::required),
       json::member<&Identity::sign_key>("sign_key", json::Need::required),
       json::member<&Identity::salt>("salt", json::Need::required),
       json::member<&Identity::password>("password", json::Need::required),
       json::member<&Identity::totp>("totp"), json::member<&Identity::approve>("approve")},
      json::RecordOptions{.unknown = json::Unknown::skip, .allow_array = false});
  return record.parse(text);
}

// Leaves totp and approve empty, so identity_to_json omits both; an empty approval text parses as
// Password.
Identity new_identity() {
  HostKey key = generate_signing_key();
  Identity id;
  id.id = new_device_id();
  id.uuid = random_uuid_text();
  id.sign_key = sign_key_text(key);
  id.salt = random_text(8);
  id.password = random_text(10);
  return id;
}

namespace {

// Follows a chain of symbolic links so that a save replaces the file a link
// names rather than the link itself.
std::filesystem::path resolve_links(std::filesystem::path p) {
  // The limit ends the walk when links form a cycle.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec)) || ec) break;
    std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    // A relative target counts from the link's own directory: /a/link pointing to b/id.json gives
    // /a/b/id.json.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

// The identity's callers show the system's message alone, without the file
// helpers' context line.
base::Error system_error(const base::Error& e) {
  // Errors without a system code, which have no such message, pass through unchanged.
  return e.code() ? base::Error::from_code(e.code()) : e;
}

}  // namespace

base::Result<Identity> read_identity(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text.ok()) return system_error(text.error());
  if (!base::is_valid_utf8(*text)) return base::Error("stream did not contain valid UTF-8");
  return parse_identity(*text);
}

base::Result<Identity> load_identity(const std::filesystem::path& path) {
  auto read = read_identity(path);
  // Only a missing file leads to a new identity. A file that is unreadable or malformed is
  // reported instead, because replacing it would lose the device's ID and key.
  if (!read.ok() && read.error().code() == std::errc::no_such_file_or_directory) {
    Identity fresh = new_identity();
    // An identity that could not be saved is not returned, since the next start would draw a
    // different one.
    PEMVO_CHECK(save_identity(fresh, path));
    return fresh;
  }
  return read;
}

base::Status save_identity(const Identity& identity, const std::filesystem::path& path) {
  // Links are resolved first, so that both the directory creation and the atomic replacement work
  // on the real file's location.
  const std::filesystem::path target = resolve_links(path);
  // A bare file name has no parent, and then there is no directory to create.
  if (target.has_parent_path()) {
    if (auto st = base::create_private_dir(target.parent_path()); !st.ok())
      return system_error(st.error());
  }
  if (auto st = base::write_file_atomic(target, identity_to_json(identity)); !st.ok())
    return system_error(st.error());
  return {};
}

}  // namespace pemvo::rd_host
