#!/usr/bin/env bash
# scripts/build.sh <build dir> [cmake options...]: configures (once) and builds.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S . -B "$dir" -G Ninja -DBRIVANE_WERROR=$werror "$@" >/dev/null
ninja -C "$dir" -j "$(nproc)"
