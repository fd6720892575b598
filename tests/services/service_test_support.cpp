/*
 * Takes a file's SHA-256 from the updater's build check, or "unreadable" on failure.
 */
#include "service_test_support.h"

#include "update/install.h"

namespace pemvo::agent {

std::string file_digest(const std::filesystem::path& p) {
  auto b = update::current_build(p, "");
  return b.ok() ? b->sha256 : "unreadable";
}

}  // namespace pemvo::agent
