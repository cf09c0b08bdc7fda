// The device a new object or allocation goes to: the calling thread's current device, unless
// that call fails or the device holds a sticky error, whose code is then returned.
#pragma once

#include "runtime_state.h"

namespace cuda_host::detail {

// Callers hold state().mu.
inline cudaError_t usable_device_locked(State& st, int* device) {
  const cudaError_t err = current_device_locked(st, device);
  return err == cudaSuccess ? st.devices[*device].sticky : err;
}

}  // namespace cuda_host::detail
