// Typed values of a parsed pemvo-agent command line. The value mirrors the
// command tree one to one: one variant per command group, one record per leaf
// command whose fields are the leaf's arguments (named by their argument ids).
// Nothing after reading looks at the parser's own result again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pemvo::agent {

using Path = std::filesystem::path;

namespace cmd {

// tunnel
struct TunnelInit {
  std::string server;
  std::string token;
  std::optional<std::string> name;
  bool operator==(const TunnelInit&) const = default;
};
struct TunnelRun {
  Path config;
  std::optional<std::string> server;
  std::optional<std::string> token;
  std::optional<std::string> name;
  bool insecure = false;
  bool operator==(const TunnelRun&) const = default;
};

// vpn
struct VpnUp {
  std::string server;
  std::optional<std::string> auth_key;
  std::optional<std::string> hostname;
  std::optional<Path> state;
  bool insecure = false;
  std::optional<std::string> socks5;
  bool allow_incoming = false;
  std::optional<Path> filedrop_dir;
  bool no_filedrop = false;
  bool tun = false;
  std::optional<std::string> tun_name;
  bool accept_routes = false;
  bool operator==(const VpnUp&) const = default;
};
struct VpnFileCp {
  // Every positional value in command-line order: the files, then the peer.
  std::vector<std::string> args;
  std::optional<Path> state;
  bool operator==(const VpnFileCp&) const = default;
};
struct VpnFileGet {
  Path dir;
  std::optional<Path> state;
  bool operator==(const VpnFileGet&) const = default;
};
struct VpnPing {
  std::string peer;
  std::uint32_t count = 4;
  std::optional<Path> state;
  bool operator==(const VpnPing&) const = default;
};
struct VpnStatus {
  std::string server;
  std::optional<Path> state;
  bool insecure = false;
  bool operator==(const VpnStatus&) const = default;
};

// rd
struct RdServiceInstall {
  std::string server;
  std::string key;
  std::optional<Path> state;
  std::optional<std::string> hostname;
  bool operator==(const RdServiceInstall&) const = default;
};
struct RdServiceUninstall {
  bool purge = false;
  bool operator==(const RdServiceUninstall&) const = default;
};
struct RdServiceStatus {
  bool operator==(const RdServiceStatus&) const = default;
};
struct RdServiceRun {
  bool operator==(const RdServiceRun&) const = default;
};
struct RdServiceWorker {
  std::string stop_event;
  bool operator==(const RdServiceWorker&) const = default;
};
struct RdUp {
  std::string server;
  std::string key;
  std::optional<Path> state;
  std::optional<std::string> hostname;
  bool operator==(const RdUp&) const = default;
};
struct RdId {
  std::optional<Path> state;
  bool operator==(const RdId&) const = default;
};
struct RdPassword {
  // Exactly one of `password` and `--stdin` is given (the tree enforces it).
  // Not called `stdin`: that name is a macro of the C library on some systems.
  std::optional<std::string> password;
  bool use_stdin = false;
  std::optional<Path> state;
  bool operator==(const RdPassword&) const = default;
};
struct RdApprove {
  std::string mode;  // free text; the command turns it into a mode
  std::optional<Path> state;
  bool operator==(const RdApprove&) const = default;
};
struct TwoFaEnable {
  std::optional<Path> state;
  bool operator==(const TwoFaEnable&) const = default;
};
struct TwoFaDisable {
  std::optional<Path> state;
  bool operator==(const TwoFaDisable&) const = default;
};

// service
struct ServiceInstall {
  std::string server;
  std::string token;
  std::optional<std::string> name;
  std::vector<std::string> allow;  // each --allow in command-line order
  bool insecure = false;
  bool operator==(const ServiceInstall&) const = default;
};
struct ServiceUninstall {
  bool purge = false;
  bool operator==(const ServiceUninstall&) const = default;
};
struct ServiceStatus {
  bool operator==(const ServiceStatus&) const = default;
};
struct ServiceRun {
  bool operator==(const ServiceRun&) const = default;
};

// update
struct Update {
  std::optional<Path> config;
  bool check = false;
  bool operator==(const Update&) const = default;
};

}  // namespace cmd

// Each group is a variant over its sub-commands, in the order the tree
// registers them.
using TunnelCommand = std::variant<cmd::TunnelInit, cmd::TunnelRun>;
using VpnFileCommand = std::variant<cmd::VpnFileCp, cmd::VpnFileGet>;
using VpnCommand = std::variant<cmd::VpnUp, VpnFileCommand, cmd::VpnPing, cmd::VpnStatus>;
using RdServiceCommand = std::variant<cmd::RdServiceInstall, cmd::RdServiceUninstall,
                                      cmd::RdServiceStatus, cmd::RdServiceRun, cmd::RdServiceWorker>;
using TwoFaCommand = std::variant<cmd::TwoFaEnable, cmd::TwoFaDisable>;
using RdCommand = std::variant<RdServiceCommand, cmd::RdUp, cmd::RdId, cmd::RdPassword,
                               cmd::RdApprove, TwoFaCommand>;
using ServiceCommand = std::variant<cmd::ServiceInstall, cmd::ServiceUninstall, cmd::ServiceStatus,
                                    cmd::ServiceRun>;
using AgentCommand =
    std::variant<TunnelCommand, VpnCommand, RdCommand, ServiceCommand, cmd::Update>;

struct Cli {
  AgentCommand command;
  bool operator==(const Cli&) const = default;
};

// The words of the leaf command, e.g. "vpn file cp"; used in messages.
std::string command_words(const AgentCommand& command);

}  // namespace pemvo::agent
