/*
 * Answers --version or --help on stdout with status 0, but only as the sole argument; everything
 * else, no argument included, prints the help to stderr and returns 2.
 */
#include <cstdio>
#include <cstring>

// Placeholder entry point: the full command tree replaces this.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("pemvo-agent 0.1.0");
    return 0;
  }
  const char* help =
      "Device-side daemon of Pemvo (reverse-tunnel client, VPN node with WireGuard over DERP; "
      "remote-desktop host to come)\n\nUsage: pemvo-agent <COMMAND>\n";
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(help, stdout);
    return 0;
  }
  std::fputs(help, stderr);
  return 2;
}
