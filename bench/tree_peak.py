#!/usr/bin/env python3
"""Runs a command and reports the peak resident memory of it and of every process it starts.

Usage: tree_peak.py [--interval MS] [--json FILE] -- command [args...]

The command's whole process tree (children, grandchildren: FFmpeg, ffprobe, Chromium and its
helpers) is sampled every --interval milliseconds (default 25) through /proc/<pid>/task/*/children.
For each process the kernel's own high-water mark (VmHWM in /proc/<pid>/status) is kept, so a
peak reached between two samples still counts; only growth in the last interval before a process
exits, and processes that live shorter than one interval, can be missed.

Printed on stderr at the end, and written to --json when given:
  sum_peak_mb       the sum over every process of its own peak RSS (the figure the memory
                    target uses: each process counted at its largest, whether or not those
                    peaks were simultaneous, so it is an upper bound of the real peak)
  by_name           the same sum per executable name (frim, ffmpeg, ffprobe, chromium ...)
  largest_mb        the largest single process (what /usr/bin/time -f %M reports for a tree)
  concurrent_mb     the largest sum of the RSS samples taken at one instant
  concurrent_without_chromium_mb   the same, leaving out the browser's processes
  cpu_s_by_name     CPU seconds (user + system) per executable name, as last sampled
The command's exit status is this script's.
"""
import json
import os
import signal
import subprocess
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/children") as f:
                    out.extend(int(c) for c in f.read().split())
            except OSError:
                pass
    except OSError:
        pass
    return out


def status(pid):
    """(name, start time, VmHWM kB, VmRSS kB, CPU seconds) or None when gone or a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except OSError:
        return None
    fields = stat[stat.rfind(")") + 2:].split()
    start = fields[19]
    cpu = (int(fields[11]) + int(fields[12])) / TICKS
    hwm = rss = None
    for line in text.splitlines():
        if line.startswith("VmHWM:"):
            hwm = int(line.split()[1])
        elif line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    if hwm is None:
        return None
    try:
        exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        exe = stat[stat.find("(") + 1:stat.rfind(")")]
    return exe, start, hwm, rss, cpu


def main():
    args = sys.argv[1:]
    interval, jpath = 0.025, None
    while args and args[0] != "--":
        if args[0] == "--interval":
            interval = float(args[1]) / 1000
            args = args[2:]
        elif args[0] == "--json":
            jpath = args[1]
            args = args[2:]
        else:
            sys.exit(f"unknown option {args[0]}")
    if not args or args[0] != "--" or len(args) < 2:
        sys.exit(__doc__)
    cmd = args[1:]
    proc = subprocess.Popen(cmd)
    peaks = {}  # (pid, start) -> [name, hwm, first seen, last seen]
    concurrent = concurrent_own = 0
    t0 = time.monotonic()
    forward = lambda sig, _: proc.send_signal(sig)
    signal.signal(signal.SIGINT, forward)
    signal.signal(signal.SIGTERM, forward)
    while True:
        done = proc.poll() is not None
        now = time.monotonic() - t0
        todo, seen, total, own = [proc.pid], set(), 0, 0
        while todo:
            pid = todo.pop()
            if pid in seen:
                continue
            seen.add(pid)
            st = status(pid)
            if st:
                name, start, hwm, rss, cpu = st
                rec = peaks.setdefault((pid, start), [name, 0, now, now, 0.0])
                rec[0] = name
                rec[1] = max(rec[1], hwm)
                rec[3] = now
                rec[4] = cpu
                total += rss
                if name != "chromium":
                    own += rss
            todo.extend(children(pid))
        concurrent = max(concurrent, total)
        concurrent_own = max(concurrent_own, own)
        if done:
            break
        time.sleep(interval)
    by_name = {}
    cpu_by_name = {}
    for name, hwm, _, _, cpu in peaks.values():
        by_name[name] = by_name.get(name, 0) + hwm
        cpu_by_name[name] = cpu_by_name.get(name, 0) + cpu
    summary = {
        "sum_peak_mb": round(sum(r[1] for r in peaks.values()) / 1024, 1),
        "by_name": {k: round(v / 1024, 1) for k, v in sorted(by_name.items(), key=lambda kv: -kv[1])},
        "largest_mb": round(max((r[1] for r in peaks.values()), default=0) / 1024, 1),
        "concurrent_mb": round(concurrent / 1024, 1),
        "concurrent_without_chromium_mb": round(concurrent_own / 1024, 1),
        "cpu_s_by_name": {k: round(v, 1) for k, v in sorted(cpu_by_name.items(), key=lambda kv: -kv[1])},
        "processes": [
            {"name": r[0], "peak_mb": round(r[1] / 1024, 1), "cpu_s": round(r[4], 2),
             "seen_s": [round(r[2], 2), round(r[3], 2)]}
            for r in sorted(peaks.values(), key=lambda r: r[2])
        ],
    }
    if jpath:
        with open(jpath, "w") as f:
            json.dump(summary, f, indent=1)
    print(f"tree peak: sum {summary['sum_peak_mb']} MB, largest {summary['largest_mb']} MB, "
          f"at one instant {summary['concurrent_mb']} MB ({summary['concurrent_without_chromium_mb']} MB without "
          f"Chromium), by name {summary['by_name']}", file=sys.stderr)
    sys.exit(proc.returncode if proc.returncode >= 0 else 128 - proc.returncode)


if __name__ == "__main__":
    main()
