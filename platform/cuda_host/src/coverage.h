// Coverage recording of the CPU device layer: the kernels that run and the call chains of the
// allocation requests, noted while a test holds the recording window open (test_api.h).
#pragma once

namespace cuda_host::detail {

// Notes that the kernel `kernel` runs (a grid of it executes). Cheap when no window is open.
void note_kernel_run(const void* kernel);
// Notes the caller's call chain outside the layer for an allocation request (device or
// page-locked). Cheap when no window is open.
void note_allocation_request();
// Closes the window and forgets what it recorded (testing::reset).
void clear_coverage();

}  // namespace cuda_host::detail
