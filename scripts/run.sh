#!/usr/bin/env bash
# Builds pemvo-agent and runs its main job on the embedded default: the
# remote-desktop host (`pemvo-agent rd up`) registered with the stand-in ID
# server and relay on loopback, reached through the relay by the scripted
# controller, which logs in with the host's password, checks the host's
# answers and hangs up. A private X server gives the host a screen to offer.
#
# --desktop: also builds pemvo-desktop and makes it the controller
# (scripts/rd_demo.py --desktop): the host on a private X server, the
# desktop on $DISPLAY when one is set, else on a second private one.
#
# --tunnel: the reverse tunnel instead (scripts/tunnel_demo.py): a local page
# published through the stand-in tunnel server and relay by `pemvo-agent
# tunnel run`, fetched with curl over HTTP/1.1 and HTTP/2.
#
# --mesh: the mesh VPN instead (scripts/mesh_demo.py, as root): two nodes
# (`pemvo-agent vpn up`) in network namespaces it makes, against the stand-in
# control server with its DERP relay; `vpn status`, `vpn ping` through the
# relay and then direct, a page through the SOCKS5 proxy, `vpn file cp` and
# `vpn file get`.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: bash scripts/run.sh [--desktop | --tunnel | --mesh]"
road=rd
for arg in "$@"; do
  case "$arg" in
    --desktop) road=desktop ;;
    --tunnel) road=tunnel ;;
    --mesh) road=mesh ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ "$#" -le 1 ] || { echo "$usage" >&2; exit 2; }
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEMVO_BUILD_TESTS=OFF -DPEMVO_BUILD_BENCH=OFF
if [ "$road" = desktop ]; then
  cmake --build build -j "$(nproc)" --target pemvo-agent pemvo-desktop
  ./build/agent/pemvo-agent --version
  exec /usr/bin/python3 scripts/rd_demo.py --desktop --agent build/agent/pemvo-agent \
    --desktop-binary build/apps/desktop/pemvo-desktop
fi
cmake --build build -j "$(nproc)" --target pemvo-agent
./build/agent/pemvo-agent --version
case "$road" in
  tunnel) exec /usr/bin/python3 scripts/tunnel_demo.py --agent build/agent/pemvo-agent ;;
  mesh) exec /usr/bin/python3 scripts/mesh_demo.py --agent build/agent/pemvo-agent ;;
esac

if [ -z "${DISPLAY:-}" ]; then
  tmp=$(mktemp -d)
  Xvfb -displayfd 5 -screen 0 1280x720x24 -nolisten tcp 5>"$tmp/display" 2>/dev/null &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
  for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n 1 "$tmp/display")"
fi
/usr/bin/python3 scripts/rd_demo.py --agent build/agent/pemvo-agent
