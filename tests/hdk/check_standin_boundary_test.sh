#!/usr/bin/env bash
# The boundary check refuses, in plug-in sources, the names the ledger marks absent from the
# real HDK and the test host, and passes sources that only look alike: each case runs the
# check on a scratch tree holding the real ledger and one plug-in source.
set -euo pipefail
root=${1:?usage: check_standin_boundary_test.sh <source root>}
check="$root/tests/hdk/check_standin_boundary.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/platform/hdk/include" "$scratch/platform/hdk/src" "$scratch/platform/hdk/test_host" \
  "$scratch/include" "$scratch/src" "$scratch/houdini"
cp "$root/platform/hdk/LEDGER.md" "$scratch/platform/hdk/"

status=0
# expected exit status | plug-in source line
while IFS='|' read -r expected line; do
  printf '%s\n' "$line" > "$scratch/houdini/case.cpp"
  actual=0
  "$check" "$scratch" > /dev/null || actual=$?
  if [ "$actual" != "$expected" ]; then
    echo "boundary check answered $actual, not $expected, for: $line"; status=1
  fi
done <<'CASES'
1|int n = primitiveGroups().groups().size();
1|const GA_ElementGroupTable::groups *g = nullptr;
1|GA_HandleDetail::Components<float> c;
1|ut_KDPQueueDeleter deleter;
1|GA_ElementGroupClass<GA_ATTRIB_POINT> owner;
1|#include <hdk_test_host/test_host.h>
0|int n = myGroups.size() + countGroups();
0|GA_ElementGroupTable *table = nullptr;
0|ut_KDPQueuePtr queue = UT_KDTree::createQueue();
CASES
exit $status
