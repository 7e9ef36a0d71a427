#!/bin/sh
# Bit-for-bit comparison of what the readers, the writers and surfplace
# deliver, on 1, 3 and 8 threads, against a digest file made the same way by
# another build (the one before a change):
#   bench/compare_outputs.sh BUILD INPUTS OUT [BASELINE]
# BUILD is a build folder with bench/outputs_digest and bin/surfplace;
# INPUTS holds the inputs (made once with `outputs_digest make INPUTS`, by
# the older build, so both builds read the same files). OUT receives the
# digest of the 1-thread run; the script fails when the 3- and 8-thread runs
# differ from it, or when it differs from BASELINE. Compressed files are
# compared by their decompressed content.
set -eu
build=$1 in=$2 out=$3 base=${4:-}
digest=$build/bench/outputs_digest
surfplace=$build/bin/surfplace
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {
  t=$1
  export OMP_NUM_THREADS=$t
  "$digest" vol "$in/head.qvx" "$in/head.qvz" "$in/head.nii" "$in/head.nii.gz"
  KQ_LEAVE_NANS=1 "$digest" vol "$in/head.nii"
  surfaces="$in/lh.white $in/lh.white.gii $in/lh.folded $in/lh.flat $in/lh.spindle $in/ic4.tri $in/lh.ripped.asc"
  "$digest" surf $surfaces
  "$digest" complete $surfaces
  w=$work/w$t
  mkdir -p "$w"
  "$digest" rewrite "$in/head.nii" "$w/re.qvz" "$w/re.nii.gz" "$w/re.qvx.gz" "$w/re.nii" "$w/re.mnc"
  "$digest" gz "$w/re.qvz" "$w/re.nii.gz" "$w/re.qvx.gz" "$w/re.nii"
  # MINC files carry their writing time: compared by what reads back. The
  # NRRD header reads the NIfTI file's voxels.
  "$digest" vol "$w/re.mnc" "$work/head.nhdr" | sed "s|$w|W|g; s|$work|W|g"
  "$surfplace" --v "$in/head.qvz" --i "$in/lh.white" --o "$w/lh.placed" --thresh 100 50 \
    --threads "$t" --dump "$w/dump" --qvz > "$w/log.txt"
  grep -v 'finished in\|avail.processors' "$w/log.txt" | sed "s|$w|W|g"
  "$digest" surf "$w/lh.placed"
  # The first line of a surface file holds its creation time.
  echo "lh.placed after its creation line: $(tail -n +2 "$w/lh.placed" | sha256sum)"
  # Without dumps the program keeps no profile volumes: the same surface.
  "$surfplace" --v "$in/head.qvz" --i "$in/lh.white" --o "$w/lh.nodump" --thresh 100 50 --threads "$t" > /dev/null
  if [ "$(tail -n +2 "$w/lh.placed" | sha256sum)" = "$(tail -n +2 "$w/lh.nodump" | sha256sum)" ]; then
    echo "without dumps: the same surface"
  else
    echo "without dumps: a different surface"
  fi
  (cd "$w" && sha256sum dump/*.dat dump/*.ps dump/*.mtx)
  "$digest" gz "$w"/dump/*.qvz
}

# The NIfTI-1 header is 352 bytes; the voxels follow as little-endian floats.
printf 'NRRD0004\ntype: float\ndimension: 3\nsizes: 256 256 256\nspace: right-anterior-superior\nspace directions: (-1,0,0) (0,0,-1) (0,1,0)\nspace origin: (128,128,-128)\nendian: little\nencoding: raw\nbyte skip: 352\ndata file: %s\n' \
  "$(cd "$in" && pwd)/head.nii" > "$work/head.nhdr"

run 1 > "$out"
status=0
for t in 3 8; do
  run $t > "$work/t$t"
  if ! diff "$out" "$work/t$t" > "$work/diff"; then
    echo "differs on $t threads:"; cat "$work/diff"; status=1
  fi
done
if [ -n "$base" ]; then
  if diff "$base" "$out"; then echo "same as $base"; else status=1; fi
fi
[ $status = 0 ] && echo "1, 3 and 8 threads agree"
exit $status
