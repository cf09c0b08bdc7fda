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
// The whitewater follows one upstream simulation: the run identity the solver publishes (or
// the run half of the .oxc file's header); another one starts it over. Every frame of the
// node's cache is signed with that run and the node's own set-up, so that a frame of another
// run or set-up is never played as current: auto mode simulates it again, read mode says why
// it differs. Input 0 cooks also for a cached frame, which is what that check costs.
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
#include "common/OndrixRunSignature.h"
#include "common/OndrixColorRamps.h"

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

OP_ERROR SOP_OndrixWhitewater::showCachedFrame(fpreal64 t, int32 frame, bool full, const std::string &warning) {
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
    if (!warning.empty()) addWarning(SOP_MESSAGE, warning.c_str());
  }
  return error();
}

bool SOP_OndrixWhitewater::cachedFrameIsCurrent(const CookState &s, std::string &why) {
  why.clear();
  uint32 signature = 0;
  // A frame that cannot be read is shown as missing, which says why.
  if (ondrix_cache_frame_signature(myCache, s.frame, &signature) < 0) return true;
  // Frames written without a signature are taken at their word.
  if (signature == 0) return true;
  // `why` is the text of `format` with the frame number.
  auto say = [&](const char *format) {
    char text[320];
    std::snprintf(text, sizeof(text), format, s.frame);
    why = text;
  };
  // The run: the upstream one the source names. A source that names none gives no run to
  // compare: the whitewater's own restarts do not make its earlier frames another simulation.
  if (s.run != 0 && runOfSignature(signature) != s.run) {
    say("Frame %d of the whitewater cache was made from another run of the upstream simulation than Input 0 now "
        "gives.");
    return false;
  }
  if (((setupOfSignature(signature) ^ foldSetupSignature(s.setup)) & ~1u) != 0) {
    say("Frame %d of the whitewater cache was made with other whitewater settings or another collider on Input 1 "
        "than the node's now.");
    return false;
  }
  if ((signature & 1u) == 0 && s.frame > s.startFrame)
    say("Frame %d of the whitewater cache is of a whitewater that started again past its start frame without the "
        "frames before it.");
  return true;
}

uint32 SOP_OndrixWhitewater::setupSignature(const CookState &s) {
  uint64 h = detail::fnv1a64(&s.desc, sizeof(s.desc));
  h = detail::fnv1a64(&s.emit, sizeof(s.emit), h);
  h = detail::fnv1a64(&s.air, sizeof(s.air), h);
  // The solver's live fluid and its files of the same run are one liquid: a frame made on the
  // live fluid stays current while the solver plays that run back from its files.
  const int32 source = s.oxcFromUpstream ? int32(kSourceLive) : int32(s.source);
  const int32 values[3] = {s.ownStartFrame, s.substeps, source};
  h = detail::fnv1a64(values, sizeof(values), h);
  const float dt = s.dt;
  h = detail::fnv1a64(&dt, sizeof(dt), h);
  if (s.collider != 0) h = detail::fnv1a64(&s.collider, sizeof(s.collider), h);
  return static_cast<uint32>(h ^ (h >> 32));
}

bool SOP_OndrixWhitewater::resolveSource(CookState &s, const std::string &oxcFile, bool report) {
  const int64 sourceMode = evalInt("source_mode", 0, s.t);
  // The automatic source takes the live fluid only for the solver's output as the solver
  // wrote it, while the fluid is still at its frame; a changed input (moved, merged, points
  // deleted) passes over the solver's fluid and its file for its own points.
  const UpstreamLiveCheck live = checkUpstreamLive(s.in0, s.up, myUpstreamPrints);
  s.tokenValid = live.tokenValid;
  s.tokenCurrent = live.takesLive();

  // The .oxc file, then the source. The solver's file is read only while it is still the
  // frame input 0 was made from (checked when the cook simulates; a frame of the node's cache
  // only needs to know which run input 0 gives).
  const bool oxcFileExists = fileExistsUtf8(oxcFile);
  const bool upstreamFileExists = fileExistsUtf8(s.up.cachePath);
  std::string upstreamFileWarning;
  auto upstreamFileIsTheFrame = [&] {
    if (!report || upstreamCacheFileIsTheFrame(contextHandle, s.up, upstreamFileWarning)) return true;
    s.notes.push_back(upstreamFileWarning);
    return false;
  };
  s.oxcPath = oxcFileExists ? oxcFile : upstreamFileExists ? s.up.cachePath : oxcFile;
  if (sourceMode >= 1 && sourceMode <= 4) {
    s.source = static_cast<int>(sourceMode);
    if (s.source == kSourceLive && live.movedOn()) s.notes.push_back(liveFrameWarning(live, "steps on"));
    if (s.source == kSourceOxc && !oxcFileExists && upstreamFileExists && !upstreamFileIsTheFrame()) {
      if (report) {
        for (const std::string &note : s.notes) addWarning(SOP_MESSAGE, note.c_str());
        clearOutput();
        updateTelemetry(sourceTag(kSourceOxc), s.frame, 0, 0.0, 0.0, 0.0, true, upstreamFileWarning.c_str());
      }
      return false;
    }
  } else if (s.tokenCurrent) {
    s.source = kSourceLive;
  } else if (live.unchanged && upstreamFileExists && upstreamFileIsTheFrame()) {
    s.source = kSourceOxc;
    s.oxcPath = s.up.cachePath;
  } else if (s.in0 && hasLiquidVdbOnGdp(s.in0, nullptr, nullptr)) {
    s.source = kSourceVdbFields;
    if (!live.unchanged) s.sourceNote = changedUpstreamNote("stepping on its VDBs");
  } else if (liquidPointCount(s.in0) > 0) {
    s.source = kSourceHostPoints;
    if (!live.unchanged)
      s.sourceNote = changedUpstreamNote("stepping on its " + std::to_string(liquidPointCount(s.in0)) + " points");
  } else if (oxcFileExists) {
    s.source = kSourceOxc;
    s.oxcPath = oxcFile;
  } else {
    if (report) {
      for (const std::string &note : s.notes) addWarning(SOP_MESSAGE, note.c_str());
      clearOutput();
      updateTelemetry("[AUTO]", s.frame, 0, 0.0, 0.0, 0.0, true,
                      "Waiting for live token, .oxc file, Houdini VDBs, or input points");
    }
    return false;
  }
  s.oxcFromUpstream = s.source == kSourceOxc && s.oxcPath != oxcFile && s.oxcPath == s.up.cachePath;

  // The upstream run: the solver's own word for its live fluid and its files, else the run
  // half of the .oxc file's header. The liquid's first frame: the solver's live frame less
  // the frames its fluid has stepped.
  const bool fromSolver = s.source == kSourceLive || s.oxcFromUpstream;
  if (fromSolver && s.up.runId != 0) {
    s.run = s.up.runId;
  } else if (s.oxcFromUpstream && s.up.hasCacheSignature) {
    s.run = runOfSignature(s.up.cacheSignature);
  } else if (s.source == kSourceOxc && fileExistsUtf8(s.oxcPath)) {
    SolverFileSignatures signatures(contextHandle);
    uint32 signature = 0;
    if (signatures.read(s.oxcPath, signature)) s.run = runOfSignature(signature);
  }
  if (fromSolver && s.tokenValid && s.up.hasSimFrame && s.up.hasLiveStep && s.up.liveStep >= 0)
    s.liquidStart = s.up.simFrame - s.up.liveStep;
  return true;
}

void SOP_OndrixWhitewater::recordSimulatedFrame(const CookState &s, int32 frame) {
  showingCachedFrame = false;
  lastStartFrame = s.startFrame;
  lastSimFrame = frame;
  lastMaxParticles = s.desc.max_particles;
  lastRandomSeed = s.desc.random_seed;
  lastSourceMode = s.source;
  lastLiveToken = s.up.liveToken;
  lastUpstreamRun = s.run;
}

void SOP_OndrixWhitewater::keepSteppedFrames(const CookState &s) {
  if (resetRequested) return;  // the whitewater starts over anyway
  if (s.steppedThrough != INT32_MIN)
    recordSimulatedFrame(s, s.steppedThrough);
  else if (s.didReset)
    requestSimulationReset();
}

void SOP_OndrixWhitewater::warnRestartedRun(const CookState &s) {
  char text[400];
  if (s.source == kSourceLive && s.missingFrames == 0 && s.replayedFrames > 0)
    std::snprintf(text, sizeof(text),
                  "The whitewater started again at frame %d on the solver's files of the %d frames before it: their "
                  "liquid is rebuilt from the cached particles, so it is not the whitewater of the live liquid cooked "
                  "at every frame. Cache the whitewater (Auto) to keep the frames it simulates.",
                  s.frame, s.replayedFrames);
  else if (s.missingFrames > 0 && s.replayedFrames > 0)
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
  const bool cachedFrame =
      !myBaking &&
      (cacheMode == 2 || (cacheMode == 3 && !cacheDir.empty() && ondrix_cache_frame_exists(myCache, frame) == 1));

  // Input 0 cooks also for a frame of the node's cache: what it publishes (the upstream run)
  // tells whether that frame is of the simulation it now gives.
  OP_AutoLockInputs inputs(this);
  if (inputs.lock(context) >= UT_ERROR_ABORT) return error();
  if (!ensureWhitewater()) return error();

  s.ownStartFrame = static_cast<int32>(clampOrLow(evalInt("start_frame", 0, t), INT32_MIN + 1LL, INT32_MAX - 1LL));
  UT_String oxcFileText;
  evalString(oxcFileText, "oxc_file", 0, t);
  s.oxcFile = oxcFileText.toStdString();
  s.in0 = inputGeo(0, context);
  s.in1 = inputGeo(1, context);
  s.up = readUpstreamSolverAttributes(s.in0);
  s.upTimeScalePresent = s.up.hasTimeScale && std::isfinite(s.up.timeScale);
  s.upTimeScale = s.upTimeScalePresent ? nonNegative(s.up.timeScale) : 1.0f;
  const bool haveSource = resolveSource(s, s.oxcFile, !cachedFrame);
  // The liquid's first frame is the whitewater's: the frames before it are no missing frames.
  s.startFrame = std::max(s.ownStartFrame, s.liquidStart);

  std::memset(&s.desc, 0, sizeof(s.desc));
  fillWhitewaterDesc(t, s.desc);
  std::memset(&s.emit, 0, sizeof(s.emit));
  fillWwEmitControlDesc(t, s.emit);
  std::memset(&s.air, 0, sizeof(s.air));
  fillAirAdvectDesc(t, s.air);
  s.substeps = static_cast<int32>(clampOrLow(evalInt("ww_substeps", 0, t), 1LL, 4LL));
  s.inheritTimeScale = evalInt("inherit_solver_time_scale", 0, t) != 0;
  s.ts = nonNegative(static_cast<float>(evalFloat("time_scale", 0, t)));
  if (s.inheritTimeScale && s.upTimeScalePresent) s.ts *= s.upTimeScale;
  s.dt = s.ts * s.frameStep;
  s.collider = colliderSignature(t, s.in1);
  s.setup = setupSignature(s);

  // A frame of the node's cache is shown when it is of the run and set-up the cook gives now;
  // otherwise read mode shows it with a warning naming the cause, and auto mode simulates the
  // frame again and writes it over the old one.
  if (cachedFrame) {
    std::string why;
    if (cachedFrameIsCurrent(s, why) || cacheMode == 2) return showCachedFrame(t, frame, full, why);
    std::error_code ec;
    std::filesystem::remove(ondrixUtf8ToPath(ondrixCacheFramePath(cacheDir, cachePrefix, frame)), ec);
    // A whitewater at this frame or past it holds the frame as it was made: it starts over.
    if (lastSimFrame >= frame) requestSimulationReset();
  }
  if (!haveSource) return error();
  for (const std::string &note : s.notes) addWarning(SOP_MESSAGE, note.c_str());
  s.tag = sourceTag(s.source);
  s.external = s.source == kSourceHostPoints || s.source == kSourceVdbFields;

  auto earlyExit = [&] {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return error();
  };

  // Another live token than the last one is another fluid or another run of it (a rebuild, a
  // reset, a lost step, another solver), and so is another upstream run identity, live or read
  // from the liquid's files: a new upstream simulation, so its whitewater starts over rather
  // than stepping the old run's particles on the new liquid.
  const bool reset = resetRequested || s.source != lastSourceMode || s.startFrame != lastStartFrame ||
                     s.desc.max_particles != lastMaxParticles || s.desc.random_seed != lastRandomSeed ||
                     frame <= s.startFrame || lastSimFrame == INT32_MIN || lastSimFrame > frame ||
                     (s.source == kSourceLive && s.up.liveToken != lastLiveToken) || s.run != lastUpstreamRun;
  if (reset) {
    if (ondrix_ww_reset(whitewaterHandle, &s.desc) < 0) return earlyExit();
    resetRequested = false;
    extDomainValid = false;
    s.didReset = true;
    // The run followed is the upstream one; a source that names none gets one of its own. It
    // holds every frame from the start frame when it starts there; one further on does once
    // the replay has stepped them all.
    myRun = s.run != 0 ? s.run : (newRunIdentity() >> 16 | 1u) & 0xFFFFu;
    myRunComplete = frame <= s.startFrame;
  }

  if (ondrix_ww_set_air_advect_config(whitewaterHandle, &s.air) < 0) return earlyExit();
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
    // The run half is the run followed; the set-up half carries, in bit 0, whether the
    // whitewater holds every frame from the liquid's first frame.
    const uint32 signature = (composeRunSignature(myRun, s.setup) & ~1u) | (myRunComplete ? 1u : 0u);
    if (ondrix_cache_write_frame_signed(myCache, nullptr, whitewaterHandle, frame, stamp, signature) < 0)
      addWarning(SOP_MESSAGE, ondrix_get_last_error());
  }

  // The whitewater now holds this frame: recorded before the output is built, so that a
  // failed download or output does not step the frame again at the next cook.
  recordSimulatedFrame(s, frame);
  if (s.didReset) {
    if (frame > s.startFrame && !myRunComplete) warnRestartedRun(s);
    myRestartCause.clear();
  }

  int64 count = 0;
  double downloadMs = 0.0, buildMs = 0.0;
  if (!streamWwToGdp(t, full, count, downloadMs, buildMs)) return error();
  writeTimeScaleAttribute(s.ts);
  updateTelemetry(s.tag, frame, count, s.stepMs, downloadMs, buildMs, true,
                  s.sourceNote.empty() ? nullptr : s.sourceNote.c_str());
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
  // A replay takes only the frames of the upstream run the whitewater follows: a file of
  // another run (left by a run before a rebuild, or by another solver writing to the same
  // folder) counts as missing, while the set-up half may differ from frame to frame (animated
  // inputs and keyed parameters). Without a run, the solver's files must carry the signature
  // input 0 was published with. Unsigned files are taken at their word.
  const bool upstreamFiles = s.oxcFromUpstream || s.source == kSourceLive;
  const bool checkRun = replay && s.run != 0;
  const bool checkSignature =
      replay && !checkRun && upstreamFiles && s.up.hasCacheSignature && s.up.cacheSignature != 0;
  SolverFileSignatures signatures(contextHandle);
  auto ofThisSimulation = [&](const std::string &path) {
    if (!checkRun && !checkSignature) return true;
    uint32 signature = 0;
    if (!signatures.read(path, signature)) return false;
    if (signature == 0) return true;
    return checkRun ? runOfSignature(signature) == s.run : signature == s.up.cacheSignature;
  };
  // Where input 0 does not tell the liquid's first frame (the solver plays its files), the
  // frames of a replay before the first file of its run are taken as before the liquid, not
  // as missing: its first file is its first frame.
  bool liquidSeen = !replay || s.liquidStart != INT32_MIN;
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
        if (liquidSeen) ++s.missingFrames;
      } else {
        liquidSeen = true;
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
  // Every frame from the start frame was stepped from the liquid the run steps on: the run
  // holds them all. The live source's frames before are the solver's files, another liquid
  // (rebuilt from particles) than the live grids: that run is not the live one.
  if (replay && s.missingFrames == 0 && s.source != kSourceLive) myRunComplete = true;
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
