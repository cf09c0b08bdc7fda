// The batch cache's progress record (see OndrixCacheProgress.h).
#include "common/OndrixCacheProgress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <UT/UT_Interrupt.h>

namespace Maelo_Ondrix {

OndrixCacheProgress::~OndrixCacheProgress() {
  // With opStarted unset there is no opEnd call and the host's settings stay untouched, so each
  // opEnd here matches a started operation.
  if (!interrupt || !opStarted) return;
  interrupt->opEnd(opId);
  // The depth is read after opEnd, so this operation no longer counts. An enclosing operation that
  // is still open keeps its text and percentage.
  if (interrupt->getOpDepth() == 0) {
    interrupt->setLongOpText(UT_StringHolder(""));
    interrupt->setLongPercent(-1.0f);
  }
  if (madeInterruptable && !prevInterruptable) interrupt->setInterruptable(false);
}

int OndrixCacheProgress::percentDone() const {
  // Tested before the total, so an empty range with nothing done gives 0, not 100.
  if (doneFrames <= 0) return 0;
  if (doneFrames >= totalFrames) return 100;
  // 999 of 1000 frames round to 100, which the cap turns into 99.
  return static_cast<int>(std::min(std::max(std::lround(doneFrames * 100.0 / totalFrames), 0L), 99L));
}

float OndrixCacheProgress::fractionDone() const {
  return totalFrames > 0 ? static_cast<float>(std::min(std::max(double(doneFrames) / totalFrames, 0.0), 1.0)) : 0.0f;
}

std::string OndrixCacheProgress::formatStatus(int frame, int percent) const {
  const double elapsed = std::chrono::duration<double>(Clock::now() - startTime).count();
  char last[32];
  if (doneFrames <= 0)
    std::snprintf(last, sizeof(last), "--");
  else
    std::snprintf(last, sizeof(last), lastFrameSec < 100.0 ? "%.2fs" : "%.1fs", lastFrameSec);
  std::string eta;
  if (doneFrames >= totalFrames) {
    eta = "00:00";
  } else if (doneFrames <= 0) {
    eta = "--:--";
  } else {
    // After one frame its own time is the estimate; later it is half the overall mean, half the
    // smoothed time. With 4 of 10 frames done in 20 s and avgFrameSec 3, that is 0.5 * 5 + 0.5 * 3
    // = 4 s, so 6 frames left show 00:24.
    const double perFrame = doneFrames == 1 ? lastFrameSec : 0.5 * (elapsed / doneFrames) + 0.5 * avgFrameSec;
    eta = ondrixFormatDurationMmSs(static_cast<double>(totalFrames - doneFrames) * perFrame);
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
  // The test uses the rounded count, so 3599.6 s prints as 1:00:00, not 60:00.
  if (s >= 3600)
    std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof(text), "%02lld:%02lld", s / 60, s % 60);
  return text;
}

}  // namespace Maelo_Ondrix
