/*
 * Works out where the local channel of a `vpn up` lives and claims it, so that a second one with
 * the same key file is turned away. The folder depends on the account and the environment, the
 * name on the key file's path; the client side derives its path through the same functions, so
 * both must see the same path and environment to meet.
 */
#include "vpn_node/instance.h"

#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/unicode.h"

namespace pemvo::vpn_node {

std::filesystem::path service_run_dir(const Env& env) {
  if (auto program_data = env.get("ProgramData")) return std::filesystem::path(*program_data) / "pemvo" / "run";
  return "/run/pemvo";
}

std::optional<std::filesystem::path> vpn_channel_dir(const Env& env) {
  if (platform::runs_as_system_account()) return service_run_dir(env);
  auto runtime = env.get_non_empty("XDG_RUNTIME_DIR");
  if (!runtime || std::filesystem::path(*runtime).is_relative()) return std::nullopt;
  return std::filesystem::path(*runtime) / "pemvo";
}

// Hashes the path text with 64-bit FNV-1a, so an empty path keeps the start value and gives
// pemvo-agent-vpn-cbf29ce484222325. The path is not normalized here: two spellings of one file
// give different names.
std::string vpn_channel_name(const std::filesystem::path& key_file) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : base::lossy_utf8(key_file.string())) {
    // Without the cast, a byte above 127 would be sign-extended where char is signed, and would
    // change the upper bits of the hash too.
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("pemvo-agent-vpn-{:x}", hash);
}

base::Result<std::filesystem::path> vpn_channel_path(const std::filesystem::path& key_file, const Env& env) {
  auto dir = vpn_channel_dir(env);
  if (!dir) return base::Error("XDG_RUNTIME_DIR is not set: no folder for the local channel");
  return *dir / vpn_channel_name(key_file);
}

base::Result<platform::LocalChannelClaim> claim_vpn_channel(const std::filesystem::path& key_file,
                                                            const Env& env) {
  auto claimed = vpn_channel_path(key_file, env);
  if (claimed.ok()) {
    auto bound = platform::LocalChannelClaim::claim(*claimed);
    if (bound.ok()) return std::move(*bound);
    claimed = std::move(bound).error();
  }
  // The system's text on one line, after what it concerns.
  return base::Error(fmt::format("這台好像已經有一個 `vpn up` 在跑（{}）", fmt::join(claimed.error().chain(), ": ")),
                     claimed.error().code());
}

}  // namespace pemvo::vpn_node
