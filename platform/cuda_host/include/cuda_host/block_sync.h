// Block barriers, warp collectives and memory fences of device code.
//
// A block runs its threads one after another as plain calls until one of them reaches a
// barrier or a warp operation; from then on the block runs one fiber per thread and these
// calls suspend the calling thread until the barrier or collective completes. What would hang
// or be undefined on a GPU ends the launch with cudaErrorLaunchFailure instead: a barrier that
// can never complete or that some threads of the block never reach (they wait elsewhere or
// have exited), a collective whose mask names an exited lane, a shuffle from outside the mask.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "cuda_host/thread_index.h"

namespace cuda_host {
namespace detail {

enum class BarrierKind : std::uint8_t { Sync, Count, And, Or };

// Waits at a block barrier; `file`/`line` name the call site (threads of a block must meet
// at the same one). Returns the count/and/or result for the predicate variants.
int block_barrier(BarrierKind kind, int predicate, const char* file, int line);

// From Ballot on, every lane of a collective gets the same result except for MatchAny (the
// scheduler relies on this order).
enum class WarpOp : std::uint8_t {
  Sync, Active, ShflIdx, ShflUp, ShflDown, ShflXor, Ballot, Any, All, MatchAny, MatchAll,
  ReduceAdd, ReduceMinU, ReduceMaxU, ReduceMinI, ReduceMaxI, ReduceAnd, ReduceOr, ReduceXor
};

// One warp collective: waits for the lanes named in `mask` and returns this lane's result.
// `b` and `c` are the shuffle operands in the hardware's encoding (lane or offset; segment
// mask and clamp); `predicate_out` receives the match-all predicate.
std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, unsigned b,
                              unsigned c, int* predicate_out = nullptr);

template <class T>
inline std::uint64_t to_lane_bits(T v) {
  static_assert(std::is_arithmetic<T>::value && sizeof(T) <= 8, "warp operations take scalars of up to 8 bytes");
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof(T));
  return bits;
}
template <class T>
inline T from_lane_bits(std::uint64_t bits) {
  T v;
  std::memcpy(&v, &bits, sizeof(T));
  return v;
}
template <class T>
inline T shuffle(WarpOp op, unsigned mask, T var, unsigned b, unsigned c) {
  return from_lane_bits<T>(warp_collective(op, mask, to_lane_bits(var), b, c));
}
inline unsigned shfl_clamp(int width, bool up) {
  return (unsigned(32 - width) << 8) | (up ? 0u : 0x1fu);
}

}  // namespace detail
}  // namespace cuda_host

// ---- Block barriers -----------------------------------------------------------------------
inline void __syncthreads(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  ::cuda_host::detail::block_barrier(::cuda_host::detail::BarrierKind::Sync, 0, file, line);
}
inline int __syncthreads_count(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return ::cuda_host::detail::block_barrier(::cuda_host::detail::BarrierKind::Count, predicate, file, line);
}
inline int __syncthreads_and(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return ::cuda_host::detail::block_barrier(::cuda_host::detail::BarrierKind::And, predicate, file, line);
}
inline int __syncthreads_or(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return ::cuda_host::detail::block_barrier(::cuda_host::detail::BarrierKind::Or, predicate, file, line);
}

// ---- Warp collectives ---------------------------------------------------------------------
inline void __syncwarp(unsigned mask = 0xffffffffu) {
  ::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::Sync, mask, 0, 0, 0);
}
inline unsigned __activemask() {
  return unsigned(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::Active, 0, 0, 0, 0));
}
template <class T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
  return ::cuda_host::detail::shuffle(::cuda_host::detail::WarpOp::ShflIdx, mask, var, unsigned(src_lane),
                                      ::cuda_host::detail::shfl_clamp(width, false));
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  return ::cuda_host::detail::shuffle(::cuda_host::detail::WarpOp::ShflUp, mask, var, delta,
                                      ::cuda_host::detail::shfl_clamp(width, true));
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  return ::cuda_host::detail::shuffle(::cuda_host::detail::WarpOp::ShflDown, mask, var, delta,
                                      ::cuda_host::detail::shfl_clamp(width, false));
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
  return ::cuda_host::detail::shuffle(::cuda_host::detail::WarpOp::ShflXor, mask, var, unsigned(lane_mask),
                                      ::cuda_host::detail::shfl_clamp(width, false));
}
inline unsigned __ballot_sync(unsigned mask, int predicate) {
  return unsigned(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::Ballot, mask, predicate != 0, 0, 0));
}
inline int __any_sync(unsigned mask, int predicate) {
  return int(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::Any, mask, predicate != 0, 0, 0));
}
inline int __all_sync(unsigned mask, int predicate) {
  return int(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::All, mask, predicate != 0, 0, 0));
}
template <class T>
inline unsigned __match_any_sync(unsigned mask, T value) {
  return unsigned(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::MatchAny, mask,
                                                       ::cuda_host::detail::to_lane_bits(value), 0, 0));
}
template <class T>
inline unsigned __match_all_sync(unsigned mask, T value, int* pred) {
  return unsigned(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::MatchAll, mask,
                                                       ::cuda_host::detail::to_lane_bits(value), 0, 0, pred));
}
inline unsigned __reduce_add_sync(unsigned mask, unsigned value) {
  return unsigned(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::ReduceAdd, mask, value, 0, 0));
}
inline int __reduce_add_sync(unsigned mask, int value) {
  return int(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::ReduceAdd, mask, unsigned(value), 0, 0));
}
inline unsigned __reduce_min_sync(unsigned mask, unsigned value) {
  return unsigned(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::ReduceMinU, mask, value, 0, 0));
}
inline int __reduce_min_sync(unsigned mask, int value) {
  return int(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::ReduceMinI, mask, unsigned(value), 0, 0));
}
inline unsigned __reduce_max_sync(unsigned mask, unsigned value) {
  return unsigned(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::ReduceMaxU, mask, value, 0, 0));
}
inline int __reduce_max_sync(unsigned mask, int value) {
  return int(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::ReduceMaxI, mask, unsigned(value), 0, 0));
}
inline unsigned __reduce_and_sync(unsigned mask, unsigned value) {
  return unsigned(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::ReduceAnd, mask, value, 0, 0));
}
inline unsigned __reduce_or_sync(unsigned mask, unsigned value) {
  return unsigned(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::ReduceOr, mask, value, 0, 0));
}
inline unsigned __reduce_xor_sync(unsigned mask, unsigned value) {
  return unsigned(::cuda_host::detail::warp_collective(::cuda_host::detail::WarpOp::ReduceXor, mask, value, 0, 0));
}

// ---- Memory fences ------------------------------------------------------------------------
// A block's threads share one worker thread, so a block-scope fence only has to stop the
// compiler from moving memory accesses across it.
inline void __threadfence_block() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
// ThreadSanitizer does not model standalone fences. In that build a device- or system-scope
// fence also releases to and acquires from one object the layer shares, so that a plain write
// before a fence happens before a plain read after a later fence, as when an atomic orders the
// two fences (the sanitizer then also orders fences that no atomic links).
#if defined(ONDRIX_SANITIZE_THREAD)
namespace cuda_host::detail {
void sanitizer_device_fence();
}
#define CUDA_HOST_SANITIZER_FENCE() ::cuda_host::detail::sanitizer_device_fence()
#else
#define CUDA_HOST_SANITIZER_FENCE() ((void)0)
#endif
inline void __threadfence() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  CUDA_HOST_SANITIZER_FENCE();
}
inline void __threadfence_system() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  CUDA_HOST_SANITIZER_FENCE();
}
