// Tests of the device-wide scans and radix sort against std:: references: results read
// only after stream synchronisation, the temporary-storage protocol, argument errors, and
// (host backend) that queued work stays invisible until the stream is waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

#include "core/device/ondrix_device_algorithms.cuh"

namespace {

namespace da = ondrix::devalg;

#define ASSERT_CUDA(call) ASSERT_EQ(cudaSuccess, (call))

// Device array of n elements, filled from and read back to host vectors.
template <class T>
class DeviceArray {
 public:
  explicit DeviceArray(size_t n) : n_(n) {
    EXPECT_EQ(cudaSuccess, cudaMalloc(reinterpret_cast<void**>(&ptr_), std::max<size_t>(n, 1) * sizeof(T)));
  }
  explicit DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) { upload(host); }
  ~DeviceArray() { cudaFree(ptr_); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  void upload(const std::vector<T>& host) {
    ASSERT_EQ(host.size(), n_);
    if (n_ > 0) {
      ASSERT_CUDA(cudaMemcpy(ptr_, host.data(), n_ * sizeof(T), cudaMemcpyHostToDevice));
    }
  }
  std::vector<T> download() const {
    std::vector<T> host(n_);
    if (n_ > 0) {
      EXPECT_EQ(cudaSuccess, cudaMemcpy(host.data(), ptr_, n_ * sizeof(T), cudaMemcpyDeviceToHost));
    }
    return host;
  }
  T* get() const { return ptr_; }

 private:
  T* ptr_ = nullptr;
  size_t n_;
};

// Temporary storage sized by the query call.
class TempStorage {
 public:
  ~TempStorage() { cudaFree(ptr_); }
  void* get() const { return ptr_; }
  size_t& bytes() { return bytes_; }
  void allocate() {
    ASSERT_GT(bytes_, 0u);
    ASSERT_CUDA(cudaMalloc(&ptr_, bytes_));
  }

 private:
  void* ptr_ = nullptr;
  size_t bytes_ = 0;
};

struct MaxOp {
  template <class T>
  __host__ __device__ T operator()(const T& a, const T& b) const { return a < b ? b : a; }
};

// A non-commutative associative operator: composition of affine maps x -> a*x + b, stored as
// (a, b) in one 64-bit word with 32-bit wrapping arithmetic. Order mistakes change the result.
struct AffineComposeOp {
  __host__ __device__ uint64_t operator()(uint64_t f, uint64_t g) const {
    const uint32_t fa = uint32_t(f >> 32), fb = uint32_t(f), ga = uint32_t(g >> 32), gb = uint32_t(g);
    return (uint64_t(ga * fa) << 32) | uint32_t(ga * fb + gb);  // g after f
  }
};

struct SquareOp {
  __host__ __device__ int64_t operator()(int32_t v) const { return int64_t(v) * v; }
};

class Stream {
 public:
  Stream() { EXPECT_EQ(cudaSuccess, cudaStreamCreate(&s_)); }
  ~Stream() { cudaStreamDestroy(s_); }
  operator cudaStream_t() const { return s_; }

 private:
  cudaStream_t s_ = nullptr;
};

// Query, allocate and run one algorithm: `call(d_temp, bytes)` is invoked twice, first with
// the literal nullptr (the query), then with the storage.
template <class Call>
void query_and_run(Call call, cudaStream_t stream) {
  TempStorage temp;
  ASSERT_CUDA(call(nullptr, temp.bytes()));
  temp.allocate();
  ASSERT_CUDA(call(temp.get(), temp.bytes()));
  ASSERT_CUDA(cudaStreamSynchronize(stream));
}

template <class T>
std::vector<T> random_values(size_t n, T lo, T hi, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> dist{int64_t(lo), int64_t(hi)};
  std::vector<T> v(n);
  for (auto& x : v) x = T(dist(rng));
  return v;
}

constexpr int64_t kSizes[] = {0, 1, 1000, 1000000};

class DeviceScanTest : public ::testing::TestWithParam<int64_t> {
 protected:
  Stream stream;
};

TEST_P(DeviceScanTest, SumsOfInt32MatchStd) {
  const int64_t n = GetParam();
  const auto in = random_values<int32_t>(size_t(n), -50, 50, 1);
  DeviceArray<int32_t> d_in(in), d_excl(static_cast<size_t>(n)), d_incl(static_cast<size_t>(n));

  query_and_run([&](auto t, size_t& b) { return da::exclusive_sum(t, b, d_in.get(), d_excl.get(), n, stream); }, stream);
  query_and_run([&](auto t, size_t& b) { return da::inclusive_sum(t, b, d_in.get(), d_incl.get(), int(n), stream); }, stream);

  std::vector<int32_t> excl(static_cast<size_t>(n)), incl(static_cast<size_t>(n));
  std::exclusive_scan(in.begin(), in.end(), excl.begin(), 0);
  std::inclusive_scan(in.begin(), in.end(), incl.begin());
  EXPECT_EQ(excl, d_excl.download());
  EXPECT_EQ(incl, d_incl.download());
}

TEST_P(DeviceScanTest, KeepBytesWidenedToInt32GiveOffsetsAndCount) {
  const int64_t n = GetParam();
  auto keep = random_values<uint8_t>(size_t(n), 0, 1, 2);
  if (n > 0) keep.back() = 1;  // the count must include the last flag
  DeviceArray<uint8_t> d_keep(keep);
  DeviceArray<int32_t> d_offsets(static_cast<size_t>(n));

  query_and_run([&](auto t, size_t& b) {
    return da::exclusive_sum(t, b, da::transform_input(d_keep.get(), da::CastOp<int32_t>()), d_offsets.get(), n, stream);
  }, stream);

  std::vector<int32_t> expected(static_cast<size_t>(n));
  std::transform_exclusive_scan(keep.begin(), keep.end(), expected.begin(), 0, std::plus<>(),
                                [](uint8_t k) { return int32_t(k); });
  const auto offsets = d_offsets.download();
  EXPECT_EQ(expected, offsets);
  if (n > 0) {
    EXPECT_EQ(std::count(keep.begin(), keep.end(), uint8_t(1)), offsets.back() + keep.back());
  }
}

TEST_P(DeviceScanTest, ByteSumsWithoutWideningDoNotWrapAt256) {
  // Summing bytes promotes to int as in CUB; a byte accumulator would wrap.
  const int64_t n = GetParam();
  const std::vector<uint8_t> in(size_t(n), uint8_t(255));
  DeviceArray<uint8_t> d_in(in);
  DeviceArray<int32_t> d_out(static_cast<size_t>(n));
  query_and_run([&](auto t, size_t& b) { return da::inclusive_sum(t, b, d_in.get(), d_out.get(), n, stream); }, stream);
  const auto out = d_out.download();
  for (int64_t i = 0; i < n; i += std::max<int64_t>(1, n / 97)) ASSERT_EQ(255 * (i + 1), out[size_t(i)]) << i;
}

TEST_P(DeviceScanTest, Uint32CountsWidenedTo64BitsDoNotOverflow) {
  const int64_t n = GetParam();
  const auto in = random_values<uint32_t>(size_t(n), 0xF0000000u, 0xFFFFFFFFu, 3);
  DeviceArray<uint32_t> d_in(in);
  DeviceArray<int64_t> d_out(static_cast<size_t>(n));
  query_and_run([&](auto t, size_t& b) {
    return da::exclusive_sum(t, b, da::transform_input(d_in.get(), da::CastOp<int64_t>()), d_out.get(), n, stream);
  }, stream);
  std::vector<int64_t> expected(static_cast<size_t>(n));
  std::transform_exclusive_scan(in.begin(), in.end(), expected.begin(), int64_t(0), std::plus<>(),
                                [](uint32_t v) { return int64_t(v); });
  EXPECT_EQ(expected, d_out.download());
}

TEST_P(DeviceScanTest, CustomOperatorsKeepOrderAndInit) {
  const int64_t n = GetParam();
  std::vector<uint64_t> maps = random_values<uint64_t>(size_t(n), 0, std::numeric_limits<int64_t>::max(), 4);
  DeviceArray<uint64_t> d_maps(maps), d_excl(static_cast<size_t>(n)), d_incl(static_cast<size_t>(n));
  const uint64_t init = (uint64_t(3) << 32) | 7u;

  query_and_run([&](auto t, size_t& b) {
    return da::exclusive_scan(t, b, d_maps.get(), d_excl.get(), AffineComposeOp(), init, n, stream);
  }, stream);
  query_and_run([&](auto t, size_t& b) {
    return da::inclusive_scan(t, b, d_maps.get(), d_incl.get(), AffineComposeOp(), n, stream);
  }, stream);

  std::vector<uint64_t> excl(static_cast<size_t>(n)), incl(static_cast<size_t>(n));
  std::exclusive_scan(maps.begin(), maps.end(), excl.begin(), init, AffineComposeOp());
  std::inclusive_scan(maps.begin(), maps.end(), incl.begin(), AffineComposeOp());
  EXPECT_EQ(excl, d_excl.download());
  EXPECT_EQ(incl, d_incl.download());
}

TEST_P(DeviceScanTest, FunctorOnInputWithMaxScan) {
  const int64_t n = GetParam();
  const auto in = random_values<int32_t>(size_t(n), -100000, 100000, 5);
  DeviceArray<int32_t> d_in(in);
  DeviceArray<int64_t> d_out(static_cast<size_t>(n));
  query_and_run([&](auto t, size_t& b) {
    return da::inclusive_scan(t, b, da::transform_input(d_in.get(), SquareOp()), d_out.get(), MaxOp(), n, stream);
  }, stream);
  std::vector<int64_t> expected(static_cast<size_t>(n));
  std::transform_inclusive_scan(in.begin(), in.end(), expected.begin(), MaxOp(), SquareOp());
  EXPECT_EQ(expected, d_out.download());
}

TEST_P(DeviceScanTest, InPlaceExclusiveSum) {
  const int64_t n = GetParam();
  const auto in = random_values<int32_t>(size_t(n), 0, 9, 6);
  DeviceArray<int32_t> d_data(in);
  query_and_run([&](auto t, size_t& b) { return da::exclusive_sum(t, b, d_data.get(), d_data.get(), n, stream); }, stream);
  std::vector<int32_t> expected(static_cast<size_t>(n));
  std::exclusive_scan(in.begin(), in.end(), expected.begin(), 0);
  EXPECT_EQ(expected, d_data.download());
}

INSTANTIATE_TEST_SUITE_P(Sizes, DeviceScanTest, ::testing::ValuesIn(kSizes));

// Radix sort cases: which key bits vary and which bit range is sorted.
struct SortCase {
  const char* name;
  int begin_bit;
  int end_bit;
  uint64_t key_mask;  // random keys are masked with this: few distinct keys test stability
};

void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

const SortCase kSortCases[] = {
    {"FullRange", 0, 64, ~uint64_t(0)},
    {"FewDistinctHighKeys", 0, 64, uint64_t(0x7) << 61},
    {"BitRange8To40", 8, 40, ~uint64_t(0)},
    {"OddBitRange3To13", 3, 13, ~uint64_t(0)},
    {"LowKeysFullRange", 0, 64, 0xFFFFu},
    {"EmptyBitRange", 20, 20, ~uint64_t(0)},
};

class DeviceRadixSortTest : public ::testing::TestWithParam<std::tuple<SortCase, int64_t>> {
 protected:
  Stream stream;
};

TEST_P(DeviceRadixSortTest, MatchesStableSortOnBitRange) {
  const SortCase& c = std::get<0>(GetParam());
  const int64_t n = std::get<1>(GetParam());
  std::mt19937_64 rng(7);
  std::vector<uint64_t> keys(static_cast<size_t>(n));
  for (auto& k : keys) k = rng() & c.key_mask;
  std::vector<uint32_t> values(static_cast<size_t>(n));
  std::iota(values.begin(), values.end(), 0u);
  DeviceArray<uint64_t> d_keys_in(keys), d_keys_out(static_cast<size_t>(n));
  DeviceArray<uint32_t> d_values_in(values), d_values_out(static_cast<size_t>(n));

  query_and_run([&](auto t, size_t& b) {
    return da::radix_sort_pairs(t, b, d_keys_in.get(), d_keys_out.get(), d_values_in.get(),
                                d_values_out.get(), n, c.begin_bit, c.end_bit, stream);
  }, stream);

  const int width = c.end_bit - c.begin_bit;
  const uint64_t field = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
  auto digit = [&](uint64_t k) { return width == 0 ? 0 : (k >> c.begin_bit) & field; };
  std::vector<uint32_t> order = values;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return digit(keys[a]) < digit(keys[b]); });
  std::vector<uint64_t> sorted_keys(static_cast<size_t>(n));
  for (size_t i = 0; i < order.size(); ++i) sorted_keys[i] = keys[order[i]];
  EXPECT_EQ(sorted_keys, d_keys_out.download());
  EXPECT_EQ(order, d_values_out.download());
  EXPECT_EQ(keys, d_keys_in.download());  // input untouched
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceRadixSortTest,
                         ::testing::Combine(::testing::ValuesIn(kSortCases), ::testing::ValuesIn(kSizes)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(DeviceAlgorithmsTemp, QueryNeverAnswersZero) {
  for (int64_t n : kSizes) {
    size_t bytes = 0;
    EXPECT_EQ(cudaSuccess, da::exclusive_sum(nullptr, bytes, static_cast<const int*>(nullptr), static_cast<int*>(nullptr), n));
    EXPECT_GT(bytes, 0u) << n;
    bytes = 0;
    EXPECT_EQ(cudaSuccess, da::inclusive_scan(nullptr, bytes, static_cast<const int*>(nullptr), static_cast<int*>(nullptr), MaxOp(), n));
    EXPECT_GT(bytes, 0u) << n;
    bytes = 0;
    EXPECT_EQ(cudaSuccess, da::radix_sort_pairs(nullptr, bytes, static_cast<const uint64_t*>(nullptr), static_cast<uint64_t*>(nullptr),
                                                static_cast<const uint32_t*>(nullptr), static_cast<uint32_t*>(nullptr), n));
    EXPECT_GT(bytes, 0u) << n;
  }
}

TEST(DeviceAlgorithmsTemp, InvalidArgumentsAreRejected) {
  Stream stream;
  const int64_t n = 1000;
  DeviceArray<uint64_t> keys(n), keys_out(n);
  DeviceArray<uint32_t> values(n), values_out(n);
  DeviceArray<int32_t> ints(n);
  size_t bytes = 0;
  EXPECT_EQ(cudaErrorInvalidValue, da::exclusive_sum(nullptr, bytes, ints.get(), ints.get(), -1, stream));
  EXPECT_EQ(cudaErrorInvalidValue, da::radix_sort_pairs(nullptr, bytes, keys.get(), keys_out.get(), values.get(),
                                                        values_out.get(), -1, 0, 64, stream));
  for (auto [b, e] : {std::pair{-1, 8}, std::pair{0, 65}, std::pair{9, 8}}) {
    EXPECT_EQ(cudaErrorInvalidValue, da::radix_sort_pairs(nullptr, bytes, keys.get(), keys_out.get(), values.get(),
                                                          values_out.get(), n, b, e, stream)) << b << " " << e;
  }

  // Storage smaller than the query's answer.
  ASSERT_CUDA(da::radix_sort_pairs(nullptr, bytes, keys.get(), keys_out.get(), values.get(), values_out.get(), n, 0, 64, stream));
  TempStorage temp;
  temp.bytes() = bytes;
  temp.allocate();
  size_t short_bytes = bytes - 1;
  EXPECT_EQ(cudaErrorInvalidValue, da::radix_sort_pairs(temp.get(), short_bytes, keys.get(), keys_out.get(), values.get(),
                                                        values_out.get(), n, 0, 64, stream));
  ASSERT_CUDA(da::exclusive_sum(nullptr, bytes, ints.get(), ints.get(), n, stream));
  short_bytes = bytes - 1;
  EXPECT_EQ(cudaErrorInvalidValue, da::exclusive_sum(temp.get(), short_bytes, ints.get(), ints.get(), n, stream));
  EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
}

// A run whose storage pointer is null (a scratch whose allocation failed) is refused with
// cudaErrorInvalidValue, not taken for a query that succeeds and leaves the output as the
// memory held it: the output stays untouched, the refusal is not left on the thread's last
// error, and the query (the literal nullptr) still answers. Every algorithm alike.
TEST(DeviceAlgorithmsTemp, ARunWithoutStorageFailsAndLeavesTheOutput) {
  Stream stream;
  const int64_t n = 1000;
  const auto in = random_values<int32_t>(size_t(n), 0, 9, 12);
  const auto keys = random_values<uint32_t>(size_t(n), 0, 1000, 13);
  DeviceArray<int32_t> d_in(in), d_out(std::vector<int32_t>(size_t(n), -7));
  DeviceArray<uint32_t> d_keys(keys), d_keys_out(std::vector<uint32_t>(size_t(n), 42));
  DeviceArray<uint32_t> d_values(std::vector<uint32_t>(size_t(n), 1)), d_values_out(std::vector<uint32_t>(size_t(n), 9));
  struct Call {
    const char* name;
    // Query with the literal nullptr, run with `storage`.
    std::function<cudaError_t(void* storage, size_t& bytes, bool query)> call;
  };
  const auto pick = [](auto&& f) {
    return [f](void* storage, size_t& bytes, bool query) { return query ? f(nullptr, bytes) : f(storage, bytes); };
  };
  const Call calls[] = {
      {"exclusive sum",
       pick([&](auto t, size_t& b) { return da::exclusive_sum(t, b, d_in.get(), d_out.get(), n, stream); })},
      {"inclusive sum",
       pick([&](auto t, size_t& b) { return da::inclusive_sum(t, b, d_in.get(), d_out.get(), n, stream); })},
      {"exclusive sum of widened input",
       pick([&](auto t, size_t& b) {
         return da::exclusive_sum(t, b, da::transform_input(d_keys.get(), da::CastOp<int32_t>()), d_out.get(), n,
                                  stream);
       })},
      {"exclusive scan",
       pick([&](auto t, size_t& b) { return da::exclusive_scan(t, b, d_in.get(), d_out.get(), MaxOp(), 3, n, stream); })},
      {"inclusive scan",
       pick([&](auto t, size_t& b) { return da::inclusive_scan(t, b, d_in.get(), d_out.get(), MaxOp(), n, stream); })},
      {"radix sort",
       pick([&](auto t, size_t& b) {
         return da::radix_sort_pairs(t, b, d_keys.get(), d_keys_out.get(), d_values.get(), d_values_out.get(), n, 0,
                                     32, stream);
       })},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    size_t need = 0;
    ASSERT_CUDA(c.call(nullptr, need, true));
    ASSERT_GT(need, 0u);
    size_t bytes = need;
    EXPECT_EQ(cudaErrorInvalidValue, c.call(nullptr, bytes, false));
    EXPECT_EQ(bytes, need);
    EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
    ASSERT_CUDA(cudaStreamSynchronize(stream));
    EXPECT_EQ(std::vector<int32_t>(size_t(n), -7), d_out.download());
    EXPECT_EQ(std::vector<uint32_t>(size_t(n), 42), d_keys_out.download());
    EXPECT_EQ(std::vector<uint32_t>(size_t(n), 9), d_values_out.download());
    // The query still answers, the same as before.
    size_t again = 0;
    ASSERT_CUDA(c.call(nullptr, again, true));
    EXPECT_EQ(again, need);
  }
  // With the storage the same calls run.
  TempStorage temp;
  temp.bytes() = 1 << 16;
  temp.allocate();
  size_t bytes = temp.bytes();
  ASSERT_CUDA(calls[0].call(temp.get(), bytes, false));
  ASSERT_CUDA(cudaStreamSynchronize(stream));
  std::vector<int32_t> expected(static_cast<size_t>(n));
  std::exclusive_scan(in.begin(), in.end(), expected.begin(), 0);
  EXPECT_EQ(expected, d_out.download());
}

__global__ void k_noop() {}

// A launch refused before an algorithm call is that call's result, as itself, and is taken
// off the thread's last error: the caller's check of the call reports the refusal (CUB would
// answer "invalid device ordinal" in its place), and the next call runs. Queries, scans and
// sorts alike; a block of 2048 threads is past every device's limit.
TEST(DeviceAlgorithmsTemp, ALaunchRefusedBeforeTheCallIsItsResult) {
  Stream stream;
  const int64_t n = 1000;
  DeviceArray<int32_t> ints(std::vector<int32_t>(n, 1));
  DeviceArray<uint32_t> keys(n), keys_out(n), values(n), values_out(n);
  TempStorage temp;
  temp.bytes() = 1 << 20;
  temp.allocate();
  struct Call {
    const char* name;
    std::function<cudaError_t()> run;
  };
  const Call calls[] = {
      {"scan query",
       [&] {
         size_t bytes = 0;
         return da::exclusive_sum(nullptr, bytes, ints.get(), ints.get(), n, stream);
       }},
      {"exclusive sum",
       [&] {
         size_t bytes = temp.bytes();
         return da::exclusive_sum(temp.get(), bytes, ints.get(), ints.get(), n, stream);
       }},
      {"inclusive scan",
       [&] {
         size_t bytes = temp.bytes();
         return da::inclusive_scan(temp.get(), bytes, ints.get(), ints.get(), MaxOp(), n, stream);
       }},
      {"sort query",
       [&] {
         size_t bytes = 0;
         return da::radix_sort_pairs(nullptr, bytes, keys.get(), keys_out.get(), values.get(), values_out.get(), n, 0,
                                     32, stream);
       }},
      {"radix sort",
       [&] {
         size_t bytes = temp.bytes();
         return da::radix_sort_pairs(temp.get(), bytes, keys.get(), keys_out.get(), values.get(), values_out.get(), n,
                                     0, 32, stream);
       }},
  };
  for (const Call& c : calls) {
    // An unchecked launch, refused: its failure waits on the thread's last error.
#if defined(ONDRIX_BACKEND_CUDA)
    k_noop<<<1, 2048, 0, stream>>>();
#else
    CUDA_HOST_LAUNCH(k_noop, 1, 2048, 0, stream)();
#endif
    EXPECT_EQ(cudaErrorInvalidConfiguration, c.run()) << c.name;
    EXPECT_EQ(cudaSuccess, cudaPeekAtLastError()) << c.name;
    EXPECT_EQ(cudaSuccess, c.run()) << c.name;
  }
  ASSERT_CUDA(cudaStreamSynchronize(stream));
}

// Scan and sort queued behind copies on one stream, each consuming the previous result; the
// host reads the final copy only after synchronisation.
TEST(DeviceAlgorithmsStream, WorkRunsInStreamOrder) {
  Stream stream;
  const int64_t n = 100000;
  const auto counts = random_values<uint32_t>(size_t(n), 0, 3, 8);
  std::vector<uint64_t> keys(static_cast<size_t>(n));
  DeviceArray<uint32_t> d_counts(static_cast<size_t>(n)), d_values(static_cast<size_t>(n)), d_values_out(static_cast<size_t>(n));
  DeviceArray<uint64_t> d_keys(static_cast<size_t>(n)), d_keys_out(static_cast<size_t>(n));
  std::vector<uint32_t> result(size_t(n), 0xDEADBEEFu);

  size_t scan_bytes = 0, sort_bytes = 0;
  ASSERT_CUDA(da::inclusive_sum(nullptr, scan_bytes, d_counts.get(), d_values.get(), n, stream));
  ASSERT_CUDA(da::radix_sort_pairs(nullptr, sort_bytes, d_keys.get(), d_keys_out.get(), d_values.get(),
                                   d_values_out.get(), n, 0, 64, stream));
  TempStorage temp;
  temp.bytes() = std::max(scan_bytes, sort_bytes);
  temp.allocate();
  // Keys sort the pairs into reverse index order.
  for (int64_t i = 0; i < n; ++i) keys[size_t(i)] = uint64_t(n - i);
  ASSERT_CUDA(cudaMemcpyAsync(d_counts.get(), counts.data(), n * sizeof(uint32_t), cudaMemcpyHostToDevice, stream));
  ASSERT_CUDA(cudaMemcpyAsync(d_keys.get(), keys.data(), n * sizeof(uint64_t), cudaMemcpyHostToDevice, stream));
  ASSERT_CUDA(da::inclusive_sum(temp.get(), scan_bytes, d_counts.get(), d_values.get(), n, stream));
  ASSERT_CUDA(da::radix_sort_pairs(temp.get(), sort_bytes, d_keys.get(), d_keys_out.get(), d_values.get(),
                                   d_values_out.get(), n, 0, 64, stream));
  ASSERT_CUDA(cudaMemcpyAsync(result.data(), d_values_out.get(), n * sizeof(uint32_t), cudaMemcpyDeviceToHost, stream));
  ASSERT_CUDA(cudaStreamSynchronize(stream));

  std::vector<uint32_t> expected(static_cast<size_t>(n));
  std::inclusive_scan(counts.begin(), counts.end(), expected.begin());
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(expected, result);
}

// A captured scan and sort read their inputs when the graph is launched, not when captured.
TEST(DeviceAlgorithmsStream, CapturedWorkReplaysOnCurrentInputs) {
  Stream stream;
  const int64_t n = 5000;
  DeviceArray<int32_t> d_in(static_cast<size_t>(n)), d_out(static_cast<size_t>(n));
  DeviceArray<uint64_t> d_keys(static_cast<size_t>(n)), d_keys_out(static_cast<size_t>(n));
  DeviceArray<uint32_t> d_values(static_cast<size_t>(n)), d_values_out(static_cast<size_t>(n));
  size_t scan_bytes = 0, sort_bytes = 0;
  ASSERT_CUDA(da::exclusive_sum(nullptr, scan_bytes, d_in.get(), d_out.get(), n, stream));
  ASSERT_CUDA(da::radix_sort_pairs(nullptr, sort_bytes, d_keys.get(), d_keys_out.get(), d_values.get(),
                                   d_values_out.get(), n, 0, 64, stream));
  TempStorage temp;
  temp.bytes() = std::max(scan_bytes, sort_bytes);
  temp.allocate();

  cudaGraph_t graph = nullptr;
  cudaGraphExec_t exec = nullptr;
  ASSERT_CUDA(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal));
  ASSERT_CUDA(da::exclusive_sum(temp.get(), scan_bytes, d_in.get(), d_out.get(), n, stream));
  ASSERT_CUDA(da::radix_sort_pairs(temp.get(), sort_bytes, d_keys.get(), d_keys_out.get(), d_values.get(),
                                   d_values_out.get(), n, 0, 64, stream));
  ASSERT_CUDA(cudaStreamEndCapture(stream, &graph));
  ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));

  for (uint32_t seed : {10u, 11u}) {
    const auto in = random_values<int32_t>(static_cast<size_t>(n), 0, 100, seed);
    const auto keys = random_values<uint64_t>(static_cast<size_t>(n), 0, 50, seed);
    std::vector<uint32_t> values(static_cast<size_t>(n));
    std::iota(values.begin(), values.end(), 0u);
    d_in.upload(in);
    d_keys.upload(keys);
    d_values.upload(values);
    ASSERT_CUDA(cudaGraphLaunch(exec, stream));
    ASSERT_CUDA(cudaStreamSynchronize(stream));

    std::vector<int32_t> sums(static_cast<size_t>(n));
    std::exclusive_scan(in.begin(), in.end(), sums.begin(), 0);
    std::stable_sort(values.begin(), values.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    EXPECT_EQ(sums, d_out.download()) << seed;
    EXPECT_EQ(values, d_values_out.download()) << seed;
  }
  EXPECT_EQ(cudaSuccess, cudaGraphExecDestroy(exec));
  EXPECT_EQ(cudaSuccess, cudaGraphDestroy(graph));
}

#if defined(ONDRIX_BACKEND_HOST)
// The host backend runs queued work only when something waits for it: device memory, which
// the host can address directly here, still holds the old contents until synchronisation.
TEST(DeviceAlgorithmsStream, ResultsAreNotVisibleBeforeSynchronisation) {
  Stream stream;
  const int64_t n = 1000;
  const auto in = random_values<int32_t>(size_t(n), 1, 5, 9);
  std::vector<uint64_t> keys(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) keys[size_t(i)] = uint64_t(n - i);
  DeviceArray<int32_t> d_in(in), d_out(std::vector<int32_t>(size_t(n), -7));
  DeviceArray<uint64_t> d_keys(keys), d_keys_out(std::vector<uint64_t>(size_t(n), 42));
  DeviceArray<uint32_t> d_values(std::vector<uint32_t>(size_t(n), 1)), d_values_out(std::vector<uint32_t>(size_t(n), 9));

  size_t scan_bytes = 0, sort_bytes = 0;
  ASSERT_CUDA(da::exclusive_sum(nullptr, scan_bytes, d_in.get(), d_out.get(), n, stream));
  ASSERT_CUDA(da::radix_sort_pairs(nullptr, sort_bytes, d_keys.get(), d_keys_out.get(), d_values.get(),
                                   d_values_out.get(), n, 0, 64, stream));
  TempStorage temp;
  temp.bytes() = std::max(scan_bytes, sort_bytes);
  temp.allocate();
  ASSERT_CUDA(da::exclusive_sum(temp.get(), scan_bytes, d_in.get(), d_out.get(), n, stream));
  ASSERT_CUDA(da::radix_sort_pairs(temp.get(), sort_bytes, d_keys.get(), d_keys_out.get(), d_values.get(),
                                   d_values_out.get(), n, 0, 64, stream));

  EXPECT_EQ(std::vector<int32_t>(d_out.get(), d_out.get() + n), std::vector<int32_t>(size_t(n), -7));
  EXPECT_EQ(std::vector<uint64_t>(d_keys_out.get(), d_keys_out.get() + n), std::vector<uint64_t>(size_t(n), 42));
  EXPECT_EQ(std::vector<uint32_t>(d_values_out.get(), d_values_out.get() + n), std::vector<uint32_t>(size_t(n), 9));

  ASSERT_CUDA(cudaStreamSynchronize(stream));
  EXPECT_EQ(0, d_out.get()[0]);
  EXPECT_EQ(in[0], d_out.get()[1]);
  EXPECT_EQ(1u, d_keys_out.get()[0]);
}
#endif

}  // namespace
