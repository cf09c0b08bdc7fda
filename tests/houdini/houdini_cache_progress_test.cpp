// The bake progress's duration text: whole seconds rounded to the nearest, "mm:ss" below an
// hour, "h:mm:ss" from an hour on, "--:--" for a duration that is negative or not a number.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "common/OndrixCacheProgress.h"

namespace {

TEST(OndrixCacheProgress, DurationTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    const char *text;
  } cases[] = {
      {-1.0, "--:--"}, {std::numeric_limits<double>::quiet_NaN(), "--:--"}, {inf, "--:--"}, {0.0, "00:00"},
      {0.49, "00:00"}, {59.5, "01:00"},    {61.0, "01:01"},    {3599.4, "59:59"},  {3599.5, "1:00:00"},
      {3600.0, "1:00:00"}, {36061.0, "10:01:01"}, {3725.0, "1:02:05"}, {65.4, "01:05"},
  };
  for (const auto &c : cases) EXPECT_EQ(Maelo_Ondrix::ondrixFormatDurationMmSs(c.seconds), c.text) << c.seconds;
}

// The status line with its durations injected: the bake began `elapsed` seconds ago, with
// `done` of `total` frames done, the last taking `last` seconds and the smoothed estimate
// `average`.
TEST(OndrixCacheProgress, StatusLines) {
  using Maelo_Ondrix::OndrixCacheProgress;
  const struct {
    int done, total;
    double elapsed, last, average;
    int frame, percent;
    const char *text;
  } cases[] = {
      {0, 240, 0.0, 0.0, 0.0, 1, 0, "Bake | Frame 1/240 (0%) | Last: -- | Elapsed: 00:00 | ETA: --:--"},
      {1, 3, 2.0, 2.0, 2.0, 2, 33, "Bake | Frame 2/240 (33%) | Last: 2.00s | Elapsed: 00:02 | ETA: 00:04"},
      // 0.5 x 6 / 2 + 0.5 x (0.65 x 2 + 0.35 x 4) = 2.85 s for the one frame left.
      {2, 3, 6.0, 4.0, 0.65 * 2 + 0.35 * 4, 3, 67, "Bake | Frame 3/240 (67%) | Last: 4.00s | Elapsed: 00:06 | ETA: 00:03"},
      {1, 2, 124.0, 123.45, 123.45, 1, 50, "Bake | Frame 1/240 (50%) | Last: 123.5s | Elapsed: 02:04 | ETA: 02:03"},
      {1, 2, 100.0, 99.994, 99.994, 1, 50, "Bake | Frame 1/240 (50%) | Last: 99.99s | Elapsed: 01:40 | ETA: 01:40"},
      {3, 3, 3725.0, 1.0, 1.0, 9, 100, "Bake | Frame 9/240 (100%) | Last: 1.00s | Elapsed: 1:02:05 | ETA: 00:00"},
  };
  for (const auto &c : cases) {
    OndrixCacheProgress p;
    p.title = "Bake";
    p.startFrame = 1;
    p.endFrame = 240;
    p.totalFrames = c.total;
    p.doneFrames = c.done;
    p.lastFrameSec = c.last;
    p.avgFrameSec = c.average;
    p.startTime = OndrixCacheProgress::Clock::now() -
                  std::chrono::duration_cast<OndrixCacheProgress::Clock::duration>(std::chrono::duration<double>(c.elapsed));
    EXPECT_EQ(p.formatStatus(c.frame, c.percent), c.text);
    EXPECT_EQ(p.percentDone(), c.percent);
  }
  OndrixCacheProgress p;
  p.title = std::string(200, 'x');
  EXPECT_EQ(p.formatStatus(1, 0).size(), 127u) << "cut to the status buffer";
}

}  // namespace
