#!/bin/sh
# Reading a 300-file DICOM series (256 x 256 slices, written by pydicom) as
# whole processes, in interleaved rounds; medians, wall clock: `cat` of the
# files to /dev/null (the floor: the bytes alone), MRIread of one of its
# files (io_tool read; the Siemens loader and the generic reader) on 1 thread
# and on 8, and a python3 process with pydicom reading every file with its
# pixels (one thread).
#   bench/dicom_compare.sh [BUILD]   (default: build-bench)
set -eu
build=${1:-build-bench}
py=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
tool=$build/bench/io_tool
[ -x "$tool" ] || { echo "no io_tool in $build/bench (run: make bench)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$py" "$here/../tests/utils/dicom_series.py" "$dir" "[
  {\"dir\": \"$dir/siemens\", \"rows\": 256, \"cols\": 256, \"slices\": 300},
  {\"dir\": \"$dir/ge\", \"maker\": \"GE MEDICAL SYSTEMS\", \"rows\": 256, \"cols\": 256,
   \"slices\": 300}]" > /dev/null

"$py" - "$here" "$tool" "$dir" <<'PY'
import glob, os, statistics, sys
sys.path.insert(0, sys.argv[1])
sys.dont_write_bytecode = True
from bench_runs import interleaved, load_line
tool, d = sys.argv[2], sys.argv[3]
rounds = 7
files = sorted(glob.glob(d + '/siemens/*.dcm'))
mb = sum(os.path.getsize(f) for f in files) / 1e6
env = lambda t: dict(os.environ, OMP_NUM_THREADS=str(t))
pydicom = ('import sys, pydicom\n'
           'for f in sys.argv[1:]: pydicom.dcmread(f).pixel_array\n')
cmds = {'cat': (['cat'] + files, None, None),
        'pydicom': ([sys.executable, '-c', pydicom] + files, None, None)}
for folder in ('siemens', 'ge'):
    for t in (1, 8):
        cmds[folder, t] = ([tool, 'read', d + '/' + folder + '/im9999.dcm'], env(t), None)

print(load_line())
ms = {k: statistics.median(v) for k, v in interleaved(cmds, rounds).items()}
print('series: %d files, %.1f MB; %d interleaved rounds, medians, whole processes' % (len(files), mb, rounds))
print('cat > /dev/null              %7.1f ms' % ms['cat'])
for folder, label in (('siemens', 'MRIread, Siemens'), ('ge', 'MRIread, generic')):
    for t in (1, 8):
        print('%-17s %2d thread%s %7.1f ms  (%.2fx cat; goal <= 3x)' % (
            label, t, ' ' if t == 1 else 's', ms[folder, t], ms[folder, t] / ms['cat']))
print('pydicom with pixels (python3) %7.1f ms  (%.1fx MRIread, Siemens, 1 thread)' % (
    ms['pydicom'], ms['pydicom'] / ms['siemens', 1]))
print(load_line())
PY
