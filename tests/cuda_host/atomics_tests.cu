// Device atomics under contention: every thread of a large grid updates the same few words,
// in global and in static and dynamic shared memory, and the totals must come out exact; the
// old values that atomics return hand out every slot once; and __threadfence ordering a
// message from every block to the block that finishes last.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_test_support.cuh"

using kernel_tests::DeviceArray;
using kernel_tests::finish_launch;

namespace {

constexpr int kBlocks = 96;
constexpr int kThreads = 256;
constexpr int kTotal = kBlocks * kThreads;

struct Counters {
  int i_add, i_sub, i_min, i_max, i_exch_sum, i_exch, i_cas;
  unsigned u_add, u_sub, u_min, u_max, u_inc, u_dec, u_and, u_or, u_xor;
  unsigned long long ull_add, ull_min, ull_max, ull_cas, ull_or, ull_and, ull_xor;
  long long ll_min, ll_max;
  float f_add, f_exch;
  double d_add;
  int shared_mismatch;
};

__global__ void k_contend(Counters* c) {
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  atomicAdd(&c->i_add, 3);
  atomicSub(&c->i_sub, 2);
  atomicMin(&c->i_min, 1000 - id);
  atomicMax(&c->i_max, id - 1000);
  atomicAdd(&c->i_exch_sum, atomicExch(&c->i_exch, id));
  int old = atomicAdd(&c->i_cas, 0), seen;  // lock-free increment through atomicCAS
  while ((seen = atomicCAS(&c->i_cas, old, old + 1)) != old) old = seen;

  atomicAdd(&c->u_add, 5u);
  atomicSub(&c->u_sub, 1u);
  atomicMin(&c->u_min, unsigned(id + 7));
  atomicMax(&c->u_max, unsigned(id * 2));
  atomicInc(&c->u_inc, 99u);
  atomicDec(&c->u_dec, 99u);
  atomicAnd(&c->u_and, ~(1u << (id % 32)));
  atomicOr(&c->u_or, 1u << (id % 32));
  atomicXor(&c->u_xor, 1u << (id % 32));

  atomicAdd(&c->ull_add, 1ull << 33);
  atomicMin(&c->ull_min, 5000000000ull + id);
  atomicMax(&c->ull_max, 5000000000ull + id);
  unsigned long long o = atomicAdd(&c->ull_cas, 0ull), s;
  while ((s = atomicCAS(&c->ull_cas, o, o + 3)) != o) o = s;
  atomicOr(&c->ull_or, 1ull << (id % 64));
  atomicAnd(&c->ull_and, ~(1ull << (id % 64)));
  atomicXor(&c->ull_xor, 1ull << (id % 64));
  atomicMin(&c->ll_min, -5000000000ll - id);
  atomicMax(&c->ll_max, -5000000000ll + id);

  atomicAdd(&c->f_add, 0.5f);
  atomicExch(&c->f_exch, float(id));
  atomicAdd(&c->d_add, 0.25);

  // The same in shared memory: per-block counters, checked after a barrier.
  __shared__ int s_count;
  __shared__ float s_sum;
  __shared__ double s_dsum;
  __shared__ unsigned s_bits;
  if (threadIdx.x == 0) {
    s_count = 0;
    s_sum = 0.0f;
    s_dsum = 0.0;
    s_bits = 0;
  }
  __syncthreads();
  atomicAdd(&s_count, 1);
  atomicAdd(&s_sum, 1.0f);
  atomicAdd(&s_dsum, 0.5);
  atomicOr(&s_bits, 1u << (threadIdx.x % 32));
  __syncthreads();
  if (threadIdx.x == 0 && (s_count != int(blockDim.x) || s_sum != float(blockDim.x) ||
                           s_dsum != 0.5 * blockDim.x || s_bits != 0xffffffffu))
    atomicAdd(&c->shared_mismatch, 1);
}

TEST(Atomics, ExactTotalsUnderContention) {
  Counters init{};
  init.i_min = 1 << 30;
  init.i_max = -(1 << 30);
  init.i_exch = -1;
  init.u_sub = 100000;
  init.u_min = ~0u;
  init.u_and = ~0u;
  init.ull_min = ~0ull;
  init.ull_and = ~0ull;
  init.ll_min = 0;
  init.ll_max = -(1ll << 62);
  DeviceArray<Counters> d(std::vector<Counters>{init});
  TEST_LAUNCH(k_contend, kBlocks, kThreads, 0, 0)(d.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const Counters c = d.download()[0];

  EXPECT_EQ(c.i_add, 3 * kTotal);
  EXPECT_EQ(c.i_sub, -2 * kTotal);
  EXPECT_EQ(c.i_min, 1000 - (kTotal - 1));
  EXPECT_EQ(c.i_max, kTotal - 1 - 1000);
  // Every id went in once and every old value came out once: the sums balance.
  const long long ids = (long long)kTotal * (kTotal - 1) / 2;
  EXPECT_EQ((long long)c.i_exch_sum + c.i_exch, ids - 1);
  EXPECT_EQ(c.i_cas, kTotal);

  EXPECT_EQ(c.u_add, 5u * kTotal);
  EXPECT_EQ(c.u_sub, 100000u - kTotal);
  EXPECT_EQ(c.u_min, 7u);
  EXPECT_EQ(c.u_max, 2u * (kTotal - 1));
  EXPECT_EQ(c.u_inc, unsigned(kTotal % 100));
  EXPECT_EQ(c.u_dec, unsigned((100 - kTotal % 100) % 100));
  EXPECT_EQ(c.u_and, 0u);
  EXPECT_EQ(c.u_or, 0xffffffffu);
  EXPECT_EQ(c.u_xor, 0u);  // each bit toggled an even number of times

  EXPECT_EQ(c.ull_add, (unsigned long long)kTotal << 33);
  EXPECT_EQ(c.ull_min, 5000000000ull);
  EXPECT_EQ(c.ull_max, 5000000000ull + kTotal - 1);
  EXPECT_EQ(c.ull_cas, 3ull * kTotal);
  EXPECT_EQ(c.ull_or, ~0ull);
  EXPECT_EQ(c.ull_and, 0ull);
  EXPECT_EQ(c.ull_xor, 0ull);
  EXPECT_EQ(c.ll_min, -5000000000ll - (kTotal - 1));
  EXPECT_EQ(c.ll_max, -5000000000ll + (kTotal - 1));

  EXPECT_EQ(c.f_add, 0.5f * kTotal);
  EXPECT_GE(c.f_exch, 0.0f);
  EXPECT_LT(c.f_exch, float(kTotal));
  EXPECT_EQ(c.d_add, 0.25 * kTotal);
  EXPECT_EQ(c.shared_mismatch, 0);
}

// Every atomic on dynamic shared memory, by threads that meet at barriers between the updates
// (so that they run interleaved): totals exact, and the old values of an atomicAdd hand out
// every slot of a list exactly once.
struct SharedWords {
  int i_add, i_sub, i_min, i_max, i_cas;
  unsigned u_inc, u_dec, u_and, u_or, u_xor, u_exch;
  unsigned long long ull_add;
  float f_add;
  double d_add;
  int slot;
};
__global__ void k_contend_dynamic_shared(int* mismatches) {
  ONDRIX_DYNAMIC_SHARED(int, raw);
  SharedWords* w = reinterpret_cast<SharedWords*>(raw);
  int* list = reinterpret_cast<int*>(w + 1);
  const int t = threadIdx.x, n = blockDim.x;
  if (t == 0) {
    *w = SharedWords{};
    w->i_min = 1 << 30;
    w->i_max = -(1 << 30);
    w->u_and = ~0u;
    w->u_exch = ~0u;
  }
  list[t] = -1;
  __syncthreads();
  for (int round = 0; round < 2; ++round) {
    atomicAdd(&w->i_add, 3);
    atomicSub(&w->i_sub, 2);
    atomicMin(&w->i_min, 1000 - t);
    atomicMax(&w->i_max, t - 1000);
    int old = w->i_cas, seen;
    while ((seen = atomicCAS(&w->i_cas, old, old + 1)) != old) old = seen;
    atomicInc(&w->u_inc, 99u);
    atomicDec(&w->u_dec, 99u);
    atomicAnd(&w->u_and, ~(1u << (t % 32)));
    atomicOr(&w->u_or, 1u << (t % 32));
    atomicXor(&w->u_xor, 1u << (t % 32));
    atomicExch(&w->u_exch, unsigned(t));
    atomicAdd(&w->ull_add, 1ull << 33);
    atomicAdd(&w->f_add, 0.5f);
    atomicAdd(&w->d_add, 0.25);
    __syncthreads();
  }
  list[atomicAdd(&w->slot, 1)] = t;
  __syncthreads();
  if (t == 0) {
    const int m = 2 * n;
    bool ok = w->i_add == 3 * m && w->i_sub == -2 * m && w->i_min == 1001 - n && w->i_max == n - 1001 &&
              w->i_cas == m && w->u_inc == unsigned(m % 100) && w->u_dec == unsigned((100 - m % 100) % 100) &&
              w->u_and == 0u && w->u_or == 0xffffffffu && w->u_xor == 0u && w->u_exch < unsigned(n) &&
              w->ull_add == (unsigned long long)m << 33 && w->f_add == 0.5f * m && w->d_add == 0.25 * m &&
              w->slot == n;
    unsigned long long seen_bits[4] = {0, 0, 0, 0};
    for (int s = 0; s < n; ++s) {
      const int v = list[s];
      if (v < 0 || v >= n || (seen_bits[v / 64] >> (v % 64) & 1ull)) ok = false;
      else seen_bits[v / 64] |= 1ull << (v % 64);
    }
    if (!ok) atomicAdd(mismatches, 1);
  }
}

TEST(Atomics, DynamicSharedMemoryTotalsAndSlots) {
  const int blocks = 40, threads = 256;
  DeviceArray<int> mismatches(1, 0);
  TEST_LAUNCH(k_contend_dynamic_shared, blocks, threads, sizeof(SharedWords) + threads * sizeof(int), 0)
  (mismatches.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  EXPECT_EQ(mismatches.download()[0], 0);
}

// Fractional double additions from every thread: the total is exact when no update is lost.
__global__ void k_double_sum(double* total, const double* values, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) atomicAdd(total, values[i]);
}

TEST(Atomics, DoubleAddLosesNoUpdate) {
  const int n = 50000;
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = (i % 16) * 0.0625;  // exact binary fractions
  double expected = 0;
  for (double x : v) expected += x;
  DeviceArray<double> d_v(v), total(1, 0.0);
  TEST_LAUNCH(k_double_sum, (n + 127) / 128, 128, 0, 0)(total.get(), d_v.get(), n);
  ASSERT_EQ(finish_launch(), cudaSuccess);
  EXPECT_EQ(total.download()[0], expected);
}

// Message passing between blocks: each block stores its partial sum with a plain write, makes
// it visible with __threadfence before it takes a ticket, and the block that takes the last
// ticket reads every partial (after a fence of its own) and stores the total. Only the fences
// order the plain writes before the tickets that announce them.
__global__ void k_last_block_totals(const int* in, int* partial, unsigned* tickets, long long* total) {
  __shared__ int block_sum;
  __shared__ bool last;
  if (threadIdx.x == 0) block_sum = 0;
  __syncthreads();
  atomicAdd(&block_sum, in[blockIdx.x * blockDim.x + threadIdx.x]);
  __syncthreads();
  if (threadIdx.x == 0) {
    partial[blockIdx.x] = block_sum;
    __threadfence();
    last = atomicAdd(tickets, 1u) == gridDim.x - 1;
  }
  __syncthreads();
  if (threadIdx.x == 0 && last) {
    __threadfence();
    const volatile int* seen = partial;
    long long sum = 0;
    for (unsigned b = 0; b < gridDim.x; ++b) sum += seen[b];
    *total = sum;
  }
}

TEST(Fences, ThreadfenceOrdersAMessageToTheLastBlock) {
  const int blocks = 600, threads = 128;
  std::vector<int> in(blocks * threads);
  long long expected = 0;
  for (size_t i = 0; i < in.size(); ++i) expected += in[i] = int(i % 1000) + 1;
  DeviceArray<int> d_in(in), partial(blocks, -1);
  DeviceArray<unsigned> tickets(1, 0u);
  DeviceArray<long long> total(1, 0);
  for (int round = 0; round < 5; ++round) {
    tickets.upload({0u});
    total.upload({0});
    TEST_LAUNCH(k_last_block_totals, blocks, threads, 0, 0)(d_in.get(), partial.get(), tickets.get(), total.get());
    ASSERT_EQ(finish_launch(), cudaSuccess);
    EXPECT_EQ(total.download()[0], expected) << "round " << round;
  }
}

// Reads of words that other blocks write concurrently: a thread that has added to a counter,
// lowered a minimum or stored a byte never reads a value from before its own write, and a
// byte another thread stores is read whole (0 or 1).
__global__ void k_relaxed_reads(int* counter, int* low, uint8_t* marks, int* stale) {
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  const int mine = atomicAdd(counter, 1) + 1;
  atomicMin(low, -id);
  atomicStoreRelaxed(&marks[id], uint8_t(1));
  const uint8_t next = atomicLoadRelaxed(&marks[(id + 1) % kTotal]);
  if (atomicLoadRelaxed(counter) < mine || atomicLoadRelaxed(low) > -id || atomicLoadRelaxed(&marks[id]) != 1 ||
      next > 1)
    atomicAdd(stale, 1);
}

TEST(Atomics, RelaxedLoadsSeeTheThreadsOwnUpdates) {
  DeviceArray<int> counter(1, 0), low(1, 0), stale(1, 0);
  DeviceArray<uint8_t> marks(kTotal, 0);
  TEST_LAUNCH(k_relaxed_reads, kBlocks, kThreads, 0, 0)(counter.get(), low.get(), marks.get(), stale.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  EXPECT_EQ(counter.download()[0], kTotal);
  EXPECT_EQ(low.download()[0], -(kTotal - 1));
  EXPECT_EQ(stale.download()[0], 0);
  EXPECT_EQ(marks.download(), std::vector<uint8_t>(kTotal, 1));
}

}  // namespace
