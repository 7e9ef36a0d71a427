#!/bin/sh
# MRISread of a triangle file, with its completion and neighbourhoods, set
# against python3-nibabel's load of the same mesh as GIFTI (nib.load and
# every data array; nibabel completes nothing, but it is what users compare
# against), for icospheres of 40962, 163842 and 655362 vertices, at 1 and 8
# threads. Also the triangle file's parse alone against numpy reading the
# same file by its layout (include/mrisurf_io.h), and MRISread of the GIFTI
# file.
#
# Like for like: every read runs in a fresh process of its own and is timed
# inside it, from before the read to after it (starting the interpreter or the
# program is left out on both sides); peak memory is the resident memory the
# read added (VmHWM after it less VmRSS before it), per vertex. nibabel runs
# on one thread whatever the count. For each size the runs take turns over
# the rounds and the figures are medians; the machine's load is printed
# before and after.
#   bench/surface_compare.sh [path/to/mrisurf_io_bench [path/to/earlier/mrisurf_io_bench]]
# With an earlier benchmark program (the same benchmark built from an earlier
# commit) its MRISread runs in the same rounds. ROUNDS (default 7) sets the
# number of rounds.
set -eu
bench=${1:-build-bench/bench/mrisurf_io_bench}
before=${2:-}
rounds=${ROUNDS:-7}
py=/usr/bin/python3
[ -x "$bench" ] || { echo "no benchmark at $bench (run: make bench)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

echo "load before: $(uptime)"
"$bench" --surfaces "$dir"
"$py" - "$dir" "$bench" "$before" "$rounds" "$(dirname "$0")" <<'PY'
import os, statistics, subprocess, sys
d, bench, before, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
here = os.path.abspath(sys.argv[5])  # bench/, for triangle_file
py = '/usr/bin/python3'

# nibabel in a fresh interpreter: the load alone is timed, after the import.
NIB = r'''
import sys, time
import nibabel as nib
from triangle_file import read_triangles
def status(key):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(key + ':'):
                return int(line.split()[1]) * 1024
kind, name = sys.argv[1], sys.argv[2]
before = status('VmRSS')
t0 = time.perf_counter()
if kind == 'gifti':
    arrays = [a.data for a in nib.load(name).darrays]
    n = arrays[0].shape[0]
else:
    n = read_triangles(name)[0].shape[0]
t1 = time.perf_counter()
print(n, (t1 - t0) * 1e3, status('VmHWM') - before)
'''

def ours(prog, mode, name, threads):
    out = subprocess.run([prog, mode, name], env=dict(os.environ, OMP_NUM_THREADS=str(threads)),
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[1]), int(out[2]) / int(out[0])

def nibabel(kind, name):
    out = subprocess.run([py, '-c', NIB, kind, name], env=dict(os.environ, PYTHONPATH=here), check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[1]), int(out[2]) / int(out[0])

sizes = [('lh.ico6', 40962), ('lh.ico7', 163842), ('lh.ico8', 655362)]
runs = {}
def add(key, value):
    runs.setdefault(key, []).append(value)

# One size after the other, so that the memory a large read gives back does
# not fall on a smaller one; within a size the runs take turns, starting one
# place later each round.
for base, _n in sizes:
    tri, gii = os.path.join(d, base), os.path.join(d, base + '.gii')
    tasks = [((base, 'nibabel gifti'), lambda: nibabel('gifti', gii)),
             ((base, 'numpy triangles'), lambda: nibabel('triangles', tri))]
    for t in (1, 8):
        tasks.append(((base, 'read', t), lambda t=t: ours(bench, '--read', tri, t)))
        if before:
            tasks.append(((base, 'before', t), lambda t=t: ours(before, '--read', tri, t)))
        tasks.append(((base, 'parse', t), lambda t=t: ours(bench, '--parse', tri, t)))
        tasks.append(((base, 'read gifti', t), lambda t=t: ours(bench, '--read', gii, t)))
    for r in range(rounds):
        for key, run in tasks[r % len(tasks):] + tasks[:r % len(tasks)]:
            add(key, run())

def median(key):
    v = runs[key]
    return statistics.median(x[0] for x in v), statistics.median(x[1] for x in v)

print('medians of %d rounds taken in turn, fresh processes, wall clock' % rounds)
for base, n in sizes:
    tri = os.path.join(d, base)
    print('\n%s: %d vertices (%.1f MB triangle file, %.1f MB GIFTI)'
          % (base, n, os.path.getsize(tri) / 1e6, os.path.getsize(tri + '.gii') / 1e6))
    nib_ms, nib_b = median((base, 'nibabel gifti'))
    geo_ms, geo_b = median((base, 'numpy triangles'))
    print('  nibabel GIFTI load           %8.1f ms %6.0f B/vertex' % (nib_ms, nib_b))
    print('  numpy triangle file read     %8.1f ms %6.0f B/vertex' % (geo_ms, geo_b))
    rows = [('MRISread', 'read', nib_ms, 'nibabel GIFTI load'),
            ('MRISread (earlier build)', 'before', nib_ms, 'nibabel GIFTI load'),
            ('MRISread of the GIFTI', 'read gifti', nib_ms, 'nibabel GIFTI load'),
            ('parse alone', 'parse', geo_ms, 'numpy triangle read')]
    for label, what, ref, refname in rows:
        for t in (1, 8):
            if (base, what, t) not in runs:
                continue
            ms, b = median((base, what, t))
            print('  %-26s %d thr %8.1f ms %6.0f B/vertex  %5.2fx %s' % (label, t, ms, b, ms / ref, refname))
print('\ngoals: MRISread at 1 thread at most 3x nibabel\'s GIFTI load (2x moonshot), '
      'at most 600 bytes of peak memory per vertex')
PY
echo "load after: $(uptime)"
