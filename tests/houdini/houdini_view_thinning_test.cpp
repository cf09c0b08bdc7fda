// Host-side viewport thinning of cached particles: the keep threshold of a percentage, the id
// share a threshold keeps, the keys of particles
// without ids and the fade of a whitewater particle's scale over the end of its life.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/OndrixViewThinning.h"

namespace {

using namespace Maelo_Ondrix;

TEST(HoudiniViewThinning, KeepThresholdOfAPercentage) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float percent;
    bool all;
    uint32_t threshold;
  } cases[] = {
      {10.0f, false, static_cast<uint32_t>(std::floor(static_cast<double>(0.1f) * 16777216.0))},
      {50.0f, false, 8388608u},
      {0.0f, false, 0u},
      {-5.0f, false, 0u},
      {nan, false, 0u},
      {100.0f, false, kViewKeepAll},
      {250.0f, false, kViewKeepAll},
      {0.0f, true, kViewKeepAll},
      {1e-9f, false, 0u},  // a share too small for one step of 2^-24
  };
  for (const Case &c : cases) EXPECT_EQ(viewKeepThreshold(c.percent, c.all), c.threshold) << c.percent;
  // 10 % in single precision lies above 0.1, so the threshold is 1677721, not 1677720.
  EXPECT_EQ(viewKeepThreshold(10.0f, false), 1677721u);
}

TEST(HoudiniViewThinning, IdHashAndKeys) {
  // That the hash is the core's GPU selection is shown against its downloads (solver output
  // tests); here, the threshold's meaning and the share it keeps.
  // A threshold keeps exactly the ids hashed below it; all keeps everything, 0 nothing.
  const uint32_t t = viewKeepThreshold(30.0f, false);
  int kept = 0;
  for (uint64_t id = 1; id <= 100000; ++id) {
    EXPECT_EQ(viewKeepsId(id, t), viewIdHash24(id) < t);
    kept += viewKeepsId(id, t);
    EXPECT_TRUE(viewKeepsId(id, kViewKeepAll));
    EXPECT_FALSE(viewKeepsId(id, 0));
  }
  EXPECT_NEAR(kept / 100000.0, 0.3, 0.01);

  EXPECT_EQ(flipKeyForIndex(0), 1u);
  EXPECT_EQ(wwKeyForIndex(0), 1000000000001ull);
  EXPECT_EQ(wwKeyForIndex(41), 1000000000042ull);
}

TEST(HoudiniViewThinning, WhitewaterScaleFadesOverTheLastFifteenPercentOfLife) {
  struct Case {
    float age, life, fade;
  } cases[] = {
      {0.0f, 2.0f, 1.0f},     {1.7f, 2.0f, 1.0f},  // up to 85 %: full size
      {1.85f, 2.0f, 0.525f},                      // 92.5 %: w = 0.5
      {2.0f, 2.0f, 0.05f},    {5.0f, 2.0f, 0.05f},  // the end and past it
      {-1.0f, 2.0f, 1.0f},    {1.0f, 0.0f, 0.05f},  // negative age; no life left to share
  };
  for (const Case &c : cases) EXPECT_NEAR(wwLifeFade(c.age, c.life), c.fade, 1e-6f) << c.age << " / " << c.life;
  // Continuous at 85 % and falling after it.
  EXPECT_NEAR(wwLifeFade(0.8501f, 1.0f), 1.0f, 1e-3f);
  EXPECT_GT(wwLifeFade(0.9f, 1.0f), wwLifeFade(0.95f, 1.0f));
}

}  // namespace
