// The progress of a batch cache (a bake): the host's interrupt object with the long
// operation it runs, the frame range and count, and the timing that gives the status line
// "title | Frame f/end (p%) | Last: ... | Elapsed: mm:ss | ETA: mm:ss". Filled field by field
// by the bake that owns it; its destructor ends the long operation.
#pragma once

#include <chrono>
#include <string>

#include <SYS/SYS_Types.h>

class UT_Interrupt;

namespace Maelo_Ondrix {

struct OndrixCacheProgress {
  typedef std::chrono::steady_clock Clock;

  UT_Interrupt *boss = nullptr;  // may be null: no progress shown, no cancelling
  std::string title;
  int32 startFrame = 0;
  int32 endFrame = 0;
  int32 step = 1;
  int32 totalFrames = 0;
  int32 framesDone = 0;
  double lastFrameSeconds = 0.0;
  double estimateSeconds = 0.0;  // running per-frame estimate
  Clock::time_point startTime;
  Clock::time_point frameStartTime;
  int32 opId = -1;  // -1: no long operation
  bool opActive = false;
  bool running = true;  // false once the user cancelled
  bool savedInterruptable = true;
  bool restoreInterruptable = false;

  OndrixCacheProgress() = default;
  OndrixCacheProgress(const OndrixCacheProgress &) = delete;
  OndrixCacheProgress &operator=(const OndrixCacheProgress &) = delete;
  // Ends the long operation; unless the user cancelled, clears its text and percentage;
  // makes the interrupt object not interruptable again when the bake made it so.
  ~OndrixCacheProgress();

  // The status line for frame at percent, at most 127 characters.
  std::string formatStatus(int frame, int percent) const;
};

// "--:--" for a duration that is not finite or negative; else the nearest whole second as
// "mm:ss" below an hour and "h:mm:ss" from an hour on.
std::string ondrixFormatDurationMmSs(double seconds);

}  // namespace Maelo_Ondrix
