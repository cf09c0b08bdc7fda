// A small kernel library with 64 KiB of static __shared__ arrays (two kernels of 32 KiB each),
// built as a shared library that library_loading_test.cpp dlopens, as a host loads the core.
// Its one entry point runs both kernels over enough blocks to spread them across worker
// threads and checks the results, so that the arrays are used from several threads while
// blocks switch to fibers at their barrier.
#include "core/device/ondrix_gpu.cuh"

#include <vector>

namespace {

constexpr int kThreads = 256;
constexpr int kWords = 8192;  // 32 KiB of shared memory per kernel
constexpr int kBlocks = 32;   // 8192 threads: more than the calling thread runs alone

// Reverses each block's segment of `in` into `out` through the block's shared array; `Salt`
// makes each instance a kernel of its own, with its own array.
template <unsigned Salt>
__global__ void k_reverse_segments(const unsigned* in, unsigned* out) {
  __shared__ unsigned words[kWords];
  const unsigned base = blockIdx.x * kWords;
  for (int i = threadIdx.x; i < kWords; i += blockDim.x) words[i] = in[base + i] ^ Salt;
  __syncthreads();
  for (int i = threadIdx.x; i < kWords; i += blockDim.x) out[base + i] = words[kWords - 1 - i];
}

template <unsigned Salt>
int run_and_count_mismatches(const unsigned* d_in, unsigned* d_out, const std::vector<unsigned>& in) {
  CUDA_HOST_LAUNCH(k_reverse_segments<Salt>, kBlocks, kThreads, 0, 0)(d_in, d_out);
  if (cudaGetLastError() != cudaSuccess || cudaDeviceSynchronize() != cudaSuccess) return -1;
  std::vector<unsigned> out(in.size());
  if (cudaMemcpy(out.data(), d_out, out.size() * sizeof(unsigned), cudaMemcpyDeviceToHost) != cudaSuccess) return -1;
  int mismatches = 0;
  for (int b = 0; b < kBlocks; ++b)
    for (int i = 0; i < kWords; ++i)
      mismatches += out[size_t(b) * kWords + i] != (in[size_t(b) * kWords + kWords - 1 - i] ^ Salt);
  return mismatches;
}

}  // namespace

// Runs both kernels; returns the number of wrong output words, or -1 when a runtime call or
// a launch fails.
extern "C" __attribute__((visibility("default"))) int cuda_host_test_run_large_shared_kernels() {
  std::vector<unsigned> in(size_t(kBlocks) * kWords);
  for (size_t i = 0; i < in.size(); ++i) in[i] = unsigned(i * 2654435761u);
  unsigned *d_in = nullptr, *d_out = nullptr;
  const size_t bytes = in.size() * sizeof(unsigned);
  int result = -1;
  if (cudaMalloc(reinterpret_cast<void**>(&d_in), bytes) == cudaSuccess &&
      cudaMalloc(reinterpret_cast<void**>(&d_out), bytes) == cudaSuccess &&
      cudaMemcpy(d_in, in.data(), bytes, cudaMemcpyHostToDevice) == cudaSuccess) {
    const int first = run_and_count_mismatches<0u>(d_in, d_out, in);
    const int second = run_and_count_mismatches<0x5a5a5a5au>(d_in, d_out, in);
    result = first < 0 || second < 0 ? -1 : first + second;
  }
  cudaFree(d_in);
  cudaFree(d_out);
  return result;
}
