// Speed of the device-wide scans and radix sort, each run on a stream and waited for. On
// the host backend it also times the alternative sort for the pairs: tbb::parallel_sort of
// (key, index) records made stable by the index, then a gather of the values.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/device/ondrix_device_algorithms.cuh"

#if defined(ONDRIX_BACKEND_HOST)
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#endif

namespace {

namespace da = ondrix::devalg;

template <class T>
T* device_copy(const std::vector<T>& host) {
  void* p = nullptr;
  if (cudaMalloc(&p, host.size() * sizeof(T)) != cudaSuccess) return nullptr;
  cudaMemcpy(p, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
  return static_cast<T*>(p);
}

std::vector<uint64_t> random_keys(size_t n, uint64_t mask) {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> keys(n);
  for (auto& k : keys) k = rng() & mask;
  return keys;
}

// Runs `call(d_temp, bytes)` once per iteration after sizing its storage (`call(nullptr, bytes)`).
template <class Call>
void run_timed(benchmark::State& state, cudaStream_t stream, Call call) {
  size_t bytes = 0;
  call(nullptr, bytes);
  void* temp = nullptr;
  if (cudaMalloc(&temp, bytes) != cudaSuccess) {
    state.SkipWithError("allocation failed");
    return;
  }
  for (auto _ : state) {
    call(temp, bytes);
    cudaStreamSynchronize(stream);
  }
  cudaFree(temp);
}

void BM_ExclusiveSumInt32(benchmark::State& state) {
  const int64_t n = state.range(0);
  int32_t* in = device_copy(std::vector<int32_t>(size_t(n), 3));
  int32_t* out = device_copy(std::vector<int32_t>(size_t(n), 0));
  run_timed(state, 0, [&](auto t, size_t& b) { return da::exclusive_sum(t, b, in, out, n); });
  state.SetBytesProcessed(state.iterations() * n * 8);
  cudaFree(in);
  cudaFree(out);
}

void BM_ExclusiveSumBytesWidened(benchmark::State& state) {
  const int64_t n = state.range(0);
  uint8_t* keep = device_copy(std::vector<uint8_t>(size_t(n), 1));
  int32_t* out = device_copy(std::vector<int32_t>(size_t(n), 0));
  run_timed(state, 0, [&](auto t, size_t& b) {
    return da::exclusive_sum(t, b, da::transform_input(keep, da::CastOp<int32_t>()), out, n);
  });
  state.SetBytesProcessed(state.iterations() * n * 5);
  cudaFree(keep);
  cudaFree(out);
}

// range(1): key bits that vary (64: random keys; 32: keys below 2^32, sorted over 0..64).
void BM_RadixSortPairs(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int bits = int(state.range(1));
  const uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  uint64_t* keys = device_copy(random_keys(size_t(n), mask));
  uint64_t* keys_out = device_copy(std::vector<uint64_t>(size_t(n), 0));
  uint32_t* values = device_copy(std::vector<uint32_t>(size_t(n), 0));
  uint32_t* values_out = device_copy(std::vector<uint32_t>(size_t(n), 0));
  run_timed(state, 0, [&](auto t, size_t& b) {
    return da::radix_sort_pairs(t, b, keys, keys_out, values, values_out, n);
  });
  state.SetItemsProcessed(state.iterations() * n);
  cudaFree(keys);
  cudaFree(keys_out);
  cudaFree(values);
  cudaFree(values_out);
}

BENCHMARK(BM_ExclusiveSumInt32)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExclusiveSumBytesWidened)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RadixSortPairs)
    ->Args({1000000, 64})->Args({10000000, 64})->Args({1000000, 32})->Args({10000000, 32})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(ONDRIX_BACKEND_HOST)
// The comparison sort, on host memory directly (no stream): records of (key, index) sorted
// with the index as tie-break, then keys and values gathered.
void BM_ParallelSortPairs(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int bits = int(state.range(1));
  const uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  const auto keys = random_keys(size_t(n), mask);
  const std::vector<uint32_t> values(size_t(n), 7);
  std::vector<uint64_t> keys_out(static_cast<size_t>(n));
  std::vector<uint32_t> values_out(static_cast<size_t>(n));
  struct Record {
    uint64_t key;
    uint32_t index;
  };
  std::vector<Record> records(static_cast<size_t>(n));
  for (auto _ : state) {
    tbb::parallel_for(int64_t(0), n, [&](int64_t i) { records[size_t(i)] = Record{keys[size_t(i)], uint32_t(i)}; });
    tbb::parallel_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
      return a.key < b.key || (a.key == b.key && a.index < b.index);
    });
    tbb::parallel_for(int64_t(0), n, [&](int64_t i) {
      keys_out[size_t(i)] = records[size_t(i)].key;
      values_out[size_t(i)] = values[records[size_t(i)].index];
    });
    benchmark::DoNotOptimize(values_out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ParallelSortPairs)
    ->Args({1000000, 64})->Args({10000000, 64})->Args({1000000, 32})->Args({10000000, 32})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
