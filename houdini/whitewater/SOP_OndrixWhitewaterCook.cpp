// The whitewater node's cook: show a frame of the node's cache, or resolve the liquid source
// (live token, .oxc file, input points or VDBs), reset when the run changed or time went
// back, send the run settings, step the whitewater over the frames since the last cook and
// stream its particles out, writing the node's cache on the way.
//
// The whitewater advances by the frames that passed since the last simulated one, so a
// jump forward or a bake with a frame step keeps it in time with the liquid: .oxc frames in
// between are stepped from their own files; other sources, whose liquid is only known now,
// take the missing frame steps on the current liquid, at most kMaxCatchUpFrames of them. A
// run that starts past its start frame replays the .oxc sequence from the start frame, the
// files of the run it follows only; the other sources start it there from nothing. An
// interrupt between frames leaves the frame unsimulated: the cook ends in the host's interrupt
// error with nothing shown, nothing is written or recorded, and the next cook starts the
// whitewater over; a failure between frames keeps the frames stepped
// before it, so that no frame is stepped twice.
//
// The solver's live fluid and its frame files beside input 0 are one liquid: a whitewater goes on
// from one to the other (the solver set to Read, or playing its cache before it simulates on),
// and an .oxc step that goes on from a frame whose file it did not step measures its change of
// velocity from that file.
//
// The whitewater follows the liquid by identity: the run the solver chains over its frames
// (common/OndrixRunSignature.h), carried on input 0 through any nodes between, or the run
// half of the .oxc file's header. It steps on while the liquid given continues the one it
// stepped (the same live fluid stepped by the frames passed, or the run before this frame that
// input 0 publishes; the .oxc files between taken at their word) and otherwise starts over. A
// whitewater that is not the one cooked at every frame from its start frame (started again
// past it, or caught up over a jump on a liquid known only at the later frame) says so at every
// frame of it it shows, live or cached.
//
// Every frame of the node's cache records what it followed (the run, with the mark of the
// points read where they are not the solver's own, what the inputs add to the set-up, and the
// mark of the frames before it: the node's own set-up and the collider at each frame from the
// start frame, where any differs from this frame's) and the node's own set-up. A whitewater
// is made by every frame before it: a frame whose earlier frames the scene now gives otherwise
// is not current, and a whitewater in memory stepped with them does not go on in the cache.
// Auto mode cooks input 0 also for a cached frame and shows it only while it is current;
// otherwise it simulates the frame again, and the file is replaced only by the new frame's
// write: no cook deletes a frame. Read mode plays the disk: it shows the frame before any
// input is locked, warning only of what the frame's own record and the node's own
// parameters tell.
#include "whitewater/SOP_OndrixWhitewaterCook.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <CH/CH_Manager.h>
#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <OP/OP_AutoLockInputs.h>
#include <OP/OP_Director.h>
#include <OP/OP_Error.h>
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

// The set-up half of a frame of the node's cache: bits 1-15 the node's own set-up (all that
// read mode can judge without the inputs; what the inputs add is in the run half), bit 0
// whether the whitewater is complete (every frame from its start frame, each on its own
// frame's liquid).
constexpr uint32 kOwnSetupBits = 0xFFFEu;
uint32 setupHalf(uint32 ownSetup, bool complete) {
  return ((ownSetup ^ (ownSetup >> 15) ^ (ownSetup >> 30)) & 0x7FFFu) << 1 | (complete ? 1u : 0u);
}

// What a frame records as its run, the mark its header keeps: the upstream run's mark (alike
// from a whole run and from a file's header), with the mark of the points read, the set-up
// the inputs add and the mark of the frames' history folded in, in 64 bits, where there are
// any (never 0 then).
uint32 followedRun(uint64 run, uint64 print, uint32 inputs, uint64 history) {
  return runMark(chainRunMark(chainRunMark(chainRunMark(runMark(run), print), inputs), history));
}

// What the VDB source reads of input 0: its volumes, by their primitives' names.
const InputReadSet &liquidVolumeReads() {
  static const InputReadSet reads = [] {
    InputReadSet r;
    r.allPrimitiveAttribs = true;
    r.volumes = true;
    return r;
  }();
  return reads;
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

std::string SOP_OndrixWhitewater::frameRecordWarning(const CookState &s, uint32 signature) const {
  // Frames written without a signature are taken at their word.
  if (signature == 0) return std::string();
  char text[400];
  text[0] = 0;
  if (((setupOfSignature(signature) ^ setupHalf(s.ownSetup, false)) & kOwnSetupBits) != 0)
    std::snprintf(text, sizeof(text),
                  "Frame %d of the whitewater cache was made with other whitewater settings than the node's now.",
                  s.frame);
  else if ((signature & 1u) == 0 && s.frame > s.startFrame)
    std::snprintf(text, sizeof(text),
                  "Frame %d of the whitewater cache is of a whitewater that started again past its start frame, or "
                  "caught up over skipped frames, without the liquid of the frames before it: it is not the one "
                  "cooked at every frame from its start frame.",
                  s.frame);
  return text;
}

bool SOP_OndrixWhitewater::cachedFrameIsCurrent(CookState &s, std::string &why, bool &complete, uint32 &signature) {
  why.clear();
  complete = true;
  if (!readCachedFrameSignature(s.frame, signature, s.damagedFrame)) return false;
  if (signature == 0) return true;
  // The run: what the cook follows now. A source that names nothing gives no run to compare:
  // the set-up half alone tells.
  if (s.followed != 0 && runOfSignature(signature) != s.followed) return false;
  if (((setupOfSignature(signature) ^ setupHalf(s.ownSetup, false)) & kOwnSetupBits) != 0) return false;
  why = frameRecordWarning(s, signature);
  complete = (signature & 1u) != 0 || s.frame <= s.startFrame;
  return true;
}

uint32 SOP_OndrixWhitewater::ownSetupAt(const CookState &s, fpreal64 t) const {
  CookState at;
  at.t = t;
  at.frameStep = s.frameStep;
  fillOwnSetup(at);
  return at.ownSetup;
}

bool SOP_OndrixWhitewater::followHistory(OP_Context &context, OP_AutoLockInputs &inputs, CookState &s) {
  s.historyKeys.clear();
  s.history = 0;
  const int fps = ondrixFrameRate(s.fps);
  const OP_Node *collider = getInput(1);
  myFrameSetUps.checkInputs({{{collider, inputIds(s.in1)}}}, s.t, fps);
  myFrameSetUps.note(s.frame, fps, {colliderSettingsHash(s.t), s.collider});
  if (s.frame < s.startFrame) {
    myFrameSetUps.markInputs({{{collider, inputIds(s.in1)}}}, s.t, true);
    return true;
  }
  auto timeOf = [&](int32 g) { return (static_cast<fpreal64>(g) - 1.0) / s.fps; };
  // Input 1 at the earlier frames the record lacks, cooked at their time where a collider is
  // loaded from it there.
  std::vector<int32> missing;
  for (int32 g = s.startFrame; g < s.frame; ++g)
    if (!myFrameSetUps.find(g, colliderSettingsHash(timeOf(g)))) missing.push_back(g);
  bool ok = true;
  if (!missing.empty()) {
    const auto start = std::chrono::steady_clock::now();
    size_t cooked = 0;
    for (int32 g : missing) {
      const fpreal64 tg = timeOf(g);
      const GU_Detail *in1 = nullptr;
      if (collider && colliderSettings(tg).use) {
        OP_Context at(tg);
        inputs.unlockInput(1);
        if (inputs.lockInput(1, at) >= UT_ERROR_ABORT) {
          ok = false;
          break;
        }
        in1 = inputGeo(1, at);
        ++cooked;
      }
      try {
        myFrameSetUps.note(g, fps, {colliderSettingsHash(tg), colliderSignature(tg, in1)});
      } catch (const std::bad_alloc &) {
        clearOutput();
        addError(SOP_MESSAGE, "Not enough memory to read the collider on Input 1.");
        ok = false;
        break;
      }
    }
    if (cooked > 0) {
      inputs.unlockInput(1);
      if (inputs.lockInput(1, context) >= UT_ERROR_ABORT) ok = false;
      s.in1 = ok ? inputGeo(1, context) : nullptr;
    }
    const double ms = msSince(start);
    const std::string text = historyCookMessage("Ondrix whitewater", "input 1 was", cooked, ms, s.frame);
    if (!text.empty()) addMessage(SOP_MESSAGE, text.c_str());
  }
  myFrameSetUps.markInputs({{{collider, inputIds(s.in1)}}}, s.t, ok);
  if (!ok) return false;

  // What each frame is given: the node's own set-up and the collider there.
  std::vector<uint64> marks;
  marks.reserve(static_cast<size_t>(s.frame - s.startFrame) + 1);
  for (int32 g = s.startFrame; g <= s.frame; ++g) {
    const FrameSetUpRecord<1>::Entry *entry = myFrameSetUps.find(g);
    const uint64 given[2] = {g == s.frame ? s.ownSetup : ownSetupAt(s, timeOf(g)),
                             g == s.frame ? s.collider : entry ? entry->value : 0};
    marks.push_back(detail::fnv1a64(given, sizeof(given)));
  }
  // The keys chain every frame's mark; the mark of the history names each earlier frame given
  // otherwise than this one, so that a scene that gives every frame the same records nothing
  // more than that frame's own set-up.
  uint64 key = detail::fnv1a64(&s.startFrame, sizeof(s.startFrame));
  uint64 history = detail::kFnv1aOffsetBasis;
  bool differs = false;
  for (size_t i = 0; i < marks.size(); ++i) {
    key = detail::fnv1a64(&marks[i], sizeof(marks[i]), key);
    s.historyKeys.push_back(key);
    if (marks[i] != marks.back()) {
      const uint64 frameMark[2] = {static_cast<uint64>(static_cast<int64>(s.startFrame) + static_cast<int64>(i)),
                                   marks[i]};
      history = detail::fnv1a64(frameMark, sizeof(frameMark), history);
      differs = true;
    }
  }
  s.history = !differs ? 0 : history != 0 ? history : 1;
  return true;
}

uint64 SOP_OndrixWhitewater::historyKeyAt(const CookState &s, int32 frame) {
  if (frame < s.startFrame || s.historyKeys.empty()) return 0;
  const int64 i = static_cast<int64>(frame) - s.startFrame;
  return i < static_cast<int64>(s.historyKeys.size()) ? s.historyKeys[static_cast<size_t>(i)] : 0;
}

void SOP_OndrixWhitewater::fillOwnSetup(CookState &s) const {
  const fpreal64 t = s.t;
  s.ownStartFrame = static_cast<int32>(clampOrLow(evalInt("start_frame", 0, t), INT32_MIN + 1LL, INT32_MAX - 1LL));
  s.startFrame = s.ownStartFrame;
  std::memset(&s.desc, 0, sizeof(s.desc));
  fillWhitewaterDesc(t, s.desc);
  std::memset(&s.emit, 0, sizeof(s.emit));
  fillWwEmitControlDesc(t, s.emit);
  std::memset(&s.air, 0, sizeof(s.air));
  fillAirAdvectDesc(t, s.air);
  s.substeps = static_cast<int32>(clampOrLow(evalInt("ww_substeps", 0, t), 1LL, 4LL));
  s.inheritTimeScale = evalInt("inherit_solver_time_scale", 0, t) != 0;
  s.ownTs = nonNegative(static_cast<float>(evalFloat("time_scale", 0, t)));

  uint64 h = detail::fnv1a64(&s.desc, sizeof(s.desc));
  h = detail::fnv1a64(&s.emit, sizeof(s.emit), h);
  h = detail::fnv1a64(&s.air, sizeof(s.air), h);
  // The version of the whitewater the solver's files give: 2 steps on the solver's own grids
  // that its frames carry, as on the live fluid. Frames made before on the liquid rebuilt from
  // the files' particles are not this whitewater, and are not taken as current.
  constexpr int32 kSolverFilesVersion = 2;
  const int32 values[4] = {s.ownStartFrame, s.substeps, s.inheritTimeScale ? 1 : 0, kSolverFilesVersion};
  h = detail::fnv1a64(values, sizeof(values), h);
  const float dt = s.ownTs * s.frameStep;
  h = detail::fnv1a64(&dt, sizeof(dt), h);
  s.ownSetup = static_cast<uint32>(h ^ (h >> 32));
}

uint32 SOP_OndrixWhitewater::inputSetup(const CookState &s) {
  // The solver's live fluid and its files of the same run are one liquid: a frame made on the
  // live fluid stays current while the solver plays that run back from its files.
  const int32 source = liquidSourceOf(s);
  const float upstreamScale = s.inheritTimeScale && s.upTimeScalePresent ? s.upTimeScale : 1.0f;
  // The solver's liquid as it is adds nothing, so that the frames record the solver's run.
  if (source == kSourceLive && upstreamScale == 1.0f && s.collider == 0) return 0;
  uint64 h = detail::fnv1a64(&source, sizeof(source));
  h = detail::fnv1a64(&upstreamScale, sizeof(upstreamScale), h);
  if (s.collider != 0) h = detail::fnv1a64(&s.collider, sizeof(s.collider), h);
  const uint32 inputs = static_cast<uint32>(h ^ (h >> 32));
  return inputs != 0 ? inputs : 1u;
}

OP_ERROR SOP_OndrixWhitewater::cookReadMode(CookState &s, bool full) {
  uint32 signature = 0;
  // A frame that cannot be read is shown as missing, which says why.
  const std::string warning = ondrix_cache_frame_signature(myCache, s.frame, &signature) >= 0
                                  ? frameRecordWarning(s, signature)
                                  : std::string();
  return showCachedFrame(s.t, s.frame, full, warning);
}

bool SOP_OndrixWhitewater::resolveSource(CookState &s, const std::string &oxcFile, bool checkUpstreamFile) {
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
    if (!checkUpstreamFile || upstreamCacheFileIsTheFrame(contextHandle, s.up, upstreamFileWarning)) return true;
    s.notes.push_back(upstreamFileWarning);
    return false;
  };
  s.oxcPath = oxcFileExists ? oxcFile : upstreamFileExists ? s.up.cachePath : oxcFile;
  if (sourceMode >= 1 && sourceMode <= 4) {
    s.source = static_cast<int>(sourceMode);
    if (s.source == kSourceLive && live.movedOn()) s.notes.push_back(liveFrameWarning(live, "steps on"));
    if (s.source == kSourceOxc && !oxcFileExists && upstreamFileExists && !upstreamFileIsTheFrame()) {
      for (const std::string &note : s.notes) addWarning(SOP_MESSAGE, note.c_str());
      clearOutput();
      updateTelemetry(sourceTag(kSourceOxc), s.frame, 0, 0.0, 0.0, 0.0, true, upstreamFileWarning.c_str());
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
    // No source shows no earlier frame: the output is cleared, also where the node's cache
    // holds the frame, since nothing tells whether that frame is of the liquid given now.
    for (const std::string &note : s.notes) addWarning(SOP_MESSAGE, note.c_str());
    clearOutput();
    updateTelemetry("[AUTO]", s.frame, 0, 0.0, 0.0, 0.0, true,
                    "Waiting for live token, .oxc file, Houdini VDBs, or input points");
    return false;
  }
  s.oxcFromUpstream = s.source == kSourceOxc && s.oxcPath != oxcFile && s.oxcPath == s.up.cachePath;
  // No frame is made or shown on the solver's liquid of another frame.
  const std::string otherFrame = liquidFrameMismatch(s.up, live, s.source == kSourceLive, s.oxcFromUpstream, s.frame);
  if (!otherFrame.empty()) {
    clearOutput();
    addError(SOP_MESSAGE, otherFrame.c_str());
    updateTelemetry(sourceTag(s.source), s.frame, 0, 0.0, 0.0, 0.0, true, otherFrame.c_str());
    return false;
  }

  // The upstream run: input 0's word, for the solver's live fluid and its files and for its
  // points or volumes carried through any nodes between; else the run half of the .oxc
  // file's header. The liquid's first frame: the solver's live frame less the frames its
  // fluid has stepped.
  const bool fromSolver = s.source == kSourceLive || s.oxcFromUpstream;
  if ((fromSolver || s.source != kSourceOxc) && s.up.runId != 0) {
    s.run = s.up.runId;
    s.runBefore = s.up.runBefore;
  } else if (s.oxcFromUpstream && s.up.hasCacheSignature) {
    s.run = runOfSignature(s.up.cacheSignature);
  } else if (s.source == kSourceOxc && fileExistsUtf8(s.oxcPath)) {
    SolverFileSignatures signatures(contextHandle);
    uint32 signature = 0;
    if (signatures.read(s.oxcPath, signature)) s.run = runOfSignature(signature);
  }
  if (fromSolver && s.tokenValid && s.up.hasSimFrame && s.up.hasLiveStep && s.up.liveStep >= 0)
    s.liquidStart = s.up.simFrame - s.up.liveStep;
  // Points or volumes that are not the solver's output as it wrote it are marked by what the
  // source reads of them, so that another point set at a frame is another liquid.
  const bool external = s.source == kSourceHostPoints || s.source == kSourceVdbFields;
  if (external && !(s.up.hasExport && live.unchanged))
    s.print = s.source == kSourceHostPoints ? myUpstreamPrints.fingerprint(s.in0, upstreamPointReads())
                                            : myLiquidPrints.fingerprint(s.in0, liquidVolumeReads());
  return true;
}

int32 SOP_OndrixWhitewater::liquidSourceOf(const CookState &s) {
  return s.oxcFromUpstream ? int32(kSourceLive) : int32(s.source);
}

SOP_OndrixWhitewater::HeldRun SOP_OndrixWhitewater::heldRunOf(const CookState &s, int32 frame) {
  HeldRun h;
  h.simFrame = frame;
  h.startFrame = s.startFrame;
  h.maxParticles = s.desc.max_particles;
  h.randomSeed = s.desc.random_seed;
  h.sourceMode = liquidSourceOf(s);
  h.liveToken = s.up.liveToken;
  h.hasLiveStep = s.up.hasLiveStep;
  h.liveStep = s.up.liveStep;
  h.upstreamRun = s.run;
  h.print = s.print;
  h.history = historyKeyAt(s, frame);
  return h;
}

void SOP_OndrixWhitewater::recordSimulatedFrame(const CookState &s, int32 frame) {
  showingCachedFrame = false;
  myHeld = heldRunOf(s, frame);
}

void SOP_OndrixWhitewater::rememberShownFrame(const CookState &s, bool complete, uint32 signature) {
  if (myShownRun.simFrame == s.frame - 1)
    shownFrameBecomesBefore(true);
  else
    forgetShownFrame();
  myShownRecordRun = runOfSignature(signature);
  myShownLive = s.source == kSourceLive;
  if (!complete || s.source == kSourceVdbFields) return;
  // The live fluid's liquid at this frame: a take-up from this frame measures the impacts of its
  // first step from it, as the run did. Without it the next frame is not taken up from this one.
  if (s.source == kSourceLive && s.dt > kMinStepDt &&
      (ondrix_ww_set_emit_control(whitewaterHandle, &s.emit) < 0 ||
       ondrix_ww_keep_live_liquid(whitewaterHandle, s.up.liveToken, s.frame, s.dt, &s.desc) < 0))
    return;
  // Input 0's points at this frame: held as the host gave them, read only at a take-up.
  if (s.source == kSourceHostPoints) {
    if (liquidPointCount(s.in0) <= 0) return;
    myShownLiquid.hold(inputGeoHandle(0));
    if (myShownLiquid.gdp() != s.in0) {
      myShownLiquid.release();
      return;
    }
  }
  myShownRun = heldRunOf(s, s.frame);
}

bool SOP_OndrixWhitewater::continuesShownFrame(const CookState &s) {
  if (myShownRun.simFrame == INT32_MIN || myShownRun.simFrame != s.frame - 1 || !myCache) return false;
  // The reset rule as if the whitewater held the shown frame; a reset asked for by a cook that
  // found this frame not current concerns the whitewater in memory only.
  return !startsOver(s, myShownRun, false);
}

bool SOP_OndrixWhitewater::takeUpShownFrame(CookState &s) {
  if (ondrix_ww_load_cache_frame(whitewaterHandle, myCache, s.frame - 1) < 0) return false;
  myFileLiquidFrame = INT32_MIN;
  myHeld = myShownRun;
  resetRequested = false;
  myRun = myShownRecordRun;
  myRunComplete = true;
  myNotTheRun.clear();
  myRestartCause.clear();
  return true;
}

void SOP_OndrixWhitewater::keepSteppedFrames(const CookState &s) {
  if (resetRequested) return;  // the whitewater starts over anyway
  if (s.steppedThrough != INT32_MIN) {
    recordSimulatedFrame(s, s.steppedThrough);
    // What was followed there: the run of that frame's file (none known: the next cook
    // checks the liquid from the live fluid alone, or starts over); the live fluid's step is
    // this frame's, not that one's.
    myHeld.upstreamRun = 0;
    SolverFileSignatures signatures(contextHandle);
    uint32 signature = 0;
    const std::string path = liquidFileOfFrame(s, s.steppedThrough);
    if (!path.empty() && signatures.read(path, signature)) myHeld.upstreamRun = runOfSignature(signature);
    myHeld.hasLiveStep = false;
  } else if (s.didReset) {
    requestSimulationReset();
  }
}

void SOP_OndrixWhitewater::warnRestartedRun(const CookState &s) {
  char text[400];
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

void SOP_OndrixWhitewater::warnNotTheRun(const CookState &s) {
  char text[160];
  std::snprintf(text, sizeof(text), "The whitewater at frame %d is not the one cooked at every frame from its start "
                "frame: ", s.frame);
  addWarning(SOP_MESSAGE, (text + myNotTheRun + ".").c_str());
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
  fillOwnSetup(s);
  s.recordsFrames = (cacheMode == 1 || cacheMode == 3) && myCache;
  // Read mode plays the disk: the frame is shown before any input is locked, so that nothing
  // upstream cooks.
  if (!myBaking && cacheMode == 2) return cookReadMode(s, full);
  const bool cachedFrame =
      !myBaking && cacheMode == 3 && !cacheDir.empty() && ondrix_cache_frame_exists(myCache, frame) == 1;

  // Auto mode cooks input 0 also for a frame of its cache: it shows the frame only while it is
  // of the liquid input 0 gives now.
  OP_AutoLockInputs inputs(this);
  // An input that failed to cook (an interrupted solver among them) leaves nothing shown.
  if (inputs.lock(context) >= UT_ERROR_ABORT) {
    clearOutput();
    return error();
  }
  if (!ensureWhitewater()) return error();

  UT_String oxcFileText;
  evalString(oxcFileText, "oxc_file", 0, t);
  s.oxcFile = oxcFileText.toStdString();
  s.in0 = inputGeo(0, context);
  s.in1 = inputGeo(1, context);
  s.up = readUpstreamSolverAttributes(s.in0);
  s.upTimeScalePresent = s.up.hasTimeScale && std::isfinite(s.up.timeScale);
  s.upTimeScale = s.upTimeScalePresent ? nonNegative(s.up.timeScale) : 1.0f;
  if (!resolveSource(s, s.oxcFile, !cachedFrame)) return error();
  // The liquid's first frame is the whitewater's: the frames before it are no missing frames.
  s.startFrame = std::max(s.ownStartFrame, s.liquidStart);
  s.ts = s.ownTs;
  if (s.inheritTimeScale && s.upTimeScalePresent) s.ts *= s.upTimeScale;
  s.dt = s.ts * s.frameStep;
  s.collider = colliderSignature(t, s.in1);
  if (!followHistory(context, inputs, s)) return error();
  s.inputs = inputSetup(s);
  // A history other than every frame given the same marks the run the frame records.
  s.followed = followedRun(s.run, s.print, s.inputs, s.history);

  // A frame of the node's cache is shown when it is of what the cook follows and of its
  // set-up; otherwise the frame is simulated again, and its file replaced by the new frame's
  // write.
  // A frame of a whitewater that is not the run is simulated again where the whitewater holds
  // the run up to the frame before and steps on to it.
  // A frame shown as current and complete is the run up to it: a cook at the next frame that
  // cannot step on from the whitewater in memory takes it up from the node's cache.
  // A cook of the frame the node sits at goes on from the frame before it, kept when shown.
  recallShownFrameBefore(frame);
  if (cachedFrame) {
    std::string why;
    bool complete = true;
    uint32 signature = 0;
    if (cachedFrameIsCurrent(s, why, complete, signature)) {
      const bool goesOn = (myRunComplete && myHeld.simFrame == frame - 1 && !startsOver(s)) || continuesShownFrame(s);
      if (complete || !goesOn) {
        rememberShownFrame(s, complete, signature);
        return showCachedFrame(t, frame, full, why);
      }
    }
    // A whitewater at this frame or past it holds the frame as it was made: it starts over.
    if (myHeld.simFrame >= frame) dropHeldWhitewater();
  }
  for (const std::string &note : s.notes) addWarning(SOP_MESSAGE, note.c_str());
  s.tag = sourceTag(s.source);
  s.external = s.source == kSourceHostPoints || s.source == kSourceVdbFields;

  auto earlyExit = [&] {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return error();
  };

  // The whitewater starts over where the liquid given is not the continuation of the one it
  // stepped (another live fluid or a lost step, another run of the solver's files, other
  // points at the same frame), so that it never steps one run's particles on another liquid.
  // A whitewater that cannot step on to this frame, that is not the run, or that the last cook
  // passed over to show a frame of the cache (its live fluid may have started again since,
  // which drops its particles in the core) goes on from the frame before where the node showed
  // it from its cache as current and complete; else it starts over.
  const bool startOver = startsOver(s);
  // Behind points the take-up's first step measures from the points read at the frame shown,
  // read now from input 0's detail held since (without them it starts over).
  bool takeUp = (startOver || !myRunComplete || showingCachedFrame) && continuesShownFrame(s);
  UT_Array<float> liquidBeforePos, liquidBeforeVel;
  bool liquidBeforeHasVel = false;
  if (takeUp && s.source == kSourceHostPoints) {
    UT_Array<float> pscale;
    bool hasPscale = false;
    try {
      extractGenericPointsParallel(myShownLiquid.gdp(), liquidBeforePos, liquidBeforeVel, pscale, liquidBeforeHasVel,
                                   hasPscale);
    } catch (const std::bad_alloc &) {
      takeUp = false;
    }
  }
  const bool tookUp = takeUp && takeUpShownFrame(s);
  if (startOver && !tookUp) {
    if (ondrix_ww_reset(whitewaterHandle, &s.desc) < 0) return earlyExit();
    myFileLiquidFrame = INT32_MIN;
    resetRequested = false;
    extDomainValid = false;
    s.didReset = true;
    // The run holds every frame from the start frame when it starts there; one further on
    // does once the replay has stepped them all.
    myRun = 0;
    myRunComplete = frame <= s.startFrame;
    myNotTheRun.clear();
  }
  // The frame shown is taken up or passed over now; one taken up is kept as the frame before
  // this one.
  if (tookUp)
    shownFrameBecomesBefore(false);
  else
    forgetShownFrame();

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
  // A whitewater taken up on points measures the liquid's change of velocity at its first step
  // from the points of the frame it was taken up from, on this step's grid, and numbers its
  // steps as the run did: from 1 at the start frame.
  if (tookUp && s.source == kSourceHostPoints &&
      ondrix_ww_set_liquid_before(whitewaterHandle, liquidBeforePos.data(),
                                  liquidBeforeHasVel ? liquidBeforeVel.data() : nullptr,
                                  static_cast<int32>(std::min<exint>(liquidBeforePos.size() / 3, INT32_MAX)),
                                  extOrigin, extNx, extNy, extNz, extDx, s.frame - s.startFrame) < 0)
    return earlyExit();

  if (preview) return cookEmissionPreview(s);

  // Step decision: a reset (a new upstream fluid among its causes) or a new frame steps; an
  // unchanged frame only updates the parameters, also after a frame of the cache was shown,
  // since showing it left the whitewater at the frame it holds.
  const auto start = std::chrono::steady_clock::now();
  const bool needStep = s.didReset || myHeld.simFrame != frame;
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

  // The run the frame records: what the cook followed or, where nothing names the liquid, the
  // whitewater's own run chained over its frames from the frame it started at. The set-up
  // half carries, in bit 0, whether the whitewater is complete.
  const uint32 half = setupHalf(s.ownSetup, myRunComplete);
  if (s.followed != 0)
    myRun = s.followed;
  else if (s.didReset || myRun == 0)
    myRun = runStart(frame, half);
  else if (myHeld.simFrame != frame)
    myRun = runNext(myRun, half);
  // Auto mode writes every frame it simulates: a frame on disk that is not current is
  // replaced once the new one is written (the core writes through a temporary file).
  if ((cacheMode == 1 || cacheMode == 3) && myCache) {
    OndrixTelemetryInfo info;
    std::memset(&info, 0, sizeof(info));
    info.struct_size = sizeof(info);
    const float stamp = ondrix_whitewater_get_telemetry(whitewaterHandle, &info) >= 0
                            ? static_cast<float>(info.sim_time_s)
                            : static_cast<float>(std::max(0, frame - s.startFrame)) * s.frameStep;
    const uint32 signature = runMark(myRun) << 16 | half;
    if (ondrix_cache_write_frame_signed(myCache, nullptr, whitewaterHandle, frame, stamp, signature) < 0)
      addWarning(SOP_MESSAGE, ondrix_get_last_error());
    else if (!s.damagedFrame.empty())
      addWarning(SOP_MESSAGE, remadeFrameWarning(frame, s.damagedFrame).c_str());
  }

  // The whitewater now holds this frame: recorded before the output is built, so that a
  // failed download or output does not step the frame again at the next cook.
  recordSimulatedFrame(s, frame);
  if (s.didReset) {
    if (frame > s.startFrame && !myRunComplete) {
      warnRestartedRun(s);
      myNotTheRun = "it started again at frame " + std::to_string(frame) + " without the frames before it";
    }
    myRestartCause.clear();
  } else if (!myRunComplete && !myNotTheRun.empty()) {
    warnNotTheRun(s);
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
  const int64 gap = !s.didReset && myHeld.simFrame != INT32_MIN && myHeld.simFrame < frame
                        ? static_cast<int64>(frame) - myHeld.simFrame
                        : 1;

  // A reset past the start frame of the .oxc source replays the frames before from the
  // liquid's files, which give the run. The other sources start there from nothing: the
  // solver's files beside a live fluid hold its particles, not its grids, and would give
  // another liquid than the live one, and points or volumes are known at this frame only.
  const bool replay = s.didReset && s.startFrame < frame;
  if (s.source == kSourceOxc) {
    const int32 first = replay ? s.startFrame : static_cast<int32>(frame - gap + 1);
    return stepOxcFrames(s, first, r);
  }
  if (replay) s.missingFrames = frame - s.startFrame;
  myFileLiquidFrame = INT32_MIN;

  // Every other source steps the current liquid; the earlier frames of a jump take the time
  // steps of their own frames, on the liquid of this one: not the whitewater of every frame.
  const int64 steps = std::min<int64>(gap, kMaxCatchUpFrames);
  if (gap > 1) {
    myRunComplete = false;
    myNotTheRun = "it caught up from frame " + std::to_string(myHeld.simFrame) + " to frame " + std::to_string(frame) +
                  " on the liquid of frame " + std::to_string(frame) + " only";
  }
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

std::string SOP_OndrixWhitewater::liquidFileOfFrame(const CookState &s, int32 f) {
  if (s.source == kSourceOxc && !s.oxcFromUpstream) {
    UT_String own;
    evalString(own, "oxc_file", 0, static_cast<fpreal64>(f - 1) / s.fps);
    return own.toStdString();
  }
  return upstreamCachePathOfFrame(s.source == kSourceOxc ? s.oxcPath : s.up.cachePath, f - s.frame);
}

bool SOP_OndrixWhitewater::runLinksOn(const CookState &s, int32 held, uint64 run) {
  if (s.frame - held == 1 && s.runBefore != 0) return sameRun(s.runBefore, run);
  if (s.source != kSourceOxc) return false;
  // The files' ends: the held frame's file is still of the run stepped, and the file before
  // this frame is of the run before it where input 0 says which.
  SolverFileSignatures signatures(contextHandle);
  auto fileRun = [&](int32 f) -> uint64 {
    uint32 signature = 0;
    const std::string path = liquidFileOfFrame(s, f);
    return !path.empty() && signatures.read(path, signature) ? runOfSignature(signature) : 0;
  };
  if (!sameRun(fileRun(held), run)) return false;
  return s.runBefore == 0 || held == s.frame - 1 || sameRun(fileRun(s.frame - 1), s.runBefore);
}

bool SOP_OndrixWhitewater::startsOver(const CookState &s, const HeldRun &held, bool reset) {
  return reset || liquidSourceOf(s) != held.sourceMode || s.startFrame != held.startFrame ||
         s.desc.max_particles != held.maxParticles || s.desc.random_seed != held.randomSeed || s.frame <= s.startFrame ||
         held.simFrame == INT32_MIN || held.simFrame > s.frame ||
         (s.recordsFrames && held.history != historyKeyAt(s, held.simFrame)) || !continuesLiquid(s, held);
}

bool SOP_OndrixWhitewater::continuesLiquid(const CookState &s, const HeldRun &held) {
  const int64 gap = static_cast<int64>(s.frame) - held.simFrame;
  // Other points or volumes read at the same frame are another liquid.
  if (gap == 0 && s.print != held.print) return false;
  // The same live fluid, stepped by exactly the frames passed (a producer that writes only
  // the token: the same token).
  if (s.up.liveToken != 0 && s.up.liveToken == held.liveToken &&
      (!s.up.hasLiveStep || !held.hasLiveStep || static_cast<int64>(s.up.liveStep) - held.liveStep == gap))
    return true;
  // The solver's run: the same at the same frame, else linked on from the run stepped (the same
  // simulation made again, a fluid rebuilt with nothing changed, goes on in the same run).
  if (s.run != 0 || held.upstreamRun != 0) {
    if (s.run == 0 || held.upstreamRun == 0) return false;
    return gap == 0 ? sameRun(s.run, held.upstreamRun) : runLinksOn(s, held.simFrame, held.upstreamRun);
  }
  // Nothing names the liquid: another live fluid is another liquid, points go on.
  return s.up.liveToken == held.liveToken;
}

bool SOP_OndrixWhitewater::stepFileFrames(CookState &s, int32 first, OndrixResult &r) {
  r = ONDRIX_OK;
  if (first >= s.frame) return true;
  const bool replay = s.didReset && first == s.startFrame;
  // A replay takes the files at their word: their headers hold each frame's run mark, not the
  // link from one frame to the next. Where input 0 publishes the run before this frame, the
  // file before it must be of that run: a file of another run there (left by a run before a
  // rebuild, or by another solver writing to the same folder) means the files before are not
  // this liquid's, and every frame before is missing.
  int32 from = first;
  if (replay && s.runBefore != 0) {
    SolverFileSignatures signatures(contextHandle);
    uint32 before = 0;
    const std::string path = liquidFileOfFrame(s, s.frame - 1);
    if (path.empty() || !signatures.read(path, before) || !sameRun(runOfSignature(before), s.runBefore)) {
      s.missingFrames = s.frame - first;
      from = s.frame;
    }
  }
  // The frames of a replay before the first file found are taken as before the liquid where
  // input 0 does not tell the liquid's first frame: its first file is its first frame.
  bool liquidSeen = !replay || s.liquidStart != INT32_MIN;
  UT_AutoInterrupt scope("Replaying .oxc frames for Ondrix Whitewater");
  for (int32 f = from; f < s.frame; ++f) {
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
      const std::string path = liquidFileOfFrame(s, f);
      if (path.empty() || !fileExistsUtf8(path)) {
        if (liquidSeen) ++s.missingFrames;
      } else {
        liquidSeen = true;
        r = ondrix_ww_step_from_oxc(whitewaterHandle, path.c_str(), dtf, &s.desc, nullptr);
        if (r < 0) return true;
        myFileLiquidFrame = f;
        ++s.replayedFrames;
      }
    }
    s.steppedThrough = f;
  }
  if (scope.wasInterrupted()) {
    abandonInterruptedFrame(s);
    return false;
  }
  // Every frame from the start frame (or the liquid's first) was stepped from the liquid the
  // run steps on: the run holds them all.
  if (replay && s.missingFrames == 0) myRunComplete = true;
  return true;
}

bool SOP_OndrixWhitewater::stepOxcFrames(CookState &s, int32 first, OndrixResult &r) {
  // A whitewater that goes on without having stepped the file of the frame before (it stepped
  // the solver's live fluid there, or was taken up from the node's cache) measures its first
  // step's change of velocity from that file, as one that had stepped it.
  if (!s.didReset && myFileLiquidFrame != first - 1) takeLiquidBeforeFromFile(s, first - 1);
  if (!stepFileFrames(s, first, r)) return false;
  if (r < 0) return true;
  // The current frame always steps, so that a missing file reports its failure.
  myFileLiquidFrame = INT32_MIN;
  r = ondrix_ww_step_from_oxc(whitewaterHandle, s.oxcPath.c_str(), s.dt, &s.desc, nullptr);
  if (r >= 0) myFileLiquidFrame = s.frame;
  return true;
}

bool SOP_OndrixWhitewater::takeLiquidBeforeFromFile(const CookState &s, int32 f) {
  myFileLiquidFrame = INT32_MIN;
  const std::string path = liquidFileOfFrame(s, f);
  if (path.empty() || !fileExistsUtf8(path)) return false;
  // The file's liquid as the whitewater's step on it leaves it: the solver's grids it carries,
  // else the liquid rebuilt from its particles.
  if (ondrix_ww_set_liquid_before_oxc(whitewaterHandle, path.c_str(), s.dt) < 0) return false;
  myFileLiquidFrame = f;
  return true;
}

void SOP_OndrixWhitewater::abandonInterruptedFrame(CookState &s) {
  char text[200];
  std::snprintf(text, sizeof(text),
                "Interrupted: frame %d was not simulated; the next cook starts the whitewater over.", s.frame);
  // The host's interrupt error, and nothing shown as the frame.
  clearOutput();
  opLocalError(OP_ERR_INTERRUPTED, text);
  updateTelemetry(s.tag, s.frame, 0, 0.0, 0.0, 0.0, true, "Interrupted; frame not simulated");
  requestSimulationReset();
}

}  // namespace Maelo_Ondrix
