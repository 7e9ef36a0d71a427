#!/bin/sh
# Reading one 256^3 float ".nii.gz" three ways in one run: `gzip -dc` to
# /dev/null (the floor: inflating alone), niiRead (niftiio_bench) and
# nibabel's nib.load(f).get_fdata(). Best of several runs each, wall clock.
#   bench/nifti_compare.sh [path/to/niftiio_bench]
set -eu
bench=${1:-build-bench/bench/niftiio_bench}
py=/usr/bin/python3
[ -x "$bench" ] || { echo "no benchmark at $bench (run: make bench)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
f="$dir/head256.nii.gz"

# The test volume: integer intensities over a gradient with some noise,
# written by nibabel so that the file is nobody's own output.
"$py" - "$f" <<'PY'
import sys, numpy as np, nibabel as nib
rng = np.random.default_rng(7)
i, j, k = np.meshgrid(np.arange(256), np.arange(256), np.arange(256), indexing='ij')
data = ((i + j + k) // 3 + rng.integers(0, 32, (256, 256, 256))).astype(np.float32)
nib.save(nib.Nifti1Image(data, np.diag([1.0, 1.0, 1.0, 1.0])), sys.argv[1])
PY

"$py" - "$f" "$bench" <<'PY'
import os, subprocess, sys, time, json
f, bench = sys.argv[1], sys.argv[2]
runs = 5

def best(fn):
    t = []
    for _ in range(runs):
        t0 = time.perf_counter(); fn(); t.append(time.perf_counter() - t0)
    return min(t)

def gzip_dc():
    with open(os.devnull, 'wb') as out:
        subprocess.run(['gzip', '-dc', f], stdout=out, check=True)
t_gzip = best(gzip_dc)

import nibabel as nib
t_nib = best(lambda: nib.load(f).get_fdata())

env = dict(os.environ, KQ_NIFTI_BENCH_FILE=f)
out = subprocess.run([bench, '--benchmark_filter=BM_niiReadGz256Float',
                      '--benchmark_format=json', '--benchmark_repetitions=%d' % runs],
                     env=env, check=True, capture_output=True, text=True).stdout
res = [b for b in json.loads(out)['benchmarks'] if b.get('run_type') == 'iteration']
t_kq = min(b['real_time'] for b in res) / 1000.0   # reported in ms

print('file: %s (%.1f MB compressed, 64 MB of voxels)' % (f, os.path.getsize(f) / 1e6))
print('gzip -dc            %7.1f ms' % (t_gzip * 1e3))
print('niiRead             %7.1f ms  (%.2fx gzip -dc; goal <= 1.25x)' % (t_kq * 1e3, t_kq / t_gzip))
print('nibabel get_fdata   %7.1f ms  (niiRead is %.2fx faster)' % (t_nib * 1e3, t_nib / t_kq))
PY
