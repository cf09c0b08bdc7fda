// Kernel execution speed of the CPU device layer, each kernel against the same computation
// written with oneTBB directly:
//   - an element-wise, memory-bound kernel (y = a*x + y over 16M floats);
//   - a 256-thread block reduction with warp shuffles and __syncthreads, one element per
//     thread and grid-stride (1024 blocks);
//   - a graph of 100 small kernels replayed against the same kernels launched one by one.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/device/ondrix_gpu.cuh"

namespace {

constexpr int kN = 1 << 24;

#define BENCH_CHECK(call)                                                  \
  do {                                                                     \
    const cudaError_t err_ = (call);                                       \
    if (err_ != cudaSuccess) {                                             \
      std::fprintf(stderr, "%s failed: %s\n", #call, cudaGetErrorString(err_)); \
      std::abort();                                                        \
    }                                                                      \
  } while (0)

template <class T>
struct DeviceVector {
  T* ptr = nullptr;
  explicit DeviceVector(size_t n, T fill) {
    BENCH_CHECK(cudaMalloc(reinterpret_cast<void**>(&ptr), n * sizeof(T)));
    std::vector<T> host(n, fill);
    BENCH_CHECK(cudaMemcpy(ptr, host.data(), n * sizeof(T), cudaMemcpyHostToDevice));
  }
  ~DeviceVector() { cudaFree(ptr); }
};

// ---- Element-wise -----------------------------------------------------------------------
__global__ void k_saxpy(float a, const float* __restrict__ x, float* __restrict__ y, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}

void BM_Saxpy_Kernel(benchmark::State& state) {
  DeviceVector<float> x(kN, 1.0f), y(kN, 2.0f);
  for (auto _ : state) {
    CUDA_HOST_LAUNCH(k_saxpy, (kN + 255) / 256, 256, 0, 0)(0.5f, x.ptr, y.ptr, kN);
    BENCH_CHECK(cudaDeviceSynchronize());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kN) * 12);
}
BENCHMARK(BM_Saxpy_Kernel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Saxpy_Tbb(benchmark::State& state) {
  std::vector<float> x(kN, 1.0f), y(kN, 2.0f);
  float* px = x.data();
  float* py = y.data();
  for (auto _ : state) {
    tbb::parallel_for(tbb::blocked_range<int>(0, kN), [=](const tbb::blocked_range<int>& r) {
      for (int i = r.begin(); i != r.end(); ++i) py[i] = 0.5f * px[i] + py[i];
    });
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kN) * 12);
}
BENCHMARK(BM_Saxpy_Tbb)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Block reduction --------------------------------------------------------------------
__global__ void k_block_reduce(const float* __restrict__ in, float* out, int n) {
  __shared__ float warp_sums[8];
  float v = 0.0f;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) v += in[i];
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
  const int lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  if (lane == 0) warp_sums[warp] = v;
  __syncthreads();
  if (warp == 0) {
    v = lane < 8 ? warp_sums[lane] : 0.0f;
    for (int offset = 4; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
    if (lane == 0) out[blockIdx.x] = v;
  }
}

// state.range(0): blocks (0: one element per thread).
void BM_BlockReduce_Kernel(benchmark::State& state) {
  const int blocks = state.range(0) ? int(state.range(0)) : (kN + 255) / 256;
  DeviceVector<float> in(kN, 1.0f), out(blocks, 0.0f);
  for (auto _ : state) {
    CUDA_HOST_LAUNCH(k_block_reduce, blocks, 256, 0, 0)(in.ptr, out.ptr, kN);
    BENCH_CHECK(cudaDeviceSynchronize());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kN) * 4);
}
BENCHMARK(BM_BlockReduce_Kernel)->Arg(0)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockReduce_Tbb(benchmark::State& state) {
  std::vector<float> in(kN, 1.0f);
  const float* p = in.data();
  for (auto _ : state) {
    float sum = tbb::parallel_reduce(
        tbb::blocked_range<int>(0, kN), 0.0f,
        [=](const tbb::blocked_range<int>& r, float acc) {
          for (int i = r.begin(); i != r.end(); ++i) acc += p[i];
          return acc;
        },
        [](float a, float b) { return a + b; });
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kN) * 4);
}
BENCHMARK(BM_BlockReduce_Tbb)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Graph replay ----------------------------------------------------------------------
// 100 small dependent kernels (a 4096-element update each) on one stream.
constexpr int kGraphKernels = 100;
constexpr int kSmallN = 4096;

__global__ void k_small_step(float* v, int n, float s) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) v[i] = v[i] * 0.999f + s;
}

void enqueue_small_steps(float* v, cudaStream_t stream) {
  for (int k = 0; k < kGraphKernels; ++k)
    CUDA_HOST_LAUNCH(k_small_step, kSmallN / 256, 256, 0, stream)(v, kSmallN, float(k) * 1e-3f);
}

void BM_SmallKernels_Direct(benchmark::State& state) {
  DeviceVector<float> v(kSmallN, 1.0f);
  cudaStream_t stream;
  BENCH_CHECK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
  for (auto _ : state) {
    enqueue_small_steps(v.ptr, stream);
    BENCH_CHECK(cudaStreamSynchronize(stream));
  }
  BENCH_CHECK(cudaStreamDestroy(stream));
  state.SetItemsProcessed(state.iterations() * kGraphKernels);
}
BENCHMARK(BM_SmallKernels_Direct)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SmallKernels_GraphReplay(benchmark::State& state) {
  DeviceVector<float> v(kSmallN, 1.0f);
  cudaStream_t stream;
  BENCH_CHECK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
  cudaGraph_t graph;
  cudaGraphExec_t exec;
  BENCH_CHECK(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal));
  enqueue_small_steps(v.ptr, stream);
  BENCH_CHECK(cudaStreamEndCapture(stream, &graph));
  BENCH_CHECK(cudaGraphInstantiate(&exec, graph, 0));
  for (auto _ : state) {
    BENCH_CHECK(cudaGraphLaunch(exec, stream));
    BENCH_CHECK(cudaStreamSynchronize(stream));
  }
  BENCH_CHECK(cudaGraphExecDestroy(exec));
  BENCH_CHECK(cudaGraphDestroy(graph));
  BENCH_CHECK(cudaStreamDestroy(stream));
  state.SetItemsProcessed(state.iterations() * kGraphKernels);
}
BENCHMARK(BM_SmallKernels_GraphReplay)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
