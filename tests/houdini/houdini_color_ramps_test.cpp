// The colour library: baking ramps into tables and their hash, table lookups and range
// rules of every colouring, the heat map, the colour clamp and the nearest-particle
// transfer against a brute-force search.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/OndrixColorRamps.h"
#include "houdini_test_support.h"

namespace {

using namespace Maelo_Ondrix;
typedef UT_Vector3T<float> Color;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

Color entryOf(const ColorLut256 &lut, int i) { return Color(lut.rgb[i][0], lut.rgb[i][1], lut.rgb[i][2]); }

// A table whose entries all differ: entry i is (i, 255 - i, (7 i) mod 256) / 255.
ColorLut256 gradientLut() {
  ColorLut256 lut;
  for (int i = 0; i < 256; ++i) {
    lut.rgb[i][0] = i / 255.0f;
    lut.rgb[i][1] = (255 - i) / 255.0f;
    lut.rgb[i][2] = ((7 * i) % 256) / 255.0f;
  }
  return lut;
}

void expectColor(const Color &got, const Color &want, float tol = 0.0f) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tol) << "channel " << c;
}

using HoudiniColorRamps = HoudiniSession;

TEST_F(HoudiniColorRamps, LinearRampBakesToItsPiecewiseLinearValuesAndClampsChannels) {
  OP_Node *node = create("maelo::ondrix_solver");
  hdk_test_host::RampKey a, b, c;
  a.pos = 0.0;
  a.value[0] = 0.0, a.value[1] = 0.2, a.value[2] = 1.0;
  b.pos = 0.4;
  b.value[0] = 1.0, b.value[1] = 0.6, b.value[2] = -1.0;  // blue below 0 is clamped
  c.pos = 1.0;
  c.value[0] = 0.5, c.value[1] = 1.0, c.value[2] = 2.0;  // blue above 1 is clamped
  hdk_test_host::setRampKeys(*node, "speed_color_ramp", {a, b, c});
  ColorLut256 lut;
  uint64 hash = 0;
  bakeColorRampLut256(dynamic_cast<SOP_Node *>(node), "speed_color_ramp", 0.0, lut, &hash);
  for (int i = 0; i < 256; ++i) {
    const double x = i / 255.0;
    const hdk_test_host::RampKey &l = x < 0.4 ? a : b;
    const hdk_test_host::RampKey &r = x < 0.4 ? b : c;
    const double u = (x - l.pos) / (r.pos - l.pos);
    for (int ch = 0; ch < 3; ++ch) {
      const double v = l.value[ch] + (r.value[ch] - l.value[ch]) * u;
      EXPECT_NEAR(lut.rgb[i][ch], std::min(std::max(v, 0.0), 1.0), 1e-6) << "entry " << i << " channel " << ch;
    }
  }
  EXPECT_EQ(hash, detail::hashColorLut256(lut));

  // An edit of the ramp changes the hash.
  c.value[0] = 0.25;
  hdk_test_host::setRampKeys(*node, "speed_color_ramp", {a, b, c});
  uint64 edited = 0;
  bakeColorRampLut256(dynamic_cast<SOP_Node *>(node), "speed_color_ramp", 0.0, lut, &edited);
  EXPECT_NE(edited, hash);
}

TEST_F(HoudiniColorRamps, MissingRampIsWhiteAndHashesAsOnes) {
  OP_Node *node = create("maelo::ondrix_solver");
  std::vector<unsigned char> ones;
  for (int i = 0; i < 768; ++i) ones.insert(ones.end(), {0x00, 0x00, 0x80, 0x3f});  // 1.0f, little-endian
  const uint64 onesHash = detail::fnv1a64(ones.data(), ones.size());
  struct Case {
    const SOP_Node *node;
    const char *token;
  } cases[] = {{dynamic_cast<SOP_Node *>(node), "no_such_ramp"},
               {dynamic_cast<SOP_Node *>(node), nullptr},
               {nullptr, "speed_color_ramp"}};
  for (const Case &c : cases) {
    ColorLut256 lut = gradientLut();
    uint64 hash = 0;
    bakeColorRampLut256(c.node, c.token, 0.0, lut, &hash);
    for (int i = 0; i < 256; ++i) expectColor(entryOf(lut, i), Color(1, 1, 1));
    EXPECT_EQ(hash, onesHash);
    bakeColorRampLut256(c.node, c.token, 0.0, lut, nullptr);  // no hash asked for
  }
}

TEST(ColorRampHash, Fnv1aPublishedVectorsAndNegativeZero) {
  EXPECT_EQ(detail::fnv1a64("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(detail::fnv1a64("a", 1), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(detail::fnv1a64("foobar", 6), 0x85944171f73967e8ull);

  ColorLut256 positive;
  std::memset(&positive, 0, sizeof(positive));
  ColorLut256 negative = positive;
  negative.rgb[17][1] = -0.0f;
  EXPECT_EQ(detail::hashColorLut256(negative), detail::hashColorLut256(positive));
  negative.rgb[17][1] = 1e-30f;
  EXPECT_NE(detail::hashColorLut256(negative), detail::hashColorLut256(positive));
}

TEST_F(HoudiniColorRamps, RampReturningNegativeZeroStoresItAndHashesAsZero) {
  OP_Node *node = create("maelo::ondrix_solver");
  hdk_test_host::RampKey a, b;
  a.pos = 0.0;
  b.pos = 1.0;
  for (int ch = 0; ch < 3; ++ch) a.value[ch] = b.value[ch] = -0.0;
  hdk_test_host::setRampKeys(*node, "speed_color_ramp", {a, b});
  ColorLut256 lut;
  uint64 hash = 0;
  bakeColorRampLut256(dynamic_cast<SOP_Node *>(node), "speed_color_ramp", 0.0, lut, &hash);
  EXPECT_TRUE(std::signbit(lut.rgb[0][0]));
  ColorLut256 zeros;
  std::memset(&zeros, 0, sizeof(zeros));
  EXPECT_EQ(hash, detail::hashColorLut256(zeros));
}

TEST(ColorRampLookup, EndsAndMidpoint) {
  const ColorLut256 lut = gradientLut();
  expectColor(detail::lookupColorLut256(lut, 1.0f), entryOf(lut, 255));
  expectColor(detail::lookupColorLut256(lut, 0.0f), entryOf(lut, 0));
  const Color mid = (entryOf(lut, 127) + entryOf(lut, 128)) * 0.5f;
  expectColor(detail::lookupColorLut256(lut, 0.5f), mid, 1e-7f);
}

// Speed colouring: the table entry (or the lookup at t) that a speed gives under a range.
TEST(ColorRampSpeed, RangeRules) {
  const ColorLut256 lut = gradientLut();
  struct Case {
    const char *what;
    float speed, bottom, top;
    float t;  // expected lookup position; -1: entry 0, 2: entry 255
  } cases[] = {
      {"inside", 1.5f, 1.0f, 3.0f, 0.25f},
      {"below the bottom", 0.5f, 1.0f, 3.0f, -1.0f},
      {"above the top", 4.0f, 1.0f, 3.0f, 2.0f},
      {"bottom equals top: range 1e-4", 1.0f + 0.5e-4f, 1.0f, 1.0f, (1.0f + 0.5e-4f - 1.0f) / 1e-4f},
      {"bottom equals top: 2e-4 above is the top", 1.0f + 2e-4f, 1.0f, 1.0f, 2.0f},
      {"top not finite: range 1", 1.25f, 1.0f, kInf, 0.25f},
      {"top NaN: range 1", 1.75f, 1.0f, kNaN, 0.75f},
      {"bottom not finite counts as 0", 0.5f, -kInf, 2.0f, 0.25f},
      {"bottom NaN, top NaN: 0 to 1", 0.5f, kNaN, kNaN, 0.5f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const float v[3] = {0.0f, c.speed, 0.0f};
    UT_Array<Color> colors;
    computeFlipSpeedColors(1, v, c.bottom, c.top, lut, colors);
    ASSERT_EQ(colors.entries(), 1);
    const Color want = c.t < 0 ? entryOf(lut, 0) : c.t > 1 ? entryOf(lut, 255) : detail::lookupColorLut256(lut, c.t);
    expectColor(colors(0), want, 1e-6f);
  }
}

TEST(ColorRampSpeed, MagnitudesThatAreNotUsableGiveValueZero) {
  const ColorLut256 lut = gradientLut();
  const float big = 1e30f;
  const float v[] = {0, 0, 0, kNaN, 0, 0, big, big, big, 3, 4, 0};
  UT_Array<Color> colors;
  computeFlipSpeedColors(4, v, -1.0f, 9.0f, lut, colors);
  ASSERT_EQ(colors.entries(), 4);
  const Color atZero = detail::lookupColorLut256(lut, 0.1f);
  for (int i = 0; i < 3; ++i) expectColor(colors(i), atZero, 1e-6f);  // zero, NaN, overflow
  expectColor(colors(3), detail::lookupColorLut256(lut, 0.6f), 1e-6f);  // |(3,4,0)| = 5

  computeFlipSpeedColors(3, nullptr, 0.0f, 1.0f, lut, colors);
  ASSERT_EQ(colors.entries(), 3);
  for (int i = 0; i < 3; ++i) expectColor(colors(i), entryOf(lut, 0));
  for (int64 count : {0, -5}) {
    computeFlipSpeedColors(count, v, 0.0f, 1.0f, lut, colors);
    EXPECT_EQ(colors.entries(), 0);
  }
}

TEST(ColorRampVorticityAndScalar, ClampedToTheRamp) {
  const ColorLut256 lut = gradientLut();
  const float vort[] = {0, 0, 2e-7f, 0, 0, 0, 0, 10, 0, 0, 0, 0.5f};
  UT_Array<Color> colors;
  // Bottom equals top: the smallest range is 1e-6.
  computeFlipVorticityColors(4, vort, 0.0f, 0.0f, lut, colors);
  ASSERT_EQ(colors.entries(), 4);
  expectColor(colors(0), detail::lookupColorLut256(lut, 2e-7f / 1e-6f), 1e-6f);
  expectColor(colors(1), entryOf(lut, 0));
  expectColor(colors(2), entryOf(lut, 255));
  expectColor(colors(3), entryOf(lut, 255));

  const float values[] = {0.5f, kNaN, -3.0f, 7.0f, kInf};
  computeScalarRampColors(5, values, 0.0f, 2.0f, 1e-4f, lut, colors);
  ASSERT_EQ(colors.entries(), 5);
  expectColor(colors(0), detail::lookupColorLut256(lut, 0.25f), 1e-6f);
  expectColor(colors(1), entryOf(lut, 0));  // not finite counts as 0
  expectColor(colors(2), entryOf(lut, 0));
  expectColor(colors(3), entryOf(lut, 255));
  expectColor(colors(4), entryOf(lut, 0));
  computeScalarRampColors(2, nullptr, -1.0f, 1.0f, 1e-6f, lut, colors);
  expectColor(colors(1), detail::lookupColorLut256(lut, 0.5f), 1e-6f);
}

TEST(ColorRampWhitewater, EveryMode) {
  const ColorLut256 lut = gradientLut();
  const Color bubble(0.1f, 0.2f, 0.3f), foam(0.4f, 0.5f, 0.6f), spray(2.0f, -1.0f, 0.9f);  // not clamped here
  const uint8 states[] = {0, 1, 2, 7};
  const float vel[] = {0, 0, 1, 0, 0, 3, 0, 0, 0, 0, 0, 9};
  const float ages[] = {0.5f, -1.0f, 2e-4f, kNaN};
  const float lifes[] = {2.0f, 1.0f, 0.0f, 1.0f};
  const float dens[] = {0.25f, kNaN, 3.0f, -1.0f};
  UT_Array<Color> c;
  auto run = [&](int mode, const uint8 *st, const float *ag, const float *lf, const float *de) {
    computeWhitewaterColors(4, mode, bubble, foam, spray, 0.0f, 4.0f, lut, st, vel, ag, lf, de, c);
    EXPECT_EQ(c.entries(), 4);
  };

  run(0, states, ages, lifes, dens);
  expectColor(c(0), bubble);
  expectColor(c(1), foam);
  expectColor(c(2), spray);
  expectColor(c(3), spray);  // state 7
  run(0, nullptr, ages, lifes, dens);
  for (int i = 0; i < 4; ++i) expectColor(c(i), spray);

  run(1, states, ages, lifes, dens);
  expectColor(c(0), detail::lookupColorLut256(lut, 0.25f), 1e-6f);
  expectColor(c(1), detail::lookupColorLut256(lut, 0.75f), 1e-6f);
  expectColor(c(2), entryOf(lut, 0));
  expectColor(c(3), entryOf(lut, 255));

  run(2, states, ages, lifes, dens);
  expectColor(c(0), detail::lookupColorLut256(lut, 0.25f), 1e-6f);
  expectColor(c(1), entryOf(lut, 0));    // a negative age counts as 0
  expectColor(c(2), entryOf(lut, 255));  // life 0 divides by 1e-4
  expectColor(c(3), entryOf(lut, 0));    // NaN age counts as 0
  run(2, states, ages, nullptr, dens);    // no life: t = min(age, 1)
  expectColor(c(0), detail::lookupColorLut256(lut, 0.5f), 1e-6f);
  run(2, states, nullptr, lifes, dens);
  for (int i = 0; i < 4; ++i) expectColor(c(i), entryOf(lut, 0));

  run(3, states, ages, lifes, dens);
  expectColor(c(0), detail::lookupColorLut256(lut, 0.25f), 1e-6f);
  expectColor(c(1), entryOf(lut, 0));
  expectColor(c(2), entryOf(lut, 255));
  expectColor(c(3), entryOf(lut, 0));
  run(3, states, ages, lifes, nullptr);
  for (int i = 0; i < 4; ++i) expectColor(c(i), entryOf(lut, 0));

  for (int mode : {4, -1, 99}) {
    run(mode, states, ages, lifes, dens);
    for (int i = 0; i < 4; ++i) expectColor(c(i), Color(1, 1, 1));
  }
  computeWhitewaterColors(0, 0, bubble, foam, spray, 0, 1, lut, states, vel, ages, lifes, dens, c);
  EXPECT_EQ(c.entries(), 0);
}

TEST(ColorRampHeatmap, KeysAndHalfway) {
  expectColor(evalEmissionHeatmapColor(kNaN), Color(0.04f, 0.12f, 0.55f));
  expectColor(evalEmissionHeatmapColor(-kInf), Color(0.04f, 0.12f, 0.55f));
  expectColor(evalEmissionHeatmapColor(2.0f), Color(0.98f, 0.10f, 0.05f), 1e-7f);  // key 0.5 plus the full slope
  expectColor(evalEmissionHeatmapColor(-1.0f), Color(0.04f, 0.12f, 0.55f));
  // Halfway up the first half, in single precision (blue slope -0.45000002).
  const float blueSlope = 0.10f - 0.55f;
  EXPECT_EQ(blueSlope, -0.45000002f);
  const Color quarter = evalEmissionHeatmapColor(0.25f);
  EXPECT_EQ(quarter[0], 0.04f + (1.0f - 0.04f) * 0.5f);
  EXPECT_EQ(quarter[1], 0.12f + (0.92f - 0.12f) * 0.5f);
  EXPECT_EQ(quarter[2], 0.55f + blueSlope * 0.5f);
  expectColor(evalEmissionHeatmapColor(0.75f), Color(0.99f, 0.51f, 0.075f), 1e-6f);
}

TEST(ColorRampSanitize, EachChannelMadeValid) {
  struct Case {
    float in, out;
  } cases[] = {{kInf, 0}, {-kInf, 0}, {kNaN, 0}, {-0.5f, 0}, {1.5f, 1}, {0.3f, 0.3f}, {1.0f, 1.0f}};
  for (const Case &c : cases) {
    const Color got = sanitizeRgbColor(Color(c.in, 0.5f, c.in));
    EXPECT_EQ(got[0], c.out) << c.in;
    EXPECT_EQ(got[1], 0.5f);
    EXPECT_EQ(got[2], c.out) << c.in;
  }
  EXPECT_TRUE(std::signbit(sanitizeRgbColor(Color(-0.0f, 0, 0))[0]));  // negative zero passes
}

// The length of the vector of the closest finite source, by brute force in double
// precision; 0 for a non-finite query.
std::vector<float> bruteForceTransfer(const std::vector<float> &q, const std::vector<float> &p,
                                      const std::vector<float> &v) {
  std::vector<float> out(q.size() / 3, 0.0f);
  for (size_t i = 0; i < out.size(); ++i) {
    if (!std::isfinite(q[3 * i]) || !std::isfinite(q[3 * i + 1]) || !std::isfinite(q[3 * i + 2])) continue;
    double best = std::numeric_limits<double>::infinity();
    size_t bestIndex = 0;
    for (size_t s = 0; s < p.size() / 3; ++s) {
      if (!std::isfinite(p[3 * s]) || !std::isfinite(p[3 * s + 1]) || !std::isfinite(p[3 * s + 2])) continue;
      double d = 0;
      for (int c = 0; c < 3; ++c) d += (double(q[3 * i + c]) - p[3 * s + c]) * (double(q[3 * i + c]) - p[3 * s + c]);
      if (d < best) best = d, bestIndex = s;
    }
    const float *w = &v[3 * bestIndex];
    const float len2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
    out[i] = std::isfinite(len2) && len2 > 0 ? std::sqrt(len2) : 0.0f;
  }
  return out;
}

TEST_F(HoudiniColorRamps, NearestTransferMatchesBruteForceOnAnyThreadCount) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> pos(-2.0f, 2.0f), vec(-3.0f, 3.0f);
  const int sources = 3000, queries = 20000;
  std::vector<float> p(3 * sources), v(3 * sources), q(3 * queries);
  for (float &x : p) x = pos(rng);
  for (float &x : v) x = vec(rng);
  for (float &x : q) x = pos(rng) * 1.2f;
  // Non-finite sources are skipped, even next to a query; non-finite queries give 0.
  for (int s = 0; s < sources; s += 97) p[3 * s + s % 3] = s % 2 ? kNaN : kInf;
  for (int i = 0; i < queries; i += 101) q[3 * i + 1] = kNaN;
  // A zero vector gives 0 even when it is the nearest.
  v[0] = v[1] = v[2] = 0.0f;
  q[0] = p[0], q[1] = p[1], q[2] = p[2];

  const std::vector<float> want = bruteForceTransfer(q, p, v);
  EXPECT_EQ(want[0], 0.0f);
  for (int threads : {1, 8}) {
    hdk_test_host::setThreadCount(threads);
    UT_Array<float> got;
    transferNearestVec3MagnitudeFromArrays(queries, q.data(), sources, p.data(), v.data(), got);
    ASSERT_EQ(got.entries(), queries);
    int mismatches = 0;
    for (int i = 0; i < queries; ++i) mismatches += got(i) != want[i];
    EXPECT_EQ(mismatches, 0) << threads << " threads";
  }
}

TEST(ColorRampTransfer, NothingToTransferGivesZeros) {
  const float q[] = {0, 0, 0, 1, 1, 1};
  const float p[] = {kNaN, 0, 0, 0, kInf, 0};
  const float v[] = {1, 1, 1, 2, 2, 2};
  UT_Array<float> out;
  struct Case {
    const char *what;
    const float *q, *p, *v;
    int64 sources;
  } cases[] = {{"every source non-finite", q, p, v, 2}, {"no sources", q, p, v, 0},
               {"null queries", nullptr, p, v, 2},      {"null positions", q, nullptr, v, 2},
               {"null vectors", q, p, nullptr, 2}};
  for (const Case &c : cases) {
    out.setSize(7);
    out.constant(5.0f);
    transferNearestVec3MagnitudeFromArrays(2, c.q, c.sources, c.p, c.v, out);
    ASSERT_EQ(out.entries(), 2) << c.what;
    EXPECT_EQ(out(0), 0.0f) << c.what;
    EXPECT_EQ(out(1), 0.0f) << c.what;
  }
  transferNearestVec3MagnitudeFromArrays(0, q, 2, p, v, out);
  EXPECT_EQ(out.entries(), 0);
}

}  // namespace
