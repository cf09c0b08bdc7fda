// The solver node's disk cache: the shared node cache (versioned folder, configuration at
// every cook, bake, clear) with the solver's channels and state; the cache steps of the cook
// (playback decision, playback of a frame, frame writes); and the three cache buttons.
//
// Each frame is written with its signature (computeFrameSignature) in its own header, so
// that playback tells, frame by frame, whether this scene would write that frame: a folder
// that two scenes wrote into, or whose inputs move from frame to frame, shows out of date
// exactly on the frames the current scene did not write. Frames written before frames carried
// a signature are judged by the folder's signature file as they were then. Such a frame is
// played with a warning that names its file and the cause: another set-up, another node set
// to the same folder, or a write of this node's that failed.
//
// Every frame file carries the run of the simulation it belongs to beside the set-up half
// (common/OndrixRunSignature.h), and playback publishes the file's run, so that what plays from
// disk names the simulation it shows. A frame is made by every frame before it: in auto mode it
// is current only when its run is also the one this scene chains up to it over the set-ups of
// all its frames from the start frame. Those set-ups are recorded as the cooks see them
// (simulating, judging): what the input stage read of the inputs each frame uses, so that the
// parameters, evaluated again, give the set-up. A frame the record lacks has those inputs cooked
// at its time, as stepping cooks them, in a long operation that shows progress and that the
// user may interrupt. Read mode cooks no input at another time: it judges the run where the
// record covers the frames before, and the set-up half alone elsewhere.
//
// A frame whose write failed (at once, or later in the cache's background writer, found by
// reading back the signatures of the frames queued since) is kept as not written: the next
// cook that holds that frame's state writes it, and until then every cook names it.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include <GU/GU_Detail.h>
#include <OP/OP_Context.h>
#include <OP/OP_Error.h>
#include <SOP/SOP_Error.h>
#include <UT/UT_Interrupt.h>

#include "common/OndrixRunSignature.h"
#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace fs = std::filesystem;

namespace {

fs::path signaturePath(const std::string &folder, const std::string &prefix) {
  return ondrixUtf8ToPath(folder) / ondrixUtf8ToPath(prefix + ".oxc_sig");
}

}  // namespace

const NodeCacheTraits SOP_OndrixSolver::kCacheTraits = {
    "ondrix", 1, 1, 1, "Ondrix Solver Cache", "Solver Enable is turned off; enable the solver before caching.",
};

OndrixContextHandle SOP_OndrixSolver::cacheContext() { return ensureContext() ? myContext : nullptr; }
void SOP_OndrixSolver::postCacheError(const char *text) { addError(SOP_MESSAGE, text); }
void SOP_OndrixSolver::postCacheWarning(const char *text) { addWarning(SOP_MESSAGE, text); }
void SOP_OndrixSolver::postCacheMessage(const char *text) { addMessage(SOP_MESSAGE, text); }

void SOP_OndrixSolver::cacheChannels(fpreal64 t, uint32 &flip, uint32 &ww, uint32 &mesh) const {
  flip = evalInt("cache_flip", 0, t) != 0 ? 1 : 0;
  ww = evalInt("cache_ww", 0, t) != 0 ? 1 : 0;
  mesh = evalInt("cache_mesh", 0, t) != 0 ? 1 : 0;
}

// A cook at or before the start frame shows the start frame's state: only the start frame
// and the frames after it have files of their own.
int32 SOP_OndrixSolver::firstBakedFrame(fpreal64 t) const { return static_cast<int32>(evalInt("start_frame", 0, t)); }

// The bake simulates from the start: its first cook rebuilds.
void SOP_OndrixSolver::onBakeStarted() {
  myResetPending = true;
  myLastCookedFrame = INT32_MIN;
  myLastStep = -1;
}

void SOP_OndrixSolver::onBakeFinished(fpreal64 t, int mode) { refreshLastTelemetry(t, mode); }

// The files are gone: the simulation starts again at the next cook, and nothing shown so far
// may be kept.
void SOP_OndrixSolver::onCacheCleared() {
  forgetFramesHere();
  releaseSimHandles();
  myResetPending = true;
  myLastCookedFrame = INT32_MIN;
  myLastStep = -1;
  myCachedFrameInfo = CachedFrameInfo();
  myLastSignedFrame = SignedFrame();
  myShowingCache = false;
  myCacheOutOfDate = false;
  myCacheStaleCause = kStaleSetup;
  myCacheStaleNode.clear();
  myLastKey = DisplayCacheKey();
}

void SOP_OndrixSolver::refreshLastTelemetry(fpreal64 t, int mode) {
  if (!myContext || myLastCookedFrame == INT32_MIN) return;
  updateLiveTelemetry(myLastCookedFrame, myOutFlipCount, myOutWwCount, static_cast<int>(evalInt("output_mode", 0, t)),
                      evalClosedBoundariesMask(t), evalInt("enable", 0, t) != 0, mode, myShowingCache, false,
                      myCacheOutOfDate);
}

void SOP_OndrixSolver::resolveVersionedCacheLocation(fpreal64 t, std::string &folder, std::string &prefix,
                                                     int &version) const {
  resolveNodeCacheLocation(t, folder, prefix, version);
}

bool SOP_OndrixSolver::syncCacheConfig(fpreal64 t, int &mode, std::string &folder, std::string &prefix) {
  if (!syncNodeCacheConfig(t, mode, folder, prefix)) return false;
  followCacheLocation(folder, prefix);
  return true;
}

bool SOP_OndrixSolver::mustRewriteHeldFrame(const CookState &cs, int32 frame) const {
  if (myBaking || (cs.cacheMode != ONDRIX_CACHE_MODE_WRITE && cs.cacheMode != ONDRIX_CACHE_MODE_AUTO)) return false;
  return unwrittenFrameReason(frame) != nullptr;
}

void SOP_OndrixSolver::warnUnwrittenFrames(const CookState &cs) {
  // A bake reports the frames of its range that did not reach the disk itself.
  if (cs.cacheMode == ONDRIX_CACHE_MODE_OFF || myBaking) return;
  const std::map<int32, std::string> &frames = unwrittenFrames();
  if (frames.empty()) return;
  const std::string list = unwrittenFrameList();
  const std::string text = std::string("Ondrix cache: ") + (frames.size() == 1 ? "frame " : "frames ") + list +
                           " of this simulation " + (frames.size() == 1 ? "is" : "are") + " not on disk in " +
                           cs.cacheDir + " (" + frames.begin()->second + "): " +
                           (frames.size() == 1 ? "its file is" : "their files are") +
                           " missing or an earlier run's. Simulate from the start frame again in Write mode, or "
                           "click Cache, to write " + (frames.size() == 1 ? "it." : "them.");
  addWarning(SOP_MESSAGE, text.c_str());
}

void SOP_OndrixSolver::warnStaleFrame(const CookState &cs) {
  const std::string file = ondrixCacheFramePath(cs.cacheDir, cs.cachePrefix, cs.frame);
  std::string text;
  switch (cs.staleCause) {
    case kStaleFailedWrite:
      text = "Ondrix cache: " + file + " is out of date: this node's write of the frame failed (" + cs.staleDetail +
             "), and the file is an earlier run's. Simulate it again in Write mode or click Clear Disk Cache.";
      break;
    case kStaleOtherNode:
      text = "Ondrix cache: " + file + " is out of date: node \"" + cs.staleDetail +
             "\" is set to the same folder and prefix, and the file is not this scene's. Give one of them another "
             "Cache Directory, File Prefix or Cache Version.";
      break;
    case kStaleHistory:
      text = "Ondrix cache: " + file +
             " is out of date: the frames before it were simulated with another set-up (other parameters or inputs "
             "at earlier frames). Bump Cache Version or click Clear Disk Cache to simulate it again.";
      break;
    default:
      text = "Ondrix cache: " + file +
             " is out of date: it was written by another set-up (other parameters or inputs). Bump Cache Version or "
             "click Clear Disk Cache to simulate it again.";
      break;
  }
  addWarning(SOP_MESSAGE, text.c_str());
}

bool SOP_OndrixSolver::readCacheSignature(const std::string &folder, const std::string &prefix, uint64 &hash) const {
  hash = 0;
  if (folder.empty() || !ondrixCachePrefixIsPlainName(prefix)) return false;
  const fs::path path = signaturePath(folder, prefix);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  std::ifstream in(path);
  if (!in) return false;
  unsigned long long value = 0;
  in >> std::hex >> value;
  if (in.fail()) return false;
  hash = value;
  return true;
}

void SOP_OndrixSolver::decidePlayback(OP_Context &context, OP_AutoLockInputs &inputs, CookState &cs) {
  cs.readFrame = false;
  cs.outOfDate = false;
  cs.fileSignature = 0;
  cs.fileRun = cs.fileRunBefore = 0;
  cs.staleCause = kStaleSetup;
  cs.staleDetail.clear();
  if (myBaking) return;
  if (cs.cacheMode == ONDRIX_CACHE_MODE_READ) {
    cs.readFrame = true;
  } else if (cs.cacheMode == ONDRIX_CACHE_MODE_AUTO && !cs.cacheDir.empty() &&
             ondrix_cache_frame_exists(myCache, cs.frame) == 1) {
    cs.readFrame = true;
  } else {
    return;
  }
  // Read mode as auto mode: a frame this scene would not write is said to be out of date. A
  // header that cannot be read (a missing file too) fails the frame's read, which reports it.
  uint32 signature = 0;
  if (ondrix_cache_frame_signature(myCache, cs.frame, &signature) < 0) return;
  cs.fileSignature = signature;
  if (signature != 0) {
    // The set-up half first; then the run half, which tells which simulation of that set-up
    // the frame belongs to. Frames of builds before the run half carry the whole set-up
    // signature instead, and are judged by it alone.
    const FrameInputsRead read = readFrameInputs(cs.t, cs.in);
    const uint32 setup = frameSignature(cs.t, cs.fpsInt, read);
    noteFrameSetUp(cs.frame, cs.t, cs.fpsInt, read);
    cs.outOfDate = setupOfSignature(signature) != foldSetupSignature(setup) && signature != setup;
    if (!cs.outOfDate && signature != setup && cs.frame >= cs.startFrame) {
      uint64 run = 0, before = 0;
      if (!expectedRunAt(context, inputs, cs, setup, cs.cacheMode == ONDRIX_CACHE_MODE_AUTO, run, before)) return;
      if (run != 0 && runMark(run) != runOfSignature(signature)) {
        cs.outOfDate = true;
        cs.staleCause = kStaleHistory;
      } else if (run != 0) {
        cs.fileRun = run;
        cs.fileRunBefore = before;
      }
    }
  } else {
    uint64 stored = 0;
    cs.outOfDate = readCacheSignature(cs.cacheDir, cs.cachePrefix, stored) &&
                   stored != computeSimParamHash(cs.t, cs.in[0], cs.in[1], cs.in[2], cs.in[3]);
  }
  if (!cs.outOfDate) return;
  if (const std::string *failed = unwrittenFrameReason(cs.frame)) {
    cs.staleCause = kStaleFailedWrite;
    cs.staleDetail = *failed;
  } else if (!cacheSharedWith().empty()) {
    cs.staleCause = kStaleOtherNode;
    cs.staleDetail = cacheSharedWith();
  }
}

OP_ERROR SOP_OndrixSolver::cookPlayback(CookState &cs) {
  if (myShowingCache && myLastCookedFrame == cs.frame && cs.key == myLastKey && gdp->getNumPoints() > 0 &&
      myCachedFrameInfo.valid)
    return error();

  OndrixCacheFrameView view;
  std::memset(&view, 0, sizeof(view));
  view.struct_size = sizeof(view);
  if (ondrix_cache_read_frame(myCache, cs.frame, &view) < 0) {
    // The frame is not on disk (or not readable): the guides alone, and the core's reason.
    const std::string reason = ondrix_get_last_error();
    gdp->clearAndDestroy();
    if (evalInt("show_domain_box", 0, cs.t) != 0) {
      bool fitted = false, custom = false;
      computeEffectiveDomain(cs.t, cs.in[0], cs.in[1], cs.in[2], myDomainMin, myDomainMax, fitted, custom);
      appendDomainGuideBox();
    }
    if (cs.key.showForceGuides && cs.key.enableInputForces) appendInputForceGuides(cs.in[3]);
    gdp->bumpDataIdsForAddOrRemove(true, true, true);
    addWarning(SOP_MESSAGE, reason.c_str());
    myShowingCache = true;
    myCacheOutOfDate = cs.outOfDate;
    myCacheStaleCause = cs.staleCause;
    myCacheStaleNode = cs.staleCause == kStaleOtherNode ? cs.staleDetail : std::string();
    myLastCookedFrame = cs.frame;
    myCachedFrameInfo.valid = false;
    myOutFlipCount = 0;
    myOutWwCount = 0;
    updateLiveTelemetry(cs.frame, 0, 0, cs.outputMode, cs.closedMask, true, cs.cacheMode, true, true, cs.outOfDate);
    return error();
  }

  // The file's domain, on the axes it gives one.
  for (int a = 0; a < 3; ++a) {
    if (!(view.extent[a] > 0.0f)) continue;
    myDomainMin[a] = view.origin[a];
    myDomainMax[a] = view.origin[a] + view.extent[a];
  }
  int64 flipCount = 0, wwCount = 0;
  // The runs judged, else the header's mark and the mark of the file before, taken at their word.
  myPlayedRunId = cs.fileRun;
  myPlayedRunBefore = cs.fileRunBefore;
  if (myPlayedRunId == 0) {
    myPlayedRunId = runOfSignature(cs.fileSignature);
    uint32 before = 0;
    if (cs.frame > cs.startFrame && ondrix_cache_frame_signature(myCache, cs.frame - 1, &before) >= 0)
      myPlayedRunBefore = runOfSignature(before);
  }
  if (!streamCachedFrameToGdp(cs.t, cs.renderFull, view, cs.in[3], flipCount, wwCount)) return error();

  refreshKeyDomainAndInputs(cs);
  myLastKey = cs.key;
  myShowingCache = true;
  myCacheFileReadMs = view.read_ms;
  myOutFlipCount = flipCount;
  myOutWwCount = wwCount;
  myLastCookedFrame = cs.frame;
  myCacheOutOfDate = cs.outOfDate;
  myCacheStaleCause = cs.staleCause;
  myCacheStaleNode = cs.staleCause == kStaleOtherNode ? cs.staleDetail : std::string();
  updateLiveTelemetry(cs.frame, flipCount, wwCount, cs.outputMode, cs.closedMask, true, cs.cacheMode, true, false,
                      cs.outOfDate);
  return error();
}

bool SOP_OndrixSolver::keepsFrameOnDisk(const CookState &cs, int32 frame) const {
  return cs.cacheMode == ONDRIX_CACHE_MODE_AUTO && myCache && ondrix_cache_frame_exists(myCache, frame) == 1;
}

void SOP_OndrixSolver::chainRunFrame(int32 frame, bool starts, fpreal64 setupTime, int fpsInt,
                                     const GU_Detail *const in[4], bool atItsTime) {
  const FrameInputsRead read = readFrameInputs(setupTime, in);
  const uint32 setup = frameSignature(setupTime, fpsInt, read);
  if (atItsTime) noteFrameSetUp(frame, setupTime, fpsInt, read);
  myRunBefore = starts ? 0 : myRunId;
  myRunId = starts ? runStart(frame, setup) : runNext(myRunId, setup);
  myHeldSignature = composeRunSignature(myRunId, setup);
}

void SOP_OndrixSolver::noteFrameSetUp(int32 frame, fpreal64 t, int fpsInt, const FrameInputsRead &read) {
  myFrameSetUps.note(frame, fpsInt, {inputsUsedAt(t), read});
}

bool SOP_OndrixSolver::expectedRunAt(OP_Context &context, OP_AutoLockInputs &inputs, CookState &cs,
                                     uint32 frameSetup, bool mayCookInputs, uint64 &run, uint64 &runBefore) {
  run = runBefore = 0;
  myHistoryMs = 0.0;
  auto timeOf = [&](int32 g) { return (static_cast<fpreal64>(g) - 1.0) / cs.fps; };
  // The frames before whose inputs the record lacks, or has of other inputs than those used there.
  std::vector<int32> missing;
  for (int32 g = cs.startFrame; g < cs.frame; ++g) {
    if (!myFrameSetUps.find(g, inputsUsedAt(timeOf(g)))) missing.push_back(g);
  }
  if (!missing.empty()) {
    if (!mayCookInputs) return true;
    if (!readInputsAtEarlierFrames(context, inputs, cs, missing)) return false;
  }
  uint64 chained = 0;
  for (int32 g = cs.startFrame; g < cs.frame; ++g) {
    const auto *it = myFrameSetUps.find(g);
    if (!it) return true;
    const uint32 setup = frameSignature(timeOf(g), cs.fpsInt, it->value);
    chained = g == cs.startFrame ? runStart(g, setup) : runNext(chained, setup);
  }
  runBefore = chained;
  run = cs.frame == cs.startFrame ? runStart(cs.frame, frameSetup) : runNext(chained, frameSetup);
  return true;
}

bool SOP_OndrixSolver::readInputsAtEarlierFrames(OP_Context &context, OP_AutoLockInputs &inputs, CookState &cs,
                                                 const std::vector<int32> &frames) {
  const auto start = std::chrono::steady_clock::now();
  bool ok = true, interrupted = false, elsewhere = false;
  size_t done = 0;
  {
    // Without the host's interrupt object nothing shows progress, and nothing can interrupt.
    const std::string title =
        "Ondrix solver: reading the inputs at the frames before frame " + std::to_string(cs.frame);
    UT_Interrupt *boss = UTgetInterrupt();
    std::unique_ptr<UT_AutoInterrupt> progress(boss ? new UT_AutoInterrupt(title.c_str(), boss) : nullptr);
    for (; done < frames.size(); ++done) {
      if (progress && progress->wasInterrupted(static_cast<int>(done * 100 / frames.size()))) {
        interrupted = true;
        break;
      }
      const fpreal64 tg = (static_cast<fpreal64>(frames[done]) - 1.0) / cs.fps;
      const uint32 used = inputsUsedAt(tg);
      OP_Context at(tg);
      const GU_Detail *in[4] = {nullptr, nullptr, nullptr, nullptr};
      // An input that fails to cook at an earlier frame fails the cook, as it fails a step there.
      for (int i = 0; ok && i < 4; ++i) {
        if (!cs.connected[i] || ((used >> i) & 1u) == 0) continue;
        elsewhere = true;
        inputs.unlockInput(i);
        if (inputs.lockInput(i, at) >= UT_ERROR_ABORT) ok = false;
        else in[i] = inputGeo(i, at);
      }
      if (!ok) break;
      noteFrameSetUp(frames[done], tg, cs.fpsInt, readFrameInputs(tg, in));
    }
  }
  if (elsewhere) {
    inputs.unlock();
    if (inputs.lock(context) >= UT_ERROR_ABORT) ok = false;
    for (int i = 0; i < 4; ++i) cs.in[i] = cs.connected[i] && ok ? inputGeo(i, context) : nullptr;
  }
  myHistoryMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!ok) return false;
  if (interrupted) {
    cs.inputsAtCookTime = true;
    reportInterruptedCook("Interrupted at frame " + std::to_string(cs.frame) + " while its cached file was checked: " +
                          "the inputs were read at " + std::to_string(done) + " of the " +
                          std::to_string(frames.size()) + " earlier frames it needs, and cooking frame " +
                          std::to_string(cs.frame) + " again goes on from there.");
    return false;
  }
  const std::string text = historyCookMessage("Ondrix cache", "the inputs were", frames.size(), myHistoryMs, cs.frame);
  if (!text.empty()) addMessage(SOP_MESSAGE, text.c_str());
  return true;
}

void SOP_OndrixSolver::reportInterruptedCook(const std::string &text) {
  opLocalError(OP_ERR_INTERRUPTED, text.c_str());
  gdp->clearAndDestroy();
  gdp->bumpDataIdsForAddOrRemove(true, true, true);
  myLastKey = DisplayCacheKey();
}

bool SOP_OndrixSolver::writeCacheFrame(CookState &cs, int32 frameNumber, float time) {
  if (cs.cacheMode != ONDRIX_CACHE_MODE_WRITE && cs.cacheMode != ONDRIX_CACHE_MODE_AUTO) return true;
  if (myBaking) {
    // Only the frames of the bake's range and step.
    const int64 offset = static_cast<int64>(frameNumber) - myBakeStart;
    if (frameNumber < myBakeStart || frameNumber > myBakeEnd || offset % myBakeStep != 0) return true;
  }
  if (keepsFrameOnDisk(cs, frameNumber)) return true;
  const uint32 signature = myHeldSignature;
  if (ondrix_cache_write_frame_signed(myCache, myFluid, myWhitewater, frameNumber, time, signature) < 0) {
    // Kept as not written: the next cook that holds this frame's state writes it.
    const std::string reason = ondrix_get_last_error();
    unwrittenFrames()[frameNumber] = reason;
    const std::string text = "Ondrix cache: frame " + std::to_string(frameNumber) + " was not written" +
                             (cs.cacheDir.empty() ? std::string() : " to " + cs.cacheDir) + ": " + reason;
    addError(SOP_MESSAGE, text.c_str());
    return false;
  }
  myLastSignedFrame = SignedFrame{cs.cacheDir, cs.cachePrefix, frameNumber, signature};
  noteFrameQueued(frameNumber, signature);
  return true;
}

int SOP_OndrixSolver::onCacheToDisk(void *data, int, fpreal64 t, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixSolver *>(data);
  return node ? node->bakeNodeCache(t) : 0;
}

int SOP_OndrixSolver::onClearCache(void *data, int, fpreal64 t, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixSolver *>(data);
  return node ? node->clearNodeCache(t) : 0;
}

int SOP_OndrixSolver::onFlushCache(void *data, int, fpreal64 t, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixSolver *>(data);
  if (!node) return 0;
  if (!node->myCache) return 1;
  std::string failure;
  if (node->flushNodeCache(&failure) < 0) {
    node->addError(SOP_MESSAGE, failure.c_str());
    return 0;
  }
  // The mode as the parameter gives it: the queue counts show in write and auto mode.
  node->refreshLastTelemetry(t, static_cast<int>(node->evalInt("cache_mode", 0, t)));
  return 1;
}

}  // namespace Maelo_Ondrix
