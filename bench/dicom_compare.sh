#!/bin/sh
# Reading a 300-file DICOM series (256 x 256 slices, written by pydicom) three
# ways: `cat` of the files to /dev/null (the floor: the bytes alone),
# MRIread of one of its files (DICOMRead_bench; the Siemens loader and the
# generic reader) and pydicom reading every file with its pixels. Best of
# several runs each, wall clock.
#   bench/dicom_compare.sh [path/to/DICOMRead_bench]
set -eu
bench=${1:-build-bench/bench/DICOMRead_bench}
py=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bench" ] || { echo "no benchmark at $bench (run: make bench)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$py" "$here/../tests/utils/dicom_series.py" "$dir" "[
  {\"dir\": \"$dir/siemens\", \"rows\": 256, \"cols\": 256, \"slices\": 300},
  {\"dir\": \"$dir/ge\", \"maker\": \"GE MEDICAL SYSTEMS\", \"rows\": 256, \"cols\": 256,
   \"slices\": 300}]" > /dev/null

"$py" - "$dir" "$bench" <<'PY'
import glob, json, os, subprocess, sys, time
import pydicom
d, bench = sys.argv[1], sys.argv[2]
runs = 5

def best(fn):
    t = []
    for _ in range(runs):
        t0 = time.perf_counter(); fn(); t.append(time.perf_counter() - t0)
    return min(t)

files = sorted(glob.glob(d + '/siemens/*.dcm'))
mb = sum(os.path.getsize(f) for f in files) / 1e6
def cat():
    with open(os.devnull, 'wb') as out:
        subprocess.run(['cat'] + files, stdout=out, check=True)
t_cat = best(cat)
t_py = best(lambda: [pydicom.dcmread(f).pixel_array for f in files])

out = os.path.join(d, 'bench.json')
env = dict(os.environ, KQ_DICOM_BENCH_DIR=d)
with open(os.devnull, 'wb') as quiet:
    subprocess.run([bench, '--benchmark_repetitions=%d' % runs, '--benchmark_out=' + out,
                    '--benchmark_out_format=json'], env=env, check=True, stdout=quiet,
                   stderr=quiet)
res = json.load(open(out))['benchmarks']
def kq(name):
    return min(b['real_time'] for b in res
               if b['name'].startswith(name) and b.get('run_type') == 'iteration') / 1000.0

print('series: %d files, %.1f MB' % (len(files), mb))
print('cat > /dev/null         %7.1f ms' % (t_cat * 1e3))
for name, label in (('BM_MRIreadSiemensSeries300', 'MRIread, Siemens'),
                    ('BM_MRIreadGenericSeries300', 'MRIread, generic')):
    t = kq(name)
    print('%-23s %7.1f ms  (%.2fx cat; goal <= 3x)' % (label, t * 1e3, t / t_cat))
print('pydicom with pixels     %7.1f ms' % (t_py * 1e3))
PY
