#!/bin/sh
# headscrub on a 256^3 head made by kqphantom (a 163842-vertex sphere at
# 90 mm; the face: its vertices beyond y = 70 mm), with the head's voxels
# inside its border (the head copied to NIfTI, thresholded by nibabel and
# numpy) as the head mask: the whole run at 1 and 8 threads against an earlier build
# and against reading the head and writing a copy of it at the same thread
# count (outputs_digest rewrite); rounds interleaved, medians of 5, wall
# clock, with the load before and after. Then every output (volume, face
# mask, reports, surfaces, log) compared byte for byte between 1, 3 and 8
# threads and with the earlier build, on that input and on the small
# example inputs of the program pages.
#   bench/headscrub_compare.sh [BUILD [EARLIER_BUILD [BENCH_BUILD]]]
# BUILD and EARLIER_BUILD hold bin/headscrub (BUILD also bin/kqphantom);
# BENCH_BUILD holds bench/outputs_digest (default build-bench).
set -eu
build=${1:-build}
before=${2:-}
benchbuild=${3:-build-bench}
py=/usr/bin/python3
for f in "$build/bin/headscrub" "$build/bin/kqphantom" "$benchbuild/bench/outputs_digest" \
         ${before:+"$before/bin/headscrub"}; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$py" - "$dir" "$build" "$before" "$benchbuild" "$(dirname "$0")" <<'PY'
import filecmp, os, statistics, subprocess, sys, time
import nibabel as nib, numpy as np
d, build, before, benchbuild, here = sys.argv[1:6]
sys.path.insert(0, here)  # bench/, for triangle_file
from triangle_file import read_triangles

def absbin(b, name):
    return os.path.abspath(os.path.join(b, name))

new = absbin(build, 'bin/headscrub')
old = absbin(before, 'bin/headscrub') if before else None
digest = absbin(benchbuild, 'bench/outputs_digest')

def run(argv, threads, cwd, out=subprocess.DEVNULL):
    """Runs argv with its program's base name as argv[0] (the log repeats
    the command line), on threads threads; its wall time."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    t = time.perf_counter()
    subprocess.run([os.path.basename(argv[0])] + argv[1:], executable=argv[0], cwd=cwd, env=env, check=True,
                   stdout=out, stderr=subprocess.STDOUT)
    return time.perf_counter() - t

def load():
    return subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()

def faceLabel(surface, path, above):
    v, _ = read_triangles(surface)
    rows = ['%d %g %g %g 0' % (i, p[0], p[1], p[2]) for i, p in enumerate(v) if p[1] > above]
    with open(path, 'w') as f:
        f.write('#!ascii label vox2ras=TkReg\n%d\n%s\n' % (len(rows), '\n'.join(rows)))
    return len(rows)

big = os.path.join(d, 'big')
os.mkdir(big)
subprocess.run([absbin(build, 'bin/kqphantom'), 'head.qvz', 'lh.white', '256', '100', '90', '7'],
               cwd=big, check=True, stdout=subprocess.DEVNULL)
nface = faceLabel(os.path.join(big, 'lh.white'), os.path.join(big, 'face.label'), 70)
# The head is 40 outside its border and 110 inside (75 at the border): a
# mask of everything would leave the outer band no background to fill from.
subprocess.run([digest, 'rewrite', 'head.qvz', 'head.nii'], cwd=big, check=True, stdout=subprocess.DEVNULL)
head = nib.load(os.path.join(big, 'head.nii'))
mask = nib.Nifti1Image((np.asanyarray(head.dataobj) > 75).astype(np.uint8), head.affine)
nib.save(mask, os.path.join(big, 'headmask.nii'))
os.remove(os.path.join(big, 'head.nii'))
inputs = ['--i', 'head.qvz', '--hm', 'headmask.nii', '--ts', 'lh.white', '--l', 'face.label']
print('input: 256^3 head, 163842-vertex surface, face label of %d vertices' % nface)

# Timing: the run as it is used, with the defaced volume as the only output.
print('load before: ' + load())
times = {}
for _ in range(5):
    for t in (1, 8):
        for name, prog in (('new', new), ('old', old)):
            if prog:
                times.setdefault((name, t), []).append(run([prog] + inputs + ['--o', 'out.qvz'], t, big))
        times.setdefault(('io', t), []).append(run([digest, 'rewrite', 'head.qvz', 'copy.qvz'], t, big))
print('load after:  ' + load())
m = {k: statistics.median(v) for k, v in times.items()}
for t in (1, 8):
    line = '%d thread%s: headscrub %.2f s' % (t, 's' if t > 1 else '', m[('new', t)])
    if old:
        line += ', earlier build %.2f s (%.3fx)' % (m[('old', t)], m[('new', t)] / m[('old', t)])
    line += '; read and write alone %.3f s (headscrub %.1fx that)' % (m[('io', t)], m[('new', t)] / m[('io', t)])
    print(line)
print('goals: at most 6 s at 1 thread, at most 2 s and 12x reading and writing at 8 threads;'
      ' 1 -> 8 threads %.1fx' % (m[('new', 1)] / m[('new', 8)]))

# Identity: every output, on 1, 3 and 8 threads and against the earlier build.
outputs = ['--o', 'out.qvz', '--m', 'mask.qvz', '--stats', 'stats.txt', '--distbounds', 'bounds.txt',
           '--distdat', 'dist', '--distoverlay', 'overlay.qvz', '--min', 'lh.min', '--max', 'lh.max',
           '--ots', 'lh.ots']
surfaces = ('lh.min', 'lh.max', 'lh.ots')

def outputsOf(prog, threads, src, args, tag):
    w = os.path.join(d, tag)
    os.mkdir(w)
    for f in sorted(set(args[1::2])):  # the inputs, each given as an option's value
        os.symlink(os.path.join(src, f), os.path.join(w, f))
    with open(os.path.join(w, 'log.txt'), 'w') as log:
        run([prog] + args + outputs, threads, w, log)
    made = {}
    for f in sorted(os.listdir(w)):
        p = os.path.join(w, f)
        if os.path.islink(p):
            continue
        with open(p, 'rb') as h:
            data = h.read()
        if f in surfaces:  # the first line holds the creation time
            data = data[data.index(b'\n') + 1:]
        if f == 'log.txt':  # the folder the run started in
            data = b'\n'.join(l for l in data.split(b'\n') if not l.startswith(b'cd '))
        made[f] = data
    return made

def compare(title, src, args):
    ref = outputsOf(new, 1, src, args, title + '-new1')
    runs = [('new, 3 threads', outputsOf(new, 3, src, args, title + '-new3')),
            ('new, 8 threads', outputsOf(new, 8, src, args, title + '-new8'))]
    if old:
        runs += [('earlier build, 1 thread', outputsOf(old, 1, src, args, title + '-old1')),
                 ('earlier build, 8 threads', outputsOf(old, 8, src, args, title + '-old8'))]
    ok = True
    for name, made in runs:
        diff = sorted(f for f in set(ref) | set(made) if ref.get(f) != made.get(f))
        ok = ok and not diff
        print('  %s: %s' % (name, 'identical' if not diff else 'DIFFERENT: ' + ' '.join(diff)))
    print('  (%d files: %s)' % (len(ref), ' '.join(sorted(ref))))
    return ok

print('outputs against the new build on 1 thread, %s:' % 'the 256^3 input')
ok = compare('big', big, inputs)
examples = os.path.join(d, 'examples')
os.mkdir(examples)
subprocess.run([absbin(build, 'bin/kqphantom'), '--examples', examples], check=True, stdout=subprocess.DEVNULL)
print('outputs against the new build on 1 thread, the example inputs:')
ok = compare('examples', examples, ['--i', 'head.qvz', '--hm', 'headmask.qvz', '--ts', 'lh.white',
                                    '--l', 'face.label']) and ok
sys.exit(0 if ok else 1)
PY
