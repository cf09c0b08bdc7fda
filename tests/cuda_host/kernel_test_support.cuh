// Helpers shared by the kernel tests: device arrays, launch checks and clearing a launch
// failure between cases. Builds with either backend.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "core/device/ondrix_gpu.cuh"

// An unchecked launch, as <<<>>> is: the tests read what the launch left on the thread's last
// error themselves.
#if defined(ONDRIX_BACKEND_CUDA)
#define TEST_LAUNCH(kernel, grid, block, shared_bytes, stream) kernel<<<(grid), (block), (shared_bytes), (stream)>>>
#else
#define TEST_LAUNCH(kernel, grid, block, shared_bytes, stream) CUDA_HOST_LAUNCH(kernel, grid, block, shared_bytes, stream)
#endif

namespace kernel_tests {

// A device allocation of `n` elements, optionally filled from or read back to the host.
template <class T>
class DeviceArray {
 public:
  explicit DeviceArray(size_t n, const T& fill = T()) : n_(n) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&ptr_), bytes()), cudaSuccess);
    upload(std::vector<T>(n, fill));
  }
  explicit DeviceArray(const std::vector<T>& values) : n_(values.size()) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&ptr_), bytes()), cudaSuccess);
    upload(values);
  }
  ~DeviceArray() { cudaFree(ptr_); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  T* get() const { return ptr_; }
  size_t size() const { return n_; }
  size_t bytes() const { return n_ * sizeof(T) + (n_ == 0 ? 1 : 0); }
  void upload(const std::vector<T>& values) {
    if (n_) {
      EXPECT_EQ(cudaMemcpy(ptr_, values.data(), n_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
  }
  std::vector<T> download() const {
    std::vector<T> out(n_);
    if (n_) {
      EXPECT_EQ(cudaMemcpy(out.data(), ptr_, n_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return out;
  }

 private:
  T* ptr_ = nullptr;
  size_t n_;
};

// Waits for the device and returns the launch's result (configuration error or failure).
inline cudaError_t finish_launch() {
  const cudaError_t launch = cudaGetLastError();
  if (launch != cudaSuccess) return launch;
  return cudaDeviceSynchronize();
}

// Clears a sticky launch failure so that the next case starts clean (frees every
// allocation of the device, as on a GPU).
inline void clear_device_error() { EXPECT_EQ(cudaDeviceReset(), cudaSuccess); }

}  // namespace kernel_tests
