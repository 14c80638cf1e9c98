# Helpers the benchmark scripts source (after setting `here` to bench/ and
# `repo` to the checkout): the quarvo-bulk to measure, the data generator and
# the figures of a `/usr/bin/time -v` report.

# The quarvo-bulk to measure: $QUARVO_BULK or the release build.
quarvo_bulk() {
  local path="${QUARVO_BULK:-$repo/build/release/quarvo-tools/quarvo-bulk}"
  [ -x "$path" ] || { echo "no quarvo-bulk at $path (set QUARVO_BULK)" >&2; return 1; }
  echo "$path"
}

# The data generator, compiled into DIR/bin (again when its source is newer).
data_generator() {
  local bin="$1/bin/generate_data"
  mkdir -p "$1/bin"
  if [ ! -x "$bin" ] || [ "$here/peers/generate_data.cpp" -nt "$bin" ]; then
    "${CXX:-g++}" -std=c++20 -O3 -march=native -o "$bin" "$here/peers/generate_data.cpp" >&2
  fi
  echo "$bin"
}

# The wall-clock seconds of a `/usr/bin/time -v` report.
wall_seconds() {
  awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$1"
}

# The peak resident set, in kB, of a `/usr/bin/time -v` report.
peak_rss_kb() {
  awk -F': ' '/Maximum resident set size/ {print $2}' "$1"
}
