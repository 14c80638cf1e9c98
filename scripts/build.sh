#!/usr/bin/env bash
# Configures and builds one configuration: release (default), asan, tsan or aarch64.
# Usage: scripts/build.sh [release|asan|tsan|aarch64|fuzz] [extra cmake args...]
# fuzz builds only the libFuzzer targets (clang, ASan+UBSan). QUARVO_TARGETS="a b"
# builds only those targets instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."
config="${1:-release}"; shift || true
jobs="${QUARVO_JOBS:-$(nproc)}"
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
case "$config" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DQUARVO_SANITIZE=address -DQUARVO_BUILD_BENCH=OFF) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVO_SANITIZE=thread -DQUARVO_BUILD_BENCH=OFF) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DQUARVO_FUZZ=ON -DQUARVO_BUILD_BENCH=OFF) ;;
  aarch64) args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DQUARVO_KERNELS_ONLY=ON) ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
root="${QUARVO_BUILD_ROOT:-build}"
cmake -S . -B "$root/$config" "${gen[@]}" "${args[@]}" "$@" >/dev/null
if [ "$config" = fuzz ]; then
  cmake --build "$root/$config" -j "$jobs" --target fuzzers
elif [ -n "${QUARVO_TARGETS:-}" ]; then
  read -r -a targets <<<"$QUARVO_TARGETS"
  cmake --build "$root/$config" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$root/$config" -j "$jobs"
fi
