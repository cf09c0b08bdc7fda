// Kernel launches on the device layer: the built-in index variables on 1-D, 2-D and 3-D grids
// with partial last blocks, argument passing, shared memory private to each block,
// launch-configuration errors reported as CUDA reports them, and captured kernels and memsets
// replayed with their captured arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel_test_support.cuh"

using kernel_tests::DeviceArray;
using kernel_tests::finish_launch;

namespace {

// Every thread inside the n.x * n.y * n.z domain records its global linear index and the
// launch geometry it saw; threads of partial blocks outside the domain must not write.
__global__ void k_record_indices(int* out, int* geometry_errors, dim3 n) {
  const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
  const unsigned z = blockIdx.z * blockDim.z + threadIdx.z;
  if (threadIdx.x >= blockDim.x || threadIdx.y >= blockDim.y || threadIdx.z >= blockDim.z ||
      blockIdx.x >= gridDim.x || blockIdx.y >= gridDim.y || blockIdx.z >= gridDim.z || warpSize != 32)
    atomicAdd(geometry_errors, 1);
  if (x >= n.x || y >= n.y || z >= n.z) return;
  const unsigned i = (z * n.y + y) * n.x + x;
  atomicAdd(&out[i], int(i) + 1);
}

struct GridCase {
  dim3 n;
  dim3 block;
};

class IndexTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(IndexTest, EveryDomainElementVisitedOnce) {
  const GridCase c = GetParam();
  const dim3 grid((c.n.x + c.block.x - 1) / c.block.x, (c.n.y + c.block.y - 1) / c.block.y,
                  (c.n.z + c.block.z - 1) / c.block.z);
  const size_t count = size_t(c.n.x) * c.n.y * c.n.z;
  DeviceArray<int> out(count, 0);
  DeviceArray<int> errors(1, 0);
  TEST_LAUNCH(k_record_indices, grid, c.block, 0, 0)(out.get(), errors.get(), c.n);
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<int> got = out.download();
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(got[i], int(i) + 1) << "element " << i;
  EXPECT_EQ(errors.download()[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Grids, IndexTest,
                         ::testing::Values(GridCase{dim3(1000), dim3(256)},           // 1-D, partial last block
                                           GridCase{dim3(1), dim3(1)},                // a single thread
                                           GridCase{dim3(37, 29), dim3(16, 8)},       // 2-D, partial in x and y
                                           GridCase{dim3(13, 7, 9), dim3(4, 4, 4)},   // 3-D, partial everywhere
                                           GridCase{dim3(64, 1, 3), dim3(32, 1, 2)},  // 3-D grid of flat blocks
                                           GridCase{dim3(5, 300), dim3(1, 1024)}),    // 1024-thread blocks
                         [](const ::testing::TestParamInfo<GridCase>& info) {
                           const GridCase& c = info.param;
                           return "n" + std::to_string(c.n.x) + "x" + std::to_string(c.n.y) + "x" + std::to_string(c.n.z) +
                                  "_block" + std::to_string(c.block.x) + "x" + std::to_string(c.block.y) + "x" +
                                  std::to_string(c.block.z);
                         });

// Arguments are converted to the parameter types and captured at launch.
__global__ void k_scale(float* out, int n, double factor, unsigned char offset) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = float(i * factor) + offset;
}

TEST(KernelLaunch, ArgumentsAreConvertedAndCapturedByValue) {
  DeviceArray<float> out(100, 0.0f);
  float factor = 2.0f;  // float -> double
  long n = 100;         // long -> int
  int offset = 3;       // int -> unsigned char
  TEST_LAUNCH(k_scale, 4, 32, 0, 0)(out.get(), n, factor, offset);
  factor = 100.0f;  // changing the host variables after the launch has no effect
  n = 0;
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<float> got = out.download();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(got[i], float(2 * i + 3));
}

template <class T>
__global__ void k_fill(T* out, T value, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = value;
}

TEST(KernelLaunch, TemplateKernel) {
  DeviceArray<double> out(10, 0.0);
  TEST_LAUNCH(k_fill<double>, 1, 16, 0, 0)(out.get(), 2.5, 10);
  ASSERT_EQ(finish_launch(), cudaSuccess);
  for (double v : out.download()) EXPECT_EQ(v, 2.5);
}

__global__ void k_mark_one(int* out) { out[threadIdx.x] = 1; }
__global__ void k_mark_two(int* out) { out[threadIdx.x] = 2; }

// A launcher that keeps its kernel in a member: the kernel is chosen when the launch is made.
struct MemberLauncher {
  void (*kernel)(int*) = k_mark_one;
  void launch(int* out) { TEST_LAUNCH(kernel, 1, 8, 0, 0)(out); }
};

TEST(KernelLaunch, KernelFromPointerIsReadAtLaunch) {
  DeviceArray<int> a(8, 0), b(8, 0);
  MemberLauncher launcher;
  launcher.launch(a.get());
  launcher.kernel = k_mark_two;  // after the launch, before the work runs
  launcher.launch(b.get());
  const bool second = false;
  void (*chosen)(int*) = second ? k_mark_two : k_mark_one;
  TEST_LAUNCH(chosen, 1, 4, 0, 0)(b.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  EXPECT_EQ(a.download(), std::vector<int>(8, 1));
  EXPECT_EQ(b.download(), (std::vector<int>{1, 1, 1, 1, 2, 2, 2, 2}));
}

// __constant__ and __device__ variables, written and read through the symbol copies.
__constant__ float c_coeffs[4];
__device__ int d_calls;

__global__ void k_polynomial(const float* x, float* y, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  y[i] = ((c_coeffs[3] * x[i] + c_coeffs[2]) * x[i] + c_coeffs[1]) * x[i] + c_coeffs[0];
  atomicAdd(&d_calls, 1);
}

TEST(KernelLaunch, ConstantAndDeviceVariables) {
  const float coeffs[4] = {1.0f, -2.0f, 0.5f, 0.25f};
  const int zero = 0, n = 300;
  ASSERT_EQ(cudaMemcpyToSymbol(c_coeffs, coeffs, sizeof(coeffs)), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol(d_calls, &zero, sizeof(int)), cudaSuccess);
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = float(i % 9) * 0.5f;
  DeviceArray<float> d_x(x), d_y(n, 0.0f);
  TEST_LAUNCH(k_polynomial, (n + 127) / 128, 128, 0, 0)(d_x.get(), d_y.get(), n);
  ASSERT_EQ(finish_launch(), cudaSuccess);
  int calls = 0;
  ASSERT_EQ(cudaMemcpyFromSymbol(&calls, d_calls, sizeof(int)), cudaSuccess);
  EXPECT_EQ(calls, n);
  const std::vector<float> y = d_y.download();
  for (int i = 0; i < n; ++i)
    EXPECT_FLOAT_EQ(y[i], ((0.25f * x[i] + 0.5f) * x[i] - 2.0f) * x[i] + 1.0f) << i;
}

// Static shared memory: each block fills its tile with its own block index, synchronises
// and checks that no other block's writes show up.
__global__ void k_static_shared(int* mismatches) {
  __shared__ int tile[128];
  tile[threadIdx.x] = int(blockIdx.x);
  __syncthreads();
  int bad = 0;
  for (int i = 0; i < 128; ++i) bad += tile[i] != int(blockIdx.x);
  __syncthreads();
  tile[threadIdx.x] = -1;  // scribble before the next block on this worker
  if (bad) atomicAdd(mismatches, bad);
}

// Dynamic shared memory: the block reverses its slice through shared memory.
__global__ void k_dynamic_shared_reverse(const int* in, int* out) {
  ONDRIX_DYNAMIC_SHARED(int, buf);
  const int base = blockIdx.x * blockDim.x;
  buf[threadIdx.x] = in[base + threadIdx.x];
  __syncthreads();
  out[base + threadIdx.x] = buf[blockDim.x - 1 - threadIdx.x];
}

TEST(SharedMemory, StaticSharedIsPrivateToEachBlock) {
  DeviceArray<int> mismatches(1, 0);
  TEST_LAUNCH(k_static_shared, 512, 128, 0, 0)(mismatches.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  EXPECT_EQ(mismatches.download()[0], 0);
}

TEST(SharedMemory, DynamicSharedIsPrivateToEachBlock) {
  const int blocks = 300, threads = 96;
  std::vector<int> in(blocks * threads);
  for (size_t i = 0; i < in.size(); ++i) in[i] = int(i);
  DeviceArray<int> d_in(in), d_out(in.size(), 0);
  TEST_LAUNCH(k_dynamic_shared_reverse, blocks, threads, threads * sizeof(int), 0)(d_in.get(), d_out.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<int> got = d_out.download();
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < threads; ++t) ASSERT_EQ(got[b * threads + t], b * threads + threads - 1 - t);
}

__global__ void k_touch(int* flag) { atomicAdd(flag, 1); }

struct ConfigCase {
  const char* name;
  dim3 grid;
  dim3 block;
  size_t shared;
  cudaError_t expected;
};

class LaunchConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(LaunchConfigTest, ReportedThroughGetLastErrorAndNothingRuns) {
  const ConfigCase c = GetParam();
  DeviceArray<int> flag(1, 0);
  TEST_LAUNCH(k_touch, c.grid, c.block, c.shared, 0)(flag.get());
  EXPECT_EQ(cudaPeekAtLastError(), c.expected) << c.name;
  EXPECT_EQ(cudaGetLastError(), c.expected) << c.name;
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name << ": the error is not sticky";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(flag.download()[0], 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, LaunchConfigTest,
    ::testing::Values(ConfigCase{"1025 threads", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
                      ConfigCase{"33x32 threads", dim3(1), dim3(33, 32), 0, cudaErrorInvalidConfiguration},
                      ConfigCase{"block z 65", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
                      ConfigCase{"block x 0", dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
                      ConfigCase{"grid x 0", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
                      ConfigCase{"grid z 0", dim3(1, 1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
                      ConfigCase{"grid y 65536", dim3(1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
                      ConfigCase{"48 KiB + 1 shared", dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

__global__ void k_big_shared(int* out) {
  ONDRIX_DYNAMIC_SHARED(int, buf);
  const int n = 64 * 1024 / sizeof(int);
  for (int i = threadIdx.x; i < n; i += blockDim.x) buf[i] = i;
  __syncthreads();
  if (threadIdx.x == 0) out[blockIdx.x] = buf[n - 1];
}

TEST(KernelLaunch, SharedMemoryLimitRaisedByAttribute) {
  DeviceArray<int> out(2, 0);
  const size_t bytes = 64 * 1024;
  TEST_LAUNCH(k_big_shared, 2, 64, bytes, 0)(out.get());
  ASSERT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

  ASSERT_EQ(cudaFuncSetAttribute(k_big_shared, cudaFuncAttributeMaxDynamicSharedMemorySize, int(bytes)), cudaSuccess);
  cudaFuncAttributes attr{};
  ASSERT_EQ(cudaFuncGetAttributes(&attr, k_big_shared), cudaSuccess);
  EXPECT_EQ(attr.maxDynamicSharedSizeBytes, int(bytes));
  EXPECT_EQ(attr.maxThreadsPerBlock, 1024);
  TEST_LAUNCH(k_big_shared, 2, 64, bytes, 0)(out.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  for (int v : out.download()) EXPECT_EQ(v, int(bytes / sizeof(int)) - 1);

  // Beyond the device's opt-in maximum the attribute itself is refused.
  EXPECT_EQ(cudaFuncSetAttribute(k_big_shared, cudaFuncAttributeMaxDynamicSharedMemorySize, 1 << 30),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// ---- Graphs of kernels ---------------------------------------------------------------------
// A captured kernel and memset replay with the arguments they had when they were captured,
// whatever the host variables they came from hold later; the memory they point to is read
// when the graph runs.
__global__ void k_add_value(int* out, const int* in, int value, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = in[i] + value;
}

TEST(GraphCapture, ReplayUsesTheCapturedArguments) {
  const int n = 1000;
  DeviceArray<int> in(n, 1), out(n, 0), bytes(n, 0);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  int value = 5, fill = 0x11;
  size_t count = n / 2 * sizeof(int);
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  TEST_LAUNCH(k_add_value, (n + 255) / 256, 256, 0, stream)(out.get(), in.get(), value, n);
  ASSERT_EQ(cudaMemsetAsync(bytes.get(), fill, count, stream), cudaSuccess);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  value = 7;  // after capture: no effect on the replay
  fill = 0x22;
  count = n * sizeof(int);

  for (const int input : {100, 200}) {
    SCOPED_TRACE(input);
    in.upload(std::vector<int>(n, input));
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(out.download(), std::vector<int>(n, input + 5));
    std::vector<int> want(n, 0);
    std::fill(want.begin(), want.begin() + n / 2, 0x11111111);
    EXPECT_EQ(bytes.download(), want);
  }
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
