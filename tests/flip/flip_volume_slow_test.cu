// The full-size default dam break (96x64x48 cells, dx 0.02) over 240 frames with the default
// volume keeping, in full-volume and in narrow-band mode. Once the splash has fallen back (from
// frame 72, 3 s) the liquid-cell count stays within 3 % of the reference in both modes, and the
// modes agree within 5 % at frames 24, 48, 96 and 240. While the wave lands (about frames 25 to
// 60) spray and sheets one or two cells thick count as whole liquid cells and the density
// correction, which acts on enclosed cells only, cannot take them back: full volume peaks near
// +10 % there. That transient is printed and only held to 15 %, which catches gross gain or loss.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "flip_volume_support.h"

namespace {

using namespace flip_test;

TEST(FlipVolumeSlow, DamBreakKeepsItsVolumeInBothModes) {
  const VolumeRun full = run_volume(dam_break_config(false, 96, 64, 48, 0.02f), 240, true);
  const VolumeRun band = run_volume(dam_break_config(true, 96, 64, 48, 0.02f), 240, true);
  for (const VolumeRun* r : {&full, &band}) {
    const char* mode = r == &full ? "full volume" : "narrow band";
    ASSERT_GT(r->reference, 0);
    std::string outside;
    double worst = 0.0, worst_settled = 0.0;
    for (size_t f = 0; f < r->liquid.size(); ++f) {
      const double dev = (double)(r->liquid[f] - r->reference) / r->reference;
      if (std::fabs(dev) > std::fabs(worst)) worst = dev;
      if (f + 1 >= 72 && std::fabs(dev) > std::fabs(worst_settled)) worst_settled = dev;
      if (std::fabs(dev) > 0.03) outside += " " + std::to_string(f + 1);
    }
    std::printf("%s: worst %+.2f %%, from frame 72 on %+.2f %%, frames beyond 3 %%:%s\n", mode, 100.0 * worst,
                100.0 * worst_settled, outside.c_str());
    EXPECT_LE(std::fabs(worst_settled), 0.03) << mode;
    EXPECT_LE(std::fabs(worst), 0.15) << mode;
  }
  for (int f : {24, 48, 96, 240}) {
    const double a = full.liquid[f - 1], b = band.liquid[f - 1];
    EXPECT_LE(std::fabs(a - b), 0.05 * std::max(a, b)) << "frame " << f;
  }
  std::printf("ms per frame: full volume %.0f (%d particles at the end), narrow band %.0f (%d particles)\n",
              full.ms_per_frame, full.particles.back(), band.ms_per_frame, band.particles.back());
}

}  // namespace
