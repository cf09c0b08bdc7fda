// Device intrinsics and math functions by their CUDA names: bit manipulation, bit casts,
// fast math, rounding conversions (saturating as on a GPU: NaN gives 0, out-of-range values
// clamp), min/max overloads and clock64. Functions that <cmath> already declares globally
// (sqrtf, expf, ...) come from there, except fminf and fmaxf: the C library's are calls that
// the compiler will not inline (a GPU does them in one instruction), so here they are inline
// selections with the same NaN rule (a NaN operand yields the other operand).
#pragma once

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// ---- Bits ---------------------------------------------------------------------------------
inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(unsigned(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll((unsigned long long)x); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  return __builtin_bswap32(x);
}
inline unsigned long long __brevll(unsigned long long x) {
  return ((unsigned long long)__brev(unsigned(x)) << 32) | __brev(unsigned(x >> 32));
}
inline unsigned int __umulhi(unsigned int a, unsigned int b) { return unsigned(((unsigned long long)a * b) >> 32); }
inline int __mulhi(int a, int b) { return int(((long long)a * b) >> 32); }
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
  return (unsigned long long)(((unsigned __int128)a * b) >> 64);
}

// ---- Bit casts ----------------------------------------------------------------------------
namespace cuda_host {
namespace detail {
template <class To, class From>
inline To bit_cast(From v) {
  static_assert(sizeof(To) == sizeof(From), "bit_cast needs equal sizes");
  To r;
  std::memcpy(&r, &v, sizeof r);
  return r;
}
}  // namespace detail
}  // namespace cuda_host

inline int __float_as_int(float x) { return ::cuda_host::detail::bit_cast<int>(x); }
inline float __int_as_float(int x) { return ::cuda_host::detail::bit_cast<float>(x); }
inline unsigned int __float_as_uint(float x) { return ::cuda_host::detail::bit_cast<unsigned int>(x); }
inline float __uint_as_float(unsigned int x) { return ::cuda_host::detail::bit_cast<float>(x); }
inline long long __double_as_longlong(double x) { return ::cuda_host::detail::bit_cast<long long>(x); }
inline double __longlong_as_double(long long x) { return ::cuda_host::detail::bit_cast<double>(x); }

// ---- Loads --------------------------------------------------------------------------------
template <class T>
inline T __ldg(const T* p) { return *p; }

// ---- Float to integer, saturating ---------------------------------------------------------
namespace cuda_host {
namespace detail {
// Converts an already rounded value: NaN -> 0, values outside [lo, hi] clamp.
template <class I, class F>
inline I saturate_to(F r) {
  if (r != r) return 0;
  if (r <= F(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // 2^31, 2^32, 2^63 and 2^64 are exact in float and double; anything at or above is out of range.
  if (r >= F(std::numeric_limits<I>::max()) + F(1)) return std::numeric_limits<I>::max();
  return I(r);
}
}  // namespace detail
}  // namespace cuda_host

inline int __float2int_rn(float x) { return ::cuda_host::detail::saturate_to<int>(std::nearbyint(x)); }
inline int __float2int_rz(float x) { return ::cuda_host::detail::saturate_to<int>(std::trunc(x)); }
inline int __float2int_rd(float x) { return ::cuda_host::detail::saturate_to<int>(std::floor(x)); }
inline int __float2int_ru(float x) { return ::cuda_host::detail::saturate_to<int>(std::ceil(x)); }
inline unsigned int __float2uint_rn(float x) { return ::cuda_host::detail::saturate_to<unsigned>(std::nearbyint(x)); }
inline unsigned int __float2uint_rz(float x) { return ::cuda_host::detail::saturate_to<unsigned>(std::trunc(x)); }
inline unsigned int __float2uint_rd(float x) { return ::cuda_host::detail::saturate_to<unsigned>(std::floor(x)); }
inline unsigned int __float2uint_ru(float x) { return ::cuda_host::detail::saturate_to<unsigned>(std::ceil(x)); }
inline long long __float2ll_rn(float x) { return ::cuda_host::detail::saturate_to<long long>(std::nearbyint(x)); }
inline long long __float2ll_rz(float x) { return ::cuda_host::detail::saturate_to<long long>(std::trunc(x)); }
inline int __double2int_rn(double x) { return ::cuda_host::detail::saturate_to<int>(std::nearbyint(x)); }
inline int __double2int_rz(double x) { return ::cuda_host::detail::saturate_to<int>(std::trunc(x)); }
inline int __double2int_rd(double x) { return ::cuda_host::detail::saturate_to<int>(std::floor(x)); }
inline int __double2int_ru(double x) { return ::cuda_host::detail::saturate_to<int>(std::ceil(x)); }
inline long long __double2ll_rn(double x) { return ::cuda_host::detail::saturate_to<long long>(std::nearbyint(x)); }
inline long long __double2ll_rz(double x) { return ::cuda_host::detail::saturate_to<long long>(std::trunc(x)); }
inline float __int2float_rn(int x) { return float(x); }
inline float __uint2float_rn(unsigned int x) { return float(x); }
inline double __int2double_rn(int x) { return double(x); }

// ---- Arithmetic with explicit rounding and fast math --------------------------------------
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
inline float __fdividef(float a, float b) { return a / b; }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fsqrt_rn(float a) { return std::sqrt(a); }
inline float __expf(float x) { return std::exp(x); }
inline float __exp10f(float x) { return std::pow(10.0f, x); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __log10f(float x) { return std::log10(x); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline void __sincosf(float x, float* s, float* c) { *s = std::sin(x); *c = std::cos(x); }
inline void sincosf(float x, float* s, float* c) { *s = std::sin(x); *c = std::cos(x); }
inline float __powf(float x, float y) { return std::pow(x, y); }
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }  // NaN -> 0
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline float rcbrtf(float x) { return 1.0f / std::cbrt(x); }
inline double rcbrt(double x) { return 1.0 / std::cbrt(x); }
inline float norm3df(float a, float b, float c) { return std::hypot(a, b, c); }
inline double norm3d(double a, double b, double c) { return std::hypot(a, b, c); }
inline float rnorm3df(float a, float b, float c) { return 1.0f / std::hypot(a, b, c); }
inline double rnorm3d(double a, double b, double c) { return 1.0 / std::hypot(a, b, c); }
inline float exp10f(float x) { return std::pow(10.0f, x); }

// ---- min / max ----------------------------------------------------------------------------
#define CUDA_HOST_MINMAX(T)                                  \
  inline T min(T a, T b) { return b < a ? b : a; }           \
  inline T max(T a, T b) { return a < b ? b : a; }
CUDA_HOST_MINMAX(int)
CUDA_HOST_MINMAX(unsigned int)
CUDA_HOST_MINMAX(long)
CUDA_HOST_MINMAX(unsigned long)
CUDA_HOST_MINMAX(long long)
CUDA_HOST_MINMAX(unsigned long long)
#undef CUDA_HOST_MINMAX
inline unsigned int min(int a, unsigned int b) { return min(unsigned(a), b); }
inline unsigned int min(unsigned int a, int b) { return min(a, unsigned(b)); }
inline unsigned int max(int a, unsigned int b) { return max(unsigned(a), b); }
inline unsigned int max(unsigned int a, int b) { return max(a, unsigned(b)); }
namespace cuda_host {
namespace detail {
// Minimum and maximum with the C rule for NaN (a NaN operand yields the other one), written as
// selections that compile to minss / maxss, branch-free and vectorisable. The select already
// yields b when a is NaN; only a NaN b needs its own test, which the compiler drops when b is a
// constant or otherwise cannot be NaN (clamps to fixed bounds, the common case).
template <class F>
inline F fmin_inline(F a, F b) {
  const F m = a < b ? a : b;
  return b != b ? a : m;
}
template <class F>
inline F fmax_inline(F a, F b) {
  const F m = a > b ? a : b;
  return b != b ? a : m;
}
}  // namespace detail
}  // namespace cuda_host
#define fminf(a, b) ::cuda_host::detail::fmin_inline<float>((a), (b))
#define fmaxf(a, b) ::cuda_host::detail::fmax_inline<float>((a), (b))

inline float min(float a, float b) { return ::cuda_host::detail::fmin_inline(a, b); }
inline float max(float a, float b) { return ::cuda_host::detail::fmax_inline(a, b); }
inline double min(double a, double b) { return ::cuda_host::detail::fmin_inline(a, b); }
inline double max(double a, double b) { return ::cuda_host::detail::fmax_inline(a, b); }
inline double min(float a, double b) { return ::cuda_host::detail::fmin_inline(double(a), b); }
inline double min(double a, float b) { return ::cuda_host::detail::fmin_inline(a, double(b)); }
inline double max(float a, double b) { return ::cuda_host::detail::fmax_inline(double(a), b); }
inline double max(double a, float b) { return ::cuda_host::detail::fmax_inline(a, double(b)); }

// ---- Clock --------------------------------------------------------------------------------
// A monotonically increasing counter (nanoseconds of the steady clock).
inline long long clock64() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
