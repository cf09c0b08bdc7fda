// Virtual devices of the CPU device layer: their properties and attributes, the current
// device of each host thread, versions, device synchronisation and reset. By default there
// is one device, "CPU (host backend)", compute capability 8.9, whose memory is half of the
// machine's RAM (ONDRIX_HOST_DEVICE_MEMORY_MB overrides it).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "device_counts.h"
#include "runtime_state.h"

namespace cuda_host::detail {
namespace {

constexpr int kRuntimeVersion = 13000;
constexpr int kClockKHz = 1000000;  // nominal: the host has no fixed device clock

size_t default_device_memory() {
  if (const char* env = std::getenv("ONDRIX_HOST_DEVICE_MEMORY_MB")) {
    char* end = nullptr;
    const unsigned long long mb = std::strtoull(env, &end, 10);
    if (end != env && *end == '\0' && mb > 0) return static_cast<size_t>(mb) << 20;
  }
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) return static_cast<size_t>(pages) * static_cast<size_t>(page_size) / 2;
  return size_t(4) << 30;
}

bool valid_device(const State& st, int device) {
  return device >= 0 && device < static_cast<int>(st.devices.size());
}

}  // namespace

Device make_device(const testing::DeviceConfig& config, int index) {
  Device d;
  d.config = config;
  cudaDeviceProp& p = d.prop;
  std::memset(&p, 0, sizeof(p));
  std::strncpy(p.name, config.name.c_str(), sizeof(p.name) - 1);
  p.uuid.bytes[0] = static_cast<char>(index + 1);
  p.totalGlobalMem = config.total_memory;
  p.sharedMemPerBlock = 48 * 1024;
  p.sharedMemPerBlockOptin = 99 * 1024;
  p.sharedMemPerMultiprocessor = 100 * 1024;
  p.reservedSharedMemPerBlock = 1024;
  p.regsPerBlock = 65536;
  p.regsPerMultiprocessor = 65536;
  p.warpSize = 32;
  p.memPitch = 2147483647;
  p.maxThreadsPerBlock = 1024;
  p.maxThreadsDim[0] = 1024;
  p.maxThreadsDim[1] = 1024;
  p.maxThreadsDim[2] = 64;
  p.maxGridSize[0] = 2147483647;
  p.maxGridSize[1] = 65535;
  p.maxGridSize[2] = 65535;
  p.totalConstMem = 65536;
  p.major = config.major;
  p.minor = config.minor;
  p.textureAlignment = 512;
  p.texturePitchAlignment = 32;
  p.surfaceAlignment = 512;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  p.multiProcessorCount = config.multiprocessor_count > 0 ? config.multiprocessor_count : static_cast<int>(cores);
  p.integrated = 0;
  p.canMapHostMemory = 1;
  p.concurrentKernels = 1;
  p.pciBusID = index + 1;
  p.pciDeviceID = 0;
  p.pciDomainID = 0;
  p.asyncEngineCount = 1;
  p.unifiedAddressing = 1;
  p.memoryBusWidth = 64;
  p.l2CacheSize = 4 * 1024 * 1024;
  p.maxThreadsPerMultiProcessor = 1536;
  p.maxBlocksPerMultiProcessor = 24;
  p.streamPrioritiesSupported = 0;
  p.globalL1CacheSupported = 1;
  p.localL1CacheSupported = 1;
  p.cooperativeLaunch = 0;
  p.hostRegisterSupported = 1;

  auto legacy = std::make_shared<CUstream_st>();
  legacy->device = index;
  legacy->legacy = true;
  d.legacy = legacy;
  return d;
}

std::vector<Device> default_devices() {
  testing::DeviceConfig config;
  config.total_memory = default_device_memory();
  std::vector<Device> devices;
  devices.push_back(make_device(config, 0));
  return devices;
}

cudaError_t current_device_locked(State& st, int* device) {
  if (st.fail_count != cudaSuccess) return st.fail_count;
  if (st.devices.empty()) return cudaErrorNoDevice;
  const int d = thread_state().device;
  if (!valid_device(st, d)) return cudaErrorInvalidDevice;
  *device = d;
  return cudaSuccess;
}

cudaError_t current_launch_limits(LaunchLimits* out) {
  if (out == nullptr) return cudaErrorInvalidValue;
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  int d = 0;
  const cudaError_t err = current_device_locked(st, &d);
  if (err != cudaSuccess) return err;
  const cudaDeviceProp& p = st.devices[d].prop;
  out->max_threads_per_block = p.maxThreadsPerBlock;
  for (int i = 0; i < 3; ++i) {
    out->max_block_dim[i] = p.maxThreadsDim[i];
    out->max_grid_dim[i] = p.maxGridSize[i];
  }
  out->shared_mem_per_block = p.sharedMemPerBlock;
  out->shared_mem_per_block_optin = p.sharedMemPerBlockOptin;
  out->warp_size = p.warpSize;
  return cudaSuccess;
}

}  // namespace cuda_host::detail

using namespace cuda_host::detail;

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  *count = 0;
  if (st.fail_count != cudaSuccess) return record(st.fail_count);
  if (st.devices.empty()) return record(cudaErrorNoDevice);
  *count = static_cast<int>(st.devices.size());
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.fail_count != cudaSuccess) return record(st.fail_count);
  if (st.devices.empty()) return record(cudaErrorNoDevice);
  if (!valid_device(st, device)) return record(cudaErrorInvalidDevice);
  thread_state().device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  return record(current_device_locked(st, device));
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (prop == nullptr) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.fail_count != cudaSuccess) return record(st.fail_count);
  if (st.devices.empty()) return record(cudaErrorNoDevice);
  if (!valid_device(st, device)) return record(cudaErrorInvalidDevice);
  for (const int key : {device, -1}) {
    auto it = st.fail_props.find(key);
    if (it != st.fail_props.end()) return record(it->second);
  }
  *prop = st.devices[device].prop;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.fail_count != cudaSuccess) return record(st.fail_count);
  if (st.devices.empty()) return record(cudaErrorNoDevice);
  if (!valid_device(st, device)) return record(cudaErrorInvalidDevice);
  const cudaDeviceProp& p = st.devices[device].prop;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
    case cudaDevAttrMaxBlockDimX: *value = p.maxThreadsDim[0]; break;
    case cudaDevAttrMaxBlockDimY: *value = p.maxThreadsDim[1]; break;
    case cudaDevAttrMaxBlockDimZ: *value = p.maxThreadsDim[2]; break;
    case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; break;
    case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; break;
    case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(p.sharedMemPerBlock); break;
    case cudaDevAttrTotalConstantMemory: *value = static_cast<int>(p.totalConstMem); break;
    case cudaDevAttrWarpSize: *value = p.warpSize; break;
    case cudaDevAttrMaxPitch: *value = static_cast<int>(p.memPitch); break;
    case cudaDevAttrMaxRegistersPerBlock: *value = p.regsPerBlock; break;
    case cudaDevAttrClockRate: *value = kClockKHz; break;
    case cudaDevAttrTextureAlignment: *value = static_cast<int>(p.textureAlignment); break;
    case cudaDevAttrGpuOverlap: *value = 1; break;
    case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; break;
    case cudaDevAttrKernelExecTimeout: *value = 0; break;
    case cudaDevAttrIntegrated: *value = p.integrated; break;
    case cudaDevAttrCanMapHostMemory: *value = p.canMapHostMemory; break;
    case cudaDevAttrComputeMode: *value = 0; break;  // default compute mode
    case cudaDevAttrConcurrentKernels: *value = p.concurrentKernels; break;
    case cudaDevAttrEccEnabled: *value = p.ECCEnabled; break;
    case cudaDevAttrPciBusId: *value = p.pciBusID; break;
    case cudaDevAttrPciDeviceId: *value = p.pciDeviceID; break;
    case cudaDevAttrTccDriver: *value = p.tccDriver; break;
    case cudaDevAttrMemoryClockRate: *value = kClockKHz; break;
    case cudaDevAttrGlobalMemoryBusWidth: *value = p.memoryBusWidth; break;
    case cudaDevAttrL2CacheSize: *value = p.l2CacheSize; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = p.maxThreadsPerMultiProcessor; break;
    case cudaDevAttrAsyncEngineCount: *value = p.asyncEngineCount; break;
    case cudaDevAttrUnifiedAddressing: *value = p.unifiedAddressing; break;
    case cudaDevAttrPciDomainId: *value = p.pciDomainID; break;
    case cudaDevAttrComputeCapabilityMajor: *value = p.major; break;
    case cudaDevAttrComputeCapabilityMinor: *value = p.minor; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = static_cast<int>(p.sharedMemPerMultiprocessor); break;
    case cudaDevAttrMaxRegistersPerMultiprocessor: *value = p.regsPerMultiprocessor; break;
    case cudaDevAttrManagedMemory: *value = p.managedMemory; break;
    case cudaDevAttrIsMultiGpuBoard: *value = p.isMultiGpuBoard; break;
    case cudaDevAttrCooperativeLaunch: *value = p.cooperativeLaunch; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = static_cast<int>(p.sharedMemPerBlockOptin); break;
    case cudaDevAttrMaxBlocksPerMultiprocessor: *value = p.maxBlocksPerMultiProcessor; break;
    default: return record(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  int d = 0;
  const cudaError_t err = current_device_locked(st, &d);
  if (err != cudaSuccess) return record(err);
  if (flags & ~0x1Fu) return record(cudaErrorInvalidValue);
  st.devices[d].flags = flags;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
  if (flags == nullptr) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  int d = 0;
  const cudaError_t err = current_device_locked(st, &d);
  if (err != cudaSuccess) return record(err);
  *flags = st.devices[d].flags;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* driverVersion) {
  if (driverVersion == nullptr) return record(cudaErrorInvalidValue);
  *driverVersion = kRuntimeVersion;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
  if (runtimeVersion == nullptr) return record(cudaErrorInvalidValue);
  *runtimeVersion = kRuntimeVersion;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
  if (leastPriority) *leastPriority = 0;
  if (greatestPriority) *greatestPriority = 0;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  State& st = state();
  int d = 0;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    cudaError_t err = current_device_locked(st, &d);
    if (err == cudaSuccess) err = check_capture_safe_locked(st);
    if (err != cudaSuccess) return record(err);
  }
  count(Count::DeviceSync);
  note_dependent_call("cudaDeviceSynchronize");
  return record(wait_device(d));
}

cudaError_t cudaDeviceReset(void) {
  State& st = state();
  if (thread_state().running_work) return record(cudaErrorNotPermitted);
  std::lock_guard<std::mutex> exec(st.exec);
  std::lock_guard<std::mutex> lock(st.mu);
  int d = 0;
  const cudaError_t err = current_device_locked(st, &d);
  if (err != cudaSuccess) return record(err);
  discard_device_work_locked(st, d);
  free_device_allocations_locked(st, d);
  st.devices[d].sticky = cudaSuccess;
  st.devices[d].flags = 0;
  thread_state().last_error = cudaSuccess;
  return cudaSuccess;
}
