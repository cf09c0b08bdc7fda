// CUDA function and variable qualifiers for the host backend. Device code is ordinary host
// code here, so most qualifiers vanish; the ones that carry meaning map to GCC attributes.
// __shared__ becomes block-private storage: a block runs to completion on one worker thread
// before that worker starts another block, so thread-local storage is private to the block.
// In a shared library (the core) these thread-locals use the dynamic model: they are
// allocated per thread after the library is loaded and take no static TLS, whatever their size.
#pragma once

// Standard headers that spell GCC attributes with these names must be seen before the macros.
#include <memory>

#define __global__
#define __device__
#define __host__
#define __managed__
#define __constant__
#define __shared__ static thread_local
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)
// __restrict__ is understood by g++ itself.
