#!/bin/sh
# Volume reads and writes of one 256^3 float volume against their floors, all
# as whole processes (io_tool for ours), each pair on the same thread count,
# in interleaved rounds; medians, wall clock:
#   - .nii and .qvx reads against read() of the same bytes into fresh memory
#     of the kind a volume gets (io_tool raw), on 1 thread;
#   - .nii.gz and .qvz reads (files made by gzip -6, and files written here)
#     against libdeflate-gunzip, on 1 thread; at more threads against our own
#     1-thread read (libdeflate-gunzip has one thread only);
#   - .nii.gz and .qvz writes (reading the .nii or .qvx first, as the floors
#     read their input) against libdeflate-gzip -6 on 1 thread and pigz -6 at
#     the same thread count above it; sizes against gzip -6.
#   bench/volume_speed_compare.sh [BUILD]   (default: build-bench)
set -eu
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
tool=$build/bench/io_tool
[ -x "$tool" ] || { echo "no io_tool in $build/bench (run: make bench)" >&2; exit 1; }
for p in libdeflate-gzip libdeflate-gunzip pigz gzip; do
  command -v $p > /dev/null || { echo "$p is needed (deps/debian-bench.txt)" >&2; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$tool" make-volume "$dir"
gzip -6 -n -c "$dir/vol.nii" > "$dir/vol.nii.gz"
gzip -6 -n -c "$dir/vol.qvx" > "$dir/vol.qvz"

/usr/bin/python3 - "$here" "$tool" "$dir" <<'PY'
import os, statistics, sys
sys.path.insert(0, sys.argv[1])
sys.dont_write_bytecode = True
from bench_runs import interleaved, load_line
tool, d = sys.argv[2], sys.argv[3]
# The reads take a tenth of a second or less: more rounds of them, so that
# their medians stand still on a busy machine.
read_rounds, write_rounds, threads = 21, 7, (1, 8, 15)
f = lambda n: os.path.join(d, n)
env = lambda t: dict(os.environ, OMP_NUM_THREADS=str(t))
out = f('out')
cmds = {}
for n in ('vol.nii', 'vol.qvx'):
    cmds['raw', n] = ([tool, 'raw', f(n)], env(1), None)
    cmds['read', n, 1] = ([tool, 'read', f(n)], env(1), None)
for n in ('vol.nii.gz', 'vol.qvz', 'own.nii.gz', 'own.qvz'):
    cmds['gunzip', n] = (['libdeflate-gunzip', '-c', f(n)], None, None)
    for t in threads:
        cmds['read', n, t] = ([tool, 'read', f(n)], env(t), None)
writes = {}
for src, dst in (('vol.nii', 'out.nii.gz'), ('vol.qvx', 'out.qvz')):
    writes['ldgzip', src] = (['libdeflate-gzip', '-6', '-n', '-c', f(src)], None, out)
    for t in threads:
        writes['write', dst, t] = ([tool, 'convert', f(src), f(dst)], env(t), None)
        if t > 1:
            writes['pigz', src, t] = (['pigz', '-6', '-n', '-p', str(t), '-c', f(src)], None, out)

print(load_line())
ms = {k: statistics.median(v) for k, v in interleaved(cmds, read_rounds).items()}
ms.update({k: statistics.median(v) for k, v in interleaved(writes, write_rounds).items()})
print('%d interleaved rounds of the reads, %d of the writes; ms, medians; whole processes' %
      (read_rounds, write_rounds))
print('uncompressed reads against read() into fresh memory of the same kind, 1 thread (goal <= 1.2x):')
for n in ('vol.nii', 'vol.qvx'):
    print('  %-11s raw %6.1f   read %6.1f   %.2fx' % (n, ms['raw', n], ms['read', n, 1],
                                                     ms['read', n, 1] / ms['raw', n]))
print('compressed reads, 1 thread against libdeflate-gunzip (goal <= 1.1x); more threads against our 1-thread read:')
for n in ('vol.nii.gz', 'vol.qvz', 'own.nii.gz', 'own.qvz'):
    made = 'gzip -6' if n.startswith('vol') else 'written here'
    row = '  '.join('%d thr %6.1f (%.2fx)' % (t, ms['read', n, t], ms['read', n, t] / ms['read', n, 1])
                    for t in threads[1:])
    print('  %-11s (%s) gunzip %6.1f   1 thr %6.1f %.2fx   %s' % (
        n, made, ms['gunzip', n], ms['read', n, 1], ms['read', n, 1] / ms['gunzip', n], row))
print('compressed writes against libdeflate-gzip -6 (1 thread, goal <= 1.1x) and pigz -6 -p T (more):')
for src, dst in (('vol.nii', 'out.nii.gz'), ('vol.qvx', 'out.qvz')):
    row = '  '.join('%d thr %6.1f vs pigz %6.1f (%.2fx)' % (t, ms['write', dst, t], ms['pigz', src, t],
                                                           ms['write', dst, t] / ms['pigz', src, t])
                    for t in threads[1:])
    print('  %-11s 1 thr %6.1f vs libdeflate-gzip %6.1f (%.2fx)   %s' % (
        dst, ms['write', dst, 1], ms['ldgzip', src], ms['write', dst, 1] / ms['ldgzip', src], row))
print(load_line())
PY
# Sizes (written on the last thread count) against gzip -6 of the same bytes.
for pair in "vol.nii out.nii.gz" "vol.qvx out.qvz"; do
  set -- $pair
  g=$(gzip -6 -n -c "$dir/$1" | wc -c)
  o=$(wc -c < "$dir/$2")
  /usr/bin/python3 -c "print('  size of %s: %.4fx gzip -6' % ('$2', $o / $g))"
done
