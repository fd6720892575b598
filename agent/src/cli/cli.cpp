/*
 * Turns a typed command value back into the words that name it on the command line. command_words
 * hands the outer variant to words_of, which unwraps one variant level per call until it holds a
 * leaf record, and leaf_words then picks the literal for that type at compile time. The arguments
 * stored in the record play no part.
 */
#include "cli/cli.h"

#include <type_traits>

namespace pemvo::agent {

namespace {

// `T` is a leaf record, not a group variant. The final static_assert depends on `T`, so it fires
// only when a type without a branch is instantiated: a leaf added to a variant stops the build
// until its words are added here.
template <typename T>
const char* leaf_words() {
  using namespace cmd;
  if constexpr (std::is_same_v<T, TunnelInit>) return "tunnel init";
  else if constexpr (std::is_same_v<T, TunnelRun>) return "tunnel run";
  else if constexpr (std::is_same_v<T, VpnUp>) return "vpn up";
  else if constexpr (std::is_same_v<T, VpnFileCp>) return "vpn file cp";
  else if constexpr (std::is_same_v<T, VpnFileGet>) return "vpn file get";
  else if constexpr (std::is_same_v<T, VpnPing>) return "vpn ping";
  else if constexpr (std::is_same_v<T, VpnStatus>) return "vpn status";
  else if constexpr (std::is_same_v<T, RdServiceInstall>) return "rd service install";
  else if constexpr (std::is_same_v<T, RdServiceUninstall>) return "rd service uninstall";
  else if constexpr (std::is_same_v<T, RdServiceStatus>) return "rd service status";
  else if constexpr (std::is_same_v<T, RdServiceRun>) return "rd service run";
  else if constexpr (std::is_same_v<T, RdServiceWorker>) return "rd service worker";
  else if constexpr (std::is_same_v<T, RdUp>) return "rd up";
  else if constexpr (std::is_same_v<T, RdId>) return "rd id";
  else if constexpr (std::is_same_v<T, RdPassword>) return "rd password";
  else if constexpr (std::is_same_v<T, RdApprove>) return "rd approve";
  else if constexpr (std::is_same_v<T, TwoFaEnable>) return "rd 2fa enable";
  else if constexpr (std::is_same_v<T, TwoFaDisable>) return "rd 2fa disable";
  else if constexpr (std::is_same_v<T, ServiceInstall>) return "service install";
  else if constexpr (std::is_same_v<T, ServiceUninstall>) return "service uninstall";
  else if constexpr (std::is_same_v<T, ServiceStatus>) return "service status";
  else if constexpr (std::is_same_v<T, ServiceRun>) return "service run";
  else if constexpr (std::is_same_v<T, Update>) return "update";
  else static_assert(sizeof(T) == 0, "every leaf command has its words");
}

template <typename V>
std::string words_of(const V& v) {
  return std::visit(
      [](const auto& inner) -> std::string {
        using T = std::decay_t<decltype(inner)>;
        // Having index() is what tells a group from a leaf. A VpnFileCp is reached through
        // AgentCommand, VpnCommand and VpnFileCommand before "vpn file cp" is returned.
        if constexpr (requires { inner.index(); }) {
          return words_of(inner);
        } else {
          return leaf_words<T>();
        }
      },
      v);
}

}  // namespace

std::string command_words(const AgentCommand& command) { return words_of(command); }

}  // namespace pemvo::agent
