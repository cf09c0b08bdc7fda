// The whitewater node's cook: show a frame of the node's cache, or resolve the liquid source
// (live token, .oxc file, input points or VDBs), reset when the run changed or time went
// back, send the run settings, step the whitewater over the frames since the last cook and
// stream its particles out, writing the node's cache on the way.
//
// The whitewater advances by the frames that passed since the last simulated one, so a
// jump forward or a bake with a frame step keeps it in time with the liquid: .oxc frames in
// between are stepped from their own files; other sources, whose liquid is only known now,
// take the missing frame steps on the current liquid, at most kMaxCatchUpFrames of them. A
// run that starts past its start frame replays the liquid's files from the start frame where
// they exist (the .oxc sequence, or the solver's files beside the live fluid) and otherwise
// warns that it started without the frames before it. An interrupt between frames leaves the
// frame unsimulated: nothing is written or recorded, and the next cook starts the whitewater
// over; a failure between frames keeps the frames stepped before it, so that no frame is
// stepped twice.
//
// Each run (from one reset to the next) has an identity of its own, written into every frame
// of the node's cache, so that a cache holding frames of two runs tells them apart.
#include "whitewater/SOP_OndrixWhitewaterCook.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include <CH/CH_Manager.h>
#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <OP/OP_AutoLockInputs.h>
#include <OP/OP_Director.h>
#include <SOP/SOP_Error.h>
#include <UT/UT_Interrupt.h>

#include "common/OndrixGdpExtraction.h"
#include "common/OndrixParmValues.h"
#include "common/OndrixPointHelpers.h"

namespace Maelo_Ondrix {

namespace {

// Time steps at or below this step nothing.
constexpr float kMinStepDt = 1e-6f;
// Frame steps a jump forward takes at most on a liquid known only at the current frame.
constexpr int32 kMaxCatchUpFrames = 48;

const char *sourceTag(int source) {
  switch (source) {
    case kSourceLive:
      return "[ZERO-COPY LIVE]";
    case kSourceOxc:
      return "[POST-SIM .OXC]";
    case kSourceHostPoints:
      return "[GENERIC POINTS]";
    case kSourceVdbFields:
      return "[HOUDINI VDB]";
    default:
      return "[AUTO]";
  }
}

// The signatures in the headers of the solver's frame files <folder>/<prefix>_<frame>.oxc,
// read through one cache object of that folder and prefix, made at the first file asked for.
class SolverFileSignatures {
 public:
  explicit SolverFileSignatures(OndrixContextHandle context) : myContext(context) {}
  ~SolverFileSignatures() {
    if (myReader) ondrix_destroy_cache(myReader);
  }
  SolverFileSignatures(const SolverFileSignatures &) = delete;
  SolverFileSignatures &operator=(const SolverFileSignatures &) = delete;

  // The signature the file at `path` carries (0 for a file written without one); false when
  // its name is not of a frame file or its header cannot be read.
  bool read(const std::string &path, uint32 &signature) {
    std::string folder, prefix;
    int32 frame = 0;
    if (!splitCacheFramePath(path, folder, prefix, frame)) return false;
    if (!myReader || folder != myFolder || prefix != myPrefix) {
      if (myReader) ondrix_destroy_cache(myReader);
      myReader = openCacheFrameReader(myContext, folder, prefix);
      if (myReader == nullptr) return false;
      myFolder = folder;
      myPrefix = prefix;
    }
    uint32_t onDisk = 0;
    if (ondrix_cache_frame_signature(myReader, frame, &onDisk) < 0) return false;
    signature = onDisk;
    return true;
  }

 private:
  OndrixContextHandle myContext;
  OndrixCacheHandle myReader = nullptr;
  std::string myFolder, myPrefix;
};

// max(0, v), NaN as 0.
float nonNegative(float v) { return v > 0.0f ? v : 0.0f; }

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
         1e6;
}

// A new run identity with bit 0 clear and some other bit set: unlike any other run of this
// process (a counter) or of another session (the clock and a random seed of the process).
uint32 newRunIdentity() {
  static const uint64 seed = [] {
    uint64 v = static_cast<uint64>(std::chrono::system_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      v ^= (static_cast<uint64>(device()) << 32) ^ device();
    } catch (...) {  // no random device: the clock alone
    }
    return v;
  }();
  static std::atomic<uint64> counter{0};
  uint64 x = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  const uint32 id = static_cast<uint32>(x ^ (x >> 32)) & ~1u;
  return id != 0 ? id : 2u;
}

}  // namespace

void SOP_OndrixWhitewater::clearOutput() {
  gdp->clearAndDestroy();
  gdp->bumpDataIdsForAddOrRemove(true, true, true);
}

void SOP_OndrixWhitewater::writeTimeScaleAttribute(float ts) {
  GA_Attribute *attr = gdp->addFloatTuple(GA_ATTRIB_DETAIL, "ondrix_time_scale", 1, GA_Defaults(1.0));
  GA_RWHandleF(attr).set(GA_DETAIL_OFFSET, ts);
  attr->bumpDataId();
}

OP_ERROR SOP_OndrixWhitewater::showCachedFrame(fpreal64 t, int32 frame, bool full, bool checkRun) {
  OndrixCacheFrameView view;
  std::memset(&view, 0, sizeof(view));
  view.struct_size = sizeof(view);
  if (ondrix_cache_read_frame(myCache, frame, &view) < 0) {
    const std::string message = ondrix_get_last_error();
    clearOutput();
    addWarning(SOP_MESSAGE, message.c_str());
    showingCachedFrame = true;
    updateCacheReadTelemetry(frame, nullptr, 0, 0, 0, 0, 0, 0.0, true, message.c_str());
    return error();
  }
  uint64 count = 0, bubbles = 0, foam = 0, spray = 0;
  double buildMs = 0.0;
  if (streamCachedWwToGdp(t, full, view, count, bubbles, foam, spray, buildMs)) {
    writeTimeScaleAttribute(nonNegative(static_cast<float>(evalFloat("time_scale", 0, t))));
    showingCachedFrame = true;
    updateCacheReadTelemetry(frame, &view, count, bubbles + foam + spray, bubbles, foam, spray, buildMs, false,
                             nullptr);
    // Only the header is read again. Frames of another run are still shown (the cache is what
    // there is), but not as frames of the run the whitewater holds.
    uint32 signature = 0;
    if (checkRun && ondrix_cache_frame_signature(myCache, frame, &signature) >= 0) {
      char text[256];
      text[0] = '\0';
      if (myRunId != 0 && signature != myRunId)
        std::snprintf(text, sizeof(text),
                      "Frame %d of the whitewater cache is of another run than the whitewater simulated now; "
                      "clear the disk cache or cache again to make them one.",
                      frame);
      else if (signature != 0 && (signature & 1u) == 0)
        std::snprintf(text, sizeof(text),
                      "Frame %d of the whitewater cache is of a whitewater that started again past its start "
                      "frame without the frames before it.",
                      frame);
      if (text[0] != '\0') addWarning(SOP_MESSAGE, text);
    }
  }
  return error();
}

void SOP_OndrixWhitewater::recordSimulatedFrame(const CookState &s, int32 frame) {
  showingCachedFrame = false;
  lastStartFrame = s.startFrame;
  lastSimFrame = frame;
  lastMaxParticles = s.desc.max_particles;
  lastRandomSeed = s.desc.random_seed;
  lastSourceMode = s.source;
  lastLiveToken = s.up.liveToken;
}

void SOP_OndrixWhitewater::keepSteppedFrames(const CookState &s) {
  if (resetRequested) return;  // the whitewater starts over anyway
  if (s.steppedThrough != INT32_MIN)
    recordSimulatedFrame(s, s.steppedThrough);
  else if (s.didReset)
    requestSimulationReset();
}

void SOP_OndrixWhitewater::warnRestartedRun(const CookState &s) {
  char text[256];
  if (s.missingFrames > 0 && s.replayedFrames > 0)
    std::snprintf(text, sizeof(text),
                  "The whitewater started again at frame %d without %d of the %d frames before it (no liquid file "
                  "of this simulation to replay them from).",
                  s.frame, s.missingFrames, s.missingFrames + s.replayedFrames);
  else
    std::snprintf(text, sizeof(text), "The whitewater started again at frame %d without the frames before it.",
                  s.frame);
  std::string message = text;
  if (!myRestartCause.empty()) message += " " + myRestartCause;
  addWarning(SOP_MESSAGE, message.c_str());
}

// Host memory running out anywhere in the cook (the emission queries read, the output built,
// the cache frame shown) ends it with an empty output and an error instead of leaving the
// plug-in through the host; a frame already stepped stays recorded as stepped.
OP_ERROR SOP_OndrixWhitewater::cookMySop(OP_Context &context) {
  try {
    return cookWhitewater(context);
  } catch (const std::bad_alloc &) {
    clearOutput();
    addError(SOP_MESSAGE, "Not enough memory to cook the Ondrix whitewater.");
    return error();
  }
}

OP_ERROR SOP_OndrixWhitewater::cookWhitewater(OP_Context &context) {
  // The output follows the time: every new frame cooks again.
  flags().setTimeDep(true);
  CookState s;
  s.t = context.getTime();
  const fpreal64 t = s.t;
  s.fps = OPgetDirector()->getChannelManager()->getSamplesPerSec();
  s.frame = ondrixFrameAtTime(t, s.fps);
  s.frameStep = 1.0f / static_cast<float>(ondrixFrameRate(s.fps));
  const int32 frame = s.frame;

  if (evalInt("enable", 0, t) == 0) {
    clearOutput();
    if (ensureWhitewater()) updateTelemetry("[DISABLED]", frame, 0, 0.0, 0.0, 0.0, false, nullptr);
    return error();
  }

  int cacheMode = 0;
  std::string cacheDir, cachePrefix;
  if (!syncCacheConfig(t, cacheMode, cacheDir, cachePrefix)) return error();
  reportCacheWriteFailures();
  const bool full = evalInt("full_res_render", 0, t) != 0 && isCookingRender();
  // A frame of the node's cache is shown before the inputs are locked, so nothing upstream
  // cooks for it and the whitewater object stays as it is.
  if (!myBaking &&
      (cacheMode == 2 || (cacheMode == 3 && !cacheDir.empty() && ondrix_cache_frame_exists(myCache, frame) == 1)))
    return showCachedFrame(t, frame, full, cacheMode == 3);

  OP_AutoLockInputs inputs(this);
  if (inputs.lock(context) >= UT_ERROR_ABORT) return error();
  if (!ensureWhitewater()) return error();

  const int64 sourceMode = evalInt("source_mode", 0, t);
  s.startFrame = static_cast<int32>(clampOrLow(evalInt("start_frame", 0, t), INT32_MIN + 1LL, INT32_MAX - 1LL));
  UT_String oxcFileText;
  evalString(oxcFileText, "oxc_file", 0, t);
  const std::string oxcFile = oxcFileText.toStdString();
  s.in0 = inputGeo(0, context);
  s.in1 = inputGeo(1, context);
  s.up = readUpstreamSolverAttributes(s.in0);
  // The automatic source takes the live fluid only for the solver's output as the solver
  // wrote it, while the fluid is still at its frame; a changed input (moved, merged, points
  // deleted) passes over the solver's fluid and its file for its own points.
  const UpstreamLiveCheck live = checkUpstreamLive(s.in0, s.up, myUpstreamPrints);
  s.tokenValid = live.tokenValid;
  s.tokenCurrent = live.takesLive();
  s.upTimeScalePresent = s.up.hasTimeScale && std::isfinite(s.up.timeScale);
  s.upTimeScale = s.upTimeScalePresent ? nonNegative(s.up.timeScale) : 1.0f;

  // The .oxc file, then the source. The solver's file is read only while it is still the
  // frame input 0 was made from.
  const bool oxcFileExists = fileExistsUtf8(oxcFile);
  const bool upstreamFileExists = fileExistsUtf8(s.up.cachePath);
  std::string upstreamFileWarning;
  auto upstreamFileIsTheFrame = [&] {
    if (upstreamCacheFileIsTheFrame(contextHandle, s.up, upstreamFileWarning)) return true;
    addWarning(SOP_MESSAGE, upstreamFileWarning.c_str());
    return false;
  };
  std::string sourceNote;
  s.oxcPath = oxcFileExists ? oxcFile : upstreamFileExists ? s.up.cachePath : oxcFile;
  if (sourceMode >= 1 && sourceMode <= 4) {
    s.source = static_cast<int>(sourceMode);
    if (s.source == kSourceLive && live.movedOn())
      addWarning(SOP_MESSAGE, liveFrameWarning(live, "steps on").c_str());
    if (s.source == kSourceOxc && !oxcFileExists && upstreamFileExists && !upstreamFileIsTheFrame()) {
      clearOutput();
      updateTelemetry(sourceTag(kSourceOxc), frame, 0, 0.0, 0.0, 0.0, true, upstreamFileWarning.c_str());
      return error();
    }
  } else if (s.tokenCurrent) {
    s.source = kSourceLive;
  } else if (live.unchanged && upstreamFileExists && upstreamFileIsTheFrame()) {
    s.source = kSourceOxc;
    s.oxcPath = s.up.cachePath;
  } else if (s.in0 && hasLiquidVdbOnGdp(s.in0, nullptr, nullptr)) {
    s.source = kSourceVdbFields;
    if (!live.unchanged) sourceNote = changedUpstreamNote("stepping on its VDBs");
  } else if (liquidPointCount(s.in0) > 0) {
    s.source = kSourceHostPoints;
    if (!live.unchanged)
      sourceNote = changedUpstreamNote("stepping on its " + std::to_string(liquidPointCount(s.in0)) + " points");
  } else if (oxcFileExists) {
    s.source = kSourceOxc;
    s.oxcPath = oxcFile;
  } else {
    clearOutput();
    updateTelemetry("[AUTO]", frame, 0, 0.0, 0.0, 0.0, true,
                    "Waiting for live token, .oxc file, Houdini VDBs, or input points");
    return error();
  }
  s.oxcFromUpstream = s.source == kSourceOxc && s.oxcPath != oxcFile && s.oxcPath == s.up.cachePath;
  s.tag = sourceTag(s.source);
  s.external = s.source == kSourceHostPoints || s.source == kSourceVdbFields;

  auto earlyExit = [&] {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return error();
  };

  std::memset(&s.desc, 0, sizeof(s.desc));
  fillWhitewaterDesc(t, s.desc);
  // Another live token than the last one is another fluid or another run of it (a rebuild, a
  // reset, a lost step, another solver): a new upstream fluid is another simulation, so its
  // whitewater starts over rather than stepping the old run's particles on the new liquid.
  const bool reset = resetRequested || s.source != lastSourceMode || s.startFrame != lastStartFrame ||
                     s.desc.max_particles != lastMaxParticles || s.desc.random_seed != lastRandomSeed ||
                     frame <= s.startFrame || lastSimFrame == INT32_MIN || lastSimFrame > frame ||
                     (s.source == kSourceLive && s.up.liveToken != lastLiveToken);
  if (reset) {
    if (ondrix_ww_reset(whitewaterHandle, &s.desc) < 0) return earlyExit();
    resetRequested = false;
    extDomainValid = false;
    s.didReset = true;
    // A run from the start frame holds every frame from it; one further on does once the
    // replay has stepped them all.
    myRunId = newRunIdentity() | (frame <= s.startFrame ? 1u : 0u);
  }

  OndrixAirAdvectDesc air;
  std::memset(&air, 0, sizeof(air));
  fillAirAdvectDesc(t, air);
  if (ondrix_ww_set_air_advect_config(whitewaterHandle, &air) < 0) return earlyExit();
  std::memset(&s.emit, 0, sizeof(s.emit));
  fillWwEmitControlDesc(t, s.emit);
  if (ondrix_ww_set_emit_control(whitewaterHandle, &s.emit) < 0) return earlyExit();

  const bool preview = evalInt("ww_visualize_emission", 0, t) != 0;
  if (s.in0 && (preview || s.in0->findPointAttribute("ww_emit")))
    extractFlipQueryPointsAndMask(s.in0, s.queryPos, s.queryVel, s.queryMask, s.hasVelocity, s.hasMask);
  const bool sendMask = s.hasMask && !s.queryMask.isEmpty();
  if (ondrix_ww_set_emit_mask_points(whitewaterHandle, sendMask ? s.queryPos.data() : nullptr,
                                     sendMask ? s.queryMask.data() : nullptr,
                                     sendMask ? static_cast<int32>(std::min<exint>(s.queryMask.size(), INT32_MAX))
                                              : 0) < 0)
    return earlyExit();
  const bool inheritBounds = evalInt("inherit_flip_bounds", 0, t) != 0;
  if (ondrix_ww_set_domain_boundaries(whitewaterHandle, inheritBounds ? 1 : 0, s.up.closedMask) < 0)
    return earlyExit();

  if (s.external)
    computeExternalDomain(t, s.didReset, s.in0, s.in1, s.source == kSourceVdbFields, s.up.dx,
                          inheritBounds && s.up.hasOrigin, inheritBounds && s.up.hasSize, s.up.origin, s.up.size);
  if (!uploadColliderInput(t, s.in1, s.external)) return error();

  s.substeps = static_cast<int32>(clampOrLow(evalInt("ww_substeps", 0, t), 1LL, 4LL));
  s.inheritTimeScale = evalInt("inherit_solver_time_scale", 0, t) != 0;
  s.ts = nonNegative(static_cast<float>(evalFloat("time_scale", 0, t)));
  if (s.inheritTimeScale && s.upTimeScalePresent) s.ts *= s.upTimeScale;
  s.dt = s.ts * s.frameStep;

  if (preview) return cookEmissionPreview(s);

  // Step decision: a reset (a new upstream fluid among its causes) or a new frame steps; an
  // unchanged frame only updates the parameters, also after a frame of the cache was shown,
  // since showing it left the whitewater at the frame it holds.
  const auto start = std::chrono::steady_clock::now();
  const bool needStep = s.didReset || lastSimFrame != frame;
  OndrixResult r = ONDRIX_OK;
  if (needStep && s.dt > kMinStepDt) {
    if (!stepSource(s, r)) {
      keepSteppedFrames(s);
      return error();
    }
    s.stepMs = msSince(start);
  } else {
    r = ondrix_whitewater_update_params(whitewaterHandle, &s.desc);
  }
  if (r < 0) {
    const std::string message = ondrix_get_last_error();
    if (r == ONDRIX_ERR_NOT_INITIALIZED) {
      // The core dropped the particles that a step failing part way had left half done: the
      // next cook starts the whitewater over instead of taking what is left for this frame,
      // and says why.
      requestSimulationReset();
      myRestartCause = message;
    } else {
      // The frames stepped before the failure stay stepped: the next cook goes on from them.
      keepSteppedFrames(s);
    }
    clearOutput();
    addError(SOP_MESSAGE, message.c_str());
    updateTelemetry(s.tag, frame, 0, s.stepMs, 0.0, 0.0, true, message.c_str());
    return error();
  }

  if ((cacheMode == 1 || cacheMode == 3) && myCache) {
    OndrixTelemetryInfo info;
    std::memset(&info, 0, sizeof(info));
    info.struct_size = sizeof(info);
    const float stamp = ondrix_whitewater_get_telemetry(whitewaterHandle, &info) >= 0
                            ? static_cast<float>(info.sim_time_s)
                            : static_cast<float>(std::max(0, frame - s.startFrame)) * s.frameStep;
    if (ondrix_cache_write_frame_signed(myCache, nullptr, whitewaterHandle, frame, stamp, myRunId) < 0)
      addWarning(SOP_MESSAGE, ondrix_get_last_error());
  }

  // The whitewater now holds this frame: recorded before the output is built, so that a
  // failed download or output does not step the frame again at the next cook.
  recordSimulatedFrame(s, frame);
  if (s.didReset) {
    if (frame > s.startFrame && (myRunId & 1u) == 0) warnRestartedRun(s);
    myRestartCause.clear();
  }

  int64 count = 0;
  double downloadMs = 0.0, buildMs = 0.0;
  if (!streamWwToGdp(t, full, count, downloadMs, buildMs)) return error();
  writeTimeScaleAttribute(s.ts);
  updateTelemetry(s.tag, frame, count, s.stepMs, downloadMs, buildMs, true,
                  sourceNote.empty() ? nullptr : sourceNote.c_str());
  return error();
}

bool SOP_OndrixWhitewater::stepSource(CookState &s, OndrixResult &r) {
  const int32 frame = s.frame;
  // The frames this cook advances: one after a reset or at an unchanged frame, else every
  // frame since the last simulated one.
  const int64 gap = !s.didReset && lastSimFrame != INT32_MIN && lastSimFrame < frame
                        ? static_cast<int64>(frame) - lastSimFrame
                        : 1;

  // A reset past the start frame replays the frames before from the liquid's files.
  const bool replay = s.didReset && s.startFrame < frame;
  if (s.source == kSourceOxc) {
    const int32 first = replay ? s.startFrame : static_cast<int32>(frame - gap + 1);
    return stepOxcFrames(s, first, r);
  }
  if (replay && s.source == kSourceLive) {
    // Without the solver's files there is nothing to replay the frames before from.
    if (s.up.cachePath.empty()) {
      s.missingFrames = frame - s.startFrame;
    } else {
      if (!stepFileFrames(s, s.startFrame, r)) return false;
      if (r < 0) return true;
    }
  }

  // Every other source steps the current liquid; the earlier frames of a jump take the time
  // steps of their own frames.
  const int64 steps = std::min<int64>(gap, kMaxCatchUpFrames);
  std::vector<float> dts;
  std::vector<int32> dtFrames;
  for (int64 k = steps - 1; k >= 1; --k) {
    const fpreal64 tf = static_cast<fpreal64>(frame - k - 1) / s.fps;
    float dtf = nonNegative(static_cast<float>(evalFloat("time_scale", 0, tf)));
    if (s.inheritTimeScale && s.upTimeScalePresent) dtf *= s.upTimeScale;
    dtf *= s.frameStep;
    if (dtf > kMinStepDt) {
      dts.push_back(dtf);
      dtFrames.push_back(static_cast<int32>(frame - k));
    }
  }
  dts.push_back(s.dt);
  dtFrames.push_back(frame);

  UT_Array<float> pos, vel, pscale;
  std::vector<float> phi, vx, vy, vz;
  bool hasVel = false;
  // The arrays grow with the input: host memory running out is the node's error.
  auto outOfMemory = [&](const char *message) {
    clearOutput();
    addError(SOP_MESSAGE, message);
    updateTelemetry(s.tag, frame, 0, 0.0, 0.0, 0.0, true, message);
    return false;
  };
  if (s.source == kSourceHostPoints) {
    if (liquidPointCount(s.in0) <= 0) {
      clearOutput();
      updateTelemetry(s.tag, frame, 0, 0.0, 0.0, 0.0, true, "No input points");
      return false;
    }
    bool hasPscale = false;
    try {
      extractGenericPointsParallel(s.in0, pos, vel, pscale, hasVel, hasPscale);
    } catch (const std::bad_alloc &) {
      return outOfMemory("Not enough memory to read the points on Input 0.");
    }
    r = ondrix_whitewater_update_params(whitewaterHandle, &s.desc);
  } else if (s.source == kSourceVdbFields) {
    if (!s.in0 || !hasLiquidVdbOnGdp(s.in0, nullptr, nullptr)) {
      clearOutput();
      updateTelemetry(s.tag, frame, 0, 0.0, 0.0, 0.0, true, "No surface VDB found on Input 0");
      return false;
    }
    bool sampled = false;
    try {
      sampled = extractVdbColliderFromGdp(s.in0, extOrigin[0], extOrigin[1], extOrigin[2], extDx, extNx, extNy,
                                          extNz, 0.0f, 1.0f, false, phi, vx, vy, vz, hasVel);
    } catch (const std::bad_alloc &) {
      return outOfMemory("Not enough memory to read the liquid VDBs on Input 0.");
    }
    if (!sampled) {
      clearOutput();
      updateTelemetry(s.tag, frame, 0, 0.0, 0.0, 0.0, true, "Failed to sample liquid VDB fields");
      return false;
    }
    r = ondrix_whitewater_update_params(whitewaterHandle, &s.desc);
  }
  if (r < 0) return true;

  std::unique_ptr<UT_AutoInterrupt> scope;
  if (dts.size() > 1) scope.reset(new UT_AutoInterrupt("Stepping Ondrix Whitewater over the skipped frames"));
  for (size_t k = 0; k < dts.size(); ++k) {
    if (scope && scope->wasInterrupted()) {
      abandonInterruptedFrame(s);
      return false;
    }
    // The frames before this step's are passed (a failure leaves the whitewater as it was).
    if (k > 0) s.steppedThrough = dtFrames[k] - 1;
    const float dt = dts[k];
    if (s.source == kSourceLive) {
      r = ondrix_ww_step_from_live_token(whitewaterHandle, s.up.liveToken, dt, &s.desc, nullptr);
      if (r == ONDRIX_ERR_STALE_TOKEN) {
        clearOutput();
        addWarning(SOP_MESSAGE, "Upstream ondrix_live_token is stale or unavailable.");
        updateTelemetry(s.tag, frame, 0, 0.0, 0.0, 0.0, true, "Stale live token (upstream reset/destroyed)");
        return false;
      }
    } else if (s.source == kSourceHostPoints) {
      r = ondrix_ww_step_external_points(whitewaterHandle, pos.data(), hasVel ? vel.data() : nullptr,
                                         static_cast<int32>(std::min<exint>(pos.size() / 3, INT32_MAX)), extOrigin,
                                         extNx, extNy, extNz, extDx, dt, s.substeps);
    } else {
      r = ondrix_ww_step_external_fields(whitewaterHandle, phi.data(), hasVel ? vx.data() : nullptr,
                                         hasVel ? vy.data() : nullptr, hasVel ? vz.data() : nullptr, extOrigin, extNx,
                                         extNy, extNz, extDx, dt, s.substeps);
    }
    if (r < 0) break;
  }
  return true;
}

bool SOP_OndrixWhitewater::stepFileFrames(CookState &s, int32 first, OndrixResult &r) {
  r = ONDRIX_OK;
  if (first >= s.frame) return true;
  const bool replay = s.didReset && first == s.startFrame;
  // A replay from the solver's files takes only the frames of the simulation input 0 now
  // shows: a file signed by another set-up (left by a run before a rebuild, or by another
  // solver writing to the same folder) counts as missing. Unsigned files, or files of a
  // solver that publishes no signature, are taken at their word.
  const bool upstreamFiles = s.oxcFromUpstream || s.source == kSourceLive;
  const bool checkSignature = replay && upstreamFiles && s.up.hasCacheSignature && s.up.cacheSignature != 0;
  SolverFileSignatures signatures(contextHandle);
  auto ofThisSimulation = [&](const std::string &path) {
    if (!checkSignature) return true;
    uint32 signature = 0;
    if (!signatures.read(path, signature)) return false;
    return signature == 0 || signature == s.up.cacheSignature;
  };
  UT_AutoInterrupt scope("Replaying .oxc frames for Ondrix Whitewater");
  for (int32 f = first; f < s.frame; ++f) {
    if (scope.wasInterrupted()) {
      abandonInterruptedFrame(s);
      return false;
    }
    // Without input 0 the time scale is the node's own, as the replay has no upstream time.
    const fpreal64 tf = static_cast<fpreal64>(f - 1) / s.fps;
    float dtf = nonNegative(static_cast<float>(evalFloat("time_scale", 0, tf)));
    if (s.in0 && s.inheritTimeScale && s.upTimeScalePresent) dtf *= s.upTimeScale;
    dtf *= s.frameStep;
    if (dtf > kMinStepDt) {
      // The live fluid's earlier frames are the solver's files beside the one it names.
      std::string path;
      if (upstreamFiles) {
        path = upstreamCachePathOfFrame(s.source == kSourceLive ? s.up.cachePath : s.oxcPath, f - s.frame);
      } else {
        UT_String own;
        evalString(own, "oxc_file", 0, tf);
        path = own.toStdString();
      }
      if (path.empty() || !fileExistsUtf8(path) || !ofThisSimulation(path)) {
        ++s.missingFrames;
      } else {
        r = ondrix_ww_step_from_oxc(whitewaterHandle, path.c_str(), dtf, &s.desc, nullptr);
        if (r < 0) return true;
        ++s.replayedFrames;
      }
    }
    s.steppedThrough = f;
  }
  if (scope.wasInterrupted()) {
    abandonInterruptedFrame(s);
    return false;
  }
  // Every frame from the start frame was stepped: the run holds them all.
  if (replay && s.missingFrames == 0) myRunId |= 1u;
  return true;
}

bool SOP_OndrixWhitewater::stepOxcFrames(CookState &s, int32 first, OndrixResult &r) {
  if (!stepFileFrames(s, first, r)) return false;
  if (r < 0) return true;
  // The current frame always steps, so that a missing file reports its failure.
  r = ondrix_ww_step_from_oxc(whitewaterHandle, s.oxcPath.c_str(), s.dt, &s.desc, nullptr);
  return true;
}

void SOP_OndrixWhitewater::abandonInterruptedFrame(CookState &s) {
  char text[200];
  std::snprintf(text, sizeof(text),
                "Interrupted: frame %d was not simulated; the next cook starts the whitewater over.", s.frame);
  addWarning(SOP_MESSAGE, text);
  updateTelemetry(s.tag, s.frame, 0, 0.0, 0.0, 0.0, true, "Interrupted; frame not simulated");
  requestSimulationReset();
}

}  // namespace Maelo_Ondrix
