// The kernels and allocation sites of the core library, read from its machine code, and the
// names of those the device layer recorded (cuda_host::testing::recorded_coverage).
//
// A kernel is a function named k_*. An allocation site is a call of cudaMalloc,
// cudaMallocHost or cudaHostAlloc; where a grow helper makes that call for many callers, each
// call of the helper is the site instead. The helpers are the named grow helpers below (which
// the library keeps out of line, ONDRIX_GROW_HELPER) and any function that only forwards to an
// allocation or a helper by a tail call (its callers' return addresses are the ones recorded).
// A site is named by its call in src/: the source lines in src/ of the call's chain of inlined
// locations, from the outermost (the line in the function the code is in, "<path from
// src/>:<line> in <function>: <text>") in to the call's own ("<path>:<line>: <text>"), joined
// by kInlinedCall. So a call inlined from a helper is its caller's line, the calls of a
// function inlined into its caller stay apart, and every copy the compiler makes of one call
// (a branch duplicated, a loop unrolled, a clone) is one site. A call without a readable line
// is named by its function, the function it calls and the call's ordinal. objdump and
// addr2line (binutils) read the binary.
#pragma once

#include <map>
#include <set>
#include <string>

#include "cuda_host/test_api.h"

namespace ondrix_test::coverage {

// Between the lines of a site's name: the line before calls, inlined, the function whose line
// follows.
inline constexpr const char* kInlinedCall = "\n    > ";

// What a library has: kernels and allocation sites by name.
struct Inventory {
  std::set<std::string> kernels;
  std::set<std::string> allocation_sites;
  // Named grow helpers of which the binary has no function (inlined everywhere): their
  // callers' sites would pass for one.
  std::set<std::string> inlined_helpers;
};

// The kernels and allocation sites of the binary at `path` (objdump must be on the path).
// Throws std::runtime_error when it cannot be read.
Inventory inventory_of(const std::string& path);

// The names of what `seen` recorded, resolved in the binaries loaded in this process; a
// recorded chain that no binary's code explains is named "unresolved ..." (so that it shows).
Inventory names_of(const cuda_host::testing::Coverage& seen);

// Whether a function (its demangled name) is a kernel: its own name, without scope and
// template arguments, starts with "k_".
bool is_kernel_name(const std::string& demangled);

}  // namespace ondrix_test::coverage
