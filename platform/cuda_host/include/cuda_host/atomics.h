// Device atomics on plain memory (global or shared), with CUDA's relaxed ordering. Integer
// operations map to the compiler's __atomic builtins; floating-point add, atomicInc and
// atomicDec are compare-and-swap loops on the value's bits.
//
// An address in the running block's dynamic shared memory is reached only by that block's
// threads, which all run on this worker thread and switch only inside barriers and warp
// collectives: there the update is a plain read-modify-write, without a locked instruction.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "cuda_host/thread_index.h"

namespace cuda_host {
namespace detail {

// True when `p` lies in the dynamic shared memory of the block running on this worker.
inline bool block_private(const void* p) {
  return std::uintptr_t(p) - std::uintptr_t(tls_dynamic_shared) < tls_dynamic_shared_bytes;
}

// a + b and a - b wrapping around as the hardware does (no signed overflow).
template <class T>
inline T wrapping_add(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return T(U(a) + U(b));
}
template <class T>
inline T wrapping_sub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return T(U(a) - U(b));
}

template <class T, class Bits, class F>
inline T atomic_update(T* address, F update) {
  static_assert(sizeof(T) == sizeof(Bits), "bit type must match");
  if (block_private(address)) {
    const T old = *address;
    *address = update(old);
    return old;
  }
  Bits* bits = reinterpret_cast<Bits*>(address);
  Bits expected = __atomic_load_n(bits, __ATOMIC_RELAXED);
  for (;;) {
    T old;
    std::memcpy(&old, &expected, sizeof(T));
    const T next = update(old);
    Bits desired;
    std::memcpy(&desired, &next, sizeof(T));
    if (__atomic_compare_exchange_n(bits, &expected, desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return old;
  }
}

}  // namespace detail
}  // namespace cuda_host

// The plain form of a read-modify-write in block-private memory: old value, new value.
#define CUDA_HOST_PRIVATE_RMW(a, next)   \
  if (::cuda_host::detail::block_private(a)) { \
    const auto old_ = *(a);              \
    *(a) = (next);                       \
    return old_;                         \
  }

#define CUDA_HOST_ATOMIC_INT(T)                                                                         \
  inline T atomicAdd(T* a, T v) {                                                                        \
    CUDA_HOST_PRIVATE_RMW(a, ::cuda_host::detail::wrapping_add(old_, v))                                \
    return __atomic_fetch_add(a, v, __ATOMIC_RELAXED);                                                   \
  }                                                                                                      \
  inline T atomicExch(T* a, T v) {                                                                       \
    CUDA_HOST_PRIVATE_RMW(a, v)                                                                          \
    return __atomic_exchange_n(a, v, __ATOMIC_RELAXED);                                                  \
  }                                                                                                      \
  inline T atomicCAS(T* a, T compare, T v) {                                                             \
    CUDA_HOST_PRIVATE_RMW(a, old_ == compare ? v : old_)                                                 \
    __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);            \
    return compare;                                                                                      \
  }                                                                                                      \
  inline T atomicAnd(T* a, T v) {                                                                        \
    CUDA_HOST_PRIVATE_RMW(a, old_ & v)                                                                   \
    return __atomic_fetch_and(a, v, __ATOMIC_RELAXED);                                                   \
  }                                                                                                      \
  inline T atomicOr(T* a, T v) {                                                                         \
    CUDA_HOST_PRIVATE_RMW(a, old_ | v)                                                                   \
    return __atomic_fetch_or(a, v, __ATOMIC_RELAXED);                                                    \
  }                                                                                                      \
  inline T atomicXor(T* a, T v) {                                                                        \
    CUDA_HOST_PRIVATE_RMW(a, old_ ^ v)                                                                   \
    return __atomic_fetch_xor(a, v, __ATOMIC_RELAXED);                                                   \
  }                                                                                                      \
  inline T atomicMin(T* a, T v) {                                                                        \
    return ::cuda_host::detail::atomic_update<T, T>(a, [v](T old) { return v < old ? v : old; });       \
  }                                                                                                      \
  inline T atomicMax(T* a, T v) {                                                                        \
    return ::cuda_host::detail::atomic_update<T, T>(a, [v](T old) { return v > old ? v : old; });       \
  }

CUDA_HOST_ATOMIC_INT(int)
CUDA_HOST_ATOMIC_INT(unsigned int)
CUDA_HOST_ATOMIC_INT(unsigned long long)
#undef CUDA_HOST_ATOMIC_INT

inline int atomicSub(int* a, int v) {
  CUDA_HOST_PRIVATE_RMW(a, ::cuda_host::detail::wrapping_sub(old_, v))
  return __atomic_fetch_sub(a, v, __ATOMIC_RELAXED);
}
inline unsigned int atomicSub(unsigned int* a, unsigned int v) {
  CUDA_HOST_PRIVATE_RMW(a, old_ - v)
  return __atomic_fetch_sub(a, v, __ATOMIC_RELAXED);
}
inline long long atomicMin(long long* a, long long v) {
  return ::cuda_host::detail::atomic_update<long long, long long>(a, [v](long long o) { return v < o ? v : o; });
}
inline long long atomicMax(long long* a, long long v) {
  return ::cuda_host::detail::atomic_update<long long, long long>(a, [v](long long o) { return v > o ? v : o; });
}

// ((old >= limit) ? 0 : old + 1) and (((old == 0) || (old > limit)) ? limit : old - 1).
inline unsigned int atomicInc(unsigned int* a, unsigned int limit) {
  return ::cuda_host::detail::atomic_update<unsigned, unsigned>(a, [limit](unsigned o) { return o >= limit ? 0u : o + 1u; });
}
inline unsigned int atomicDec(unsigned int* a, unsigned int limit) {
  return ::cuda_host::detail::atomic_update<unsigned, unsigned>(
      a, [limit](unsigned o) { return (o == 0u || o > limit) ? limit : o - 1u; });
}

inline float atomicAdd(float* a, float v) {
  return ::cuda_host::detail::atomic_update<float, unsigned>(a, [v](float o) { return o + v; });
}
inline double atomicAdd(double* a, double v) {
  return ::cuda_host::detail::atomic_update<double, unsigned long long>(a, [v](double o) { return o + v; });
}
inline float atomicExch(float* a, float v) {
  CUDA_HOST_PRIVATE_RMW(a, v)
  unsigned bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits = __atomic_exchange_n(reinterpret_cast<unsigned*>(a), bits, __ATOMIC_RELAXED);
  float old;
  std::memcpy(&old, &bits, sizeof old);
  return old;
}

// Relaxed atomic load and store of a word that other threads write concurrently (with the
// atomics above, or with atomicStoreRelaxed). CUDA has no names for them: there a plain
// access of an aligned word is never torn, so src/core/device/ondrix_gpu.cuh gives these names plain
// (volatile) accesses under nvcc. Here they keep concurrent readers and writers free of data
// races in the C++ sense.
template <class T>
inline T atomicLoadRelaxed(const T* address) {
  static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 8 && (sizeof(T) & (sizeof(T) - 1)) == 0,
                "a word of 1, 2, 4 or 8 bytes");
  T value;
  __atomic_load(address, &value, __ATOMIC_RELAXED);
  return value;
}
template <class T>
inline void atomicStoreRelaxed(T* address, T value) {
  static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 8 && (sizeof(T) & (sizeof(T) - 1)) == 0,
                "a word of 1, 2, 4 or 8 bytes");
  __atomic_store(address, &value, __ATOMIC_RELAXED);
}

// Block- and system-scope forms: on the host every scope is the whole machine.
#define CUDA_HOST_ATOMIC_SCOPES(name)                                                        \
  template <class T, class... U>                                                             \
  inline auto name##_block(T* a, U... v) -> decltype(name(a, v...)) { return name(a, v...); } \
  template <class T, class... U>                                                             \
  inline auto name##_system(T* a, U... v) -> decltype(name(a, v...)) { return name(a, v...); }
CUDA_HOST_ATOMIC_SCOPES(atomicAdd)
CUDA_HOST_ATOMIC_SCOPES(atomicSub)
CUDA_HOST_ATOMIC_SCOPES(atomicExch)
CUDA_HOST_ATOMIC_SCOPES(atomicMin)
CUDA_HOST_ATOMIC_SCOPES(atomicMax)
CUDA_HOST_ATOMIC_SCOPES(atomicCAS)
CUDA_HOST_ATOMIC_SCOPES(atomicAnd)
CUDA_HOST_ATOMIC_SCOPES(atomicOr)
CUDA_HOST_ATOMIC_SCOPES(atomicXor)
CUDA_HOST_ATOMIC_SCOPES(atomicInc)
CUDA_HOST_ATOMIC_SCOPES(atomicDec)
#undef CUDA_HOST_ATOMIC_SCOPES
#undef CUDA_HOST_PRIVATE_RMW
