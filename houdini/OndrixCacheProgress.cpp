// The batch cache's progress record (see OndrixCacheProgress.h).
#include "OndrixCacheProgress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <UT/UT_Interrupt.h>

namespace Maelo_Ondrix {

OndrixCacheProgress::~OndrixCacheProgress() {
  if (!boss) return;
  if (opActive) boss->opEnd(opId);
  if (running) {
    boss->setLongOpText(UT_StringHolder(""));
    boss->setLongPercent(-1.0f);
  }
  if (restoreInterruptable) boss->setInterruptable(false);
}

std::string OndrixCacheProgress::formatStatus(int frame, int percent) const {
  const double elapsed = std::chrono::duration<double>(Clock::now() - startTime).count();
  char last[32];
  if (framesDone <= 0)
    std::snprintf(last, sizeof(last), "--");
  else
    std::snprintf(last, sizeof(last), lastFrameSeconds < 100.0 ? "%.2fs" : "%.1fs", lastFrameSeconds);
  std::string eta;
  if (framesDone >= totalFrames) {
    eta = "00:00";
  } else if (framesDone <= 0) {
    eta = "--:--";
  } else {
    const double perFrame = framesDone == 1 ? lastFrameSeconds : 0.5 * (elapsed / framesDone) + 0.5 * estimateSeconds;
    eta = ondrixFormatDurationMmSs(static_cast<double>(totalFrames - framesDone) * perFrame);
  }
  char text[128];
  std::snprintf(text, sizeof(text), "%s | Frame %d/%d (%d%%) | Last: %s | Elapsed: %s | ETA: %s", title.c_str(), frame,
                endFrame, percent, last, ondrixFormatDurationMmSs(elapsed).c_str(), eta.c_str());
  return text;
}

std::string ondrixFormatDurationMmSs(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0) return "--:--";
  // Beyond about 31 million years the count would not fit; no bake gets there.
  const long long s = std::llround(std::min(seconds, 1e15));
  char text[48];
  if (s >= 3600)
    std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof(text), "%02lld:%02lld", s / 60, s % 60);
  return text;
}

}  // namespace Maelo_Ondrix
