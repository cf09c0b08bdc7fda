// Host memory running out on demand: the test program replaces the global operator new so
// that, while a limit is set, allocations above it throw std::bad_alloc as an exhausted host
// would. Smaller allocations, and every allocation while no limit is set, go through.
#pragma once

#include <cstddef>

namespace host_allocation {

// Allocations above `bytes` fail from now on (0: none fails); with once, only the first
// such allocation fails and the limit is lifted by it.
void failAbove(size_t bytes, bool once = false);
// Whether a limit is still set (a `once` limit that met its allocation is not).
bool armed();

}  // namespace host_allocation
