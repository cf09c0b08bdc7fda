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

  UT_Interrupt *interrupt = nullptr;  // may be null: no progress shown, no cancelling
  std::string title;
  int32 startFrame = 0;
  int32 endFrame = 0;  // also the number after the slash of the status line
  int32 frameStep = 1;
  int32 totalFrames = 0;
  int32 doneFrames = 0;
  double lastFrameSec = 0.0;
  double avgFrameSec = 0.0;  // exponentially smoothed seconds per frame
  Clock::time_point startTime;
  Clock::time_point frameStartTime;
  int32 opId = -1;  // -1 until the long operation is opened
  bool opStarted = false;
  bool active = true;  // false once cancelled
  bool prevInterruptable = false;
  bool madeInterruptable = false;  // the bake switched interruptability on

  OndrixCacheProgress() = default;
  OndrixCacheProgress(const OndrixCacheProgress &) = delete;
  OndrixCacheProgress &operator=(const OndrixCacheProgress &) = delete;
  // Ends the long operation; once none is open any more, clears the host's progress text and
  // percentage; switches interruptability off again when the bake switched it on.
  ~OndrixCacheProgress();

  // The status line for frame at percent, at most 127 characters.
  std::string formatStatus(int frame, int percent) const;
  // The share of frames done as the status line prints it: 0 before the first, 100 only once
  // every frame is done, else rounded and at most 99.
  int percentDone() const;
  // The share of frames done in [0, 1].
  float fractionDone() const;
};

// "--:--" for a duration that is not finite or negative; else the nearest whole second as
// "mm:ss" below an hour and "h:mm:ss" from an hour on.
std::string ondrixFormatDurationMmSs(double seconds);

}  // namespace Maelo_Ondrix
