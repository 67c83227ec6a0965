#!/usr/bin/env bash
# Re-rendering from kept footage, measured in one run on the bundled product tour and on the
# busy 60-second tour (bench/boards/busy.yaml): whole-process wall times of
#   1. a first render (films the page, keeps the take),
#   2. a caption-only change rendered with --reuse-take (no browser),
#   3. a preview of one frame once the take exists,
# each repeated and reported as the median, with the re-render's share of the first render.
# Usage: bench/take_timing.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
frim="$PWD/$build/frim"
root=$(mktemp -d /tmp/frim-takes-XXXXXX)
port=${FRIM_BENCH_PORT:-4392}
"$PWD/$build/tools/serve_static" "$PWD/examples/product-tour/site" "$port" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null || true; rm -rf "$root"' EXIT
sleep 0.3

# Wall seconds of one command, its output discarded; a failure stops the run.
wall() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > "$root/out.json" 2> "$root/err.log" || { echo "failed: $*" >&2; tail -5 "$root/err.log" >&2; exit 1; }
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0)"
}
median() { python3 -c "import statistics,sys; print(statistics.median(float(x) for x in sys.argv[1:]))" "$@"; }

bench() { # label, board file
  local label=$1 board=$2 ws="$root/$1"
  mkdir -p "$ws"
  cp examples/product-tour/logo.png "$ws/" 2>/dev/null || true
  sed "s#http://127.0.0.1:4173/#http://127.0.0.1:$port/#g" "$board" > "$ws/frim.yaml"
  local first=() again=() still=()
  for i in $(seq "$runs"); do
    rm -rf "$ws/out"
    first+=("$(wall "$frim" render --workspace "$ws" --ci --quiet)")
    # Only a caption's words change: the footage is the same.
    python3 - "$ws/frim.yaml" "$i" <<'PY'
import re, sys
p, i = sys.argv[1], sys.argv[2]
s = open(p).read()
s = re.sub(r"(en: ?\"?)(Lumen turns every meeting into notes\.)", lambda m: m.group(1) + f"Take {i} - " + m.group(2), s, count=1)
open(p, 'w').write(s)
PY
    again+=("$(wall "$frim" render --workspace "$ws" --ci --quiet --reuse-take)")
    grep -q '"outputs"' "$root/out.json"
    still+=("$(wall "$frim" preview --workspace "$ws" --at 2.5s --out out/still.png)")
  done
  local f a s
  f=$(median "${first[@]}"); a=$(median "${again[@]}"); s=$(median "${still[@]}")
  printf '%-16s first render %6.2f s   caption-only --reuse-take %6.2f s (%4.1f%% of first)   preview %5.0f ms   (median of %d; runs: %s | %s | %s)\n' \
    "$label" "$f" "$a" "$(python3 -c "print(100*$a/$f)")" "$(python3 -c "print(1000*$s)")" "$runs" \
    "${first[*]}" "${again[*]}" "${still[*]}"
}

bench product-tour examples/product-tour/frim.yaml
bench busy bench/boards/busy.yaml
