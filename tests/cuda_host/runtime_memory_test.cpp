// Memory of the CPU device layer: device memory accounting and exhaustion, allocation
// failure injection, pinned and pageable copies, memsets, symbols, pointer attributes.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime_test_support.h"

using cuda_host::testing::DeviceConfig;

namespace {

void use_small_device(size_t bytes) {
  DeviceConfig c;
  c.total_memory = bytes;
  cuda_host::testing::configure_devices({c});
}

float g_table[8];         // stands in for a __constant__ array
__attribute__((used)) int g_counter;  // stands in for a __device__ variable

}  // namespace

TEST_F(RuntimeTest, DeviceMemoryIsCountedAndExhausted) {
  use_small_device(size_t(1) << 20);
  size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(total, size_t(1) << 20);
  EXPECT_EQ(free, total);

  void* a = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 512 * 1024), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u);
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(free, total - 512 * 1024);

  void* b = reinterpret_cast<void*>(0x1);
  const cudaError_t err = cudaMalloc(&b, 768 * 1024);
  EXPECT_EQ(err, cudaErrorMemoryAllocation);
  EXPECT_EQ(static_cast<int>(err), 2);
  EXPECT_STREQ(cudaGetErrorString(err), "out of memory");
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);

  // Sizes are counted in 256-byte units.
  void* c = nullptr;
  ASSERT_EQ(cudaMalloc(&c, 1), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(free, total - 512 * 1024 - 256);

  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(c), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(free, total);
  EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue) << "double free";
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
}

TEST_F(RuntimeTest, InjectedAllocationFailure) {
  namespace cht = cuda_host::testing;
  cht::fail_allocation_after(2);
  void* p[4] = {};
  EXPECT_EQ(cudaMalloc(&p[0], 64), cudaSuccess);
  EXPECT_EQ(cudaMallocHost(&p[1], 64), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&p[2], 64), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p[3], 64), cudaSuccess) << "only one allocation fails";
  // Every request counts, the failed one too; only allocations that exist are live.
  EXPECT_EQ(cht::allocation_requests(), 4);
  EXPECT_EQ(cht::live_allocations(), 3u);
  EXPECT_EQ(cudaFree(p[0]), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(p[1]), cudaSuccess);
  EXPECT_EQ(cudaFree(p[3]), cudaSuccess);
  EXPECT_EQ(cht::live_allocations(), 0u);
  cht::reset();
  EXPECT_EQ(cht::allocation_requests(), 0);
}

// CUDA does not clear fresh memory; under a fill seed every new device or page-locked allocation
// holds bytes drawn from the seed and its ordinal: the same seed gives the same bytes, another
// seed others, each allocation its own, and words of zeros, of ones and of any bits, so that a
// read of memory nothing wrote shows as a difference between two seeds.
TEST_F(RuntimeTest, FreshAllocationsHoldTheBytesOfTheFillSeed) {
  namespace cht = cuda_host::testing;
  const std::optional<unsigned long long> environment = cht::fresh_allocation_fill();
  struct Allocator {
    const char* name;
    cudaError_t (*allocate)(void**, size_t);
    cudaError_t (*release)(void*);
  };
  const Allocator allocators[] = {
      {"cudaMalloc", [](void** p, size_t n) { return cudaMalloc(p, n); }, cudaFree},
      {"cudaMallocHost", [](void** p, size_t n) { return cudaMallocHost(p, n); }, cudaFreeHost},
      {"cudaHostAlloc", [](void** p, size_t n) { return cudaHostAlloc(p, n, cudaHostAllocMapped); }, cudaFreeHost},
  };
  constexpr size_t kWords = 1000;  // not a whole number of 256-byte units
  // The words of the first two allocations made under `seed`, one after the other.
  const auto fresh = [&](const Allocator& a, unsigned long long seed) {
    cht::fill_fresh_allocations(seed);
    EXPECT_EQ(cht::fresh_allocation_fill(), std::optional<unsigned long long>(seed));
    std::vector<uint64_t> words(2 * kWords);
    for (int i = 0; i < 2; ++i) {
      void* p = nullptr;
      EXPECT_EQ(a.allocate(&p, kWords * sizeof(uint64_t)), cudaSuccess);
      EXPECT_EQ(cudaMemcpy(words.data() + i * kWords, p, kWords * sizeof(uint64_t), cudaMemcpyDefault), cudaSuccess);
      EXPECT_EQ(a.release(p), cudaSuccess);
    }
    return words;
  };
  for (const Allocator& a : allocators) {
    SCOPED_TRACE(a.name);
    const std::vector<uint64_t> first = fresh(a, 1);
    EXPECT_EQ(fresh(a, 1), first) << "the same seed gives the same bytes";
    const std::vector<uint64_t> other = fresh(a, 2);
    size_t zeros = 0, ones = 0, differ_by_seed = 0, differ_by_allocation = 0;
    for (size_t i = 0; i < first.size(); ++i) {
      zeros += first[i] == 0;
      ones += first[i] == ~uint64_t(0);
      differ_by_seed += first[i] != other[i];
      if (i < kWords) differ_by_allocation += first[i] != first[i + kWords];
    }
    EXPECT_GT(zeros, first.size() / 8);
    EXPECT_GT(ones, first.size() / 8);
    EXPECT_LT(zeros + ones, first.size() * 3 / 4);
    EXPECT_GT(differ_by_seed, first.size() / 2);
    EXPECT_GT(differ_by_allocation, kWords / 2);
  }
  cht::fill_fresh_allocations(std::nullopt);
  EXPECT_EQ(cht::fresh_allocation_fill(), std::nullopt);
  cht::fill_fresh_allocations(3);
  cht::reset();
  EXPECT_EQ(cht::fresh_allocation_fill(), environment) << "reset brings back the environment's fill";
}

TEST_F(RuntimeTest, FreeWaitsForQueuedWork) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64 * sizeof(int)), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  std::atomic<int> ran{0};
  ASSERT_EQ(cudaMemsetAsync(d, 0, 64 * sizeof(int), s), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(s, increment, &ran), cudaSuccess);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_F(RuntimeTest, PageableSourceIsStagedPinnedSourceIsNot) {
  constexpr int n = 256;
  int* d = nullptr;
  int* pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 2 * n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, n * sizeof(int)), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);

  std::vector<int> pageable(n, 1);
  for (int i = 0; i < n; ++i) pinned[i] = 1;
  ASSERT_EQ(cudaMemcpyAsync(d, pageable.data(), n * sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(d + n, pinned, n * sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
  std::fill(pageable.begin(), pageable.end(), 2);  // reused at once: the copy took the 1s
  for (int i = 0; i < n; ++i) pinned[i] = 2;      // pinned copies read when they run
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  std::vector<int> back(2 * n);
  ASSERT_EQ(cudaMemcpy(back.data(), d, back.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[n - 1], 1);
  EXPECT_EQ(back[n], 2);
  EXPECT_EQ(back[2 * n - 1], 2);

  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(RuntimeTest, DownloadToPageableCompletesDownloadToPinnedIsDeferred) {
  constexpr int n = 64;
  int* d = nullptr;
  int* pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&d, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, n * sizeof(int)), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  std::memset(pinned, 0, n * sizeof(int));

  ASSERT_EQ(cudaMemsetAsync(d, 0x01, n * sizeof(int), s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned, d, n * sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
  EXPECT_EQ(pinned[0], 0) << "without a synchronisation the host reads stale data";
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(pinned[0], 0x01010101);

  std::vector<int> pageable(n, 0);
  ASSERT_EQ(cudaMemsetAsync(d, 0x02, n * sizeof(int), s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pageable.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
  EXPECT_EQ(pageable[n - 1], 0x02020202) << "a download to pageable memory returns once complete";

  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(RuntimeTest, CopyKindsAndRangesAreChecked) {
  char* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 100), cudaSuccess);
  std::vector<char> h(200, 'x');
  // cudaMemcpyDefault infers the direction from the pointers.
  EXPECT_EQ(cudaMemcpy(d, h.data(), 100, cudaMemcpyDefault), cudaSuccess);
  std::vector<char> back(100, 0);
  EXPECT_EQ(cudaMemcpy(back.data(), d, 100, cudaMemcpyDefault), cudaSuccess);
  EXPECT_EQ(back[99], 'x');
  EXPECT_EQ(cudaMemcpy(d, d, 50, cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(h.data(), h.data() + 100, 100, cudaMemcpyHostToHost), cudaSuccess);

  EXPECT_EQ(cudaMemcpy(d, h.data(), 101, cudaMemcpyHostToDevice), cudaErrorInvalidValue) << "past the allocation";
  EXPECT_EQ(cudaMemcpy(h.data(), back.data(), 10, cudaMemcpyHostToDevice), cudaErrorInvalidValue)
      << "host memory named as device memory";
  EXPECT_EQ(cudaMemcpy(d, h.data(), 10, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaMemset(h.data(), 0, 10), cudaErrorInvalidValue);

  // Pitched copy: two rows of 4 bytes out of 10-byte rows.
  std::vector<char> src(20);
  for (int i = 0; i < 20; ++i) src[i] = static_cast<char>(i);
  ASSERT_EQ(cudaMemcpy2D(d, 4, src.data(), 10, 4, 2, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), d, 8, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[3], 3);
  EXPECT_EQ(back[4], 10);
  EXPECT_EQ(back[7], 13);
  EXPECT_EQ(cudaMemcpy2D(d, 2, src.data(), 10, 4, 2, cudaMemcpyHostToDevice), cudaErrorInvalidPitchValue);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(RuntimeTest, SymbolsAreCopiedLikeDeviceMemory) {
  const float values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(cudaMemcpyToSymbol(g_table, values, sizeof(values)), cudaSuccess);
  EXPECT_EQ(g_table[7], 8.0f);
  float back[2] = {};
  ASSERT_EQ(cudaMemcpyFromSymbol(back, g_table, sizeof(back), 4 * sizeof(float)), cudaSuccess);
  EXPECT_EQ(back[0], 5.0f);
  EXPECT_EQ(back[1], 6.0f);
  EXPECT_EQ(cudaMemcpyToSymbol(g_table, values, sizeof(values), sizeof(float)), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpyToSymbol(g_table, values, 4, 0, cudaMemcpyDeviceToHost), cudaErrorInvalidMemcpyDirection);

  const int one = 1;
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  g_counter = 0;
  ASSERT_EQ(cudaMemcpyToSymbolAsync(g_counter, &one, sizeof(int), 0, cudaMemcpyHostToDevice, s), cudaSuccess);
  EXPECT_EQ(g_counter, 0);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(g_counter, 1);

  void* addr = nullptr;
  size_t size = 0;
  ASSERT_EQ(cudaGetSymbolAddress(&addr, g_table), cudaSuccess);
  ASSERT_EQ(cudaGetSymbolSize(&size, g_table), cudaSuccess);
  EXPECT_EQ(addr, static_cast<void*>(g_table));
  EXPECT_EQ(size, sizeof(g_table));
  EXPECT_EQ(cudaMemset(addr, 0, size), cudaSuccess);
  EXPECT_EQ(g_table[0], 0.0f);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_F(RuntimeTest, PointerAttributesTellDeviceFromPinnedFromPageable) {
  void* d = nullptr;
  void* pinned = nullptr;
  int pageable = 0;
  ASSERT_EQ(cudaMalloc(&d, 512), cudaSuccess);
  ASSERT_EQ(cudaHostAlloc(&pinned, 512, cudaHostAllocMapped), cudaSuccess);

  cudaPointerAttributes a;
  ASSERT_EQ(cudaPointerGetAttributes(&a, static_cast<char*>(d) + 100), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeDevice);
  EXPECT_EQ(a.device, 0);
  ASSERT_EQ(cudaPointerGetAttributes(&a, pinned), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeHost);
  EXPECT_EQ(a.hostPointer, pinned);
  ASSERT_EQ(cudaPointerGetAttributes(&a, &pageable), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeUnregistered);

  void* mapped = nullptr;
  EXPECT_EQ(cudaHostGetDevicePointer(&mapped, pinned, 0), cudaSuccess);
  EXPECT_EQ(mapped, pinned);
  EXPECT_EQ(cudaFreeHost(&pageable), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(pinned), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);

  std::vector<char> reg(4096);
  ASSERT_EQ(cudaHostRegister(reg.data(), reg.size(), cudaHostRegisterDefault), cudaSuccess);
  EXPECT_EQ(cudaHostRegister(reg.data() + 8, 8, cudaHostRegisterDefault), cudaErrorHostMemoryAlreadyRegistered);
  ASSERT_EQ(cudaPointerGetAttributes(&a, reg.data() + 10), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeHost);
  EXPECT_EQ(cudaHostUnregister(reg.data()), cudaSuccess);
  EXPECT_EQ(cudaHostUnregister(reg.data()), cudaErrorHostMemoryNotRegistered);
}
