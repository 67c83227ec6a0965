#!/usr/bin/env bash
# Whole-render figures, each measured in the same run:
#   1. a 60-second storyboard (one locale, mp4 + gif) against its own duration;
#   2. the same with a second and a third locale in master mode: what each further locale adds;
#   3. what a further locale adds within one render: four locales in master mode, the time from
#      one locale's "subtitles" progress line to the next (its burn, with the previous locale's
#      GIF made alongside). Two whole renders differ by the machine's drift as well, which on a
#      shared virtual machine can exceed a locale's cost; steps inside one render do not;
#   4. peak memory of a 500-action storyboard at 1080p.
# Usage: bench/render_timing.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
frim="$PWD/$build/frim"
ws=$(mktemp -d /tmp/frim-timing-XXXXXX)
port=${FRIM_BENCH_PORT:-4391}
"$PWD/$build/tools/serve_static" "$PWD/examples/product-tour/site" "$port" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null || true; rm -rf "$ws"' EXIT
sleep 0.3
cp examples/product-tour/logo.png "$ws/"  # the example's brand logo

# The example, stretched to 60 s by its waits, on this port.
python3 - "$ws" "$port" <<'PY'
import re, sys
ws, port = sys.argv[1], sys.argv[2]
src = open('examples/product-tour/frim.yaml').read().replace('http://127.0.0.1:4173/', f'http://127.0.0.1:{port}/')
# 60 s: stretch the final wait.
src = src.rstrip('\n') + '\n        - type: wait\n          ms: 48600\n'
open(f'{ws}/sixty.yaml', 'w').write(src)
# 500 actions: the intro scene's goto, then moves, clicks, highlights and waits in turn.
head = src.split('scenes:')[0]
acts = [f"        - type: goto\n          url: http://127.0.0.1:{port}/\n"]
kinds = ["        - type: move\n          selector: '#email'\n",
         "        - type: highlight\n          selector: '#card-summary'\n",
         "        - type: click\n          selector: '#signin'\n",
         "        - type: wait\n          ms: 300\n"]
for i in range(499):
    acts.append(kinds[i % 4])
open(f'{ws}/many.yaml', 'w').write(head + "scenes:\n    - id: many\n      actions:\n" + ''.join(acts))
PY

measure() { # label, args...
  local label=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$ws/rss" "$frim" render --workspace "$ws" --ci "$@" > "$ws/result.json" 2> "$ws/err.log" || {
    echo "$label: render failed"; tail -5 "$ws/err.log"; exit 1; }
  t1=$(date +%s.%N)
  local secs rss dur
  secs=$(python3 -c "print($t1 - $t0)")
  rss=$(cat "$ws/rss")
  dur=$(python3 -c "import json;print(json.load(open('$ws/result.json'))['duration_ms']/1000)")
  printf '%-34s wall %7.1f s  video %6.1f s  ratio %5.2f  peak RSS of frim and its reaped children %6.0f MB\n' "$label" "$secs" "$dur" \
    "$(python3 -c "print($secs / $dur)")" "$(python3 -c "print($rss / 1024)")"
  echo "$secs" > "$ws/last"
}

measure "60 s board, en, mp4+gif" sixty.yaml --locales en --formats mp4,gif
one=$(cat "$ws/last")
measure "60 s board, en+ja (master), mp4+gif" sixty.yaml --locales en,ja --formats mp4,gif
two=$(cat "$ws/last")
measure "60 s board, en+ja+de (master), mp4+gif" sixty.yaml --locales en,ja,de --formats mp4,gif
three=$(cat "$ws/last")
# One locale renders in direct mode; from two on, in master mode (a caption-free master, then a
# burn and a GIF per locale). Each step, as a share of the board's 60 s and of the one-locale time.
python3 - "$one" "$two" "$three" <<'PY'
import sys
one, two, three = map(float, sys.argv[1:])
print(f"second locale (direct -> master) adds {two - one:5.1f} s = {(two - one) / 60:.2f} of the duration, {(two - one) / one:.2f} of the one-locale time")
print(f"third locale (master -> master)  adds {three - two:5.1f} s = {(three - two) / 60:.2f} of the duration, {(three - two) / one:.2f} of the one-locale time")
PY
# Four locales, progress lines stamped as they arrive.
"$frim" render --workspace "$ws" sixty.yaml --locales en,ja,de,fr --formats mp4,gif 2>&1 >/dev/null |
  python3 -c '
import sys, time
t0 = time.monotonic()
for line in sys.stdin:
    print(f"{time.monotonic() - t0:.3f} {line.rstrip()}", flush=True)
print(f"{time.monotonic() - t0:.3f} exited", flush=True)
' > "$ws/steps.log"
python3 - "$ws/steps.log" "$one" <<'PY'
import statistics, sys
one = float(sys.argv[2])
stamps, end = [], 0.0
for line in open(sys.argv[1]):
    t, _, rest = line.partition(" ")
    end = float(t)
    if rest.startswith("subtitles "):
        stamps.append((float(t), rest.split()[-2]))
if len(stamps) < 2:
    sys.exit("four locales: no burns reported (an FFmpeg without the ass filter renders in direct mode)")
steps = [b[0] - a[0] for a, b in zip(stamps, stamps[1:])]
for (t, loc), d in zip(stamps[1:], steps):
    print(f"four locales: burn of {loc} starts at {t:5.1f} s, {d:4.1f} s after the previous locale's")
print(f"four locales: last burn to the end (its burn and GIF) {end - stamps[-1][0]:5.1f} s")
m = statistics.median(steps[1:]) if len(steps) > 1 else steps[0]
print(f"a further locale in master mode adds {m:5.1f} s (median of the steps between burns after the first) = "
      f"{m / 60:.2f} of the duration, {m / one:.2f} of the one-locale time")
PY
measure "500 actions, 1080p, en, mp4" many.yaml --locales en --formats mp4
