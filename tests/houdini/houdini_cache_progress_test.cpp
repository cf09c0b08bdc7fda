// The bake progress's duration text: whole seconds rounded to the nearest, "mm:ss" below an
// hour, "h:mm:ss" from an hour on, "--:--" for a duration that is negative or not a number.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "OndrixCacheProgress.h"

namespace {

TEST(OndrixCacheProgress, DurationTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    const char *text;
  } cases[] = {
      {-1.0, "--:--"}, {std::numeric_limits<double>::quiet_NaN(), "--:--"}, {inf, "--:--"}, {0.0, "00:00"},
      {0.49, "00:00"}, {59.5, "01:00"},    {61.0, "01:01"},    {3599.4, "59:59"},  {3599.5, "1:00:00"},
      {3600.0, "1:00:00"}, {36061.0, "10:01:01"},
  };
  for (const auto &c : cases) EXPECT_EQ(Maelo_Ondrix::ondrixFormatDurationMmSs(c.seconds), c.text) << c.seconds;
}

}  // namespace
