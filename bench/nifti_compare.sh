#!/bin/sh
# Reading one 256^3 float ".nii.gz" (written by nibabel) as whole processes,
# in interleaved rounds; medians, wall clock: libdeflate-gunzip to /dev/null
# (the floor: inflating alone), MRIread (io_tool read) on 1 thread, and a
# python3 process loading it with nibabel's nib.load(f).get_fdata().
#   bench/nifti_compare.sh [BUILD]   (default: build-bench)
set -eu
build=${1:-build-bench}
py=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
tool=$build/bench/io_tool
[ -x "$tool" ] || { echo "no io_tool in $build/bench (run: make bench)" >&2; exit 1; }
command -v libdeflate-gunzip > /dev/null || { echo "libdeflate-gunzip is needed (deps/debian-bench.txt)" >&2; exit 1; }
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

"$py" - "$here" "$tool" "$f" <<'PY'
import os, statistics, sys
sys.path.insert(0, sys.argv[1])
sys.dont_write_bytecode = True
from bench_runs import interleaved, load_line
tool, f = sys.argv[2], sys.argv[3]
rounds = 7
cmds = {'gunzip': (['libdeflate-gunzip', '-c', f], None, None),
        'ours': ([tool, 'read', f], dict(os.environ, OMP_NUM_THREADS='1'), None),
        'nibabel': ([sys.executable, '-c', 'import sys, nibabel as nib; nib.load(sys.argv[1]).get_fdata()', f],
                    None, None)}
print(load_line())
ms = {k: statistics.median(v) for k, v in interleaved(cmds, rounds).items()}
print('file: %s (%.1f MB compressed, 64 MB of voxels); %d interleaved rounds, medians, whole processes'
      % (f, os.path.getsize(f) / 1e6, rounds))
print('libdeflate-gunzip        %7.1f ms' % ms['gunzip'])
print('MRIread, 1 thread        %7.1f ms  (%.2fx libdeflate-gunzip; goal <= 1.25x)' % (ms['ours'], ms['ours'] / ms['gunzip']))
print('nibabel get_fdata        %7.1f ms  (MRIread is %.2fx faster)' % (ms['nibabel'], ms['nibabel'] / ms['ours']))
print(load_line())
PY
