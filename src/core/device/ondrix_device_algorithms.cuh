// Device-wide algorithms used by the solvers: exclusive and inclusive scans (plain, or over
// an input transformed element by element) and key-value radix sort of unsigned keys.
//
// Every call follows the temporary-storage protocol of CUB, with one difference: the query is
// spelled with the literal `nullptr` as storage, and only then. Called so, it only stores the
// bytes of temporary storage it needs in `temp_bytes` (never 0) and returns cudaSuccess.
// Called with a pointer it is a run: it queues the work on `stream` and returns the launch
// result. A run whose storage pointer is null (a scratch buffer whose allocation failed, say)
// fails with cudaErrorInvalidValue and touches nothing, where CUB would take it for a query,
// return success and leave the output as the memory held it. Arguments are checked the same
// way on both backends: a negative `num_items` or a bit range outside
// 0 <= begin_bit <= end_bit <= key bits, and storage smaller than the query's answer, give
// cudaErrorInvalidValue. These refusals are returned only: they are not left on the thread's
// last error.
//
// Before anything else, every call (the query too) reads and clears the calling thread's
// last error and returns a failure found there as its own result: a kernel launch refused
// since the last check is then reported as itself by the caller's check of this call. CUB
// reads that error first in its own device lookup and would answer cudaErrorInvalidDevice
// ("invalid device ordinal") in its place; the host backend answers as the guard does.
//
//   cuda backend: CUB's DeviceScan and DeviceRadixSort from the toolkit.
//   host backend: oneTBB (parallel_scan; a parallel LSD radix sort with 8-bit digits). The
//                 work is queued on the stream like a kernel and runs when the stream is
//                 waited for, so results are visible only after synchronisation.
//
// Scans may run in place (`d_in` == `d_out`). Radix sort is stable (equal keys keep their
// input order), compares only bits [begin_bit, end_bit) of the keys, writes the full keys,
// and its input and output ranges must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/device/ondrix_gpu.cuh"

#if defined(ONDRIX_BACKEND_CUDA)
#include <cub/device/device_radix_sort.cuh>
#include <cub/device/device_scan.cuh>
#include <thrust/iterator/transform_iterator.h>
#else
#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_scan.h>
#if defined(ONDRIX_SANITIZE_THREAD)
#include <atomic>
#include <thread>
#endif

#include "cuda_host/detail/seam.h"
#endif

namespace ondrix::devalg {

// Conversion functor for transformed inputs: each element read as `To` (a keep byte widened
// to int32, a 32-bit count widened to 64 bits).
template <class To>
struct CastOp {
  template <class From>
  __host__ __device__ To operator()(const From& v) const { return static_cast<To>(v); }
};

// The storage argument of a call: the literal nullptr makes the call a query; any pointer
// makes it a run, which needs that pointer to hold the storage (a null one is refused).
class TempStorageArg {
 public:
  TempStorageArg(std::nullptr_t) : ptr_(nullptr), query_(true) {}
  TempStorageArg(void* storage) : ptr_(storage), query_(false) {}
  bool query() const { return query_; }
  void* get() const { return ptr_; }
  // A run without storage: refused, as every algorithm here needs some.
  bool missing() const { return !query_ && ptr_ == nullptr; }

 private:
  void* ptr_;
  bool query_;
};

namespace detail {

template <class NumItemsT>
constexpr bool negative(NumItemsT n) {
  if constexpr (std::is_signed_v<NumItemsT>) {
    return n < 0;
  } else {
    return false;
  }
}

template <class KeyT>
constexpr bool valid_bit_range(int begin_bit, int end_bit) {
  return begin_bit >= 0 && begin_bit <= end_bit && end_bit <= int(sizeof(KeyT) * 8);
}

// The failure left on the calling thread's last error (a refused launch), taken off it.
inline cudaError_t pending_error() { return cudaGetLastError(); }

}  // namespace detail

#if defined(ONDRIX_BACKEND_CUDA)

// Input iterator that reads op(ptr[i]); the functor must be callable on host and device.
template <class Op, class T>
using TransformInput = thrust::transform_iterator<Op, const T*>;

template <class T, class Op>
TransformInput<Op, T> transform_input(const T* ptr, Op op) {
  return TransformInput<Op, T>(ptr, op);
}

// out[i] = in[0] + ... + in[i-1], out[0] = 0.
template <class InputIt, class OutputIt, class NumItemsT>
cudaError_t exclusive_sum(TempStorageArg d_temp, size_t& temp_bytes, InputIt d_in, OutputIt d_out,
                          NumItemsT num_items, cudaStream_t stream = 0) {
  if (const cudaError_t pending = detail::pending_error(); pending != cudaSuccess) return pending;
  if (detail::negative(num_items) || d_temp.missing()) return cudaErrorInvalidValue;
  return cub::DeviceScan::ExclusiveSum(d_temp.get(), temp_bytes, d_in, d_out, num_items, stream);
}

// out[i] = in[0] + ... + in[i].
template <class InputIt, class OutputIt, class NumItemsT>
cudaError_t inclusive_sum(TempStorageArg d_temp, size_t& temp_bytes, InputIt d_in, OutputIt d_out,
                          NumItemsT num_items, cudaStream_t stream = 0) {
  if (const cudaError_t pending = detail::pending_error(); pending != cudaSuccess) return pending;
  if (detail::negative(num_items) || d_temp.missing()) return cudaErrorInvalidValue;
  return cub::DeviceScan::InclusiveSum(d_temp.get(), temp_bytes, d_in, d_out, num_items, stream);
}

// out[i] = init op in[0] op ... op in[i-1], out[0] = init; `op` associative.
template <class InputIt, class OutputIt, class ScanOp, class InitT, class NumItemsT>
cudaError_t exclusive_scan(TempStorageArg d_temp, size_t& temp_bytes, InputIt d_in, OutputIt d_out,
                           ScanOp op, InitT init, NumItemsT num_items, cudaStream_t stream = 0) {
  if (const cudaError_t pending = detail::pending_error(); pending != cudaSuccess) return pending;
  if (detail::negative(num_items) || d_temp.missing()) return cudaErrorInvalidValue;
  return cub::DeviceScan::ExclusiveScan(d_temp.get(), temp_bytes, d_in, d_out, op, init, num_items,
                                        stream);
}

// out[i] = in[0] op ... op in[i]; `op` associative.
template <class InputIt, class OutputIt, class ScanOp, class NumItemsT>
cudaError_t inclusive_scan(TempStorageArg d_temp, size_t& temp_bytes, InputIt d_in, OutputIt d_out,
                           ScanOp op, NumItemsT num_items, cudaStream_t stream = 0) {
  if (const cudaError_t pending = detail::pending_error(); pending != cudaSuccess) return pending;
  if (detail::negative(num_items) || d_temp.missing()) return cudaErrorInvalidValue;
  return cub::DeviceScan::InclusiveScan(d_temp.get(), temp_bytes, d_in, d_out, op, num_items, stream);
}

// Sorts (key, value) pairs by bits [begin_bit, end_bit) of the keys, ascending and stable.
template <class KeyT, class ValueT, class NumItemsT>
cudaError_t radix_sort_pairs(TempStorageArg d_temp, size_t& temp_bytes, const KeyT* d_keys_in,
                             KeyT* d_keys_out, const ValueT* d_values_in, ValueT* d_values_out,
                             NumItemsT num_items, int begin_bit = 0,
                             int end_bit = int(sizeof(KeyT) * 8), cudaStream_t stream = 0) {
  static_assert(std::is_integral_v<KeyT> && std::is_unsigned_v<KeyT>, "unsigned integer keys");
  if (const cudaError_t pending = detail::pending_error(); pending != cudaSuccess) return pending;
  if (detail::negative(num_items) || !detail::valid_bit_range<KeyT>(begin_bit, end_bit) ||
      d_temp.missing()) {
    return cudaErrorInvalidValue;
  }
  return cub::DeviceRadixSort::SortPairs(d_temp.get(), temp_bytes, d_keys_in, d_keys_out, d_values_in,
                                         d_values_out, num_items, begin_bit, end_bit, stream);
}

#else  // host backend

namespace detail {

// Random-access input iterator that reads op(it[i]).
template <class Op, class It>
class HostTransformIterator {
 public:
  using value_type =
      std::decay_t<std::invoke_result_t<const Op&, typename std::iterator_traits<It>::reference>>;
  using difference_type = std::ptrdiff_t;
  using reference = value_type;
  using pointer = void;
  using iterator_category = std::random_access_iterator_tag;

  HostTransformIterator(It it, Op op) : it_(it), op_(op) {}
  value_type operator*() const { return op_(*it_); }
  value_type operator[](difference_type i) const { return op_(it_[i]); }
  HostTransformIterator& operator++() { ++it_; return *this; }
  HostTransformIterator operator+(difference_type d) const { return {it_ + d, op_}; }
  HostTransformIterator operator-(difference_type d) const { return {it_ - d, op_}; }
  difference_type operator-(const HostTransformIterator& o) const { return it_ - o.it_; }
  bool operator==(const HostTransformIterator& o) const { return it_ == o.it_; }
  bool operator!=(const HostTransformIterator& o) const { return it_ != o.it_; }

 private:
  It it_;
  Op op_;
};

template <class It>
using iter_value_t = typename std::iterator_traits<It>::value_type;

// Elements below which the scan's ranges are not split further.
constexpr int64_t kScanGrain = int64_t(1) << 14;
// Pairs per chunk of the radix sort: each chunk counts and scatters its pairs in order.
// Measured on 1M and 10M pairs: 2^15 balances scheduling cost and cache use best.
constexpr int64_t kSortChunk = int64_t(1) << 15;
constexpr int kDigitBits = 8;
constexpr int kDigits = 1 << kDigitBits;
constexpr size_t kTempAlign = 256;

constexpr size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Runs queued work, turning an exception into the error a failed kernel would leave.
template <class F>
cudaError_t run_guarded(F& f) noexcept {
  try {
    f();
    return cudaSuccess;
  } catch (const std::bad_alloc&) {
    return cudaErrorMemoryAllocation;
  } catch (...) {
    return cudaErrorLaunchFailure;
  }
}

// Queues `f` on the stream; it runs when the stream is waited for.
template <class F>
cudaError_t enqueue(cudaStream_t stream, F f) {
  return cuda_host::detail::enqueue(stream, cuda_host::detail::WorkKind::Kernel,
                                    [f = std::move(f)]() mutable { return run_guarded(f); });
}

// body(c) for every chunk index c in [0, n), in parallel. ThreadSanitizer cannot see the
// synchronisation inside oneTBB (the library is not instrumented) and would report its
// hand-offs as races, so that build runs the chunks on plain threads instead.
template <class Body>
void for_each_chunk(int64_t n, const Body& body) {
#if defined(ONDRIX_SANITIZE_THREAD)
  std::atomic<int64_t> next{0};
  auto work = [&] {
    for (int64_t c; (c = next.fetch_add(1)) < n;) body(c);
  };
  std::vector<std::thread> helpers(std::min<int64_t>(n, std::max(2u, std::thread::hardware_concurrency())) - 1);
  for (std::thread& t : helpers) t = std::thread(work);
  work();
  for (std::thread& t : helpers) t.join();
#else
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, n, 1), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t c = r.begin(); c < r.end(); ++c) body(c);
  });
#endif
}

// Scan of n >= 1 elements (exclusive ones start from `init`). Partial sums carry a flag in place
// of an identity so that any associative operator works.
template <class Acc, bool kExclusive, class InputIt, class OutputIt, class ScanOp>
void host_scan(InputIt in, OutputIt out, int64_t n, ScanOp op, Acc init) {
  struct Partial {
    Acc v;
    bool has;
  };
  const tbb::blocked_range<int64_t> all(0, n, kScanGrain);
  auto body = [&](const tbb::blocked_range<int64_t>& r, Partial p, bool is_final) -> Partial {
    int64_t i = r.begin();
    const int64_t end = r.end();
    if (!p.has) {
      const Acc x = static_cast<Acc>(in[i]);
      if (is_final) out[i] = kExclusive ? init : x;
      p = Partial{x, true};
      ++i;
    }
    if (!is_final) {
      for (; i < end; ++i) p.v = op(p.v, static_cast<Acc>(in[i]));
    } else if constexpr (kExclusive) {
      Acc running = op(init, p.v);
      for (; i < end; ++i) {
        const Acc x = static_cast<Acc>(in[i]);  // read before the write: in-place safe
        out[i] = running;
        running = op(running, x);
        p.v = op(p.v, x);
      }
    } else {
      for (; i < end; ++i) {
        p.v = op(p.v, static_cast<Acc>(in[i]));
        out[i] = p.v;
      }
    }
    return p;
  };
#if defined(ONDRIX_SANITIZE_THREAD)
  // oneTBB's scan hands its partial sums between threads unseen by the sanitizer (see
  // for_each_chunk): the sanitizer build scans in one final pass.
  body(all, Partial{Acc{}, false}, true);
#else
  tbb::parallel_scan(all, Partial{Acc{}, false}, body, [&](const Partial& a, const Partial& b) -> Partial {
    if (!a.has) return b;
    if (!b.has) return a;
    return Partial{op(a.v, b.v), true};
  });
#endif
}

template <class Acc, bool kExclusive, class InputIt, class OutputIt, class ScanOp,
          class NumItemsT>
cudaError_t queue_scan(TempStorageArg d_temp, size_t& temp_bytes, InputIt d_in, OutputIt d_out,
                       ScanOp op, Acc init, NumItemsT num_items, cudaStream_t stream) {
  if (const cudaError_t pending = pending_error(); pending != cudaSuccess) return pending;
  if (negative(num_items)) return cudaErrorInvalidValue;
  // The scan keeps its partial sums on the host: one byte, so that callers size and
  // allocate the storage as they do for CUB.
  if (d_temp.query()) {
    temp_bytes = 1;
    return cudaSuccess;
  }
  if (d_temp.missing() || temp_bytes < 1) return cudaErrorInvalidValue;
  const int64_t n = static_cast<int64_t>(num_items);
  if (n == 0) return cudaSuccess;
  return enqueue(stream, [=]() { host_scan<Acc, kExclusive>(d_in, d_out, n, op, init); });
}

// Stable LSD radix sort with 8-bit digits over bits [begin_bit, end_bit), 0 < end-begin.
// Pass p moves the pairs from one buffer to the other: chunks count their digits, an
// exclusive sum over (digit, chunk) gives every chunk its first slot per digit, and each
// chunk scatters its pairs in order. Passes where every key has the same digit are skipped.
template <class KeyT, class ValueT>
void host_radix_sort(const KeyT* keys_in, KeyT* keys_out, const ValueT* values_in,
                     ValueT* values_out, KeyT* keys_tmp, ValueT* values_tmp, int64_t n,
                     int begin_bit, int end_bit) {
  const int num_passes = (end_bit - begin_bit + kDigitBits - 1) / kDigitBits;
  const int64_t num_chunks = (n + kSortChunk - 1) / kSortChunk;
  auto chunk_range = [&](int64_t c) {
    return std::pair<int64_t, int64_t>(c * kSortChunk, std::min(n, (c + 1) * kSortChunk));
  };
  auto shift_of = [&](int pass) { return begin_bit + pass * kDigitBits; };
  auto mask_of = [&](int pass) {
    const int width = std::min(kDigitBits, end_bit - shift_of(pass));
    return KeyT((1u << width) - 1u);
  };

  // Per-chunk digit counts of every pass over the input order. They give the global counts
  // (to skip uniform passes) and the chunk counts of the first pass that runs.
  std::vector<uint32_t> counts(size_t(num_chunks) * num_passes * kDigits, 0);
  auto count_at = [&](int64_t c, int pass) { return &counts[(size_t(c) * num_passes + pass) * kDigits]; };
  for_each_chunk(num_chunks, [&](int64_t c) {
    const auto [lo, hi] = chunk_range(c);
    for (int pass = 0; pass < num_passes; ++pass) {
      uint32_t* cnt = count_at(c, pass);
      const int shift = shift_of(pass);
      const KeyT mask = mask_of(pass);
      for (int64_t i = lo; i < hi; ++i) ++cnt[(keys_in[i] >> shift) & mask];
    }
  });
  std::vector<int> active;
  for (int pass = 0; pass < num_passes; ++pass) {
    bool uniform = false;
    for (int d = 0; d < kDigits && !uniform; ++d) {
      int64_t total = 0;
      for (int64_t c = 0; c < num_chunks; ++c) total += count_at(c, pass)[d];
      uniform = total == n;
    }
    if (!uniform) active.push_back(pass);
  }
  if (active.empty()) {
    std::memcpy(keys_out, keys_in, size_t(n) * sizeof(KeyT));
    std::memcpy(values_out, values_in, size_t(n) * sizeof(ValueT));
    return;
  }

  std::vector<uint32_t> chunk_counts(size_t(num_chunks) * kDigits);
  std::vector<int64_t> offsets(size_t(num_chunks) * kDigits);
  const KeyT* src_keys = keys_in;
  const ValueT* src_values = values_in;
  const int num_active = int(active.size());
  for (int a = 0; a < num_active; ++a) {
    const int pass = active[size_t(a)];
    const int shift = shift_of(pass);
    const KeyT mask = mask_of(pass);
    // The last pass writes the output: with an odd count the first pass goes there too.
    const bool to_out = (num_active - 1 - a) % 2 == 0;
    KeyT* dst_keys = to_out ? keys_out : keys_tmp;
    ValueT* dst_values = to_out ? values_out : values_tmp;

    if (a == 0) {
      for (int64_t c = 0; c < num_chunks; ++c) {
        std::copy_n(count_at(c, pass), kDigits, &chunk_counts[size_t(c) * kDigits]);
      }
    } else {
      for_each_chunk(num_chunks, [&](int64_t c) {
        const auto [lo, hi] = chunk_range(c);
        uint32_t* cnt = &chunk_counts[size_t(c) * kDigits];
        std::fill_n(cnt, kDigits, 0u);
        for (int64_t i = lo; i < hi; ++i) ++cnt[(src_keys[i] >> shift) & mask];
      });
    }
    int64_t running = 0;
    for (int d = 0; d < kDigits; ++d) {
      for (int64_t c = 0; c < num_chunks; ++c) {
        offsets[size_t(c) * kDigits + d] = running;
        running += chunk_counts[size_t(c) * kDigits + d];
      }
    }
    for_each_chunk(num_chunks, [&](int64_t c) {
      const auto [lo, hi] = chunk_range(c);
      int64_t slot[kDigits];
      std::copy_n(&offsets[size_t(c) * kDigits], kDigits, slot);
      for (int64_t i = lo; i < hi; ++i) {
        const KeyT k = src_keys[i];
        const int64_t s = slot[(k >> shift) & mask]++;
        dst_keys[s] = k;
        dst_values[s] = src_values[i];
      }
    });
    src_keys = dst_keys;
    src_values = dst_values;
  }
}

}  // namespace detail

// Input iterator that reads op(ptr[i]).
template <class Op, class T>
using TransformInput = detail::HostTransformIterator<Op, const T*>;

template <class T, class Op>
TransformInput<Op, T> transform_input(const T* ptr, Op op) {
  return TransformInput<Op, T>(ptr, op);
}

// out[i] = in[0] + ... + in[i-1], out[0] = 0.
template <class InputIt, class OutputIt, class NumItemsT>
cudaError_t exclusive_sum(TempStorageArg d_temp, size_t& temp_bytes, InputIt d_in, OutputIt d_out,
                          NumItemsT num_items, cudaStream_t stream = 0) {
  using InitT = detail::iter_value_t<InputIt>;
  using Acc = std::decay_t<std::invoke_result_t<std::plus<>, InitT, InitT>>;
  return detail::queue_scan<Acc, true>(d_temp, temp_bytes, d_in, d_out, std::plus<>{},
                                       static_cast<Acc>(InitT{}), num_items, stream);
}

// out[i] = in[0] + ... + in[i].
template <class InputIt, class OutputIt, class NumItemsT>
cudaError_t inclusive_sum(TempStorageArg d_temp, size_t& temp_bytes, InputIt d_in, OutputIt d_out,
                          NumItemsT num_items, cudaStream_t stream = 0) {
  using InT = detail::iter_value_t<InputIt>;
  using Acc = std::decay_t<std::invoke_result_t<std::plus<>, InT, InT>>;
  return detail::queue_scan<Acc, false>(d_temp, temp_bytes, d_in, d_out, std::plus<>{}, Acc{},
                                        num_items, stream);
}

// out[i] = init op in[0] op ... op in[i-1], out[0] = init; `op` associative.
template <class InputIt, class OutputIt, class ScanOp, class InitT, class NumItemsT>
cudaError_t exclusive_scan(TempStorageArg d_temp, size_t& temp_bytes, InputIt d_in, OutputIt d_out,
                           ScanOp op, InitT init, NumItemsT num_items, cudaStream_t stream = 0) {
  using InT = detail::iter_value_t<InputIt>;
  using Acc = std::decay_t<std::invoke_result_t<ScanOp&, InitT, InT>>;
  return detail::queue_scan<Acc, true>(d_temp, temp_bytes, d_in, d_out, op,
                                       static_cast<Acc>(init), num_items, stream);
}

// out[i] = in[0] op ... op in[i]; `op` associative.
template <class InputIt, class OutputIt, class ScanOp, class NumItemsT>
cudaError_t inclusive_scan(TempStorageArg d_temp, size_t& temp_bytes, InputIt d_in, OutputIt d_out,
                           ScanOp op, NumItemsT num_items, cudaStream_t stream = 0) {
  using InT = detail::iter_value_t<InputIt>;
  using Acc = std::decay_t<std::invoke_result_t<ScanOp&, InT, InT>>;
  return detail::queue_scan<Acc, false>(d_temp, temp_bytes, d_in, d_out, op, Acc{}, num_items,
                                        stream);
}

// Sorts (key, value) pairs by bits [begin_bit, end_bit) of the keys, ascending and stable.
// Temporary storage holds the second key and value buffers of the passes.
template <class KeyT, class ValueT, class NumItemsT>
cudaError_t radix_sort_pairs(TempStorageArg d_temp, size_t& temp_bytes, const KeyT* d_keys_in,
                             KeyT* d_keys_out, const ValueT* d_values_in, ValueT* d_values_out,
                             NumItemsT num_items, int begin_bit = 0,
                             int end_bit = int(sizeof(KeyT) * 8), cudaStream_t stream = 0) {
  static_assert(std::is_integral_v<KeyT> && std::is_unsigned_v<KeyT>, "unsigned integer keys");
  static_assert(std::is_trivially_copyable_v<ValueT>, "trivially copyable values");
  if (const cudaError_t pending = detail::pending_error(); pending != cudaSuccess) return pending;
  if (detail::negative(num_items) || !detail::valid_bit_range<KeyT>(begin_bit, end_bit)) {
    return cudaErrorInvalidValue;
  }
  const int64_t n = static_cast<int64_t>(num_items);
  // Slack to align the start as CUB does, then the key buffer and the value buffer.
  const size_t values_at = detail::align_up(size_t(n) * sizeof(KeyT), detail::kTempAlign);
  const size_t needed = detail::kTempAlign - 1 + values_at + size_t(n) * sizeof(ValueT);
  if (d_temp.query()) {
    temp_bytes = needed;
    return cudaSuccess;
  }
  if (d_temp.missing() || temp_bytes < needed) return cudaErrorInvalidValue;
  if (n == 0) return cudaSuccess;
  const uintptr_t base = detail::align_up(reinterpret_cast<uintptr_t>(d_temp.get()), detail::kTempAlign);
  KeyT* keys_tmp = reinterpret_cast<KeyT*>(base);
  ValueT* values_tmp = reinterpret_cast<ValueT*>(base + values_at);
  if (begin_bit == end_bit) {
    return detail::enqueue(stream, [=]() {
      std::memcpy(d_keys_out, d_keys_in, size_t(n) * sizeof(KeyT));
      std::memcpy(d_values_out, d_values_in, size_t(n) * sizeof(ValueT));
    });
  }
  return detail::enqueue(stream, [=]() {
    detail::host_radix_sort(d_keys_in, d_keys_out, d_values_in, d_values_out, keys_tmp,
                            values_tmp, n, begin_bit, end_bit);
  });
}

#endif  // backend

}  // namespace ondrix::devalg
