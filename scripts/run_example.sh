#!/usr/bin/env bash
# Installs what is missing, builds the host backend (Release) and runs the dam-break example
# through the C interface. Usage: scripts/run_example.sh [frames]   (default 48)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ONDRIX_EXAMPLE_BUILD_DIR:-$here/build-example}
jobs=${ONDRIX_JOBS:-$(nproc)}

"$here/scripts/install_deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDRIX_BACKEND=host -DONDRIX_BUILD_TESTS=OFF
cmake --build "$build" -j "$jobs" --target dam_break
"$build/examples/dam_break" "$@"
