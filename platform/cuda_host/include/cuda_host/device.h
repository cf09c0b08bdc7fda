// Device-side environment of the CPU device layer: qualifiers, built-in index variables,
// shared memory, kernel launches, barriers and warp collectives, atomics and intrinsics.
#pragma once

#include "cuda_host/qualifiers.h"
#include "cuda_host/thread_index.h"
#include "cuda_host/kernel_launch.h"
#include "cuda_host/block_sync.h"
#include "cuda_host/atomics.h"
#include "cuda_host/intrinsics.h"
