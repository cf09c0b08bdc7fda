// The record of set-ups of a node whose frame is made by every frame before it (the solver, the
// whitewater): what the scene gave each frame, as this session's cooks saw it, so that a frame's
// history is known without cooking the inputs at every earlier frame again. Each frame keeps a
// hash of the node's parameters at its time that decide what is read of the inputs, and what
// the inputs gave there (a Value: a hash, or what a node reads of each input). Parameters are
// evaluated again whenever a history is asked for (a frame recorded with other such parameters
// counts as missing); the inputs' part is dropped where an input changed:
// - a frame noted with the same parameters and another value: every other frame goes;
// - the inputs moved since the last cook without the time moving (an upstream edit: the host
//   cooks the inputs again at the current time after any), or an input was connected,
//   disconnected or replaced, or the frame rate changed: the whole record goes.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>

#include <GU/GU_Detail.h>
#include <OP/OP_Node.h>
#include <SYS/SYS_Types.h>

namespace Maelo_Ondrix {

// Primitive and point counts and the data ids of the positions and of the primitive list;
// (0, 0, -1, -1) without an input.
inline std::array<int64, 4> inputIds(const GU_Detail *gdp) {
  if (!gdp) return {0, 0, -1, -1};
  return {gdp->getNumPrimitives(), gdp->getNumPoints(), gdp->getP() ? gdp->getP()->getDataId() : -1,
          gdp->getPrimitiveList().getDataId()};
}

// An input as the last cook left it locked: its node and inputIds of its geometry.
struct FrameInputMark {
  const OP_Node *node = nullptr;
  std::array<int64, 4> ids{};
};

template <size_t N, class Value = uint64>
class FrameSetUpRecord {
 public:
  struct Entry {
    uint64 params = 0;
    Value value{};
  };
  using InputMark = FrameInputMark;
  using Inputs = std::array<InputMark, N>;

  // At the start of a cook, with the inputs as it locked them at time t: drops the record when
  // an input changed since the last cook (see above) or the frame rate is another.
  void checkInputs(const Inputs &now, fpreal64 t, int fps) {
    if (fps != myFps) {
      myFrames.clear();
      myFps = fps;
    }
    bool same = myMarksKnown;
    bool movedInPlace = false;
    for (size_t i = 0; same && i < N; ++i) {
      if (now[i].node != myMarks[i].node) same = false;
      else if (now[i].ids != myMarks[i].ids) movedInPlace = true;
    }
    if (!same || (movedInPlace && t == myMarksTime)) myFrames.clear();
  }
  // The inputs as a cook leaves them (known: the cook read them whole).
  void markInputs(const Inputs &now, fpreal64 t, bool known) {
    myMarks = now;
    myMarksTime = t;
    myMarksKnown = known;
  }
  // Records what `frame` was given; the same parameters with another value mean an input
  // changed, and the other frames recorded go.
  void note(int32 frame, int fps, const Entry &now) {
    if (fps != myFps) {
      myFrames.clear();
      myFps = fps;
    }
    const auto it = myFrames.find(frame);
    if (it != myFrames.end() && it->second.params == now.params && !(it->second.value == now.value)) myFrames.clear();
    myFrames[frame] = now;
  }
  // What `frame` was given with parameters `params`; null when not recorded so.
  const Entry *find(int32 frame, uint64 params) const {
    const auto it = myFrames.find(frame);
    return it != myFrames.end() && it->second.params == params ? &it->second : nullptr;
  }
  const Entry *find(int32 frame) const {
    const auto it = myFrames.find(frame);
    return it != myFrames.end() ? &it->second : nullptr;
  }
  void clear() { myFrames.clear(); }

 private:
  std::map<int32, Entry> myFrames;
  int myFps = 0;
  Inputs myMarks{};
  fpreal64 myMarksTime = 0;
  bool myMarksKnown = false;
};

// The message of a cook that cooked inputs at earlier frames to judge a frame's history, said
// only when it took long enough to notice (empty otherwise).
inline std::string historyCookMessage(const char *who, const char *what, size_t frames, double ms, int32 frame) {
  if (ms < 1000.0) return std::string();
  return std::string(who) + ": " + what + " cooked at " + std::to_string(frames) + " earlier frames (" +
         std::to_string(static_cast<int64>(ms)) + " ms) to tell whether frame " + std::to_string(frame) +
         " continues them.";
}

}  // namespace Maelo_Ondrix
