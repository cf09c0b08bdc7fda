// What one cook of the whitewater node has worked out before it steps: time and frame, the
// inputs and the upstream solver's attributes, the resolved source, the records and the time
// step. Shared by the cook and its emission preview branch.
#pragma once

#include <string>
#include <vector>

#include <OP/OP_Context.h>
#include <UT/UT_Array.h>

#include "whitewater/SOP_OndrixWhitewater.h"

namespace Maelo_Ondrix {

// The liquid sources, by their source_mode values.
enum WhitewaterSource { kSourceNone = 0, kSourceLive = 1, kSourceOxc = 2, kSourceHostPoints = 3, kSourceVdbFields = 4 };

struct SOP_OndrixWhitewater::CookState {

  fpreal64 t = 0.0;
  double fps = 24.0;
  int32 frame = 1;
  float frameStep = 1.0f / 24.0f;  // 1 / max(1, round(fps)) seconds

  const GU_Detail *in0 = nullptr;
  const GU_Detail *in1 = nullptr;
  UpstreamSolverAttributes up;
  bool tokenValid = false;
  // Valid, and the fluid is still at the frame input 0 was written at.
  bool tokenCurrent = false;
  // The upstream time scale when it is finite, as max(0, value).
  bool upTimeScalePresent = false;
  float upTimeScale = 1.0f;

  int32 startFrame = 1;
  int source = kSourceNone;
  const char *tag = "[AUTO]";
  std::string oxcPath;
  // oxcPath is input 0's ondrix_cache_path, not the node's own oxc_file: the frames in between
  // are the solver's files beside it.
  bool oxcFromUpstream = false;
  bool external = false;  // host points or VDB fields
  // The run of the upstream simulation at this frame (input 0's ondrix_run_id, as the solver
  // wrote it or carried through other nodes, or the run half of the .oxc file's header) and at
  // the frame before (input 0's ondrix_run_before); 0 when the source names none.
  uint64 run = 0;
  uint64 runBefore = 0;
  // The mark of what the external sources read of input 0 (its points, or its liquid volumes)
  // where that is not the solver's own output as it wrote it; 0 otherwise.
  uint64 print = 0;
  // What the frames of this cook record as their run (the mark their headers keep): the run's
  // mark, with the mark and the inputs' set-up (inputSetup) folded in; 0 when none of them
  // names anything.
  uint32 followed = 0;
  // The liquid's first frame, when input 0 tells it (the solver's frame less the frames its
  // live fluid has stepped); INT32_MIN when unknown.
  int32 liquidStart = INT32_MIN;
  // The start frame the node's parameter gives; startFrame is the later of it and liquidStart.
  int32 ownStartFrame = 1;
  // The collider input 1 gives the cook (colliderSignature): 0 for none.
  uint64 collider = 0;
  // The set-up hash of the node's own parameters (fillOwnSetup), and of what the inputs add
  // to it (inputSetup): 0 for the solver's liquid at its own time scale with no collider.
  uint32 ownSetup = 0;
  uint32 inputs = 0;
  // The history (followHistory): the key of every frame from the start frame to this one
  // (historyKeyAt), and the mark this frame records of it (0: every earlier frame is given what
  // this one is).
  std::vector<uint64> historyKeys;
  uint64 history = 0;
  // The cook writes its frame into the node's cache: the whitewater in memory goes on only
  // from frames stepped with the history the scene gives them now (without a cache it steps
  // on with the settings as they change, as the artist tunes them).
  bool recordsFrames = false;
  // Why frame `frame` of the node's cache could not be read, when auto mode makes it again
  // (cachedFrameIsCurrent); "" otherwise.
  std::string damagedFrame;
  // Warnings of the source resolution, posted once the cook simulates.
  std::vector<std::string> notes;
  // The .oxc file the node's own parameter names at this time.
  std::string oxcFile;
  // The status note of an automatic source that passed over the solver's own particles.
  std::string sourceNote;

  OndrixWhitewaterDesc desc;
  OndrixWWEmitControlDesc emit;
  OndrixAirAdvectDesc air;
  bool didReset = false;

  // Query points of input 0 (emission mask and preview).
  UT_Array<float> queryPos, queryVel, queryMask;
  bool hasVelocity = false, hasMask = false;

  int32 substeps = 2;
  bool inheritTimeScale = false;
  float ownTs = 1.0f;  // the node's own time scale of this frame, max(0, time_scale)
  float ts = 1.0f;     // the time scale of this frame, the upstream one included
  float dt = 0.0f;  // ts * frameStep
  double stepMs = 0.0;

  // The last frame this cook's stepping has passed (stepped, or skipped for lack of a file or
  // a time step); INT32_MIN before the first.
  int32 steppedThrough = INT32_MIN;
  // After a reset past the start frame: the earlier frames the replay stepped from files and
  // those it found no file for.
  int32 replayedFrames = 0;
  int32 missingFrames = 0;
};

}  // namespace Maelo_Ondrix
