#!/bin/sh
# Program start: each program doing nothing but start and print its version
# (or its usage), against `mrconvert --version` (MRtrix3, a peer linked to
# its own shared library) and `/bin/true` (the process floor), timed by
# hyperfine in interleaved rounds; medians over the rounds of each round's
# median, wall clock. The same with LD_BIND_NOW=1 (every symbol bound at
# start, as `-z now` links) shows what lazy binding saves. More build folders
# (for instance one of an earlier revision) are timed beside the first.
#   bench/start_compare.sh [BUILD [OTHER_BUILD...]]   (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || set -- build
for b in "$@"; do
  [ -x "$b/bin/surfplace" ] || { echo "no programs in $b/bin (run: make build)" >&2; exit 1; }
done
for tool in hyperfine mrconvert; do
  command -v $tool > /dev/null || { echo "$tool is needed (deps/debian-bench.txt)" >&2; exit 1; }
done

/usr/bin/python3 - "$here" "$@" <<'PY'
import json, os, statistics, subprocess, sys, tempfile
sys.path.insert(0, sys.argv[1])
sys.dont_write_bytecode = True
from bench_runs import load_line
builds = sys.argv[2:]
rounds, runs = 7, 30
programs = [('surfplace', ['--version']), ('headscrub', ['--version']), ('clustersim', ['--version']),
            ('scratchname', ['--version']), ('waymarker', []), ('byecheck', [])]
peers = [('mrconvert --version', 'mrconvert --version'), ('/bin/true', '/bin/true')]
commands = peers[:]
for b in builds:
    for p, args in programs:
        commands.append(('%s %s' % (os.path.join(b, 'bin', p), ' '.join(args)),
                         ' '.join([os.path.abspath(os.path.join(b, 'bin', p))] + args)))

def hyperfine(env):
    with tempfile.NamedTemporaryFile(suffix='.json') as out:
        subprocess.run(['hyperfine', '-N', '-i', '--warmup', '3', '--runs', str(runs), '--style', 'none',
                        '--export-json', out.name] + [c for _, c in commands],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return [r['median'] * 1e3 for r in json.load(open(out.name))['results']]

print(load_line())
times = {'lazy': [[] for _ in commands], 'now': [[] for _ in commands]}
bindNow = dict(os.environ, LD_BIND_NOW='1')
for r in range(rounds):
    for kind, env in (('lazy', os.environ), ('now', bindNow)) if r % 2 == 0 else (('now', bindNow), ('lazy', os.environ)):
        for i, t in enumerate(hyperfine(env)):
            times[kind][i].append(t)
med = {k: [statistics.median(v) for v in times[k]] for k in times}
mrconvert, true = med['lazy'][0], med['lazy'][1]
print('%d rounds of %d runs each; ms, median of the rounds\' medians' % (rounds, runs))
width = max(len(l) for l, _ in commands)
print('%-*s %8s %8s %11s %9s' % (width, '', 'lazy', 'bind now', 'x mrconvert', 'x true'))
for i, (label, _) in enumerate(commands):
    print('%-*s %8.2f %8.2f %11.2f %9.2f' % (width, label, med['lazy'][i], med['now'][i],
                                              med['lazy'][i] / mrconvert, med['lazy'][i] / true))
print('goal: every program within 1.5x of mrconvert --version')
print(load_line())
PY
