#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: does nothing when all packages are already present.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build g++ clang-14 libclang-rt-14-dev pkg-config git ccache mold
  # libraries
  libboost1.81-dev libfmt-dev libssl-dev libsodium-dev nlohmann-json3-dev libtomlplusplus-dev
  libcli11-dev libzstd-dev libqrencode-dev libnghttp2-dev libcurl4-openssl-dev libsimdjson-dev libidn2-dev
  protobuf-compiler libprotoc-dev libprotobuf-dev
  libopenh264-dev librav1e-dev libopus-dev libpulse-dev libyuv-dev
  # the H.264 bench's libx264 anchor
  libx264-dev
  libxcb1-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-randr0-dev libxcb-xtest0-dev
  libxcb-xfixes0-dev libxcb-xkb-dev libxkbcommon-dev libxkbcommon-x11-dev libx11-dev
  liblwip-dev libsystemd-dev libfontconfig-dev libfreetype-dev
  # the desktop shell: window, web view, tray over D-Bus
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # a font with Traditional Chinese glyphs for the approval box
  fonts-wqy-zenhei
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-protobuf python3-nacl python3-cryptography python3-zstandard python3-h2
  nginx libnginx-mod-stream nghttp2-client wrk python3-websockets
  dbus-daemon libglib2.0-bin openssl oathtool zbar-tools imagemagick xvfb x11-utils x11-xserver-utils xclip xdotool
  xserver-xorg-core xserver-xorg-video-dummy pulseaudio pulseaudio-utils sox
  socat curl iperf3 hyperfine ffmpeg dav1d rav1e svt-av1 opus-tools iproute2 nftables procps zstd
  wireguard-go wireguard-tools iputils-ping coturn microsocks
  # service units checked with systemd-analyze; a fake systemctl stands in for the manager
  systemd
  # the desktop page: headless Chromium, the web view's WebDriver and its H.264 decoding
  chromium webkit2gtk-driver gstreamer1.0-libav gstreamer1.0-plugins-bad
  # the desktop end to end: the web view's sound through pulsesink
  gstreamer1.0-plugins-good
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
