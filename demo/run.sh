#!/usr/bin/env bash
# Makes a small synthetic head (a 128^3 1 mm volume with a bright sphere whose
# border lies at 40 mm, and a ~40k-vertex sphere surface at 35 mm inside it),
# places the surface on the border with surfplace and says how close it came.
set -euo pipefail
build=${1:-build}
out="$build/demo"
mkdir -p "$out"
"$build/bin/kqphantom" "$out/head.qvz" "$out/lh.white"
echo
"$build/bin/surfplace" --v "$out/head.qvz" --i "$out/lh.white" --o "$out/lh.placed" --thresh 100 50
echo
"$build/bin/kqphantom" --measure "$out/lh.placed" 40 "$out/lh.white"
