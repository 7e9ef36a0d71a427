"""Runs of a Google Benchmark program for the comparison scripts: each
iteration's wall time in milliseconds and its counters, by benchmark name."""
import json
import os
import statistics
import subprocess


def collect(prog, tmpdir, times, counters, repetitions=1, extra=()):
    """Runs prog once with TMPDIR=tmpdir (and the extra arguments); appends
    each iteration's real time to times[name] and keeps the largest value of
    each counter in counters[counter]. Names drop the /iterations:N and
    /real_time parts."""
    out = subprocess.run([prog, '--benchmark_format=json', '--benchmark_repetitions=%d' % repetitions] + list(extra),
                         env=dict(os.environ, TMPDIR=tmpdir), check=True, capture_output=True, text=True).stdout
    for b in json.loads(out)['benchmarks']:
        if b.get('run_type') != 'iteration':
            continue
        name = b['run_name'].split('/iterations')[0].replace('/real_time', '')
        times.setdefault(name, []).append(b['real_time'])
        for key in ('bytes', 'inputs_MiB', 'peak_MiB'):
            if key in b:
                counters.setdefault(name, {})[key] = max(counters.get(name, {}).get(key, 0), b[key])


def medians(times):
    return {k: statistics.median(v) for k, v in times.items()}


def load_line():
    """The machine's load, printed with every set of figures: other work on
    its cores moves them."""
    return 'load average: %.1f %.1f %.1f on %d processors' % (os.getloadavg() + (os.cpu_count(),))


def run_time(argv, env=None, stdout=None):
    """Wall time in milliseconds of one whole process (its output to
    stdout, a path, or discarded); fails when it does."""
    import time
    out = open(stdout or os.devnull, 'wb')
    try:
        t0 = time.perf_counter()
        subprocess.run(argv, env=env, stdout=out, stderr=subprocess.DEVNULL, check=True)
        return (time.perf_counter() - t0) * 1e3
    finally:
        out.close()


def interleaved(commands, rounds):
    """Runs every command once per round, in an order shuffled anew each
    round (the same from run to run), so slow phases of the machine fall on
    all of them alike and no command always follows the same one (on a
    virtual machine a process that follows one that freed much memory pays
    for faulting it back in).
    commands: {name: (argv, env, stdout)}; returns {name: [ms per round]}."""
    import random
    names = list(commands)
    times = {n: [] for n in names}
    order = random.Random(1)
    for r in range(rounds):
        for n in order.sample(names, len(names)):
            argv, env, stdout = commands[n]
            times[n].append(run_time(argv, env, stdout))
    return times
