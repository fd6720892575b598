#!/usr/bin/env bash
# Builds pemvo-agent and runs its main job on the embedded default.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEMVO_BUILD_TESTS=OFF -DPEMVO_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)" --target pemvo-agent
./build/agent/pemvo-agent --version
./build/agent/pemvo-agent --help
