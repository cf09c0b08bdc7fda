// The seam between the two halves of the CPU device layer: the runtime (streams, events,
// graphs, memory, devices, errors) and the execution engine (grids, blocks, barriers,
// warps). Neither half includes the other's internals; both include this header.
#pragma once

#include <functional>

#include "cuda_host/types.h"

namespace cuda_host::detail {

// What a queued unit of work is, for capture rules and diagnostics.
// Graph: a launched graph, run whole as one item; Conditional and Empty: graph nodes only.
enum class WorkKind { Kernel, Memset, Memcpy, HostFunc, EventRecord, EventWait, Graph, Conditional, Empty };

// ---- Provided by the runtime --------------------------------------------------------------
// Queues `work` on `stream` behind everything already queued there (or records it into the
// graph being captured on that stream). The work runs later, when something waits for it;
// a non-success result from `work` becomes the stream's (sticky) launch error.
// Returns the error to report to the caller of the enqueuing API (sticky error, bad handle,
// illegal operation while capturing), cudaSuccess otherwise.
cudaError_t enqueue(cudaStream_t stream, WorkKind kind, std::function<cudaError_t()> work);

// A kernel launch as the host makes it: the kernel (its address identifies it) and its name as
// written at the launch.
struct LaunchRecord {
  const void* kernel = nullptr;
  const char* name = nullptr;
};
// Notes a kernel launch of the calling thread (onto a stream or into a capture), made before
// its configuration is checked: a launch the layer refuses is noted too.
void note_kernel_launch(const LaunchRecord& launch);

// Stores a non-sticky error for cudaGetLastError/cudaPeekAtLastError of the calling thread
// (used for launch-configuration errors, which CUDA reports that way).
void set_launch_error(cudaError_t err);

// Properties of the calling thread's current device that launches are checked against.
struct LaunchLimits {
  int max_threads_per_block;
  int max_block_dim[3];
  int max_grid_dim[3];
  size_t shared_mem_per_block;
  size_t shared_mem_per_block_optin;
  int warp_size;
};
cudaError_t current_launch_limits(LaunchLimits* out);

// ---- Provided by the execution engine -----------------------------------------------------
struct GridLaunch {
  dim3 grid;
  dim3 block;
  size_t dynamic_shared_bytes = 0;
  const void* kernel = nullptr;  // the kernel function, for diagnostics
  // The kernel with its arguments; owned by the queued work, valid while execute_grid runs.
  const void* closure = nullptr;
  // Runs the current block's threads in order as plain calls (blockIdx, blockDim and gridDim
  // are set); returns early once the block has switched to fibers.
  void (*run_block_threads)(const void* closure) = nullptr;
  // Runs one thread of the current block (threadIdx set by the engine).
  void (*run_one_thread)(const void* closure) = nullptr;
};

// Runs every block of a grid to completion. Returns cudaSuccess, or cudaErrorLaunchFailure
// when a block cannot complete (a divergent barrier or warp operation).
cudaError_t execute_grid(const GridLaunch& launch);

}  // namespace cuda_host::detail
