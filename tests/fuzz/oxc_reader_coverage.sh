#!/usr/bin/env bash
# Branch coverage of the .oxc reader over fuzz corpora: builds the fuzz target with clang's
# source-based coverage (no sanitizers), replays the given corpus folders once and prints the
# branch directions of the reader (read_file, read_stream and their helpers) that no input
# took, then their count.
#   tests/fuzz/oxc_reader_coverage.sh <corpus folder>...
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/ondrix-oxc-coverage.XXXXXX")
trap 'rm -rf "$out"' EXIT
cxx=$(command -v clang++ || command -v clang++-14)
llvm_bin=$(dirname "$(readlink -f "$cxx")")

"$cxx" -std=c++17 -O1 -g -fprofile-instr-generate -fcoverage-mapping -fsanitize=fuzzer \
  -I"$here/include" -I"$here/src" \
  "$here/src/core/cache/ondrix_cache_format.cpp" "$here/src/core/cache/ondrix_path_utf8.cpp" \
  "$here/tests/fuzz/oxc_reader_fuzz.cpp" -o "$out/replay"
LLVM_PROFILE_FILE="$out/replay.profraw" "$out/replay" -runs=0 "$@" 2>&1 | grep -E "INITED|DONE" || true
"$llvm_bin/llvm-profdata" merge -sparse "$out/replay.profraw" -o "$out/replay.profdata"
reader='read_file|read_stream|read_exact|read_array|all_finite|span_ok|checked_mul|seek_to|seek_file|is_regular_file_utf8|file_size_utf8|open_file_utf8'
for src in src/core/cache/ondrix_cache_format.cpp src/core/cache/ondrix_path_utf8.cpp; do
  "$llvm_bin/llvm-cov" show "$out/replay" -instr-profile="$out/replay.profdata" -show-branches=count \
    -name-regex="$reader" "$here/$src" | sed "s|^|$src |"
done > "$out/reader.txt"
# One line per branch with an untaken direction, named by file and line; then the count of
# untaken directions (a branch never reached counts twice).
awk '
  /Branch \([0-9]+:[0-9]+\)/ {
    match($0, /Branch \([0-9]+:[0-9]+\): \[True: [0-9.k]+, False: [0-9.k]+\]/)
    b = $1 ": " substr($0, RSTART, RLENGTH)
    split(substr($0, RSTART, RLENGTH), n, /[][,: ]+/)
    if (!(b in seen)) {
      seen[b] = 1; total += 2; zero = (n[5] == "0") + (n[7] == "0"); untaken += zero
      if (zero) print b
    }
  }
  END { printf "reader branch directions: %d, never taken: %d\n", total, untaken }
' "$out/reader.txt"
