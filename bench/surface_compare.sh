#!/bin/sh
# Reading one 163842-vertex surface, as a triangle file and as GIFTI, in one
# run: mrisurf_io_bench (the parse alone, the read with its completion, and
# MRISread with its neighbourhoods, at 1 and 8 threads) against
# python3-nibabel's in-process parse of the same files
# (nibabel.freesurfer.read_geometry, and nib.load with every data array).
# With a second benchmark program (the same benchmark built from an earlier
# commit) the two run in turn and are set side by side. Medians of several
# runs, wall clock.
#   bench/surface_compare.sh [path/to/mrisurf_io_bench [path/to/earlier/mrisurf_io_bench]]
set -eu
bench=${1:-build-bench/bench/mrisurf_io_bench}
before=${2:-}
py=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bench" ] || { echo "no benchmark at $bench (run: make bench)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$py" - "$dir" "$bench" "$before" "$here" <<'PY'
import os, statistics, sys, time
d, bench, before = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, sys.argv[4])
sys.dont_write_bytecode = True
from bench_runs import collect, medians
runs = 5
now, then, unused = {}, {}, {}
for _ in range(runs):
    collect(bench, d, now, unused)
    if before:
        collect(before, d, then, unused)
now, then = medians(now), medians(then)

import nibabel as nib
from nibabel.freesurfer import read_geometry
tri, gii = os.path.join(d, 'lh.bench_ico7'), os.path.join(d, 'lh.bench_ico7.gii')

def median(fn):
    t = []
    for _ in range(runs):
        t0 = time.perf_counter(); fn(); t.append(time.perf_counter() - t0)
    return statistics.median(t) * 1e3
nib_tri = median(lambda: read_geometry(tri))
nib_gii = median(lambda: [a.data for a in nib.load(gii).darrays])

print('surface: 163842 vertices, 327680 faces (%.1f MB triangle file, %.1f MB GIFTI)'
      % (os.path.getsize(tri) / 1e6, os.path.getsize(gii) / 1e6))
print('nibabel read_geometry          %7.1f ms' % nib_tri)
print('nibabel load (GIFTI)           %7.1f ms' % nib_gii)
rows = [('parse', 'BM_ParseTriangleFile', nib_tri, 'goal <= 2x nibabel'),
        ('read with completion', 'BM_ReadWithCompletion', None, ''),
        ('MRISread', 'BM_MRISread', None, 'goal <= 600 ms at 1, <= 250 ms at 8'),
        ('MRISread of the GIFTI', 'BM_MRISreadGifti', nib_gii, 'goal <= 3x nibabel'),
        ('metric properties', 'BM_MetricProperties', None, '')]
for label, name, ref, goal in rows:
    for t in (1, 8):
        key = '%s/threads:%d' % (name, t)
        v = now.get(key)
        if v is None:
            continue
        ratio = ' (%.2fx nibabel)' % (v / ref) if ref else ''
        was = ' [before %.1f ms: %.2fx]' % (then[key], v / then[key]) if key in then else ''
        print('%-22s %2d threads %7.1f ms%s%s  %s' % (label, t, v, ratio, was, goal))
PY
