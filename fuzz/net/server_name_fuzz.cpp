// ServerName::parse on arbitrary text (server names come from configuration
// and from the tunnel server's rules). A name it accepts must parse again to
// itself, and must be one the TLS library takes for SNI or the address check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/tls_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto name = pemvo::net::ServerName::parse(text);
  if (!name.ok()) return 0;
  auto again = pemvo::net::ServerName::parse(name->text());
  if (!again.ok() || again->kind() != name->kind() || again->text() != name->text()) std::abort();
  static auto config = pemvo::net::tls_client_config(false, {"h2"});
  if (!config.ok() || !(*config)->new_connection(*name).ok()) std::abort();
  return 0;
}
