#!/usr/bin/env bash
# Builds the release configuration and runs every test, then cross-builds the
# kernels for aarch64 and runs their tests under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release
ctest --test-dir build/release --output-on-failure -j "$(nproc)"
bash scripts/build.sh aarch64
ctest --test-dir build/aarch64 --output-on-failure
