// Device intrinsics evaluated inside a kernel: bit operations, bit casts, saturating
// float-to-integer conversions (NaN gives 0, out-of-range values clamp) and math functions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernel_test_support.cuh"

using kernel_tests::DeviceArray;
using kernel_tests::finish_launch;

namespace {

__global__ void k_bits(const unsigned* in, long long* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const unsigned x = in[i];
  const unsigned long long y = (unsigned long long)x << 20 | x;
  long long* o = out + i * 10;
  o[0] = __popc(x);
  o[1] = __popcll(y);
  o[2] = __clz(int(x));
  o[3] = __clzll((long long)y);
  o[4] = __ffs(int(x));
  o[5] = __ffsll((long long)y);
  o[6] = __brev(x);
  o[7] = (long long)__brevll(y);
  o[8] = __float_as_int(__int_as_float(int(x))) == int(x) && __float_as_uint(__uint_as_float(x)) == x;
  o[9] = __double_as_longlong(__longlong_as_double((long long)y)) == (long long)y;
}

int ref_clz32(unsigned x) {
  int n = 0;
  for (int b = 31; b >= 0 && !(x >> b & 1u); --b) ++n;
  return n;
}
int ref_clz64(unsigned long long x) {
  int n = 0;
  for (int b = 63; b >= 0 && !(x >> b & 1ull); --b) ++n;
  return n;
}
int ref_ffs(unsigned long long x, int bits) {
  for (int b = 0; b < bits; ++b)
    if (x >> b & 1ull) return b + 1;
  return 0;
}
unsigned long long ref_brev(unsigned long long x, int bits) {
  unsigned long long r = 0;
  for (int b = 0; b < bits; ++b)
    if (x >> b & 1ull) r |= 1ull << (bits - 1 - b);
  return r;
}

TEST(Intrinsics, BitOperations) {
  const std::vector<unsigned> in = {0u, 1u, 0x80000000u, 0xffffffffu, 0x00f00f00u, 12345678u, 0x7fffffffu};
  const int n = int(in.size());
  DeviceArray<unsigned> d_in(in);
  DeviceArray<long long> out(n * 10, -1);
  TEST_LAUNCH(k_bits, 1, 32, 0, 0)(d_in.get(), out.get(), n);
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<long long> got = out.download();
  for (int i = 0; i < n; ++i) {
    const unsigned x = in[i];
    const unsigned long long y = (unsigned long long)x << 20 | x;
    const long long* o = &got[i * 10];
    EXPECT_EQ(o[0], __builtin_popcount(x)) << x;
    EXPECT_EQ(o[1], __builtin_popcountll(y)) << x;
    EXPECT_EQ(o[2], ref_clz32(x)) << x;
    EXPECT_EQ(o[3], ref_clz64(y)) << x;
    EXPECT_EQ(o[4], ref_ffs(x, 32)) << x;
    EXPECT_EQ(o[5], ref_ffs(y, 64)) << x;
    EXPECT_EQ((unsigned long long)o[6], ref_brev(x, 32)) << x;
    EXPECT_EQ((unsigned long long)o[7], ref_brev(y, 64)) << x;
    EXPECT_EQ(o[8], 1) << x;
    EXPECT_EQ(o[9], 1) << x;
  }
}

__global__ void k_convert(const float* in, int* out_i, unsigned* out_u, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float x = in[i];
  out_i[i * 4 + 0] = __float2int_rn(x);
  out_i[i * 4 + 1] = __float2int_rz(x);
  out_i[i * 4 + 2] = __float2int_rd(x);
  out_i[i * 4 + 3] = __float2int_ru(x);
  out_u[i] = __float2uint_rn(x);
}

struct ConvertCase {
  float x;
  int rn, rz, rd, ru;
  unsigned urn;
};

TEST(Intrinsics, FloatToIntSaturates) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const int imax = std::numeric_limits<int>::max(), imin = std::numeric_limits<int>::min();
  const std::vector<ConvertCase> cases = {
      {2.5f, 2, 2, 2, 3, 2u},        {3.5f, 4, 3, 3, 4, 4u},      {-2.5f, -2, -2, -3, -2, 0u},
      {-0.4f, 0, 0, -1, 0, 0u},      {1.0e10f, imax, imax, imax, imax, 4294967295u},
      {-1.0e10f, imin, imin, imin, imin, 0u},                      {inf, imax, imax, imax, imax, 4294967295u},
      {-inf, imin, imin, imin, imin, 0u},                          {nan, 0, 0, 0, 0, 0u},
      {2147483520.0f, 2147483520, 2147483520, 2147483520, 2147483520, 2147483520u},
      {3.0e9f, imax, imax, imax, imax, 3000000000u}};
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.x);
  const int n = int(in.size());
  DeviceArray<float> d_in(in);
  DeviceArray<int> out_i(n * 4, 7);
  DeviceArray<unsigned> out_u(n, 7);
  TEST_LAUNCH(k_convert, 1, 32, 0, 0)(d_in.get(), out_i.get(), out_u.get(), n);
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<int> gi = out_i.download();
  const std::vector<unsigned> gu = out_u.download();
  for (int i = 0; i < n; ++i) {
    const ConvertCase& c = cases[i];
    EXPECT_EQ(gi[i * 4 + 0], c.rn) << c.x;
    EXPECT_EQ(gi[i * 4 + 1], c.rz) << c.x;
    EXPECT_EQ(gi[i * 4 + 2], c.rd) << c.x;
    EXPECT_EQ(gi[i * 4 + 3], c.ru) << c.x;
    EXPECT_EQ(gu[i], c.urn) << c.x;
  }
}

__global__ void k_math(float* out) {
  out[0] = __saturatef(1.5f);
  out[1] = __saturatef(-0.5f);
  out[2] = __saturatef(__int_as_float(0x7fc00000));  // NaN -> 0
  out[3] = rsqrtf(4.0f);
  out[4] = rcbrtf(8.0f);
  out[5] = norm3df(2.0f, 3.0f, 6.0f);
  out[6] = rnorm3df(2.0f, 3.0f, 6.0f);
  out[7] = __fdividef(1.0f, 4.0f);
  out[8] = __fmaf_rn(2.0f, 3.0f, 1.0f);
  out[9] = min(3.0f, -1.0f) + max(2, 7) + float(min(5u, 9u)) + float(max(-3ll, 4ll));
  out[10] = fminf(1.0f, 2.0f) + fmaxf(1.0f, 2.0f) + fabsf(-3.0f) + floorf(1.5f) + ceilf(1.5f) + truncf(-1.5f) +
            roundf(2.5f) + copysignf(1.0f, -2.0f);
  out[11] = float(rsqrt(16.0));
  out[12] = __expf(0.0f) + __logf(1.0f) + __sinf(0.0f) + __cosf(0.0f) + __powf(2.0f, 3.0f);
  out[13] = __fadd_rn(0.1f, 0.2f) - __fmul_rn(0.3f, 1.0f);
  out[14] = float(__ldg(out + 5) == out[5]);
  out[15] = float(clock64() > 0);
}

TEST(Intrinsics, Math) {
  DeviceArray<float> out(16, -1.0f);
  TEST_LAUNCH(k_math, 1, 1, 0, 0)(out.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<float> g = out.download();
  EXPECT_EQ(g[0], 1.0f);
  EXPECT_EQ(g[1], 0.0f);
  EXPECT_EQ(g[2], 0.0f);
  EXPECT_NEAR(g[3], 0.5f, 1e-6f);
  EXPECT_NEAR(g[4], 0.5f, 1e-6f);
  EXPECT_NEAR(g[5], 7.0f, 1e-5f);
  EXPECT_NEAR(g[6], 1.0f / 7.0f, 1e-6f);
  EXPECT_NEAR(g[7], 0.25f, 1e-6f);
  EXPECT_EQ(g[8], 7.0f);
  EXPECT_EQ(g[9], -1.0f + 7.0f + 5.0f + 4.0f);
  EXPECT_EQ(g[10], 1.0f + 2.0f + 3.0f + 1.0f + 2.0f - 1.0f + 3.0f - 1.0f);
  EXPECT_NEAR(g[11], 0.25f, 1e-6f);
  EXPECT_NEAR(g[12], 1.0f + 0.0f + 0.0f + 1.0f + 8.0f, 1e-4f);
  EXPECT_NEAR(g[13], 0.0f, 1e-6f);
  EXPECT_EQ(g[14], 1.0f);
  EXPECT_EQ(g[15], 1.0f);
}

// fminf, fmaxf and the float and double min/max overloads: a NaN operand yields the other
// operand, two NaNs a NaN; infinities order as numbers.
__global__ void k_min_max(const float* a, const float* b, int n, float* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[6 * i + 0] = fminf(a[i], b[i]);
  out[6 * i + 1] = fmaxf(a[i], b[i]);
  out[6 * i + 2] = min(a[i], b[i]);
  out[6 * i + 3] = max(a[i], b[i]);
  out[6 * i + 4] = (float)min((double)a[i], (double)b[i]);
  out[6 * i + 5] = (float)max((double)a[i], (double)b[i]);
}

TEST(Intrinsics, MinMaxNaNAndInfinity) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    float a, b, lo, hi;
  };
  const std::vector<Case> cases = {{1.0f, 2.0f, 1.0f, 2.0f},   {2.0f, 1.0f, 1.0f, 2.0f},     {nan, 3.0f, 3.0f, 3.0f},
                                   {3.0f, nan, 3.0f, 3.0f},    {-inf, nan, -inf, -inf},      {inf, -inf, -inf, inf},
                                   {-0.5f, -0.5f, -0.5f, -0.5f}, {nan, nan, nan, nan}};
  std::vector<float> a, b;
  for (const Case& c : cases) a.push_back(c.a), b.push_back(c.b);
  const int n = (int)cases.size();
  DeviceArray<float> d_a(a), d_b(b), out(6 * cases.size(), 0.0f);
  TEST_LAUNCH(k_min_max, 1, 32, 0, 0)(d_a.get(), d_b.get(), n, out.get());
  ASSERT_EQ(finish_launch(), cudaSuccess);
  const std::vector<float> g = out.download();
  for (int i = 0; i < n; ++i)
    for (int f = 0; f < 6; ++f) {
      const float want = f % 2 == 0 ? cases[i].lo : cases[i].hi;
      if (std::isnan(want)) EXPECT_TRUE(std::isnan(g[6 * i + f])) << "case " << i << " function " << f;
      else EXPECT_EQ(g[6 * i + f], want) << "case " << i << " function " << f;
    }
}

}  // namespace
