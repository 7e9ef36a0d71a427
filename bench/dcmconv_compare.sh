#!/bin/sh
# Converting one series of 2000 pydicom-made 256x256 files to ".nii.gz",
# three ways, best of several runs each, wall clock:
#   - the floor: `cat` of the input files to /dev/null plus `gzip -6` of the
#     output's uncompressed bytes (reading the input and compressing the
#     output, nothing else);
#   - the converter (dcmconv_bench: with pigz streamed, with zlib, and
#     uncompressed for its own share);
#   - bench/dcmconv_reference.py, pydicom + nibabel doing the same job
#     (also at gzip level 6).
# The machine's load is printed with the figures: they share its cores.
#   bench/dcmconv_compare.sh [path/to/dcmconv_bench]
set -eu
bench=${1:-build-bench/bench/dcmconv_bench}
py=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bench" ] || { echo "no benchmark at $bench (run: make bench)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
series="$work/series"
"$py" "$here/make_dcm_bench_series.py" "$series" 2000

"$py" - "$series" "$bench" "$here/dcmconv_reference.py" "$work" <<'PY'
import glob, json, os, subprocess, sys, time
series, bench, reference, work = sys.argv[1:5]
files = sorted(glob.glob(os.path.join(series, '*.dcm')))

def best(fn, runs):
    t = []
    for _ in range(runs):
        t0 = time.perf_counter(); fn(); t.append(time.perf_counter() - t0)
    return min(t)

def cat():
    with open(os.devnull, 'wb') as out:
        subprocess.run(['cat'] + files, stdout=out, check=True)
cat()  # the files come from the page cache for every contender
t_cat = best(cat, 5)

env = dict(os.environ, KQ_DCMCONV_BENCH_DIR=series)
out = subprocess.run([bench, '--benchmark_format=json', '--benchmark_repetitions=3'],
                     env=env, check=True, capture_output=True, text=True).stdout
res = [b for b in json.loads(out)['benchmarks'] if b.get('run_type') == 'iteration']
t_kq = {k: min(b['real_time'] for b in res if k in b['name']) / 1000.0
        for k in ('pigz', 'zlib', 'uncompressed')}

# The floor's compression: gzip -6 of exactly the bytes of our output.
ours = os.path.join(work, 'ours')
os.makedirs(ours)
conv = subprocess.run([bench, '--benchmark_filter=pigz', '--benchmark_min_time=0'], env=dict(env,
                      KQ_DCMCONV_BENCH_KEEP=ours), check=True, capture_output=True, text=True)
nii = os.path.join(ours, 'bench.nii')
with open(nii, 'wb') as out:
    subprocess.run(['gzip', '-dc', nii + '.gz'], stdout=out, check=True)
def gzip6():
    with open(os.devnull, 'wb') as out:
        subprocess.run(['gzip', '-6', '-c', nii], stdout=out, check=True)
t_gzip = best(gzip6, 3)
floor = t_cat + t_gzip

ref_out = os.path.join(work, 'reference.nii.gz')
t_ref = best(lambda: subprocess.run([sys.executable, reference, series, ref_out], check=True), 2)

import nibabel as nib, numpy as np
from nibabel.orientations import apply_orientation, inv_ornt_aff, io_orientation, ornt_transform
a, b = nib.load(nii + '.gz'), nib.load(ref_out)
tr = ornt_transform(io_orientation(b.affine), io_orientation(a.affine))
same = (np.array_equal(np.asanyarray(a.dataobj), apply_orientation(np.asanyarray(b.dataobj), tr))
        and np.allclose(a.affine, b.affine @ inv_ornt_aff(tr, b.shape[:3]), atol=1e-4))

mb = os.path.getsize(nii) / 1e6
print('load average: %.1f %.1f %.1f on %d processors' % (os.getloadavg() + (os.cpu_count(),)))
print('series: %d files, %.0f MB; output %.0f MB uncompressed, %.0f MB as .nii.gz'
      % (len(files), sum(os.path.getsize(f) for f in files) / 1e6, mb,
         os.path.getsize(nii + '.gz') / 1e6))
print('floor (cat %.2f s + gzip -6 %.2f s)   %6.2f s' % (t_cat, t_gzip, floor))
print('converter, pigz                      %6.2f s  (%.2fx the floor)' % (t_kq['pigz'], t_kq['pigz'] / floor))
print('converter, zlib                      %6.2f s  (%.2fx the floor)' % (t_kq['zlib'], t_kq['zlib'] / floor))
print('converter, uncompressed .nii        %6.2f s' % t_kq['uncompressed'])
print('pydicom + nibabel script             %6.2f s  (%.1fx the converter with pigz)'
      % (t_ref, t_ref / t_kq['pigz']))
print('outputs hold the same voxels and affine: %s' % ('yes' if same else 'NO'))
PY
