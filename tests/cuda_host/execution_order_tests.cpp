// Execution order of the host backend: blocks run in index, reverse or shuffled order in the
// serial path (small grids) and the parallel path, threads in index or reverse order before
// and after a barrier, and a kernel that reads another thread's or block's write without
// synchronisation gives a wrong result in at least one order.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "core/device/ondrix_gpu.cuh"
#include "cuda_host/test_api.h"

namespace {

using cuda_host::testing::BlockOrder;
using cuda_host::testing::ExecutionOrder;
using cuda_host::testing::ThreadOrder;

ExecutionOrder order_of(BlockOrder blocks, ThreadOrder threads = ThreadOrder::Index, unsigned long long seed = 1) {
  ExecutionOrder o;
  o.blocks = blocks;
  o.threads = threads;
  o.seed = seed;
  return o;
}

// Every test sets the order it needs and leaves the environment's order behind.
class ExecutionOrderTest : public ::testing::Test {
 protected:
  void TearDown() override { cuda_host::testing::reset(); }

  template <class T>
  static T* device(size_t n) {
    T* p = nullptr;
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&p), n * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemset(p, 0, n * sizeof(T)), cudaSuccess);
    return p;
  }
  template <class T>
  static std::vector<T> download(const T* p, size_t n) {
    std::vector<T> out(n);
    EXPECT_EQ(cudaMemcpy(out.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }
};

// ---- Blocks ------------------------------------------------------------------------------
// The first thread of each block takes a ticket and records the block's linear index there.
__global__ void k_record_block_order(unsigned* tickets, unsigned* order) {
  if (threadIdx.x != 0) return;
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  order[atomicAdd(tickets, 1u)] = block;
}

struct GridCase {
  const char* name;
  dim3 grid;
  unsigned threads;
};

// The blocks in the order they ran. The launch runs in a one-thread arena, where the parallel
// path takes its ranges one after another from the first, so its order is deterministic too.
std::vector<unsigned> block_order(const GridCase& c) {
  const size_t n = size_t(c.grid.x) * c.grid.y * c.grid.z;
  unsigned *tickets = nullptr, *order = nullptr;
  EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&tickets), sizeof(unsigned)), cudaSuccess);
  EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&order), n * sizeof(unsigned)), cudaSuccess);
  EXPECT_EQ(cudaMemset(tickets, 0, sizeof(unsigned)), cudaSuccess);
  tbb::task_arena one_thread(1);
  one_thread.execute([&] {
    CUDA_HOST_LAUNCH(k_record_block_order, c.grid, c.threads, 0, 0)(tickets, order);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  });
  std::vector<unsigned> got(n);
  EXPECT_EQ(cudaMemcpy(got.data(), order, n * sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(tickets);
  cudaFree(order);
  return got;
}

class BlockOrderTest : public ExecutionOrderTest, public ::testing::WithParamInterface<GridCase> {};

TEST_P(BlockOrderTest, BlocksRunInTheChosenOrder) {
  const GridCase c = GetParam();
  std::vector<unsigned> index(size_t(c.grid.x) * c.grid.y * c.grid.z);
  std::iota(index.begin(), index.end(), 0u);
  std::vector<unsigned> reverse(index.rbegin(), index.rend());

  cuda_host::testing::set_execution_order(order_of(BlockOrder::Index));
  EXPECT_EQ(block_order(c), index);
  cuda_host::testing::set_execution_order(order_of(BlockOrder::Reverse));
  EXPECT_EQ(block_order(c), reverse);

  // Shuffled: every block once, in an order that is neither of the above; each launch draws
  // its own permutation, and the same seed draws the same ones again.
  cuda_host::testing::set_execution_order(order_of(BlockOrder::Shuffle, ThreadOrder::Index, 7));
  const std::vector<unsigned> first = block_order(c), second = block_order(c);
  std::vector<unsigned> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, index);
  EXPECT_NE(first, index);
  EXPECT_NE(first, reverse);
  EXPECT_NE(second, first);
  cuda_host::testing::set_execution_order(order_of(BlockOrder::Shuffle, ThreadOrder::Index, 7));
  EXPECT_EQ(block_order(c), first);
  cuda_host::testing::set_execution_order(order_of(BlockOrder::Shuffle, ThreadOrder::Index, 8));
  EXPECT_NE(block_order(c), first);
}

INSTANTIATE_TEST_SUITE_P(Paths, BlockOrderTest,
                         ::testing::Values(GridCase{"serial_3d_grid", dim3(5, 3, 2), 32},
                                           GridCase{"parallel_1d_grid", dim3(700), 64},
                                           GridCase{"parallel_odd_size", dim3(33, 31), 128}),
                         [](const ::testing::TestParamInfo<GridCase>& info) { return info.param.name; });

TEST_F(ExecutionOrderTest, ShuffledParallelLaunchRunsEveryBlockOnce) {
  cuda_host::testing::set_execution_order(order_of(BlockOrder::Shuffle, ThreadOrder::Reverse, 99));
  const unsigned n = 5000;
  unsigned* tickets = device<unsigned>(1);
  unsigned* order = device<unsigned>(n);
  CUDA_HOST_LAUNCH(k_record_block_order, n, 64, 0, 0)(tickets, order);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned> got = download(order, n);
  std::sort(got.begin(), got.end());
  for (unsigned b = 0; b < n; ++b) ASSERT_EQ(got[b], b);
  cudaFree(tickets);
  cudaFree(order);
}

// ---- Threads -----------------------------------------------------------------------------
// Each thread records its linear index in the order the threads run, before and after a
// barrier (the first thread to run switches the block to fibers there).
__global__ void k_record_thread_order(unsigned* tickets, unsigned* order) {
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  unsigned* mine = order + 2 * n * blockIdx.x;
  mine[atomicAdd(&tickets[blockIdx.x], 1u)] = t;
  __syncthreads();
  mine[atomicAdd(&tickets[blockIdx.x], 1u)] = t;
}

TEST_F(ExecutionOrderTest, ThreadsRunInTheChosenOrderBeforeAndAfterABarrier) {
  const dim3 block(8, 4, 3);
  const unsigned n = block.x * block.y * block.z, blocks = 6;
  std::vector<unsigned> reverse(n);
  std::iota(reverse.rbegin(), reverse.rend(), 0u);
  for (const ThreadOrder threads : {ThreadOrder::Index, ThreadOrder::Reverse}) {
    SCOPED_TRACE(threads == ThreadOrder::Index ? "index" : "reverse");
    cuda_host::testing::set_execution_order(order_of(BlockOrder::Shuffle, threads));
    unsigned* tickets = device<unsigned>(blocks);
    unsigned* order = device<unsigned>(2 * n * blocks);
    CUDA_HOST_LAUNCH(k_record_thread_order, blocks, block, 0, 0)(tickets, order);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned> got = download(order, 2 * n * blocks);
    for (unsigned b = 0; b < blocks; ++b) {
      const std::vector<unsigned> before(got.begin() + 2 * n * b, got.begin() + 2 * n * b + n);
      const std::vector<unsigned> after(got.begin() + 2 * n * b + n, got.begin() + 2 * n * (b + 1));
      if (threads == ThreadOrder::Reverse) {
        EXPECT_EQ(before, reverse) << "block " << b;
        EXPECT_EQ(after, reverse) << "block " << b;
      } else {
        std::vector<unsigned> index(n);
        std::iota(index.begin(), index.end(), 0u);
        EXPECT_EQ(before, index) << "block " << b;
        // The thread that completes the barrier carries on first; the others keep their order.
        EXPECT_EQ(after.front(), n - 1) << "block " << b;
        EXPECT_TRUE(std::is_sorted(after.begin() + 1, after.end())) << "block " << b;
      }
    }
    cudaFree(tickets);
    cudaFree(order);
  }
}

// ---- Unsynchronised reads -----------------------------------------------------------------
// Thread t writes its slot of shared memory and reads a neighbour's slot, with or without a
// barrier in between. Without it the read sees the neighbour's write only when the neighbour
// happened to run first.
__host__ __device__ inline int neighbour(int t, int offset, int n) {
  const int j = t + offset;
  return j < 0 || j >= n ? t : j;  // the edge threads read their own slot
}
template <int kOffset, bool kBarrier>
__global__ void k_read_neighbour_slot(int* out) {
  __shared__ int s[128];
  const int t = threadIdx.x, n = blockDim.x;
  s[t] = int(blockIdx.x) * 1000 + t + 1;
  if (kBarrier) __syncthreads();
  out[blockIdx.x * n + t] = s[neighbour(t, kOffset, n)];
}

// Block b writes its own entry and reads block b - 1's without any synchronisation.
__global__ void k_read_previous_block(int* written, int* seen) {
  if (threadIdx.x != 0) return;
  const int b = int(blockIdx.x);
  written[b] = b + 1;
  seen[b] = b > 0 ? written[b - 1] : 1;
}

// True when every block and thread read what its neighbour wrote.
template <int kOffset, bool kBarrier>
bool neighbour_reads_correct() {
  const int blocks = 4, n = 128;
  int* out = nullptr;
  EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), blocks * n * sizeof(int)), cudaSuccess);
  CUDA_HOST_LAUNCH((k_read_neighbour_slot<kOffset, kBarrier>), blocks, n, 0, 0)(out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> got(blocks * n);
  EXPECT_EQ(cudaMemcpy(got.data(), out, got.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(out);
  bool ok = true;
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < n; ++t) ok = ok && got[b * n + t] == b * 1000 + neighbour(t, kOffset, n) + 1;
  return ok;
}

bool previous_block_reads_correct() {
  const int blocks = 40;
  int* written = nullptr;
  int* seen = nullptr;
  EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&written), blocks * sizeof(int)), cudaSuccess);
  EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&seen), blocks * sizeof(int)), cudaSuccess);
  EXPECT_EQ(cudaMemset(written, 0, blocks * sizeof(int)), cudaSuccess);
  // In a one-thread arena the blocks run one after another, so that their order alone decides
  // what each one reads.
  tbb::task_arena one_thread(1);
  one_thread.execute([&] {
    CUDA_HOST_LAUNCH(k_read_previous_block, blocks, 32, 0, 0)(written, seen);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  });
  std::vector<int> got(blocks);
  EXPECT_EQ(cudaMemcpy(got.data(), seen, blocks * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(written);
  cudaFree(seen);
  bool ok = true;
  for (int b = 0; b < blocks; ++b) ok = ok && got[b] == std::max(b, 1);
  return ok;
}

TEST_F(ExecutionOrderTest, UnsynchronisedReadsGoWrongInSomeOrder) {
  struct Case {
    const char* name;
    bool (*correct)();
    bool in_index_order, in_reverse_order;
  } cases[] = {
      {"lower thread's shared write", neighbour_reads_correct<-1, false>, true, false},
      {"upper thread's shared write", neighbour_reads_correct<+1, false>, false, true},
      {"lower thread's write after a barrier", neighbour_reads_correct<-1, true>, true, true},
      {"upper thread's write after a barrier", neighbour_reads_correct<+1, true>, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cuda_host::testing::set_execution_order(order_of(BlockOrder::Index, ThreadOrder::Index));
    EXPECT_EQ(c.correct(), c.in_index_order);
    cuda_host::testing::set_execution_order(order_of(BlockOrder::Index, ThreadOrder::Reverse));
    EXPECT_EQ(c.correct(), c.in_reverse_order);
  }
  // A block reading what the block before it wrote: right only when blocks run in index order.
  cuda_host::testing::set_execution_order(order_of(BlockOrder::Index));
  EXPECT_TRUE(previous_block_reads_correct());
  cuda_host::testing::set_execution_order(order_of(BlockOrder::Reverse));
  EXPECT_FALSE(previous_block_reads_correct());
  cuda_host::testing::set_execution_order(order_of(BlockOrder::Shuffle, ThreadOrder::Index, 3));
  EXPECT_FALSE(previous_block_reads_correct());
}

}  // namespace
