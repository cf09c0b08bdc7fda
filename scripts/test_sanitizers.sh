#!/usr/bin/env bash
# Builds the host backend with AddressSanitizer (with UndefinedBehaviorSanitizer) and with
# ThreadSanitizer, and runs in each build the tests that CI runs (tests labelled "slow" are
# left out; the thread build also leaves out those labelled "fuzz", whose hundreds of random
# cases look for hangs and non-finite values, not races). Any sanitizer report fails the test
# that caused it.
#
#   scripts/test_sanitizers.sh                    both builds
#   scripts/test_sanitizers.sh thread             one of them (address or thread)
#   scripts/test_sanitizers.sh thread -R Cache    further arguments go to ctest
#
# ONDRIX_SANITIZE_TARGET builds one target instead of the whole tree: CI builds
# ondrix_asan_tests and runs the tests labelled "asan" (ctest -L asan).
# Build directories: $ONDRIX_BUILD_DIR-address and -thread (default build-address, build-thread).
# ThreadSanitizer runs the stepping tests about a hundred times slower than the plain build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
base=${ONDRIX_BUILD_DIR:-$here/build}
jobs=${ONDRIX_JOBS:-$(nproc)}
kinds=()
while [ $# -gt 0 ] && { [ "$1" = address ] || [ "$1" = thread ]; }; do
  kinds+=("$1")
  shift
done
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  echo "unknown sanitizer '$1' (address or thread)" >&2
  exit 2
fi
if [ ${#kinds[@]} -eq 0 ]; then kinds=(address thread); fi

"$here/scripts/install_deps.sh"
# Each build compiles the whole tree again: through ccache where it is installed.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Instrumented code at -O2 with full debug information takes about four times the compile
# time of the plain build (optimiser and variable tracking); -O1 with line tables takes about
# the same as the plain build, and the reports keep their functions, files and lines.
flags="-O1 -g1 -DNDEBUG"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
for kind in "${kinds[@]}"; do
  build="$base-$kind"
  skip='slow'
  if [ "$kind" = thread ]; then skip='slow|fuzz'; fi
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDRIX_BACKEND=host \
    -DONDRIX_SANITIZE="$kind" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
    "${launcher[@]}"
  cmake --build "$build" -j "$jobs" ${ONDRIX_SANITIZE_TARGET:+--target "$ONDRIX_SANITIZE_TARGET"}
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE "$skip" "$@"
done
