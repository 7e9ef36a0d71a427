#!/bin/sh
# Converting one series of 2000 pydicom-made 256x256 files to ".nii.gz", as
# whole processes in interleaved rounds; medians, wall clock:
#   - the converter (io_tool dcmconv) with its own compressor on 1 and on 8
#     threads, with pigz streamed (pigz on all cores), and uncompressed;
#   - its floor on the same threads: `cat` of the input files to /dev/null
#     plus compressing the output's uncompressed bytes at level 6, with
#     libdeflate-gzip on 1 thread, pigz -p 8 on 8 and pigz on all cores;
#   - bench/dcmconv_reference.py, pydicom + nibabel doing the same job (one
#     thread, gzip level 6).
#   bench/dcmconv_compare.sh [BUILD]   (default: build-bench)
set -eu
build=${1:-build-bench}
py=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
tool=$build/bench/io_tool
[ -x "$tool" ] || { echo "no io_tool in $build/bench (run: make bench)" >&2; exit 1; }
for p in libdeflate-gzip pigz; do
  command -v $p > /dev/null || { echo "$p is needed (deps/debian-bench.txt)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
series="$work/series"
"$py" "$here/make_dcm_bench_series.py" "$series" 2000

"$py" - "$here" "$tool" "$series" "$here/dcmconv_reference.py" "$work" <<'PY'
import glob, os, statistics, subprocess, sys
sys.path.insert(0, sys.argv[1])
sys.dont_write_bytecode = True
from bench_runs import interleaved, load_line
tool, series, reference, work = sys.argv[2:6]
rounds = 5
files = sorted(glob.glob(os.path.join(series, '*.dcm')))
env = lambda t: dict(os.environ, OMP_NUM_THREADS=str(t))
outs = {h: os.path.join(work, h) for h in ('builtin', 'pigz', 'none', 'check')}
for o in outs.values():
    os.makedirs(o)
# The floor's compression works on exactly the bytes of our output.
subprocess.run([tool, 'dcmconv', series, outs['check'], 'none'], check=True, stdout=subprocess.DEVNULL)
nii = os.path.join(outs['check'], 'bench.nii')
packed = os.path.join(work, 'floor.gz')
cmds = {'cat': (['cat'] + files, None, None),
        'ldgzip': (['libdeflate-gzip', '-6', '-n', '-c', nii], None, packed),
        'pigz8': (['pigz', '-6', '-n', '-p', '8', '-c', nii], None, packed),
        'pigz': (['pigz', '-6', '-n', '-c', nii], None, packed),
        ('builtin', 1): ([tool, 'dcmconv', series, outs['builtin'], 'builtin'], env(1), None),
        ('builtin', 8): ([tool, 'dcmconv', series, outs['builtin'], 'builtin'], env(8), None),
        'pigzconv': ([tool, 'dcmconv', series, outs['pigz'], 'pigz'], env(1), None),
        'none': ([tool, 'dcmconv', series, outs['none'], 'none'], env(1), None),
        'reference': ([sys.executable, reference, series, os.path.join(work, 'reference.nii.gz')], None, None)}

print(load_line())
ms = {k: statistics.median(v) for k, v in interleaved(cmds, rounds).items()}
ours = os.path.join(outs['builtin'], 'bench.nii.gz')

import nibabel as nib, numpy as np
from nibabel.orientations import apply_orientation, inv_ornt_aff, io_orientation, ornt_transform
a, b = nib.load(ours), nib.load(os.path.join(work, 'reference.nii.gz'))
tr = ornt_transform(io_orientation(b.affine), io_orientation(a.affine))
same = (np.array_equal(np.asanyarray(a.dataobj), apply_orientation(np.asanyarray(b.dataobj), tr))
        and np.allclose(a.affine, b.affine @ inv_ornt_aff(tr, b.shape[:3]), atol=1e-4))

print('series: %d files, %.0f MB; output %.0f MB uncompressed, %.0f MB as .nii.gz'
      % (len(files), sum(os.path.getsize(f) for f in files) / 1e6, os.path.getsize(nii) / 1e6,
         os.path.getsize(ours) / 1e6))
print('%d interleaved rounds; s, medians; whole processes' % rounds)
for label, conv, comp, name in (('1 thread', ('builtin', 1), 'ldgzip', 'libdeflate-gzip -6'),
                                ('8 threads', ('builtin', 8), 'pigz8', 'pigz -6 -p 8'),
                                ('pigz, all cores', 'pigzconv', 'pigz', 'pigz -6')):
    floor = ms['cat'] + ms[comp]
    print('converter, %-16s %6.2f s; floor (cat %.2f + %s %.2f) %6.2f s: %.2fx'
          % (label, ms[conv] / 1e3, ms['cat'] / 1e3, name, ms[comp] / 1e3, floor / 1e3, ms[conv] / floor))
print('converter, uncompressed .nii     %6.2f s' % (ms['none'] / 1e3))
print('pydicom + nibabel script (1 thread) %6.2f s  (%.1fx the converter on 1 thread)'
      % (ms['reference'] / 1e3, ms['reference'] / ms['builtin', 1]))
print('outputs hold the same voxels and affine: %s' % ('yes' if same else 'NO'))
print(load_line())
PY
