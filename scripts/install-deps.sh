#!/usr/bin/env bash
# Installs every Debian package this project needs. Safe to run again.
set -euo pipefail
PKGS=(
  build-essential g++ cmake ninja-build pkg-config git
  libtbb-dev libcli11-dev libfmt-dev zlib1g-dev libdeflate-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libhdf5-dev python3-h5py
  g++-aarch64-linux-gnu qemu-user
  clang libclang-rt-14-dev clang-format
  python3-distributed
  libhnswlib-dev libfaiss-dev
  python3 python3-numpy python3-dev python3-pytest pybind11-dev time
  python3-pip python3-setuptools python3-wheel python3-venv python3-matplotlib
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
