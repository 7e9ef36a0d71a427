#!/bin/sh
# surfplace on a 256^3 head and a 163842-vertex surface:
#   - whole processes in interleaved rounds: the program at 1, 8 and 15
#     threads, and reading its inputs and writing its output alone (io_tool
#     surfio) on the same threads;
#   - in this process (surfplace_bench, one run per round): the vertex loop's
#     speed-up at 8 and 15 threads, as the program runs it and keeping the
#     profile volumes for --dump;
#   - the program's peak memory against the inputs' size in memory.
# Medians, wall clock.
#   bench/surfplace_compare.sh [BUILD]   (default: build-bench)
set -eu
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
for p in bin/surfplace bench/io_tool bench/surfplace_bench; do
  [ -x "$build/$p" ] || { echo "no $p in $build (run: make bench)" >&2; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/bench/io_tool" make-surfplace "$dir"

/usr/bin/python3 - "$here" "$build" "$dir" <<'PY'
import os, resource, statistics, subprocess, sys
sys.path.insert(0, sys.argv[1])
sys.dont_write_bytecode = True
from bench_runs import collect, interleaved, load_line, medians
build, d = sys.argv[2], sys.argv[3]
rounds, threads = 7, (1, 8, 15)
prog = os.path.join(build, 'bin', 'surfplace')
tool = os.path.join(build, 'bench', 'io_tool')
env = lambda t: dict(os.environ, OMP_NUM_THREADS=str(t))
run = lambda t: [prog, '--v', d + '/head.qvz', '--i', d + '/lh.white', '--o', d + '/lh.placed',
                 '--thresh', '100', '50', '--threads', str(t)]
cmds = {}
for t in threads:
    cmds['whole', t] = (run(t), env(t), None)
    cmds['io', t] = ([tool, 'surfio', d + '/head.qvz', d + '/lh.white', d + '/lh.io'], env(t), None)

print(load_line())
ms = {k: statistics.median(v) for k, v in interleaved(cmds, rounds).items()}
print('whole processes, %d interleaved rounds, medians:' % rounds)
for t in threads:
    print('  %2d threads: surfplace %5.0f ms, reading and writing alone %5.0f ms: %.2fx'
          % (t, ms['whole', t], ms['io', t], ms['whole', t] / ms['io', t]))
print('  whole run at 8 threads: %.2fx its reading and writing (goal <= 1.3x)' % (ms['whole', 8] / ms['io', 8]))
print('  1 thread against 8: %.2fx; 15 threads against 8: %.2fx (goal <= 1.0x)'
      % (ms['whole', 1] / ms['whole', 8], ms['whole', 15] / ms['whole', 8]))

# The vertex loop alone, in this process: one run of the benchmark per round.
times, counters = {}, {}
for _ in range(5):
    collect(os.path.join(build, 'bench', 'surfplace_bench'), d, times, counters, repetitions=1,
            extra=['--benchmark_filter=BM_VertexLoop|BM_ReadInputs'])
bm = medians(times)
loop = {t: bm['BM_VertexLoop/%d/0' % t] for t in threads}
dumps = {t: bm['BM_VertexLoop/%d/1' % t] for t in threads}
print('vertex loop in process, 5 rounds: %.0f ms at 1, %.0f at 8 (%.1fx; goal >= 7x), %.0f at 15 (%.1fx)'
      % (loop[1], loop[8], loop[1] / loop[8], loop[15], loop[1] / loop[15]))
print('  keeping the profiles (--dump): %.0f ms at 1, %.0f at 8 (%.1fx), %.0f at 15 (%.1fx)'
      % (dumps[1], dumps[8], dumps[1] / dumps[8], dumps[15], dumps[1] / dumps[15]))

# Peak memory of one whole run at 8 threads (a child of its own, so the
# high-water mark is the program's alone).
probe = 'import resource, subprocess, sys\nsubprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)\n' \
        'print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)'
peak = int(subprocess.run([sys.executable, '-c', probe] + run(8), env=env(8), check=True,
                          capture_output=True, text=True).stdout) / 1024.0
inputs = max(c.get('inputs_MiB', 0) for c in counters.values())
print('peak memory %.0f MiB, inputs %.0f MiB in memory: %.1fx (goal <= 4x)' % (peak, inputs, peak / inputs))
print(load_line())
PY
