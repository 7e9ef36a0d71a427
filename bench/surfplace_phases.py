#!/usr/bin/python3
"""surfplace's phases in two or more builds, run in turn on the same inputs.

Each build's surfplace runs with its standard output on a pipe; the times
at which its progress lines arrive split the run into reading the inputs,
cloning the output surface, the vertex loop, writing the output and the
process's exit. Medians over the repetitions (and the fastest whole run),
wall clock. Runs alternate between the builds, so that a slower spell of a
shared machine falls on all of them.

  bench/surfplace_phases.py VOLUME SURFACE THREADS REPETITIONS SURFPLACE...

VOLUME and SURFACE: e.g. the inputs surfplace_bench leaves in TMPDIR
(surfplace_bench_head.qvz, surfplace_bench_lh.white).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

MARKS = ['avail.processors', 'interp', 'OutwardThresh', 'TargetPos', 'surfplace done']


def phases(prog, volume, surface, threads, out):
    start = time.monotonic()
    p = subprocess.Popen(['stdbuf', '-oL', prog, '--v', volume, '--i', surface, '--o', out,
                          '--thresh', '100', '50', '--threads', threads],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = {}
    for line in iter(p.stdout.readline, b''):
        text = line.decode(errors='replace')
        for m in MARKS:
            if m in text and m not in seen:
                seen[m] = time.monotonic() - start
    if p.wait() != 0 or len(seen) != len(MARKS):
        sys.exit('%s failed' % prog)
    end = time.monotonic() - start
    t = [seen[m] for m in MARKS] + [end]
    return [t[i + 1] - t[i] for i in range(5)] + [end]


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    volume, surface, threads, reps = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    progs = sys.argv[5:]
    runs = {p: [] for p in progs}
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'lh.placed')
        for _ in range(reps):
            for p in progs:
                runs[p].append(phases(p, volume, surface, threads, out))
    for p in progs:
        med = [statistics.median(c) * 1000 for c in zip(*runs[p])]
        fastest = min(r[5] for r in runs[p]) * 1000
        print('%s, %s threads: read %.0f, clone %.0f, vertex loop %.0f, write %.0f, exit %.0f, '
              'whole %.0f ms (median of %d; fastest whole %.0f)' % (p, threads, *med, reps, fastest))


if __name__ == '__main__':
    main()
