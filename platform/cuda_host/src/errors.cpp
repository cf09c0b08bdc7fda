// Errors of the CPU device layer: CUDA's error names and texts, the per-thread last error
// (cudaGetLastError / cudaPeekAtLastError) and the device's sticky error, which every later
// call reports until cudaDeviceReset.
#include "runtime_state.h"

namespace cuda_host::detail {
namespace {

struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

#define E(code, text) {code, #code, text}
constexpr ErrorText kErrors[] = {
    E(cudaSuccess, "no error"),
    E(cudaErrorInvalidValue, "invalid argument"),
    E(cudaErrorMemoryAllocation, "out of memory"),
    E(cudaErrorInitializationError, "initialization error"),
    E(cudaErrorCudartUnloading, "driver shutting down"),
    E(cudaErrorInvalidConfiguration, "invalid configuration argument"),
    E(cudaErrorInvalidPitchValue, "invalid pitch argument"),
    E(cudaErrorInvalidSymbol, "invalid device symbol"),
    E(cudaErrorInvalidHostPointer, "invalid host pointer"),
    E(cudaErrorInvalidDevicePointer, "invalid device pointer"),
    E(cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"),
    E(cudaErrorInsufficientDriver, "CUDA driver version is insufficient for CUDA runtime version"),
    E(cudaErrorDevicesUnavailable, "CUDA-capable device(s) is/are busy or unavailable"),
    E(cudaErrorMissingConfiguration, "__global__ function call is not configured"),
    E(cudaErrorInvalidDeviceFunction, "invalid device function"),
    E(cudaErrorNoDevice, "no CUDA-capable device is detected"),
    E(cudaErrorInvalidDevice, "invalid device ordinal"),
    E(cudaErrorStartupFailure, "startup failure in cuda runtime"),
    E(cudaErrorInvalidKernelImage, "device kernel image is invalid"),
    E(cudaErrorDeviceUninitialized, "invalid device context"),
    E(cudaErrorNoKernelImageForDevice, "no kernel image is available for execution on the device"),
    E(cudaErrorInvalidResourceHandle, "invalid resource handle"),
    E(cudaErrorIllegalState, "the operation cannot be performed in the present state"),
    E(cudaErrorSymbolNotFound, "named symbol not found"),
    E(cudaErrorNotReady, "device not ready"),
    E(cudaErrorIllegalAddress, "an illegal memory access was encountered"),
    E(cudaErrorLaunchOutOfResources, "too many resources requested for launch"),
    E(cudaErrorLaunchTimeout, "the launch timed out and was terminated"),
    E(cudaErrorAssert, "device-side assert triggered"),
    E(cudaErrorHostMemoryAlreadyRegistered, "part or all of the requested memory range is already mapped"),
    E(cudaErrorHostMemoryNotRegistered, "pointer does not correspond to a registered memory region"),
    E(cudaErrorHardwareStackError, "hardware stack error"),
    E(cudaErrorIllegalInstruction, "an illegal instruction was encountered"),
    E(cudaErrorMisalignedAddress, "misaligned address"),
    E(cudaErrorLaunchFailure, "unspecified launch failure"),
    E(cudaErrorCooperativeLaunchTooLarge, "too many blocks in cooperative launch"),
    E(cudaErrorNotPermitted, "operation not permitted"),
    E(cudaErrorNotSupported, "operation not supported"),
    E(cudaErrorSystemNotReady, "system not yet initialized"),
    E(cudaErrorSystemDriverMismatch, "system has unsupported display driver / cuda driver combination"),
    E(cudaErrorStreamCaptureUnsupported, "operation not permitted when stream is capturing"),
    E(cudaErrorStreamCaptureInvalidated, "operation failed due to a previous error during capture"),
    E(cudaErrorStreamCaptureMerge, "operation would result in a merge of separate capture sequences"),
    E(cudaErrorStreamCaptureUnmatched, "capture was not ended in the same stream as it began"),
    E(cudaErrorStreamCaptureUnjoined, "capturing stream has unjoined work"),
    E(cudaErrorStreamCaptureIsolation, "dependency created on uncaptured work in another stream"),
    E(cudaErrorStreamCaptureImplicit, "operation would make the legacy stream depend on a capturing blocking stream"),
    E(cudaErrorCapturedEvent, "operation not permitted on an event last recorded in a capturing stream"),
    E(cudaErrorStreamCaptureWrongThread, "attempt to terminate a thread-local capture sequence from another thread"),
    E(cudaErrorTimeout, "wait operation timed out"),
    E(cudaErrorGraphExecUpdateFailure,
      "the graph update was not performed because it included changes which violated constraints specific to "
      "instantiated graph update"),
    E(cudaErrorUnknown, "unknown error"),
};
#undef E

const ErrorText* find_error(cudaError_t code) {
  for (const ErrorText& e : kErrors) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

State& state() {
  // Never destroyed: worker threads may still touch it while the process exits.
  static State* s = [] {
    State* fresh = new State();
    fresh->devices = default_devices();
    return fresh;
  }();
  return *s;
}

namespace {
// The calling thread's state, held through a plain pointer: the layer's thread-local block
// takes static TLS (execution.cpp), and a pointer that is never destroyed still reads null
// once the thread's state is gone. A call made after that, as from a static object's
// destructor at the program's exit (which runs after the main thread's thread-local objects),
// gets a fresh state, left to the exiting process, instead of reading freed memory.
thread_local ThreadState* t_state = nullptr;

// Frees the thread's state when the thread ends.
struct ThreadStateOwner {
  ~ThreadStateOwner() {
    delete t_state;
    t_state = nullptr;
  }
};
}  // namespace

ThreadState& thread_state() {
  if (__builtin_expect(t_state == nullptr, false)) {
    thread_local ThreadStateOwner owner;  // registered on the thread's first call only
    (void)owner;
    t_state = new ThreadState();
  }
  ThreadState& t = *t_state;
  State& st = state();
  const uint64_t epoch = st.epoch.load(std::memory_order_acquire);
  if (t.epoch != epoch) {
    t.epoch = epoch;
    t.device = 0;
    t.last_error = cudaSuccess;
    t.capture_mode = cudaStreamCaptureModeGlobal;
    t.unchecked = false;
    t.handoff_count = 0;
    t.handoffs.clear();
  }
  return t;
}

ThreadState::~ThreadState() {
  if (per_thread_streams.empty()) return;
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  for (auto& entry : per_thread_streams) entry.second->destroyed = true;
}

cudaError_t record(cudaError_t err) {
  if (err != cudaSuccess && err != cudaErrorNotReady) thread_state().last_error = err;
  return err;
}

namespace {
// Records an unchecked hand-off from the thread's pending launch to `next`.
void hand_off(ThreadState& t, const char* next) {
  ++t.handoff_count;
  if (t.handoffs.size() < ThreadState::kKeptHandOffs) t.handoffs.emplace_back(t.unchecked_launch.name, next);
}

cudaError_t last_error(bool clear) {
  ThreadState& t = thread_state();
  t.unchecked = false;  // a check: it reads what every launch so far left
  State& st = state();
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (t.device >= 0 && t.device < static_cast<int>(st.devices.size()) &&
        st.devices[t.device].sticky != cudaSuccess) {
      return st.devices[t.device].sticky;
    }
  }
  const cudaError_t err = t.last_error;
  if (clear) t.last_error = cudaSuccess;
  return err;
}
}  // namespace

void set_launch_error(cudaError_t err) { thread_state().last_error = err; }

void note_kernel_launch(const LaunchRecord& launch) {
  ThreadState& t = thread_state();
  if (t.unchecked) hand_off(t, launch.name);
  t.unchecked = true;
  t.unchecked_launch = launch;
}

void note_dependent_call(const char* call) {
  ThreadState& t = thread_state();
  if (t.unchecked) hand_off(t, call);
}

}  // namespace cuda_host::detail

using namespace cuda_host::detail;

const char* cudaGetErrorString(cudaError_t error) {
  const ErrorText* e = find_error(error);
  return e ? e->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const ErrorText* e = find_error(error);
  return e ? e->name : "unrecognized error code";
}

cudaError_t cudaGetLastError(void) { return last_error(true); }
cudaError_t cudaPeekAtLastError(void) { return last_error(false); }
