"""Runs of a Google Benchmark program for the comparison scripts: each
iteration's wall time in milliseconds and its counters, by benchmark name."""
import json
import os
import statistics
import subprocess


def collect(prog, tmpdir, times, counters, repetitions=1):
    """Runs prog once with TMPDIR=tmpdir; appends each iteration's real time
    to times[name] and keeps the largest value of each counter in
    counters[counter]. Names drop the /iterations:N and /real_time parts."""
    out = subprocess.run([prog, '--benchmark_format=json', '--benchmark_repetitions=%d' % repetitions],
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
