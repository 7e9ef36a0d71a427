#!/usr/bin/env bash
# Makes a small synthetic head volume and surface and places the surface.
set -euo pipefail
build=${1:-build}
echo "Kortiq demo: surfplace is not built yet; the library and tests are in $build."
