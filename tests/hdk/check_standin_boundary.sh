#!/usr/bin/env bash
# Keeps the HDK stand-in and the plug-in apart, both ways: the stand-in (platform/hdk)
# includes no project header and names nothing of the plug-in or the core; the plug-in
# (houdini/) never includes or names the test host, nor a name the stand-in's ledger marks
# as absent from the real HDK (a plug-in using one would not build against it).
set -euo pipefail
root=${1:?usage: check_standin_boundary.sh <source root>}
status=0

standin="$root/platform/hdk"
if hits=$(grep -rniE 'ondrix_core|Maelo|SOP_Ondrix|ondrix_api|#include[[:space:]]+"(core|src)/' \
    "$standin/include" "$standin/src" "$standin/test_host" 2>/dev/null); then
  echo "HDK stand-in refers to project code:"; echo "$hits"; status=1
fi
# Project headers: every header of include/, src/ and houdini/.
while IFS= read -r header; do
  name=$(basename "$header")
  if hits=$(grep -rn "#include[[:space:]]*[<\"]\([^>\"]*/\)\?$name[>\"]" "$standin" 2>/dev/null); then
    echo "HDK stand-in includes the project header $name:"; echo "$hits"; status=1
  fi
done < <(find "$root/include" "$root/src" "$root/houdini" -name '*.h' -o -name '*.cuh')

if hits=$(grep -rnE 'hdk_test_host|test_host\.h|hdk_detail' "$root/houdini" 2>/dev/null); then
  echo "Plug-in sources use the test host or the stand-in's internals:"; echo "$hits"; status=1
fi
# Names the ledger marks "absent from the real HDK": a class or namespace name anywhere, a
# member (Class::member) where it is called or named through an object or scope.
ledger="$root/platform/hdk/LEDGER.md"
while IFS= read -r name; do
  if [[ "$name" == *::* ]]; then
    member=${name##*::}
    pattern="(\.|->|::)${member}\b"
  else
    pattern="\b${name}\b"
  fi
  if hits=$(grep -rnE "$pattern" "$root/houdini" 2>/dev/null); then
    echo "Plug-in sources use $name, which the real HDK does not have (platform/hdk/LEDGER.md):"; echo "$hits"
    status=1
  fi
done < <(grep -E '^\|[^|]*\| `[^`]+` \|[^|]*\| absent from the real HDK' "$ledger" | sed -E 's/^\|[^|]*\| `([^`]+)`.*/\1/')
exit $status
