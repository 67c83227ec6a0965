#!/usr/bin/env python3
"""Mean absolute difference between frames of two videos (GIFs here), as FFmpeg decodes them.

Usage: gif_mad.py A B [count]

Decodes `count` frames (default 8) spread evenly over A's length from both files, as 8-bit RGB,
and prints for each the mean absolute difference over every pixel and channel (0 = identical,
255 = opposite), then their mean. When B is larger than A (say, the MP4 a GIF was made from), B
is first brought to A's rate and size the way the GIF filter does (fps, then a Lanczos scale),
so the figure says how far A is from the frames it shows.
"""
import json
import subprocess
import sys


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height,nb_read_frames,r_frame_rate", "-of", "json", path],
                         check=True, capture_output=True, text=True).stdout
    s = json.loads(out)["streams"][0]
    return int(s["width"]), int(s["height"]), int(s["nb_read_frames"]), s["r_frame_rate"]


def frame(path, n, w, h, prep=""):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", f"{prep}select=eq(n\\,{n})", "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    if len(raw) != w * h * 3:
        sys.exit(f"{path}: frame {n} has {len(raw)} bytes, not {w * h * 3}")
    return raw


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    a, b = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    wa, ha, na, ra = probe(a)
    wb, hb, nb, rb = probe(b)
    prep = ""
    if (wa, ha) != (wb, hb):
        if wb < wa:
            sys.exit(f"sizes differ: {wa}x{ha} and {wb}x{hb}")
        prep = f"fps={ra},scale={wa}:{ha}:flags=lanczos,"
        num, den = (int(x) for x in rb.split("/"))
        na_num, na_den = (int(x) for x in ra.split("/"))
        nb = nb * na_num * den // (na_den * num)
    if na != nb:
        print(f"frame counts differ: {na} and {nb}")
    n = min(na, nb)
    picks = sorted({min(n - 1, (i * n) // count + n // (2 * count)) for i in range(count)})
    mads = []
    for i in picks:
        fa, fb = frame(a, i, wa, ha), frame(b, i, wa, ha, prep)
        mad = sum(abs(x - y) for x, y in zip(fa, fb)) / len(fa)
        mads.append(mad)
        print(f"frame {i:5d}: mean absolute difference {mad:6.3f}")
    print(f"mean over {len(mads)} frames: {sum(mads) / len(mads):.3f} (0..255)")


if __name__ == "__main__":
    main()
