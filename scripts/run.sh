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
set -euo pipefail
cd "$(dirname "$0")/.."
desktop=0
for arg in "$@"; do
  case "$arg" in
    --desktop) desktop=1 ;;
    *) echo "usage: bash scripts/run.sh [--desktop]" >&2; exit 2 ;;
  esac
done
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEMVO_BUILD_TESTS=OFF -DPEMVO_BUILD_BENCH=OFF
if [ "$desktop" = 1 ]; then
  cmake --build build -j "$(nproc)" --target pemvo-agent pemvo-desktop
  ./build/agent/pemvo-agent --version
  exec /usr/bin/python3 scripts/rd_demo.py --desktop --agent build/agent/pemvo-agent \
    --desktop-binary build/apps/desktop/pemvo-desktop
fi
cmake --build build -j "$(nproc)" --target pemvo-agent
./build/agent/pemvo-agent --version

if [ -z "${DISPLAY:-}" ]; then
  tmp=$(mktemp -d)
  Xvfb -displayfd 5 -screen 0 1280x720x24 -nolisten tcp 5>"$tmp/display" 2>/dev/null &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
  for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n 1 "$tmp/display")"
fi
/usr/bin/python3 scripts/rd_demo.py --agent build/agent/pemvo-agent
