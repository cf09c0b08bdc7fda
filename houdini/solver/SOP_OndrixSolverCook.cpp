// The solver node's cook. Each cook does one of: guides only (node disabled), a frame played
// back from the cache, the live simulation (rebuilt when a structural parameter changed or the
// frame lies behind it, then stepped one host frame at a time up to the requested frame), or
// nothing at all when the display key, the frame and the simulated step equal those of the
// output on display. Inputs are read locked at the cook time; while stepping over frames in
// between, the inputs that may change with time are cooked again at each frame's time and put
// back at the cook time before the output is built. Interrupts are honoured between frames: an
// interrupted cook ends in the host's interrupt error and shows nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include <GU/GU_Detail.h>
#include <OP/OP_Context.h>
#include <OP/OP_Director.h>
#include <SOP/SOP_Error.h>
#include <UT/UT_Interrupt.h>
#include <UT/UT_WorkBuffer.h>

#include "common/OndrixColorRamps.h"
#include "common/OndrixParmValues.h"
#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

int64 positionId(const GU_Detail *gdp) { return gdp && gdp->getP() ? gdp->getP()->getDataId() : -1; }

OndrixTelemetryInfo fluidTelemetry(OndrixFluidHandle fluid, bool &ok) {
  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  ok = ondrix_flip_get_telemetry(fluid, &info) >= 0;
  return info;
}

double elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Host memory running out anywhere in the cook (reading inputs, the fingerprint, building the
// output) ends the cook with an error instead of leaving the plug-in through the host; what
// the simulation holds stays as it was after the last completed step.
OP_ERROR SOP_OndrixSolver::cookMySop(OP_Context &context) {
  try {
    return cookSolver(context);
  } catch (const std::bad_alloc &) {
    addError(SOP_MESSAGE, "Not enough memory to cook the Ondrix solver.");
    return error();
  }
}

OP_ERROR SOP_OndrixSolver::cookSolver(OP_Context &context) {
  // The output follows the time: every new frame cooks again.
  flags().setTimeDep(true);
  OP_AutoLockInputs inputs(this);
  if (inputs.lock(context) >= UT_ERROR_ABORT) return error();

  myFingerprintMs = 0.0;
  CookState cs;
  cs.t = context.getTime();
  cs.fps = OPgetDirector()->getChannelManager()->getSamplesPerSec();
  cs.fpsInt = ondrixFrameRate(cs.fps);
  cs.frame = ondrixFrameAtTime(cs.t, cs.fps);
  cs.outputMode = static_cast<int>(evalInt("output_mode", 0, cs.t));
  cs.closedMask = evalClosedBoundariesMask(cs.t);
  for (int i = 0; i < 4; ++i) {
    cs.connected[i] = getInput(i) != nullptr;
    cs.in[i] = cs.connected[i] ? inputGeo(i, context) : nullptr;
  }
  if (evalInt("enable", 0, cs.t) == 0) {
    // What changed upstream while the node was off is not looked at.
    markInputs(cs, false);
    return cookDisabled(context, inputs, cs);
  }

  if (!syncCacheConfig(cs.t, cs.cacheMode, cs.cacheDir, cs.cachePrefix)) return error();
  reportCacheWriteFailures();

  // Structural parameters and the rebuild decision.
  cs.startFrame = static_cast<int32>(evalInt("start_frame", 0, cs.t));
  cs.targetStep = static_cast<int32>(
      std::clamp<int64>(static_cast<int64>(cs.frame) - cs.startFrame, 0, static_cast<int64>(INT32_MAX)));
  cs.doRebuild = needsRebuild(cs.t, cs.frame);

  // Display settings, the domain a rebuild would use, the hash and the key.
  cs.renderFull = evalInt("full_res_render", 0, cs.t) != 0 && isCookingRender();
  if (!mySimValid) {
    bool fitted = false, custom = false;
    computeEffectiveDomain(cs.t, cs.in[0], cs.in[1], cs.in[2], myDomainMin, myDomainMax, fitted, custom);
  }
  cs.hash = computeSetupHash(cs.t);
  checkInputsSinceLastCook(cs);
  decidePlayback(context, inputs, cs);
  if (error() >= UT_ERROR_ABORT) {
    markInputs(cs, cs.inputsAtCookTime);
    return error();
  }
  if (cs.readFrame && cs.outOfDate) warnStaleFrame(cs);
  fillDisplayKey(cs);
  const OP_ERROR result = cs.readFrame ? cookPlayback(cs) : cookLive(context, inputs, cs);
  // A cook that ended in an error has said what it did not write.
  if (result < UT_ERROR_ABORT) warnUnwrittenFrames(cs);
  markInputs(cs, result < UT_ERROR_ABORT || cs.inputsAtCookTime);
  return error();
}

namespace {
FrameSetUpRecord<4>::Inputs inputMarks(const SOP_Node &node, const bool connected[4], const GU_Detail *const in[4]) {
  FrameSetUpRecord<4>::Inputs marks;
  for (int i = 0; i < 4; ++i) marks[i] = {connected[i] ? node.getInput(i) : nullptr, inputIds(in[i])};
  return marks;
}
}  // namespace

void SOP_OndrixSolver::checkInputsSinceLastCook(const CookState &cs) {
  myFrameSetUps.checkInputs(inputMarks(*this, cs.connected, cs.in), cs.t, cs.fpsInt);
}

void SOP_OndrixSolver::markInputs(const CookState &cs, bool known) {
  myFrameSetUps.markInputs(inputMarks(*this, cs.connected, cs.in), cs.t, known);
}

OP_ERROR SOP_OndrixSolver::cookDisabled(OP_Context &, OP_AutoLockInputs &, CookState &cs) {
  gdp->clearAndDestroy();
  const bool box = evalInt("show_domain_box", 0, cs.t) != 0;
  const bool guides = evalInt("show_force_guides", 0, cs.t) != 0;
  if (box || guides) {
    bool fitted = false, custom = false;
    computeEffectiveDomain(cs.t, cs.in[0], cs.in[1], cs.in[2], myDomainMin, myDomainMax, fitted, custom);
    if (box) appendDomainGuideBox();
    if (guides && evalInt("enable_input_forces", 0, cs.t) != 0) appendInputForceGuides(cs.in[3]);
  }
  gdp->bumpDataIdsForAddOrRemove(true, true, true);
  // The guides replaced the output: the next enabled cook must build it again, even at the
  // frame and step it last showed.
  myLastKey = DisplayCacheKey();
  if (ensureContext()) updateLiveTelemetry(cs.frame, 0, 0, cs.outputMode, cs.closedMask, false, 0, false, false, false);
  return error();
}

void SOP_OndrixSolver::fillDisplayKey(CookState &cs) const {
  const fpreal64 t = cs.t;
  auto on = [&](const char *token) { return evalInt(token, 0, t) != 0; };
  auto integer = [&](const char *token) { return static_cast<int32>(evalInt(token, 0, t)); };
  auto real = [&](const char *token, int i = 0) { return static_cast<float>(evalFloat(token, i, t)); };
  auto rampHash = [&](const char *token) {
    ColorLut256 lut;
    uint64 hash = 0;
    bakeColorRampLut256(this, token, t, lut, &hash);
    return hash;
  };
  DisplayCacheKey &k = cs.key;
  k.targetStep = cs.targetStep;
  k.vpFlip = clampOrLow(real("vp_flip_pct") * 0.01f, 0.0f, 1.0f);
  k.vpWw = clampOrLow(real("vp_ww_pct") * 0.01f, 0.0f, 1.0f);
  k.renderFull = cs.renderFull;
  const bool attrV = on("attr_v"), attrId = on("attr_id"), attrCd = on("attr_cd");
  k.flipChannels = ONDRIX_VIEW_POS | ONDRIX_VIEW_PSCALE;
  k.wwChannels = ONDRIX_VIEW_POS | ONDRIX_VIEW_AGE | ONDRIX_VIEW_LIFE | ONDRIX_VIEW_PSCALE | ONDRIX_VIEW_STATE |
                 ONDRIX_VIEW_DENSITY;
  for (int32 *mask : {&k.flipChannels, &k.wwChannels}) {
    if (attrV) *mask |= ONDRIX_VIEW_VEL;
    if (attrId) *mask |= ONDRIX_VIEW_ID;
    if (attrCd) *mask |= ONDRIX_VIEW_COLOR;
  }
  if (on("attr_age")) k.flipChannels |= ONDRIX_VIEW_AGE;
  k.exportAttrMask = evalExportAttrMask(t);
  k.colorMode = integer("color_mode");
  k.colorSpeedMin = real("color_speed_min");
  k.colorSpeedMax = real("color_speed_max");
  k.speedRampHash = k.colorMode == 0 ? rampHash("speed_color_ramp") : 0;
  k.colorVortMin = real("color_vort_min");
  k.colorVortMax = real("color_vort_max");
  k.vortRampHash = k.colorMode == 3 ? rampHash("vorticity_color_ramp") : 0;
  k.wwColorMode = integer("ww_color_mode");
  for (int i = 0; i < 3; ++i) {
    k.wwSprayColor[i] = real("ww_spray_color", i);
    k.wwFoamColor[i] = real("ww_foam_color", i);
    k.wwBubbleColor[i] = real("ww_bubble_color", i);
  }
  k.wwSpeedMin = real("ww_speed_min");
  k.wwSpeedMax = real("ww_speed_max");
  k.enableWw = on("enable_ww");
  k.wwRampHash = k.enableWw && k.wwColorMode >= 1 && k.wwColorMode <= 3 ? rampHash("ww_color_ramp") : 0;
  k.outputMode = integer("output_mode");
  k.voxelScale = real("voxel_scale");
  k.oversampling = real("oversampling");
  k.influenceScale = real("influence_scale");
  k.dropletScale = real("droplet_scale");
  k.smoothingIters = integer("smoothing_iters");
  k.subtractColliders = on("subtract_colliders") ? 1 : 0;
  k.colliderOffset = real("collider_offset");
  k.computeNormals = on("compute_normals");
  OndrixMesherParams mesher;
  std::memset(&mesher, 0, sizeof(mesher));
  fillMesherParams(t, mesher);
  k.trimDomainBounds = static_cast<int32>(mesher.trim_domain_bounds);
  k.trimFaceMask = static_cast<int32>(mesher.trim_face_mask);
  k.velSmoothEnable = on("vel_smooth_enable") ? 1 : 0;
  k.velSmoothMin = real("vel_smooth_min");
  k.velSmoothMax = real("vel_smooth_max");
  k.velSmoothStrength = real("vel_smooth_strength");
  k.velSmoothInvert = on("vel_smooth_invert") ? 1 : 0;
  k.velSmoothVisualize = on("vel_smooth_visualize") ? 1 : 0;
  k.useInputCollider = on("use_input_collider");
  k.colliderPadding = real("collider_padding");
  k.colliderShellThickness = real("collider_shell_thickness");
  k.colliderVelScale = real("collider_vel_scale");
  k.colliderInvert = on("collider_invert");
  k.showDomainBox = on("show_domain_box");
  k.closedMask = cs.closedMask;
  k.wwStatesMask = evalWwStatesMask(t);
  k.wwEmitSpeedMin = real("ww_emit_speed_min");
  k.wwEmitSpeedMax = real("ww_emit_speed_max");
  k.wwEmitCurvWeight = real("ww_emit_curv_weight");
  k.wwEmitCurvMin = real("ww_emit_curv_min");
  k.wwEmitCurvMax = real("ww_emit_curv_max");
  k.wwEmitNoiseSize = real("ww_emit_noise_size");
  k.wwEmitNoiseContrast = real("ww_emit_noise_contrast");
  k.wwVisualizeEmission = on("ww_visualize_emission");
  k.domainCustom = on("domain_custom");
  k.emitMode = integer("emit_mode");
  k.emitActive = on("emit_active");
  k.enableSink = on("enable_sink");
  k.sinkKillsWw = on("sink_kills_ww");
  k.cacheMode = cs.cacheMode;
  k.cacheVersion = static_cast<int32>(clampOrLow(static_cast<long long>(evalInt("cache_version", 0, t)), 1LL, 999LL));
  k.cacheDir = cs.cacheDir;
  k.cachePrefix = cs.cachePrefix;
  k.cacheFlip = on("cache_flip");
  k.cacheWw = on("cache_ww");
  k.cacheMesh = on("cache_mesh");
  k.showForceGuides = on("show_force_guides");
  k.enableInputForces = on("enable_input_forces");
  k.inputForceScale = real("input_force_scale");
  k.enableGravity = on("enable_gravity");
  k.timeScale = positiveOrZero(real("time_scale"));
  k.paramHash = cs.hash;
  k.outOfDate = cs.outOfDate;
  k.fileSignature = cs.readFrame ? cs.fileSignature : 0;
  refreshKeyDomainAndInputs(cs);
}

void SOP_OndrixSolver::refreshKeyDomainAndInputs(CookState &cs) const {
  DisplayCacheKey &k = cs.key;
  std::copy(myDomainMin, myDomainMin + 3, k.domainMin.begin());
  std::copy(myDomainMax, myDomainMax + 3, k.domainMax.begin());
  k.colliderPresent = cs.in[1] != nullptr;
  k.colliderIds = inputIds(cs.in[1]);
  k.sourcePresent = cs.in[0] != nullptr;
  k.sourcePosId = positionId(cs.in[0]);
  k.sinkPresent = cs.in[2] != nullptr;
  k.sinkPosId = positionId(cs.in[2]);
  k.forcesPresent = cs.in[3] != nullptr;
  k.forcesIds = inputIds(cs.in[3]);
}

OP_ERROR SOP_OndrixSolver::cookLive(OP_Context &context, OP_AutoLockInputs &inputs, CookState &cs) {
  // Nothing the output depends on has changed.
  if (!cs.doRebuild && !myShowingCache && myLastCookedFrame == cs.frame && myLastStep == cs.targetStep &&
      cs.key == myLastKey && gdp->getNumPoints() > 0 && !mustRewriteHeldFrame(cs, cs.frame))
    return error();

  if (cs.doRebuild) {
    // The simulation starts from the parameters and the inputs as they are at the start frame,
    // whatever frame is cooked: the start frame is the same liquid, and signed alike, however
    // it is reached.
    bool built;
    const bool anyConnected = cs.connected[0] || cs.connected[1] || cs.connected[2] || cs.connected[3];
    const fpreal64 ts = cs.frame == cs.startFrame ? cs.t : (cs.startFrame - 1) / cs.fps;
    if (anyConnected && ts != cs.t) {
      OP_Context start(ts);
      inputs.unlock();
      const GU_Detail *in[4] = {nullptr, nullptr, nullptr, nullptr};
      // An input that fails to cook there fails the cook: read as absent, it would be left out
      // of the simulation without a word.
      for (int i = 0; i < 4; ++i) {
        if (!cs.connected[i]) continue;
        if (inputs.lockInput(i, start) >= UT_ERROR_ABORT) return error();
        in[i] = inputGeo(i, start);
      }
      built = rebuildSimulation(ts, cs.fpsInt, in[0], in[1], in[2], in[3]);
      // The start frame is signed with the inputs it was built from, while they are locked.
      if (built) chainRunFrame(cs.startFrame, true, ts, cs.fpsInt, in, true);
      if (built && !writeCacheFrame(cs, cs.startFrame, 0.0f)) built = false;
      inputs.unlock();
      if (inputs.lock(context) >= UT_ERROR_ABORT) return error();
      for (int i = 0; i < 4; ++i) cs.in[i] = cs.connected[i] ? inputGeo(i, context) : nullptr;
    } else {
      built = rebuildSimulation(ts, cs.fpsInt, cs.in[0], cs.in[1], cs.in[2], cs.in[3]);
      if (built) chainRunFrame(cs.startFrame, true, ts, cs.fpsInt, cs.in, true);
      built = built && writeCacheFrame(cs, cs.startFrame, 0.0f);
    }
    if (!built) return error();
    if (cs.targetStep > myLastStep && !stepToTarget(context, inputs, cs)) return error();
    return produceLiveOutput(context, cs);
  }

  updateRuntimeSolverParams(cs.t);
  if (myWhitewater) uploadWwEmitMask(cs.in[0]);
  if (myLastStep < cs.targetStep) {
    if (!stepToTarget(context, inputs, cs)) return error();
  } else {
    if (!uploadInputCollider(cs.t, cs.in[1]) || !uploadInputEmitter(cs.t, cs.in[0]) ||
        !uploadInputSink(cs.t, cs.in[2]) || !uploadInputForces(cs.t, cs.in[3]))
      return error();
    // The frame on display is written when the cache mode changed since it was shown, and
    // with its simulated time when its earlier write failed.
    const bool rewrite = mustRewriteHeldFrame(cs, cs.frame);
    const float time = rewrite ? simulatedTime(myLastStep, 1.0f / static_cast<float>(cs.fpsInt))
                               : static_cast<float>(cs.targetStep) / static_cast<float>(cs.fpsInt);
    if ((myBaking || cs.cacheMode != myLastKey.cacheMode || rewrite) && !writeCacheFrame(cs, cs.frame, time))
      return error();
  }
  return produceLiveOutput(context, cs);
}

float SOP_OndrixSolver::simulatedTime(int32 step, float dt) const {
  bool ok = false;
  const OndrixTelemetryInfo info = fluidTelemetry(myFluid, ok);
  return ok ? static_cast<float>(info.sim_time_s) : static_cast<float>(step) * dt;
}

bool SOP_OndrixSolver::stepToTarget(OP_Context &context, OP_AutoLockInputs &inputs, CookState &cs) {
  const float dt = 1.0f / static_cast<float>(cs.fpsInt);
  UT_Interrupt *boss = UTgetInterrupt();
  int opId = -1;
  const bool started = !boss || boss->opStart("Simulating Ondrix FLIP", 0, 0, &opId) != 0;
  // The long operation ends however the steps end, an exception included.
  struct OperationEnd {
    UT_Interrupt *boss;
    const int &id;
    ~OperationEnd() {
      if (boss) boss->opEnd(id);
    }
  } operationEnd{boss, opId};

  // Which inputs are cooked again for the frames before the last: all connected ones when
  // input 0 emits continuously, else the connected ones among 1 to 3.
  const bool policyA = evalInt("emit_mode", 0, cs.t) == 1 && cs.connected[0];
  bool recook[4];
  for (int i = 0; i < 4; ++i) recook[i] = cs.connected[i] && (policyA || i > 0);
  const bool recookAny = recook[0] || recook[1] || recook[2] || recook[3];
  // Whether the frames before the last are stepped with every input read at their own time.
  const bool allAtTheirTime = (recook[0] || !cs.connected[0]) && (recook[1] || !cs.connected[1]) &&
                              (recook[2] || !cs.connected[2]) && (recook[3] || !cs.connected[3]);
  bool elsewhere = false;  // inputs are locked at another time than the cook's

  auto backAtCookTime = [&]() {
    if (!elsewhere) return true;
    inputs.unlock();
    elsewhere = false;
    if (inputs.lock(context) >= UT_ERROR_ABORT) return false;
    for (int i = 0; i < 4; ++i) cs.in[i] = cs.connected[i] ? inputGeo(i, context) : nullptr;
    return true;
  };
  auto fail = [&]() {
    backAtCookTime();
    return false;
  };
  // The core renews the fluid's live token when a failure loses its simulation.
  uint64_t tokenBefore = 0;
  if (ondrix_get_live_token(myFluid, &tokenBefore) < 0) tokenBefore = 0;

  // The frame the simulation holds, when its write failed at an earlier cook, is written with
  // the inputs of its own time before the simulation moves on.
  const int32 held = myLastStep;
  const bool rewriteHeld = held >= 0 && mustRewriteHeldFrame(cs, cs.startFrame + held);
  bool interrupted = !started;
  for (int32 s = rewriteHeld ? held : held + 1; started && s <= cs.targetStep; ++s) {
    if (boss && boss->opInterrupt(-1)) {
      interrupted = true;
      break;
    }
    const int32 f = cs.startFrame + s;
    const bool last = s == cs.targetStep;
    const fpreal64 ts = last ? cs.t : (static_cast<fpreal64>(f) - 1.0) / cs.fps;

    const GU_Detail *in[4] = {cs.in[0], cs.in[1], cs.in[2], cs.in[3]};
    fpreal64 uploadTime = cs.t;
    if (!last && recookAny) {
      OP_Context at(ts);
      elsewhere = true;
      for (int i = 0; i < 4; ++i) {
        if (!recook[i]) continue;
        inputs.unlockInput(i);
        // A collider, sink or force that fails to cook at this frame fails the step: read as
        // absent, the frame would be simulated without it.
        if (inputs.lockInput(i, at) >= UT_ERROR_ABORT) return fail();
        in[i] = inputGeo(i, at);
      }
      uploadTime = ts;
    } else {
      if (!backAtCookTime()) return fail();
      for (int i = 0; i < 4; ++i) in[i] = cs.in[i];
    }
    if (s == held) {
      if (!writeCacheFrame(cs, f, simulatedTime(s, dt))) return fail();
      continue;
    }
    const float dtStep = stepSeconds(ts, cs.fpsInt);
    if (dtStep <= 0.0f) {
      // A frame of zero duration: counted, not simulated, written with the inputs of its time.
      updateRuntimeSolverParams(ts);
      myLastStepMs = 0.0;
      myLastStep = s;
      chainRunFrame(f, false, ts, cs.fpsInt, in, last || allAtTheirTime);
      if (!writeCacheFrame(cs, f, simulatedTime(s, dt))) return fail();
      continue;
    }
    if (!uploadInputCollider(uploadTime, in[1]) || !uploadInputEmitter(uploadTime, in[0]) ||
        !uploadInputSink(uploadTime, in[2]) || !uploadInputForces(uploadTime, in[3]))
      return fail();
    updateRuntimeSolverParams(ts);
    if (myWhitewater) uploadWwEmitMask(in[0]);

    const auto start = std::chrono::steady_clock::now();
    const OndrixResult stepped = ondrix_flip_step_frame(myFluid, s, dtStep);
    if (stepped < 0 || (myWhitewater && ondrix_whitewater_step_frame(myWhitewater, s, dtStep) < 0)) {
      const std::string reason = ondrix_get_last_error();
      // The core has lost the simulation (a new live token) or started a lost one again from
      // its initial state: the next cook builds it anew from the start frame, so that every
      // frame shown and cached is of one simulation, even a cook that does not step.
      uint64_t tokenAfter = 0;
      const bool lost =
          tokenBefore != 0 && ondrix_get_live_token(myFluid, &tokenAfter) >= 0 && tokenAfter != tokenBefore;
      if (stepped == ONDRIX_ERR_NOT_INITIALIZED || lost) {
        mySimValid = false;
        const std::string text = "Ondrix solver: the simulation was lost at frame " + std::to_string(f) +
                                 "; the next cook simulates again from the start frame " +
                                 std::to_string(cs.startFrame) + ". " + reason;
        addError(SOP_MESSAGE, text.c_str());
      } else {
        addError(SOP_MESSAGE, reason.c_str());
      }
      return fail();
    }
    myLastStepMs = elapsedMs(start);
    myLastStep = s;
    chainRunFrame(f, false, ts, cs.fpsInt, in, last || allAtTheirTime);
    if (!writeCacheFrame(cs, f, simulatedTime(s, dt))) return fail();
  }
  if (!backAtCookTime()) return false;
  // An interrupted cook shows no frame: the simulation holds the last frame stepped, and the
  // next cook of this frame goes on from it.
  if (interrupted && myLastStep < cs.targetStep) {
    cs.inputsAtCookTime = true;
    const int32 holds = cs.startFrame + std::max<int32>(0, myLastStep);
    reportInterruptedCook("Interrupted at frame " + std::to_string(cs.frame) + ": the simulation holds frame " +
                          std::to_string(holds) + ", and cooking frame " + std::to_string(cs.frame) +
                          " again goes on from there.");
    return false;
  }
  return true;
}

OP_ERROR SOP_OndrixSolver::produceLiveOutput(OP_Context &context, CookState &cs) {
  for (int i = 0; i < 4; ++i) cs.in[i] = cs.connected[i] ? inputGeo(i, context) : nullptr;
  int64 flipCount = 0, wwCount = 0;
  if (!streamToGdp(cs.t, cs.renderFull, cs.in[3], flipCount, wwCount)) return error();

  refreshKeyDomainAndInputs(cs);
  myLastKey = cs.key;
  myShowingCache = false;
  myCacheOutOfDate = false;
  myOutFlipCount = flipCount;
  myOutWwCount = wwCount;
  myTimeScale = cs.key.timeScale;
  myLastCookedFrame = cs.frame;
  updateLiveTelemetry(cs.frame, flipCount, wwCount, cs.outputMode, cs.closedMask, true, cs.cacheMode, false, false,
                      false);

  if (myFluid) {
    bool ok = false;
    const OndrixTelemetryInfo info = fluidTelemetry(myFluid, ok);
    if (ok && info.particle_cap_reached) {
      UT_WorkBuffer text;
      text.sprintf("FLIP particle cap reached (%lld). Increase Max Particles or enable Narrow Band.",
                   static_cast<long long>(info.flip_particle_capacity));
      addWarning(SOP_MESSAGE, text.buffer());
    }
  }
  return error();
}

}  // namespace Maelo_Ondrix
