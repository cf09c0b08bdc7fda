// Device-side environment of the CPU device layer: qualifiers, built-in index variables,
// shared memory, kernel launches, barriers and warp collectives, atomics and intrinsics.
//
// How kernels run here, and what that asks of kernel code written for both backends:
// - Blocks are spread over oneTBB's workers; a block runs on one worker to completion. Its
//   threads run one after another as plain calls until one reaches a barrier or a warp
//   collective; from then on each thread is a fiber with a stack of about 190 KiB or more.
// - __shared__ variables are thread-local storage of the worker (private to the running
//   block, left over from the previous block: initialise them, as on a GPU). Dynamic shared
//   memory is declared at function scope with ONDRIX_DYNAMIC_SHARED(type, name).
// - Threads of a block that meet at different __syncthreads call sites, collectives that can
//   never complete, and a shuffle that reads from a lane that has exited fail the launch
//   with cudaErrorLaunchFailure (on a GPU these hang or give undefined values). Exited
//   threads do not hold up barriers or collectives.
// - A thread must not spin-wait for another thread of its block without a barrier: threads
//   are not preempted. An exception escaping a kernel fails the launch.
// - Each barrier or collective costs every thread of the block a context switch (tens of
//   nanoseconds), so reductions that loop over many elements per thread before reducing
//   (grid-stride) run far faster here than one element per thread.
#pragma once

#include "cuda_host/qualifiers.h"
#include "cuda_host/thread_index.h"
#include "cuda_host/kernel_launch.h"
#include "cuda_host/block_sync.h"
#include "cuda_host/atomics.h"
#include "cuda_host/intrinsics.h"
