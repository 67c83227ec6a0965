#!/usr/bin/env python3
"""Mean absolute difference between frames of two videos (GIFs here), as FFmpeg decodes them.

Usage: gif_mad.py A B [count]

Decodes `count` frames (default 8) spread evenly over A's length from both files, as 8-bit RGB,
and prints for each the mean absolute difference over every pixel and channel (0 = identical,
255 = opposite), then their mean. Both files must have the same size and frame count.
"""
import json
import subprocess
import sys


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height,nb_read_frames", "-of", "json", path],
                         check=True, capture_output=True, text=True).stdout
    s = json.loads(out)["streams"][0]
    return int(s["width"]), int(s["height"]), int(s["nb_read_frames"])


def frame(path, n, w, h):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", f"select=eq(n\\,{n})", "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    if len(raw) != w * h * 3:
        sys.exit(f"{path}: frame {n} has {len(raw)} bytes, not {w * h * 3}")
    return raw


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    a, b = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    wa, ha, na = probe(a)
    wb, hb, nb = probe(b)
    if (wa, ha) != (wb, hb):
        sys.exit(f"sizes differ: {wa}x{ha} and {wb}x{hb}")
    if na != nb:
        print(f"frame counts differ: {na} and {nb}")
    n = min(na, nb)
    picks = sorted({min(n - 1, (i * n) // count + n // (2 * count)) for i in range(count)})
    mads = []
    for i in picks:
        fa, fb = frame(a, i, wa, ha), frame(b, i, wb, hb)
        mad = sum(abs(x - y) for x, y in zip(fa, fb)) / len(fa)
        mads.append(mad)
        print(f"frame {i:5d}: mean absolute difference {mad:6.3f}")
    print(f"mean over {len(mads)} frames: {sum(mads) / len(mads):.3f} (0..255)")


if __name__ == "__main__":
    main()
