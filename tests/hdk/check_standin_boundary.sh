#!/usr/bin/env bash
# Keeps the HDK stand-in and the plug-in apart, both ways: the stand-in (platform/hdk)
# includes no project header and names nothing of the plug-in or the core; the plug-in
# (houdini/) never includes or names the test host.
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
exit $status
