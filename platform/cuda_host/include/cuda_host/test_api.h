// Test-only controls of the CPU device layer: the virtual devices it reports, the failures it
// injects and the order in which it runs blocks and threads, so that tests reach paths a
// machine without a GPU never takes. Not for production code.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cuda_host/types.h"

namespace cuda_host::testing {

struct DeviceConfig {
  std::string name = "CPU (host backend)";
  int major = 8;                     // compute capability
  int minor = 9;
  size_t total_memory = size_t(8) << 30;  // bytes of virtual device memory
  int multiprocessor_count = 0;      // 0: the number of host cores
};

// Replaces the virtual devices (an empty list means no device: cudaGetDeviceCount answers
// cudaErrorNoDevice). Drops all queued work (it may refer to memory of a finished test),
// every handle and every allocation of the old set; every thread's current device becomes 0.
void configure_devices(const std::vector<DeviceConfig>& devices);

// Launch limits of a virtual device, as cudaDeviceProp names them (maxGridSize,
// maxThreadsDim, maxThreadsPerBlock, sharedMemPerBlock, sharedMemPerBlockOptin).
struct DeviceLimits {
  int max_grid_size[3];
  int max_threads_dim[3];
  int max_threads_per_block;
  size_t shared_mem_per_block;
  size_t shared_mem_per_block_optin;
};
// The launch limits of `device` (those of a compute capability 8.9 GPU unless changed).
// Throws std::out_of_range for a device that does not exist.
DeviceLimits device_limits(int device);
// Gives `device` other launch limits, as a GPU of another kind has them: its properties and
// attributes report them and every later launch on it is checked against them (a launch past
// them is refused, as CUDA refuses it). Its queued work, handles and allocations stay;
// configure_devices and reset bring back the defaults. Throws std::out_of_range for a device
// that does not exist.
void set_device_limits(int device, const DeviceLimits& limits);

// Makes cudaGetDeviceCount fail with `err`, and every call that needs a device with it
// (as a broken driver would); cudaSuccess clears it.
void fail_device_count(cudaError_t err);
// Makes cudaGetDeviceProperties fail with `err` for `device` (-1: every device). Calls for
// different devices add up; cudaSuccess clears the device (-1: clears all).
void fail_device_properties(int device, cudaError_t err);
// Makes cudaMemGetInfo fail with `err` (cudaSuccess clears it).
void fail_memory_info(cudaError_t err);
// Makes the allocation after the next `successful` ones (device or page-locked) fail with
// cudaErrorMemoryAllocation; a negative value clears it.
void fail_allocation_after(long long successful);
// Fresh memory. CUDA leaves a new allocation's contents as it finds them (cudaMalloc: "The
// memory is not cleared"; page-locked memory likewise), so on a GPU a read of memory that
// nothing wrote gives whatever the card held before. Here a new allocation holds what the host
// allocator gives (often zeros) unless a fill seed is set: then every later allocation of
// cudaMalloc, cudaMallocHost and cudaHostAlloc is filled from the seed and from the number of
// allocations filled since it was set: each 8-byte word zeros, ones or any bits, drawn anew,
// so that a result that depends on such a read (a value, or only whether it is zero) differs
// between two seeds. For a whole run by the environment
// (CUDA_HOST_FILL_SEED=<unsigned integer>, read once) or by a test; no seed: no fill.
void fill_fresh_allocations(std::optional<unsigned long long> seed);
std::optional<unsigned long long> fresh_allocation_fill();
// Allocation requests (device or page-locked) counted by the injection above since the last
// reset, so that a test can fail each request of a run in turn.
long long allocation_requests();
// Makes the kernel launch after the next `successful` ones fail as a launch past the device's
// limits does: cudaErrorInvalidConfiguration, left only as the launching thread's last error
// (not sticky), the kernel not run. A launch the layer refuses anyway keeps its own error.
// A negative value clears it. Graph launches and memsets are not counted.
void refuse_launch_after(long long successful);
// Kernel launches (onto a stream or into a capture) counted by the injection above since the
// last reset, so that a test can refuse each launch of a run in turn.
long long launch_requests();
// An unchecked hand-off: a kernel launch whose launch error no check read (cudaGetLastError or
// cudaPeekAtLastError) before the same thread made work that may read what the kernel writes:
// another kernel launch (onto a stream or into a capture), a graph launch, or a call that waits
// for the device (a stream, event or device synchronisation, a copy that waits). On a GPU a
// launch refused for its configuration then goes unseen, and that work reads what the kernel
// never wrote. Frees are not hand-offs: they read nothing.
struct UncheckedHandOff {
  std::string kernel;  // the kernel launched, as named at its launch
  std::string next;    // the kernel launched next, as named at its launch, or the call that followed
};
// The calling thread's unchecked hand-offs since it last cleared them (or since reset): how many,
// and the first 64 of them in order.
long long unchecked_handoff_count();
std::vector<UncheckedHandOff> unchecked_handoffs();
// Clears the calling thread's hand-offs and forgets its pending unchecked launch.
void clear_unchecked_handoffs();
// Device and page-locked allocations currently live, on every device.
size_t live_allocations();

// Coverage: which kernels ran and which allocation requests were made while the window was
// open. Identities only, for the test to name: a kernel by its function's address (as
// launched), an allocation request by its call chain outside the layer, the return address of
// the call of cudaMalloc, cudaMallocHost or cudaHostAlloc first, then its callers' (up to
// kAllocationChainFrames). Kernels are noted when their grid runs (queued work that runs after
// the window closed is not noted); requests when they are made, failed ones too.
constexpr size_t kAllocationChainFrames = 6;
struct Coverage {
  std::set<const void*> kernels;
  std::set<std::vector<const void*>> allocation_chains;
};
// Opens the window (forgetting what was recorded) or closes it (keeping it).
void record_coverage(bool on);
// What the window recorded so far.
Coverage recorded_coverage();

// What the work issued so far would cost on a GPU: the launches the host makes, the work that
// launched graphs run, the copies by direction, and the times the host waits for the device.
// Counted from the last reset (reset_device_counts or reset) by every host thread; work issued
// into a stream capture is not counted (it is counted when the graph runs).
struct DeviceCounts {
  // Launches the host makes.
  unsigned long long kernel_launches = 0;  // kernels launched onto a stream
  unsigned long long graph_launches = 0;   // cudaGraphLaunch onto a stream
  unsigned long long memsets = 0;          // cudaMemset and cudaMemsetAsync onto a stream
  // Work that launched graphs run: every kernel, memset and copy node each time it runs.
  unsigned long long graph_kernels = 0;
  unsigned long long graph_memsets = 0;
  unsigned long long graph_copies = 0;
  // Copies onto a stream (not those of graphs), by direction as the memory is, indexed by
  // cudaMemcpyHostToHost, HostToDevice, DeviceToHost and DeviceToDevice (page-locked memory
  // is host memory), and the bytes they move.
  unsigned long long copies[4] = {};
  unsigned long long copy_bytes[4] = {};
  // Host synchronisations: the calls that wait for the device as CUDA documents them.
  unsigned long long stream_syncs = 0;  // cudaStreamSynchronize
  unsigned long long event_syncs = 0;   // cudaEventSynchronize
  unsigned long long device_syncs = 0;  // cudaDeviceSynchronize
  unsigned long long copy_syncs = 0;    // copies that return only once done: the synchronous
                                        // forms except device to device, copies into pageable
                                        // memory and host-to-host copies
  unsigned long long free_syncs = 0;    // cudaFree, cudaFreeHost, cudaHostUnregister

  // Launches the host makes (kernels, graphs, memsets).
  unsigned long long host_launches() const { return kernel_launches + graph_launches + memsets; }
  // Times the host waits for the device.
  unsigned long long host_syncs() const {
    return stream_syncs + event_syncs + device_syncs + copy_syncs + free_syncs;
  }
};
DeviceCounts device_counts();
void reset_device_counts();

// Order of execution. On a GPU neither the order of the blocks of a grid nor the order of the
// threads of a block between barriers is fixed; the layer runs both in index order unless told
// otherwise, for a whole run by the environment (CUDA_HOST_BLOCK_ORDER=index|reverse|shuffle,
// CUDA_HOST_BLOCK_SEED=<unsigned integer>, CUDA_HOST_THREAD_ORDER=index|reverse, read once)
// or by a test through set_execution_order.
enum class BlockOrder { Index, Reverse, Shuffle };
enum class ThreadOrder { Index, Reverse };
struct ExecutionOrder {
  BlockOrder blocks = BlockOrder::Index;
  ThreadOrder threads = ThreadOrder::Index;
  // Seed of the shuffle; every shuffled launch gets its own permutation, drawn from the seed
  // and the number of shuffled launches since the order was set.
  unsigned long long seed = 1;
};
// Applies to launches that start running after the call.
void set_execution_order(const ExecutionOrder& order);
ExecutionOrder execution_order();
// The order the environment asks for (index order for blocks and threads when it is silent).
ExecutionOrder environment_execution_order();

// Back to the default: one device sized from the machine's memory, no injected failures,
// no sticky error, no queued work, handles or allocations, counts at zero, no coverage window,
// the environment's execution order and fill of fresh allocations.
void reset();

}  // namespace cuda_host::testing
