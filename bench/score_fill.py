#!/usr/bin/python3
"""Scores velmora-fill against two other inpainting programs on holes cut
into real photographs, where the original photograph is the ground truth.

Run by hand, never from CTest:

    bench/score_fill.py build/cli/velmora-fill [--photos DIR] [--jobs N]
                        [--methods structure,exact,gmic,telea] [--cache DIR]
                        [--shapes rect40,...] [--keep DIR] [--seed N]

Every case is a photograph and a hole (a mask image); every method is run as
a whole process on it: `velmora-fill --mask` for Velmora's methods, Debian's
`gmic ... inpaint` and OpenCV's Telea (python3-opencv) when they are installed.
Scores inside the hole:

  psnr       over the hole's pixels, all three channels, against the original
  ssim       of the luminance (Gaussian window, sigma 1.5), averaged over the hole
  sharpness  mean Sobel gradient magnitude of the luminance over the hole
             eroded by 1 px, divided by the original's there
  seam       the same ratio over the 1-px ring on both sides of the hole's edge
  outside    pixels outside the hole that differ from the input (must be 0)
  time       wall time of the whole process

and three measures that need no neural network, each inside the hole and
each divided by the same figure of the original photograph (1.0 is ideal):

  crack      the fraction of hole pixels on thin (1-2 px) dark or bright
             lines: across one of four directions (horizontal, vertical, the
             two diagonals) darker, or brighter, than the pixels on both
             sides by more than T = max(3 L* units, 1.5 x the standard
             deviation of L* in the 9 x 9 window around them), while across
             some other direction they differ from both neighbours by less
             than T/2 (a line, not a dot); the result's fraction + 0.005 over
             the original's + 0.005
  coherence  the RMS distance (CIELAB, 7 x 7 patches) from the patches over
             the hole (centres every 3rd pixel, at least half of the window
             in the hole) to their nearest patch lying wholly in the known
             band around the hole (the hole's box grown by 50 px); blind to
             blur, so read it with contrast
  contrast   the mean standard deviation of L* over the 15 x 15 windows
             lying wholly inside the hole

Medians are printed per hole shape and method (the crack lines' count is also
given: cases whose crack exceeds 1.5). Needs python3-numpy and python3-opencv
only.
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import cv2
import numpy as np

PHOTOS = ["coffee.png", "cat.png", "grass.png", "rocket.png", "ladybird.png", "dune.png"]
SHAPES = ["rect40", "rect120", "rect250", "lasso", "border"]

TELEA = (
    "import sys, cv2\n"
    "im = cv2.imread(sys.argv[1], cv2.IMREAD_COLOR)\n"
    "m = cv2.imread(sys.argv[2], cv2.IMREAD_GRAYSCALE)\n"
    "cv2.imwrite(sys.argv[3], cv2.inpaint(im, (m > 0).astype('uint8'), 5, cv2.INPAINT_TELEA))\n"
)


def make_masks(shape, width, height, rng):
    """Two holes of one shape, placed at random but reproducibly."""
    masks = []
    for k in range(2):
        m = np.zeros((height, width), np.uint8)
        if shape.startswith("rect"):
            w, h = {"rect40": (40, 40), "rect120": (120, 90), "rect250": (250, 200)}[shape]
            # Away from the edges, where the photo allows.
            mx = min(w // 4 + 8, (width - w) // 2 - 1)
            my = min(h // 4 + 8, (height - h) // 2 - 1)
            x = int(rng.integers(mx, width - w - mx + 1))
            y = int(rng.integers(my, height - h - my + 1))
            m[y:y + h, x:x + w] = 255
        elif shape == "lasso":
            r = int(rng.integers(35, 70))
            cx = int(rng.integers(r + 60, width - r - 60))
            cy = int(rng.integers(r + 60, height - r - 60))
            angles = np.sort(rng.uniform(0, 2 * np.pi, 11))
            radii = r * rng.uniform(0.55, 1.0, 11)
            pts = np.stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)], 1)
            cv2.fillPoly(m, [np.round(pts).astype(np.int32)], 255)
        elif shape == "border":
            w, h = 110, 80
            if k == 0:   # on the left edge
                y = int(rng.integers(20, height - h - 20))
                m[y:y + h, 0:w] = 255
            else:        # in the bottom-right corner
                m[height - h:, width - w:] = 255
        masks.append(m)
    return masks


def luminance(img):
    b, g, r = [img[..., i].astype(np.float64) for i in range(3)]
    return 0.299 * r + 0.587 * g + 0.114 * b


def gradient(y):
    gx = cv2.Sobel(y, cv2.CV_64F, 1, 0, ksize=3)
    gy = cv2.Sobel(y, cv2.CV_64F, 0, 1, ksize=3)
    return np.sqrt(gx * gx + gy * gy)


def ssim_map(a, b):
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    blur = lambda x: cv2.GaussianBlur(x, (11, 11), 1.5)
    ma, mb = blur(a), blur(b)
    va = blur(a * a) - ma * ma
    vb = blur(b * b) - mb * mb
    cov = blur(a * b) - ma * mb
    return ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2))


def lightness(img):
    """L* of CIELAB, 0 to 100."""
    return cv2.cvtColor(img.astype(np.float32) / 255.0, cv2.COLOR_BGR2Lab)[..., 0].astype(np.float64)


def local_std(y, side):
    mean = cv2.blur(y, (side, side), borderType=cv2.BORDER_REFLECT)
    square = cv2.blur(y * y, (side, side), borderType=cv2.BORDER_REFLECT)
    return np.sqrt(np.maximum(square - mean * mean, 0.0))


# Across-directions of the crack measure, (dy, dx).
DIRECTIONS = [(0, 1), (1, 0), (1, 1), (1, -1)]


def crack_fraction(img, inside):
    """Fraction of the hole's pixels on thin dark or bright lines."""
    y = lightness(img)
    t = np.maximum(3.0, 1.5 * local_std(y, 9))
    pad = 2
    p = np.pad(y, pad, mode="edge")
    h, w = y.shape

    def at(dy, dx):
        return p[pad + dy:pad + dy + h, pad + dx:pad + dx + w]

    across = []   # per direction: a line of width 1 or 2 crosses it here
    flat = []     # per direction: both neighbours within T/2
    for dy, dx in DIRECTIONS:
        line = np.zeros_like(inside)
        # width 1: sides at -1 and +1; width 2: the pixel and its next (or
        # previous) one between sides at -1 and +2 (or -2 and +1)
        for a, b in ((-1, 1), (-1, 2), (-2, 1)):
            s1, s2 = at(a * dy, a * dx), at(b * dy, b * dx)
            if b == 2:
                mate = at(dy, dx)
            elif a == -2:
                mate = at(-dy, -dx)
            else:
                mate = y
            dark = (s1 - y > t) & (s2 - y > t) & (s1 - mate > t) & (s2 - mate > t)
            bright = (y - s1 > t) & (y - s2 > t) & (mate - s1 > t) & (mate - s2 > t)
            line |= dark | bright
        across.append(line)
        flat.append((np.abs(y - at(dy, dx)) < t / 2) & (np.abs(y - at(-dy, -dx)) < t / 2))
    on_line = np.zeros_like(inside)
    for i in range(len(DIRECTIONS)):
        along = np.zeros_like(inside)
        for j in range(len(DIRECTIONS)):
            if j != i:
                along |= flat[j]
        on_line |= across[i] & along
    return float(np.count_nonzero(on_line & inside)) / max(1, np.count_nonzero(inside))


def band_box(hole):
    ys, xs = np.nonzero(hole)
    h, w = hole.shape
    return max(0, ys.min() - 50), min(h, ys.max() + 51), max(0, xs.min() - 50), min(w, xs.max() + 51)


def patches_of(lab, centres, r=3):
    """7 x 7 x 3 patches around the given (y, x) centres, as rows."""
    view = np.lib.stride_tricks.sliding_window_view(lab, (2 * r + 1, 2 * r + 1), axis=(0, 1))
    return view[centres[0] - r, centres[1] - r].reshape(len(centres[0]), -1)


def coherence_parts(hole):
    """The query centres and the known band's candidate centres of a hole."""
    r = 3
    inside = (hole > 0).astype(np.float32)
    share = cv2.blur(inside, (2 * r + 1, 2 * r + 1), borderType=cv2.BORDER_CONSTANT)
    h, w = hole.shape
    grid = np.zeros_like(inside, dtype=bool)
    grid[r:h - r:3, r:w - r:3] = True
    # the grid's phase is the image's, so every method is queried at the same places
    queries = np.nonzero(grid & (share >= 0.5 - 1e-6))
    top, bottom, left, right = band_box(hole)
    known = np.zeros_like(grid)
    known[top + r:bottom - r, left + r:right - r] = True
    touched = cv2.dilate((hole > 0).astype(np.uint8), np.ones((2 * r + 1, 2 * r + 1), np.uint8)) > 0
    candidates = np.nonzero(known & ~touched)
    return queries, candidates


def coherence_figure(img, parts):
    """RMS distance of the hole's patches to their nearest known patch."""
    queries, candidates = parts
    if len(queries[0]) == 0 or len(candidates[0]) == 0:
        return float("nan")
    lab = cv2.cvtColor(img.astype(np.float32) / 255.0, cv2.COLOR_BGR2Lab)
    q = patches_of(lab, queries).astype(np.float32)
    c = patches_of(lab, candidates).astype(np.float32)
    cc = np.einsum("ij,ij->i", c, c)
    total = 0.0
    for k in range(0, len(q), 256):
        part = q[k:k + 256]
        d = cc[None, :] - 2.0 * (part @ c.T)
        best = d.min(axis=1) + np.einsum("ij,ij->i", part, part)
        total += float(np.maximum(best, 0.0).sum())
    return float(np.sqrt(total / (len(q) * q.shape[1])))


def contrast_figure(img, hole):
    """Mean standard deviation of L* over the 15 x 15 windows inside the hole."""
    whole = cv2.erode((hole > 0).astype(np.uint8), np.ones((15, 15), np.uint8), borderType=cv2.BORDER_CONSTANT, borderValue=0) > 0
    if not whole.any():
        return float("nan")
    return float(local_std(lightness(img), 15)[whole].mean())


def score(original, result, hole, truth):
    """truth: the original's own figures for this hole (see original_figures)."""
    kernel = np.ones((3, 3), np.uint8)
    inside = hole > 0
    diff = original.astype(np.float64) - result.astype(np.float64)
    mse = np.mean(diff[inside] ** 2)
    psnr = 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)
    yo, yr = luminance(original), luminance(result)
    ssim = float(np.mean(ssim_map(yo, yr)[inside]))
    go, gr = gradient(yo), gradient(yr)
    core = cv2.erode(hole, kernel) > 0
    ring = (cv2.dilate(hole, kernel) > 0) & ~core
    sharp = float(gr[core].mean() / max(go[core].mean(), 1e-9)) if core.any() else float("nan")
    seam = float(gr[ring].mean() / max(go[ring].mean(), 1e-9))
    outside = int(np.count_nonzero(np.any(original != result, axis=2) & ~inside))
    crack = (crack_fraction(result, inside) + 0.005) / (truth["crack"] + 0.005)
    coherence = coherence_figure(result, truth["parts"]) / max(truth["coherence"], 1e-9)
    contrast = contrast_figure(result, hole) / max(truth["contrast"], 1e-9)
    return dict(psnr=psnr, ssim=ssim, sharpness=sharp, seam=seam, outside=outside,
                crack=crack, coherence=coherence, contrast=contrast)


def original_figures(original, hole):
    parts = coherence_parts(hole)
    return dict(crack=crack_fraction(original, hole > 0), coherence=coherence_figure(original, parts),
                contrast=contrast_figure(original, hole), parts=parts)


def run_method(method, velmora, photo, mask_path, out_path, extra, seed):
    if method in ("structure", "exact"):
        cmd = [velmora, photo, "-o", out_path, "--mask", mask_path, "--seed", str(seed), "-q"]
        if method == "structure":
            cmd += ["--method", "structure"]
        cmd += extra
    elif method == "gmic":
        cmd = ["gmic", "-v", "-1", photo, mask_path, "inpaint[0]", "[1],5,15,0.5,1,9,0", "rm[1]", "o", out_path]
    elif method == "telea":
        cmd = ["/usr/bin/python3", "-c", TELEA, photo, mask_path, out_path]
    else:
        raise ValueError(method)
    start = time.monotonic()
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(cmd), done.stderr.decode(errors="replace").strip()))
    return seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("velmora", help="path of velmora-fill")
    ap.add_argument("--photos", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "photos"))
    ap.add_argument("--methods", default="structure,gmic,telea")
    ap.add_argument("--shapes", default=",".join(SHAPES))
    ap.add_argument("--only", default="", help="comma-separated photo names")
    ap.add_argument("--jobs", type=int, default=1, help="cases run at once (times are only fair with 1)")
    ap.add_argument("--cache", default="", help="folder keeping the peers' results and the originals' figures between runs")
    ap.add_argument("--keep", default="", help="folder to keep every result in")
    ap.add_argument("--seed", type=int, default=1, help="velmora-fill's --seed (the holes stay the same)")
    ap.add_argument("--extra", default="", help="more velmora-fill options, space separated")
    ap.add_argument("--cases", action="store_true", help="print every case, not only the medians")
    args = ap.parse_args()

    methods = [m for m in args.methods.split(",") if m]
    for peer, tool in (("gmic", "gmic"),):
        if peer in methods and shutil.which(tool) is None:
            print("no %s here: left out" % tool, file=sys.stderr)
            methods.remove(peer)
    shapes = [s for s in args.shapes.split(",") if s]
    photos = [p for p in PHOTOS if not args.only or p in args.only.split(",")]
    work = tempfile.mkdtemp(prefix="velmora-score-")
    extra = args.extra.split()

    cases = []
    for photo in photos:
        path = os.path.join(args.photos, photo)
        if not os.path.exists(path):
            print("no %s: left out" % path, file=sys.stderr)
            continue
        original = cv2.imread(path, cv2.IMREAD_COLOR)
        rng = np.random.default_rng(sum(map(ord, photo)))
        for shape in SHAPES:
            masks = make_masks(shape, original.shape[1], original.shape[0], rng)
            if shape not in shapes:
                continue
            for k, m in enumerate(masks):
                name = "%s-%s-%d" % (os.path.splitext(photo)[0], shape, k)
                mask_path = os.path.join(work, name + "-mask.png")
                cv2.imwrite(mask_path, m)
                cases.append((name, shape, path, mask_path, m))

    def one(case, method):
        name, shape, path, mask_path, m = case
        cached = os.path.join(args.cache, "%s-%s.png" % (name, method)) if args.cache and method in ("gmic", "telea") else ""
        out = os.path.join(args.keep or work, "%s-%s.png" % (name, method))
        seconds = float("nan")
        if cached and os.path.exists(cached) and os.path.exists(cached + ".time"):
            out = cached
            seconds = float(open(cached + ".time").read())
        else:
            seconds = run_method(method, args.velmora, path, mask_path, out, extra, args.seed)
            if cached:
                shutil.copy(out, cached)
                open(cached + ".time", "w").write(repr(seconds))
        original = cv2.imread(path, cv2.IMREAD_COLOR)
        result = cv2.imread(out, cv2.IMREAD_COLOR)
        with truth_lock:
            if name not in truths:
                known = os.path.join(args.cache, name + "-original.json") if args.cache else ""
                if known and os.path.exists(known):
                    truths[name] = dict(json.load(open(known)), parts=coherence_parts(m))
                else:
                    truths[name] = original_figures(original, m)
                    if known:
                        json.dump({k: v for k, v in truths[name].items() if k != "parts"}, open(known, "w"))
        s = score(original, result, m, truths[name])
        s["time"] = seconds
        return name, shape, method, s

    truths = {}
    truth_lock = threading.Lock()
    if args.cache:
        os.makedirs(args.cache, exist_ok=True)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    # Methods alternate case by case, so a busy spell of the machine falls on all of them.
    tasks = [(c, m) for c in cases for m in methods]
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for r in pool.map(lambda t: one(*t), tasks):
            results.append(r)
            if args.cases:
                n, sh, me, s = r
                print("%-22s %-9s psnr %6.2f ssim %.3f sharp %.2f seam %.2f crack %.2f coh %.2f contrast %.2f out %d %.2fs"
                      % (n, me, s["psnr"], s["ssim"], s["sharpness"], s["seam"], s["crack"], s["coherence"],
                         s["contrast"], s["outside"], s["time"]), flush=True)
    shutil.rmtree(work, ignore_errors=True)

    keys = ["psnr", "ssim", "sharpness", "seam", "crack", "coherence", "contrast", "outside", "time"]
    print("%-8s %-9s %5s %7s %6s %9s %6s %6s %9s %8s %7s %7s %8s" % ("shape", "method", "cases", *keys, "crack>1.5"))
    for shape in shapes + ["all"]:
        for method in methods:
            rows = [s for n, sh, me, s in results if me == method and (shape == "all" or sh == shape)]
            if not rows:
                continue
            med = {k: float(np.nanmedian([r[k] for r in rows])) for k in keys}
            med["outside"] = max(r["outside"] for r in rows)
            cracked = sum(1 for r in rows if r["crack"] > 1.5)
            print("%-8s %-9s %5d %7.2f %6.3f %9.2f %6.2f %6.2f %9.2f %8.2f %7d %6.2fs %8d"
                  % (shape, method, len(rows), med["psnr"], med["ssim"], med["sharpness"], med["seam"],
                     med["crack"], med["coherence"], med["contrast"], med["outside"], med["time"], cracked))


if __name__ == "__main__":
    main()
