#!/usr/bin/env bash
# Makes the small inputs of the examples on the program pages of docs/ (a
# 48^3 head with its mask, a sphere surface inside it, also as the white
# surface of subject "subj", a face label, a path label, five null maps and
# three image frames) in build/examples/, or in the folder given second.
set -euo pipefail
build=${1:-build}
out=${2:-$build/examples}
mkdir -p "$out/subj/surf"
"$build/bin/kqphantom" --examples "$out"
cp "$out/lh.white" "$out/subj/surf/lh.white"
