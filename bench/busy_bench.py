#!/usr/bin/env python3
"""Whole-render figures for a board that acts all the way through (bench/boards/busy.yaml).

Usage:
  bench/busy_bench.py [--build DIR] [--base DIR] [--rounds N] [--no-locales] [--no-long] [--long-base]
  bench/busy_bench.py --write-long   (re-writes bench/boards/busy-10min.yaml from busy.yaml)

  --build DIR   the frim build to measure (default: build)
  --base DIR    a second build (say, main before a change) measured in the same run: the two take
                turns, A B A B ..., so that a machine whose speed drifts treats both alike
  --rounds N    renders per build and figure (default 3); figures are medians
  --no-locales  skip figure 2; --no-long skip figure 3's ten-minute board
  --long-base   render the ten-minute board with the base build too. Beware: a build that keeps
                the whole GIF clip in memory needs about 1 GB per minute of video for it.

Needs: the builds' frim and tools/serve_static, ffmpeg and ffprobe, python3. Runs in a fresh
temporary workspace and serves the example site on 127.0.0.1 (port FRIM_BENCH_PORT, default 4397).

Figures (each printed per build, with the median over the rounds):
  1. one locale, MP4 + GIF at 1080p30, the 60 s busy board: wall time of the whole render
     (frim started to frim exited) and that time divided by the board's duration. Also the
     timeline of the run's FFmpeg processes (when each encode, GIF and probe ran).
  2. four locales en, ja, de, fr in master mode: what a further locale adds, measured inside
     one render as the time from one locale's "subtitles" progress line to the next (its burn,
     with the previous locale's GIF made alongside), median of the steps after the first,
     divided by the duration.
  3. memory: the sum over frim and every process it started, of each one's own peak resident set,
     for the 60 s board (from figure 1's
     runs) and for bench/boards/busy-10min.yaml, the same board ten times over (a 600 s board, one run). Given without
     Chromium (frim, FFmpeg, ffprobe: what the render itself controls) and with it; also the
     largest total resident at one instant (the memory the render needs at once), without and
     with Chromium. The growth from 60 s to 600 s is printed for both. Every FFmpeg and ffprobe
     run goes through a small wrapper (--ffmpeg-path) that logs its exact peak (/usr/bin/time
     %M, the kernel's maxrss when it ends); frim and Chromium's processes are sampled from /proc
     by bench/tree_peak.py (their high-water marks, every 50 ms; see there), as are the figures
     at one instant.
  4. same output: for the last round of figure 1, both builds' outputs side by side (sizes,
     rates, durations as ffprobe reports them) and the mean absolute difference of eight frames
     of the GIFs and of the MP4s (0..255; bench/gif_mad.py); and of each GIF against its own MP4
     brought to GIF size, which is mostly what the 256-colour palette costs. Captions are burnt by FFmpeg from
     the same ASS file in both, so caption timing shows as MP4 frames that differ around cues.
The load average is printed before and after, since other work on the machine skews every figure.
"""
import filecmp
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


LONG_HEADER = """# The busy board (busy.yaml) ten times over, scene ids numbered: a 10-minute board that acts all
# the way through, for the memory figure. Written by `bench/busy_bench.py --write-long` from
# busy.yaml; the benchmark refuses to run while the two disagree.
"""


def long_board(src):
    """busy.yaml repeated ten times, its scene ids numbered."""
    head, scenes = src.split("\nscenes:\n", 1)
    head = "\n".join(l for l in head.split("\n") if not l.startswith("#"))
    reps = []
    for k in range(10):
        reps.append(re.sub(r"(?m)^    - id: (\S+)$", lambda m: f"    - id: {m.group(1)}-{k}", scenes))
    return LONG_HEADER + head + "\nscenes:\n" + "".join(s if s.endswith("\n") else s + "\n" for s in reps)


def boards(ws, port):
    src = open(os.path.join(HERE, "boards", "busy.yaml")).read()
    long_src = open(os.path.join(HERE, "boards", "busy-10min.yaml")).read()
    if long_src != long_board(src):
        sys.exit("bench/boards/busy-10min.yaml is not busy.yaml ten times over: run bench/busy_bench.py --write-long")
    for name, text in (("busy.yaml", src), ("long.yaml", long_src)):
        with open(os.path.join(ws, name), "w") as f:
            f.write(text.replace("http://127.0.0.1:4173/", f"http://127.0.0.1:{port}/"))


def wrappers(ws):
    """FFmpeg and ffprobe, each run under /usr/bin/time, which logs the exact peak resident set of
    every run as it ends (short runs such as the probes are easily missed by sampling)."""
    d = os.path.join(ws, "bin")
    os.makedirs(d, exist_ok=True)
    for tool in ("ffmpeg", "ffprobe"):
        real = shutil.which(tool) or f"/usr/bin/{tool}"
        path = os.path.join(d, tool)
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\nexec /usr/bin/time -a -o "$FRIM_BENCH_RSS_LOG" -f "%M %e {tool}" {real} "$@"\n')
        os.chmod(path, 0o755)
    return os.path.join(d, "ffmpeg")


def render(build, ws, board, locales, tag):
    """Runs one render under the tree sampler; returns wall time, result, memory, FFmpeg runs, stamped stderr."""
    jpath = os.path.join(ws, f"{tag}.peak.json")
    rss_log = os.path.join(ws, f"{tag}.rss.log")
    open(rss_log, "w").close()
    cmd = [sys.executable, os.path.join(HERE, "tree_peak.py"), "--interval", "50", "--json", jpath, "--",
           os.path.join(build, "frim"), "render", "--workspace", ws, "--ci", board, "--locales", locales,
           "--formats", "mp4,gif", "--ffmpeg-path", wrappers(ws)]
    env = dict(os.environ, FRIM_BENCH_RSS_LOG=rss_log)
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    lines = []
    for line in p.stderr:
        lines.append((time.monotonic() - t0, line.rstrip("\n")))
    out = p.stdout.read()
    p.wait()
    wall = time.monotonic() - t0
    if p.returncode != 0:
        tail = "\n".join(l for _, l in lines if not l.startswith("chrome:"))[-2000:]
        sys.exit(f"{tag}: render failed ({p.returncode}):\n{tail}")
    with open(jpath) as f:
        peak = json.load(f)
    runs = []
    for line in open(rss_log):
        f = line.split()
        if len(f) == 3 and f[0].isdigit():
            runs.append((f[2], int(f[0]) / 1024, float(f[1])))
    peak["tool_runs"] = runs
    return wall, json.loads(out), peak, lines


def memory(peak):
    """Sums of each process's own peak: frim and Chromium as sampled, every FFmpeg and ffprobe run
    exactly (from the wrappers)."""
    chrome = peak["by_name"].get("chromium", 0.0)
    frim = peak["by_name"].get("frim", 0.0)
    tools = sum(mb for _, mb, _ in peak["tool_runs"])
    return {"own": frim + tools, "frim": frim, "tools": tools, "chromium": chrome, "all": frim + tools + chrome,
            "instant": peak["concurrent_mb"], "instant_own": peak["concurrent_without_chromium_mb"]}


def timeline(peak):
    rows = []
    for p in peak["processes"]:
        a, b = p["seen_s"]
        if p["name"] in ("ffmpeg", "ffprobe") and (b - a >= 0.5 or p["name"] == "ffprobe"):
            rows.append(f"{p['name']} {a:5.1f}-{b:5.1f} s ({p['cpu_s']:.1f} CPU-s)")
    rows.append("exact peaks of each run, in order: " +
                ", ".join(f"{name} {mb:.0f} MB" for name, mb, _ in peak["tool_runs"]))
    return rows


def burns(lines):
    stamps = [(t, l.split()[-2]) for t, l in lines if l.startswith("subtitles ")]
    return [b[0] - a[0] for a, b in zip(stamps, stamps[1:])]


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def main():
    args = sys.argv[1:]
    build, base, rounds, do_locales, do_long, long_base = "build", None, 3, True, True, False
    while args:
        a = args.pop(0)
        if a == "--build":
            build = args.pop(0)
        elif a == "--base":
            base = args.pop(0)
        elif a == "--rounds":
            rounds = int(args.pop(0))
        elif a == "--no-locales":
            do_locales = False
        elif a == "--no-long":
            do_long = False
        elif a == "--long-base":
            long_base = True
        elif a == "--write-long":
            with open(os.path.join(HERE, "boards", "busy-10min.yaml"), "w") as f:
                f.write(long_board(open(os.path.join(HERE, "boards", "busy.yaml")).read()))
            return
        else:
            sys.exit(__doc__)
    builds = {"new": os.path.abspath(build)}
    if base:
        builds["base"] = os.path.abspath(base)
    order = list(builds)
    table = []  # (figure, target, new, base)
    port = int(os.environ.get("FRIM_BENCH_PORT", "4397"))
    ws_root = tempfile.mkdtemp(prefix="frim-busy-")
    server = subprocess.Popen([os.path.join(builds["new"], "tools", "serve_static"),
                               os.path.join(ROOT, "examples", "product-tour", "site"), str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        wss = {}
        for name in order:
            wss[name] = os.path.join(ws_root, name)
            os.makedirs(wss[name])
            boards(wss[name], port)
        print(f"load average before: {load()}; {os.cpu_count()} CPUs; rounds {rounds}; builds " +
              ", ".join(f"{k}={v}" for k, v in builds.items()), flush=True)

        one = {k: [] for k in order}
        mem60 = {k: [] for k in order}
        for r in range(rounds):
            for name in (order if r % 2 == 0 else order[::-1]):
                wall, res, peak, _ = render(builds[name], wss[name], "busy.yaml", "en", f"one-{r}")
                dur = res["duration_ms"] / 1000
                one[name].append(wall / dur)
                mem60[name].append(memory(peak))
                m = memory(peak)
                print(f"[1] {name:4s} round {r + 1}: {wall:5.1f} s = {wall / dur:.2f}x of {dur:.1f} s; "
                      f"memory {m['own']:.0f} MB (+ Chromium {m['chromium']:.0f} MB; at one instant "
                      f"{m['instant_own']:.0f} MB, {m['instant']:.0f} MB with Chromium); load {load()}", flush=True)
                for row in timeline(peak):
                    print(f"      {row}")
        print()
        for name in order:
            print(f"FIGURE 1 {name:4s}: one locale, MP4+GIF: median {med(one[name]):.2f}x of the duration "
                  f"(runs: {', '.join(f'{x:.2f}' for x in one[name])})")
        if base:
            print(f"FIGURE 1 ratio new/base of the medians: {med(one['new']) / med(one['base']):.2f}")
        table.append(("1 whole render / duration (60 s, MP4+GIF)", "<= 0.75",
                      f"{med(one['new']):.2f}", f"{med(one['base']):.2f}" if base else "-"))
        if base:
            # Before figure 2 renders other locales over the same names.
            print()
            for fmt in ("mp4", "gif"):
                a = os.path.join(wss["base"], "out", f"busy-en.{fmt}")
                b = os.path.join(wss["new"], "out", f"busy-en.{fmt}")
                for side, path in (("base", a), ("new", b)):
                    info = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                                           "stream=codec_name,width,height,r_frame_rate,nb_frames:format=duration",
                                           "-of", "compact=p=0", path], capture_output=True, text=True).stdout
                    print(f"FIGURE 4 {side:4s} {fmt}: {os.path.getsize(path)} bytes; " + info.replace("\n", "; "))
                mad = lambda x, y: subprocess.run([sys.executable, os.path.join(HERE, "gif_mad.py"), x, y],
                                                  capture_output=True, text=True).stdout.strip().splitlines()[-1]
                # Byte-identical files need no decoding (a 1080p MP4 takes minutes frame by frame).
                m = "identical bytes: 0.000 (0..255)" if filecmp.cmp(a, b, shallow=False) else mad(a, b)
                print(f"FIGURE 4 {fmt} base against new: " + m)
                table.append((f"4 {fmt}: mean abs. difference, new vs base (0..255)", "small", m.split()[-2], "-"))
                if fmt == "gif":
                    for side in ("base", "new"):
                        g = os.path.join(wss[side], "out", "busy-en.gif")
                        print(f"FIGURE 4 gif {side} against its MP4 at GIF size: " +
                              mad(g, os.path.join(wss[side], "out", "busy-en.mp4")))

        if do_locales:
            steps = {k: [] for k in order}
            for r in range(rounds):
                for name in (order if r % 2 == 0 else order[::-1]):
                    wall, res, peak, lines = render(builds[name], wss[name], "busy.yaml", "en,ja,de,fr",
                                                    f"four-{r}")
                    dur = res["duration_ms"] / 1000
                    b = burns(lines)
                    if len(b) < 2:
                        sys.exit("four locales: no burns reported (an FFmpeg without the ass filter renders in "
                                 "direct mode)")
                    m = med(b[1:])
                    steps[name].append(m / dur)
                    print(f"[2] {name:4s} round {r + 1}: whole render {wall:5.1f} s; steps between burns "
                          f"{', '.join(f'{x:.1f}' for x in b)} s; further locale {m:.1f} s = {m / dur:.2f}x; "
                          f"load {load()}", flush=True)
            for name in order:
                print(f"FIGURE 2 {name:4s}: a further locale (master mode): median {med(steps[name]):.2f}x "
                      f"of the duration (runs: {', '.join(f'{x:.2f}' for x in steps[name])})")
            table.append(("2 further locale / duration", "<= 0.25", f"{med(steps['new']):.2f}",
                          f"{med(steps['base']):.2f}" if base else "-"))

        print()
        for name in order:
            ms = mem60[name]
            print(f"FIGURE 3 {name:4s}: 60 s board with GIF: frim + FFmpeg + ffprobe "
                  f"{med([m['own'] for m in ms]):.0f} MB (sum of each process's peak); with Chromium "
                  f"{med([m['all'] for m in ms]):.0f} MB; largest at one instant "
                  f"{med([m['instant_own'] for m in ms]):.0f} MB, {med([m['instant'] for m in ms]):.0f} MB with Chromium")
        for label, key in (("with Chromium", "all"), ("frim+FFmpeg+ffprobe", "own")):
            table.append((f"3 memory 60 s, sum of peaks, {label} (MB)", "<= 500" if key == "all" else "",
                          f"{med([m[key] for m in mem60['new']]):.0f}",
                          f"{med([m[key] for m in mem60['base']]):.0f}" if base else "-"))
        if do_long:
            for name in order:
                if name == "base" and not long_base:
                    continue
                wall, res, peak, _ = render(builds[name], wss[name], "long.yaml", "en", "long")
                m = memory(peak)
                for label, key in (("with Chromium", "all"), ("frim+FFmpeg+ffprobe", "own")):
                    m60k = med([x[key] for x in mem60[name]])
                    row = (f"3 memory 600 s, sum of peaks, {label} (MB, growth)", "<= +10%" if key == "all" else "",
                           f"{m[key]:.0f} ({(m[key] / m60k - 1) * 100:+.1f}%)")
                    if name == "new":
                        table.append(row + ("-",))
                    else:
                        table[-1 if key == "own" else -2] = table[-1 if key == "own" else -2][:3] + (row[2],)
                m60 = med([x["own"] for x in mem60[name]])
                i60 = med([x["instant_own"] for x in mem60[name]])
                print(f"FIGURE 3 {name:4s}: {res['duration_ms'] / 1000:.0f} s board with GIF: frim + FFmpeg + "
                      f"ffprobe {m['own']:.0f} MB ({(m['own'] / m60 - 1) * 100:+.1f}% against 60 s); with "
                      f"Chromium {m['all']:.0f} MB; at one instant {m['instant_own']:.0f} MB "
                      f"({(m['instant_own'] / i60 - 1) * 100:+.1f}%), {m['instant']:.0f} MB with Chromium; "
                      f"wall {wall:.0f} s = {wall / (res['duration_ms'] / 1000):.2f}x", flush=True)
                for row in timeline(peak):
                    print(f"      {row}")

        print(f"load average after: {load()}")
        print()
        print("SUMMARY (medians; base measured in the same run)")
        w = max(len(r[0]) for r in table) if table else 10
        print(f"{'figure':{w}s}  {'target':8s}  {'new':>16s}  {'base':>16s}")
        for fig, target, new, old in table:
            print(f"{fig:{w}s}  {target:8s}  {new:>16s}  {old:>16s}")
    finally:
        server.kill()
        server.wait()
        if os.environ.get("FRIM_BENCH_KEEP"):
            print(f"kept {ws_root}")
        else:
            shutil.rmtree(ws_root, ignore_errors=True)


if __name__ == "__main__":
    main()
