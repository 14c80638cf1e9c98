#!/usr/bin/env bash
# Builds the libFuzzer targets (scripts/build.sh fuzz), replays every saved
# finding in fuzz/regressions/<target>/, then fuzzes each target for a bounded
# time starting from its seed corpus in fuzz/corpus/<target>/.
# QUARVO_FUZZ_SECONDS sets the time per target (default 60); arguments name a
# subset of targets. A crash leaves its input in <build root>/fuzz-artifacts/:
# fix it, then keep the input in fuzz/regressions/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${QUARVO_FUZZ_SECONDS:-60}"
root="${QUARVO_BUILD_ROOT:-build}"
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(fuzz_npy_header fuzz_direct_read fuzz_raw_ids fuzz_load_index
  fuzz_deflate_join fuzz_gzip_source fuzz_data_set_files)

bash scripts/build.sh fuzz
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
artifacts="$root/fuzz-artifacts"
mkdir -p "$artifacts"

for target in "${targets[@]}"; do
  exe="$root/fuzz/fuzz/$target"
  regressions="fuzz/regressions/$target"
  mapfile -t saved < <(find "$regressions" -type f ! -name '.gitkeep' 2>/dev/null | sort)
  if [ "${#saved[@]}" -gt 0 ]; then
    echo "== $target: replaying ${#saved[@]} saved findings"
    "$exe" -rss_limit_mb=2048 -timeout=20 "${saved[@]}"
  fi
  echo "== $target: fuzzing for ${seconds}s"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$work" "fuzz/corpus/$target"
  rm -rf "$work"
  trap - EXIT
done
