// Barriers and warp collectives: __syncthreads with all threads, threads returning after
// their last barrier, the predicate variants, what is undefined on a GPU reported as a launch
// failure (divergent barriers, barriers some threads never reach, collectives naming exited
// lanes, shuffles from outside the mask), and the warp shuffles, votes and matches with full
// and partial masks.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "kernel_test_support.cuh"

using kernel_tests::DeviceArray;
using kernel_tests::finish_launch;

namespace {

// Tree reduction in shared memory: wrong if any barrier lets a thread run ahead.
__global__ void k_block_sum(const int* in, int* out) {
  __shared__ int s[256];
  const unsigned t = threadIdx.x;
  s[t] = in[blockIdx.x * blockDim.x + t];
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) s[t] += s[t + stride];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = s[0];
}

TEST(Barrier, TreeReductionWithEveryThread) {
  const int blocks = 64, threads = 256;
  std::vector<int> in(blocks * threads);
  std::iota(in.begin(), in.end(), 0);
  DeviceArray<int> d_in(in), d_out(blocks, 0);
  TEST_LAUNCH(k_block_sum, blocks, threads, 0, 0)(d_in.get(), d_out.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<int> got = d_out.download();
  for (int b = 0; b < blocks; ++b) {
    const long long first = (long long)b * threads, last = first + threads - 1;
    EXPECT_EQ(got[b], (first + last) * threads / 2) << "block " << b;
  }
}

// Threads may return once no barrier is left for them: after the block's only barrier the
// even threads still read what the odd ones wrote before it.
__global__ void k_exit_after_barrier(int* out) {
  __shared__ int s[256];
  const int t = threadIdx.x;
  s[t] = t + 1;
  __syncthreads();
  if (t & 1) return;
  out[blockIdx.x * blockDim.x + t] = s[t + 1];
}

TEST(Barrier, ThreadsMayExitAfterTheirLastBarrier) {
  const int blocks = 8, threads = 256;
  DeviceArray<int> out(blocks * threads, -1);
  TEST_LAUNCH(k_exit_after_barrier, blocks, threads, 0, 0)(out.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<int> got = out.download();
  for (int i = 0; i < blocks * threads; ++i) {
    const int t = i % threads;
    EXPECT_EQ(got[i], t & 1 ? -1 : t + 2) << i;
  }
}

__global__ void k_sync_predicates(int* out) {
  const int t = threadIdx.x;
  const int count = __syncthreads_count(t % 3 == 0);
  const int all = __syncthreads_and(t < 1000);
  const int none = __syncthreads_and(t != 5);
  const int any = __syncthreads_or(t == 77);
  const int zero = __syncthreads_or(0);
  if (t == 0) {
    out[0] = count;
    out[1] = all;
    out[2] = none;
    out[3] = any;
    out[4] = zero;
  }
}

TEST(Barrier, PredicateVariants) {
  DeviceArray<int> out(5, -1);
  TEST_LAUNCH(k_sync_predicates, 1, 100, 0, 0)(out.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<int> got = out.download();
  EXPECT_EQ(got[0], 34);
  EXPECT_NE(got[1], 0);
  EXPECT_EQ(got[2], 0);
  EXPECT_NE(got[3], 0);
  EXPECT_EQ(got[4], 0);
}

// Tiled transpose on a 2-D grid of 2-D blocks with partial tiles at the edges: a barrier
// between the tile's load and its store, threads indexed in x and y.
constexpr int kTile = 16;
__global__ void k_transpose(const int* in, int* out, int rows, int cols) {
  __shared__ int tile[kTile][kTile + 1];
  int x = blockIdx.x * kTile + threadIdx.x, y = blockIdx.y * kTile + threadIdx.y;
  if (x < cols && y < rows) tile[threadIdx.y][threadIdx.x] = in[y * cols + x];
  __syncthreads();
  x = blockIdx.y * kTile + threadIdx.x;
  y = blockIdx.x * kTile + threadIdx.y;
  if (x < rows && y < cols) out[y * rows + x] = tile[threadIdx.x][threadIdx.y];
}

TEST(Barrier, TiledTransposeOnTwoDimensionalBlocks) {
  const int rows = 45, cols = 70;
  std::vector<int> in(rows * cols);
  std::iota(in.begin(), in.end(), 0);
  DeviceArray<int> d_in(in), d_out(in.size(), -1);
  const dim3 grid((cols + kTile - 1) / kTile, (rows + kTile - 1) / kTile);
  TEST_LAUNCH(k_transpose, grid, dim3(kTile, kTile), 0, 0)(d_in.get(), d_out.get(), rows, cols);
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<int> got = d_out.download();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) ASSERT_EQ(got[c * rows + r], in[r * cols + c]) << r << "," << c;
}

// ---- Failures: these kernels would hang or misbehave on a GPU; here the launch fails ------
// Each block writes its own slots of `out`: blocks that run before the failure is noticed run
// concurrently.
__global__ void k_divergent_barrier(int* out) {
  if (threadIdx.x < 16) {
    __syncthreads();
  } else {
    __syncthreads();
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

__global__ void k_barrier_vs_warp(int* out) {
  int v = threadIdx.x;
  if (threadIdx.x < 16) v = __shfl_xor_sync(0xffffffffu, v, 1);  // lanes 16-31 never join
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

__global__ void k_warp_missing_lane(int* out) {
  int v = threadIdx.x;
  if (threadIdx.x != 7) v = __shfl_down_sync(0xffffffffu, v, 1);
  else __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

__global__ void k_shuffle_from_exited(int* out) {
  if (threadIdx.x >= 20) return;
  out[blockIdx.x * blockDim.x + threadIdx.x] = __shfl_down_sync(0xffffffffu, int(threadIdx.x), 16);
}

// Barriers that some threads of the block never reach: undefined on a GPU, where they may
// hang or let the waiting threads through early.
__global__ void k_barrier_after_upper_threads_return(int* out) {
  __shared__ int s[256];
  const int t = threadIdx.x;
  if (t >= 40) return;
  s[t] = t;
  __syncthreads();
  out[blockIdx.x * blockDim.x + t] = s[(t + 1) % 40];
}

__global__ void k_barrier_after_odd_threads_return(int* out) {
  __shared__ int s[256];
  const int t = threadIdx.x;
  if (t & 1) return;
  s[t] = t;
  __syncthreads();
  out[blockIdx.x * blockDim.x + t] = s[t ^ 2];
}

__global__ void k_barrier_at_the_same_site_for_some(int* out) {
  if (threadIdx.x < 16) __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

__global__ void k_barrier_in_a_loop_of_thread_dependent_length(int* out) {
  for (unsigned i = 0; i < threadIdx.x % 3; ++i) __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

__global__ void k_barrier_after_a_thread_dependent_loop(int* out) {
  for (unsigned i = 0; i <= threadIdx.x % 2; ++i) __syncthreads();
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

// Warp collectives whose mask names lanes that have exited, and a shuffle from a lane the
// mask leaves out.
__global__ void k_full_mask_vote_with_exited_lanes(int* out) {
  if (threadIdx.x % 32 >= 24) return;
  out[blockIdx.x * blockDim.x + threadIdx.x] = int(__ballot_sync(0xffffffffu, threadIdx.x & 1));
}

__global__ void k_full_mask_shuffle_with_exited_lanes(int* out) {
  if (threadIdx.x % 32 >= 24) return;
  // Reads only lanes below 24.
  out[blockIdx.x * blockDim.x + threadIdx.x] = __shfl_xor_sync(0xffffffffu, int(threadIdx.x), 1);
}

__global__ void k_full_mask_syncwarp_in_a_partial_warp(int* out) {
  __syncwarp();  // the block's last warp has 16 lanes
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

__global__ void k_shuffle_from_outside_the_mask(int* out) {
  if (threadIdx.x % 32 >= 16) return;
  out[blockIdx.x * blockDim.x + threadIdx.x] = __shfl_xor_sync(0x0000ffffu, int(threadIdx.x), 16);
}

__global__ void k_lone_lane_shuffle_from_another_lane(int* out) {
  out[blockIdx.x * blockDim.x + threadIdx.x] = __shfl_sync(1u << (threadIdx.x % 32), int(threadIdx.x), 0);
}

__global__ void k_barrier_then_fine(int* out) {
  __syncthreads();
  out[blockIdx.x] = 1;
}

using FailingKernel = void (*)(int*);
struct FailureCase {
  const char* name;
  FailingKernel kernel;
  int threads;
};
class LaunchFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LaunchFailureTest, ReportedAsLaunchFailure) {
  const FailureCase c = GetParam();
  {
    const int blocks = 4;
    DeviceArray<int> out(blocks * c.threads, 0);
    TEST_LAUNCH(c.kernel, blocks, c.threads, 0, 0)(out.get());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launch itself is valid";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure) << c.name;
  }
  kernel_tests::clear_device_error();
  // The workers are usable again afterwards.
  DeviceArray<int> out(64, 0);
  TEST_LAUNCH(k_barrier_then_fine, 64, 128, 0, 0)(out.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  for (int v : out.download()) EXPECT_EQ(v, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Deadlocks, LaunchFailureTest,
    ::testing::Values(FailureCase{"divergent_syncthreads", k_divergent_barrier, 64},
                      FailureCase{"barrier_against_shuffle", k_barrier_vs_warp, 64},
                      FailureCase{"lane_never_arrives", k_warp_missing_lane, 32},
                      FailureCase{"shuffle_from_exited_lane", k_shuffle_from_exited, 32},
                      FailureCase{"barrier_after_upper_threads_return", k_barrier_after_upper_threads_return, 256},
                      FailureCase{"barrier_after_odd_threads_return", k_barrier_after_odd_threads_return, 256},
                      FailureCase{"barrier_after_one_thread_returns", k_barrier_after_upper_threads_return, 41},
                      FailureCase{"barrier_at_the_same_site_for_some", k_barrier_at_the_same_site_for_some, 64},
                      FailureCase{"barrier_loop_of_thread_dependent_length",
                                  k_barrier_in_a_loop_of_thread_dependent_length, 96},
                      FailureCase{"barrier_after_a_thread_dependent_loop", k_barrier_after_a_thread_dependent_loop,
                                  64},
                      FailureCase{"full_mask_vote_with_exited_lanes", k_full_mask_vote_with_exited_lanes, 64},
                      FailureCase{"full_mask_shuffle_with_exited_lanes", k_full_mask_shuffle_with_exited_lanes, 64},
                      FailureCase{"full_mask_syncwarp_in_a_partial_warp", k_full_mask_syncwarp_in_a_partial_warp, 48},
                      FailureCase{"shuffle_from_outside_the_mask", k_shuffle_from_outside_the_mask, 32},
                      FailureCase{"lone_lane_shuffle_from_another_lane", k_lone_lane_shuffle_from_another_lane, 32}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// ---- Warp shuffles --------------------------------------------------------------------------
enum class Shfl { Idx, Up, Down, Xor };

template <class T>
__global__ void k_shuffle(const T* in, T* out, int kind, int operand, int width, unsigned mask) {
  const unsigned lane = threadIdx.x % 32;
  if (!(mask >> lane & 1u)) return;
  const T v = in[blockIdx.x * blockDim.x + threadIdx.x];
  T r;
  switch (kind) {
    case 0: r = __shfl_sync(mask, v, operand, width); break;
    case 1: r = __shfl_up_sync(mask, v, unsigned(operand), width); break;
    case 2: r = __shfl_down_sync(mask, v, unsigned(operand), width); break;
    default: r = __shfl_xor_sync(mask, v, operand, width); break;
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = r;
}

// What lane `lane` reads, as the CUDA documentation defines each shuffle.
int expected_source(Shfl kind, int lane, int operand, int width) {
  const int seg_start = lane / width * width;
  switch (kind) {
    case Shfl::Idx: return seg_start + operand % width;
    case Shfl::Up: return lane - seg_start >= operand ? lane - operand : lane;
    case Shfl::Down: return lane - seg_start + operand < width ? lane + operand : lane;
    case Shfl::Xor: {
      const int src = lane ^ operand;
      return src / width * width > seg_start ? lane : src;  // later groups are out of reach
    }
  }
  return lane;
}

struct ShuffleCase {
  Shfl kind;
  int operand;
  int width;
  unsigned mask;
};

template <class T>
void check_shuffle(const ShuffleCase& c) {
  const int blocks = 3, threads = 64;
  std::vector<T> in(blocks * threads);
  for (size_t i = 0; i < in.size(); ++i) in[i] = T(i * 3 + 1) / T(2);  // fractional for float/double
  DeviceArray<T> d_in(in), d_out(in.size(), T(-7));
  TEST_LAUNCH(k_shuffle<T>, blocks, threads, 0, 0)(d_in.get(), d_out.get(), int(c.kind), c.operand, c.width, c.mask);
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<T> got = d_out.download();
  for (int i = 0; i < blocks * threads; ++i) {
    const int lane = i % 32;
    if (!(c.mask >> lane & 1u)) {
      EXPECT_EQ(got[i], T(-7));
      continue;
    }
    const int src = i - lane + expected_source(c.kind, lane, c.operand, c.width);
    EXPECT_EQ(got[i], in[src]) << "thread " << i << " kind " << int(c.kind) << " operand " << c.operand
                               << " width " << c.width;
  }
}

class ShuffleTest : public ::testing::TestWithParam<ShuffleCase> {};
TEST_P(ShuffleTest, Int) { check_shuffle<int>(GetParam()); }
TEST_P(ShuffleTest, Float) { check_shuffle<float>(GetParam()); }
TEST_P(ShuffleTest, Double) { check_shuffle<double>(GetParam()); }
TEST_P(ShuffleTest, UnsignedLongLong) { check_shuffle<unsigned long long>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, ShuffleTest,
    ::testing::Values(ShuffleCase{Shfl::Idx, 5, 32, 0xffffffffu}, ShuffleCase{Shfl::Idx, 35, 32, 0xffffffffu},
                      ShuffleCase{Shfl::Idx, 3, 8, 0xffffffffu}, ShuffleCase{Shfl::Up, 1, 32, 0xffffffffu},
                      ShuffleCase{Shfl::Up, 4, 16, 0xffffffffu}, ShuffleCase{Shfl::Down, 16, 32, 0xffffffffu},
                      ShuffleCase{Shfl::Down, 2, 4, 0xffffffffu}, ShuffleCase{Shfl::Xor, 1, 32, 0xffffffffu},
                      ShuffleCase{Shfl::Xor, 16, 32, 0xffffffffu}, ShuffleCase{Shfl::Xor, 3, 8, 0xffffffffu},
                      // partial masks: only the named lanes take part and read named lanes
                      ShuffleCase{Shfl::Xor, 1, 32, 0x0000ffffu}, ShuffleCase{Shfl::Down, 1, 16, 0xffff0000u},
                      ShuffleCase{Shfl::Idx, 2, 4, 0x0f0f0f0fu}, ShuffleCase{Shfl::Up, 2, 8, 0x00ff00ffu}));

// ---- Votes and matches ---------------------------------------------------------------------
__global__ void k_votes(const int* pred, unsigned* out, unsigned mask) {
  const unsigned lane = threadIdx.x % 32;
  if (!(mask >> lane & 1u)) return;
  const int p = pred[threadIdx.x];
  const unsigned i = threadIdx.x * 5;
  out[i + 0] = __ballot_sync(mask, p);
  out[i + 1] = unsigned(__any_sync(mask, p));
  out[i + 2] = unsigned(__all_sync(mask, p));
  out[i + 3] = __match_any_sync(mask, p);
  out[i + 4] = __reduce_add_sync(mask, unsigned(p));
}

struct VoteCase {
  const char* name;
  unsigned mask;
  std::vector<int> preds;  // per lane of one warp
};
class VoteTest : public ::testing::TestWithParam<VoteCase> {};

TEST_P(VoteTest, BallotAnyAllMatchReduce) {
  const VoteCase& c = GetParam();
  DeviceArray<int> pred(c.preds);
  DeviceArray<unsigned> out(32 * 5, 0xdeadu);
  TEST_LAUNCH(k_votes, 1, 32, 0, 0)(pred.get(), out.get(), c.mask);
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<unsigned> got = out.download();
  unsigned ballot = 0, sum = 0;
  for (int l = 0; l < 32; ++l)
    if ((c.mask >> l & 1u)) {
      if (c.preds[l]) ballot |= 1u << l;
      sum += unsigned(c.preds[l]);
    }
  for (int l = 0; l < 32; ++l) {
    if (!(c.mask >> l & 1u)) continue;
    unsigned match = 0;
    for (int j = 0; j < 32; ++j)
      if ((c.mask >> j & 1u) && c.preds[j] == c.preds[l]) match |= 1u << j;
    EXPECT_EQ(got[l * 5 + 0], ballot) << c.name << " lane " << l;
    EXPECT_EQ(got[l * 5 + 1] != 0, ballot != 0) << c.name;
    EXPECT_EQ(got[l * 5 + 2] != 0, ballot == c.mask) << c.name;
    EXPECT_EQ(got[l * 5 + 3], match) << c.name << " lane " << l;
    EXPECT_EQ(got[l * 5 + 4], sum) << c.name;
  }
}

std::vector<int> lanes(int (*f)(int)) {
  std::vector<int> v(32);
  for (int l = 0; l < 32; ++l) v[l] = f(l);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Masks, VoteTest,
    ::testing::Values(VoteCase{"all_true", 0xffffffffu, lanes([](int) { return 1; })},
                      VoteCase{"all_false", 0xffffffffu, lanes([](int) { return 0; })},
                      VoteCase{"every_third", 0xffffffffu, lanes([](int l) { return int(l % 3 == 0); })},
                      VoteCase{"low_half_mask", 0x0000ffffu, lanes([](int l) { return int(l < 8); })},
                      VoteCase{"odd_lanes_true_in_mask", 0xaaaaaaaau, lanes([](int l) { return l & 1; })},
                      VoteCase{"single_lane", 0x00000100u, lanes([](int l) { return int(l == 8); })}),
    [](const ::testing::TestParamInfo<VoteCase>& info) { return std::string(info.param.name); });

// __activemask inside a branch names the lanes that took it; __syncwarp orders shared writes.
__global__ void k_active_and_syncwarp(unsigned* out) {
  __shared__ unsigned s[64];
  const unsigned t = threadIdx.x;
  if (t % 4 == 1) out[t] = __activemask();
  else out[t] = 0;
  s[t] = t * 10;
  __syncwarp();
  out[64 + t] = s[t ^ 31];
}

TEST(Warp, ActiveMaskAndSyncwarp) {
  DeviceArray<unsigned> out(128, 0);
  TEST_LAUNCH(k_active_and_syncwarp, 1, 64, 0, 0)(out.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<unsigned> got = out.download();
  for (unsigned t = 0; t < 64; ++t) {
    EXPECT_EQ(got[t], t % 4 == 1 ? 0x22222222u : 0u) << t;
    EXPECT_EQ(got[64 + t], (t ^ 31) * 10) << t;
  }
}

// Warp reduction followed by a block reduction over warps: shuffles and barriers together,
// with a partial last block whose missing threads contribute zero.
__global__ void k_warp_block_sum(const float* in, float* out, int n) {
  __shared__ float partial[32];
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  float v = i < n ? in[i] : 0.0f;
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  if (lane == 0) partial[warp] = v;
  __syncthreads();
  if (warp == 0) {
    v = lane < int(blockDim.x / 32) ? partial[lane] : 0.0f;
    for (int offset = 16; offset > 0; offset /= 2) v += __shfl_xor_sync(0xffffffffu, v, offset);
    if (lane == 0) atomicAdd(out, v);
  }
}

TEST(Warp, ReductionWithShufflesAndBarriers) {
  const int n = 10000;
  std::vector<float> in(n);
  for (int i = 0; i < n; ++i) in[i] = float(i % 7);
  DeviceArray<float> d_in(in), d_out(1, 0.0f);
  TEST_LAUNCH(k_warp_block_sum, (n + 255) / 256, 256, 0, 0)(d_in.get(), d_out.get(), n);
  ASSERT_EQ(finish_launch(), cudaSuccess);
  double expected = 0;
  for (float f : in) expected += f;
  EXPECT_EQ(d_out.download()[0], float(expected));
}

}  // namespace
