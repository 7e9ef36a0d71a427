#!/bin/sh
# surfplace on a busy machine: the whole program (256^3 head, 163842-vertex
# surface) at 1, 4, 8 and 15 threads beside 0, 7 and 14 busy processes (shell
# loops), in interleaved rounds; medians, wall clock. Goals: at any thread
# count never slower than at half that count beside the same load, and 8
# threads never slower than 1 beside 14 busy processes. NAME=VALUE arguments
# are set for surfplace's runs (GOMP_SPINCOUNT=300000 is the runtime's own
# default wait, for a before-and-after).
#   bench/busy_compare.sh [BUILD] [NAME=VALUE...]   (default: build-bench)
set -eu
build=build-bench
case ${1:-} in *=*|'') ;; *) build=$1; shift ;; esac
here=$(cd "$(dirname "$0")" && pwd)
for p in bin/surfplace bench/io_tool; do
  [ -x "$build/$p" ] || { echo "no $p in $build (run: make bench)" >&2; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/bench/io_tool" make-surfplace "$dir"

/usr/bin/python3 - "$here" "$build" "$dir" "$@" <<'PY'
import os, statistics, subprocess, sys
sys.path.insert(0, sys.argv[1])
sys.dont_write_bytecode = True
from bench_runs import interleaved, load_line
build, d = sys.argv[2], sys.argv[3]
extra = dict(a.split('=', 1) for a in sys.argv[4:])
rounds, threads, loads = 5, (1, 4, 8, 15), (0, 7, 14)
prog = os.path.join(build, 'bin', 'surfplace')
env = dict(os.environ, **extra)
for k in ('OMP_WAIT_POLICY', 'GOMP_SPINCOUNT'):
    if k not in extra:
        env.pop(k, None)

def command(t):
    return ([prog, '--v', d + '/head.qvz', '--i', d + '/lh.white', '--o', d + '/lh.placed',
             '--thresh', '100', '50', '--threads', str(t)], dict(env, OMP_NUM_THREADS=str(t)), None)

print(load_line())
if extra:
    print('surfplace run with ' + ' '.join('%s=%s' % kv for kv in sorted(extra.items())))
ms = {}
for b in loads:
    busy = [subprocess.Popen(['/bin/sh', '-c', 'while :; do :; done']) for _ in range(b)]
    try:
        times = interleaved({t: command(t) for t in threads}, rounds)
    finally:
        for p in busy:
            p.kill()
        for p in busy:
            p.wait()
    for t in threads:
        ms[b, t] = statistics.median(times[t])
print('%d rounds; ms, medians' % rounds)
print('%-20s' % 'busy processes' + ''.join('%10s' % ('%d thr' % t) for t in threads) +
      '   4/1    8/4   15/8   8/1')
for b in loads:
    r = lambda a, c: ms[b, a] / ms[b, c]
    print('%-20d' % b + ''.join('%10.0f' % ms[b, t] for t in threads) +
          '  %5.2f  %5.2f  %5.2f  %5.2f' % (r(4, 1), r(8, 4), r(15, 8), r(8, 1)))
print('goals: every ratio <= 1.0 (each count no slower than half of it), 8/1 beside 14 busy <= 1.0')
print(load_line())
PY
