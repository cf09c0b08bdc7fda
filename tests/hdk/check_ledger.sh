#!/usr/bin/env bash
# Every header of the HDK stand-in has a line in its ledger (platform/hdk/LEDGER.md), whose
# first cell is the header's path under platform/hdk/include.
set -euo pipefail
root=${1:?usage: check_ledger.sh <source root>}
ledger="$root/platform/hdk/LEDGER.md"
status=0
[ -f "$ledger" ] || { echo "no ledger at $ledger"; exit 1; }
while IFS= read -r header; do
  rel=${header#"$root/platform/hdk/include/"}
  if ! grep -qE "^\| ${rel//./\\.} \|" "$ledger"; then
    echo "header without a ledger line: $rel"; status=1
  fi
done < <(find "$root/platform/hdk/include" -name '*.h' | sort)
exit $status
