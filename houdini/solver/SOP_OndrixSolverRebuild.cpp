// The solver node's simulation rebuild and the test that asks for it. A rebuild releases the
// simulation objects, creates a source, a collider, a force object and a fluid from the
// parameters and the inputs, binds them, sets surface tension, creates and binds the
// whitewater when it is on, sets the whitewater emission gates, uploads the inputs and takes
// the preparatory step 0; then it records the structural parameters. A refused call ends
// the rebuild with every object released: a simulation does not start without its settings. The rebuild test
// compares those parameters, normalised the same way, with the record, and also asks for a
// rebuild whenever the core would restart the fluid under the node on the next update.
#include <chrono>
#include <cmath>
#include <cstring>

#include <SOP/SOP_Error.h>

#include "common/OndrixParmValues.h"
#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

// The structural parameters at one time, in the form the rebuild records them.
struct Structure {
  int32 startFrame;
  int32 emitMode;
  float dx;  // as evaluated, before the minimum cell size and the grid guard
  bool narrowBand;
  float nbWidth;
  float nbMinDepth;
  float oversampling;
  float bandwidth;
  int64 maxFlip;
  int64 maxWw;
  int32 wwSeed;
  bool autofit;
  float fitPadding;
  bool custom;
  float size[3];
  float centre[3];
};

Structure evalStructure(const OP_Parameters &n, fpreal64 t) {
  auto f = [&](const char *token, int i = 0) { return static_cast<float>(n.evalFloat(token, i, t)); };
  Structure s;
  s.startFrame = static_cast<int32>(n.evalInt("start_frame", 0, t));
  s.emitMode = static_cast<int32>(n.evalInt("emit_mode", 0, t));
  s.dx = f("dx");
  s.narrowBand = n.evalInt("narrow_band", 0, t) != 0;
  s.nbWidth = clampOrLow(f("narrow_band_width_voxels"), 2.0f, 16.0f);
  s.nbMinDepth = positiveOrZero(f("narrow_band_min_depth_m"));
  s.oversampling = oversamplingFactor(f("surface_oversampling"));
  s.bandwidth = clampOrLow(f("oversampling_bandwidth"), 0.5f, 4.0f);
  s.maxFlip = std::max<int64>(0, n.evalInt("max_flip_particles", 0, t));
  s.maxWw = n.evalInt("max_ww_particles", 0, t);
  s.wwSeed = wwSeed(n.evalInt("ww_random_seed", 0, t));
  s.autofit = n.evalInt("domain_autofit", 0, t) != 0;
  s.fitPadding = clampOrLow(f("domain_fit_padding"), 0.0f, 5.0f);
  s.custom = n.evalInt("domain_custom", 0, t) != 0;
  for (int i = 0; i < 3; ++i) {
    s.size[i] = clampOrLow(f("domain_size", i), 0.05f, 500.0f);
    s.centre[i] = f("domain_center", i);
  }
  return s;
}

bool differs(float a, float b, float tolerance) { return std::fabs(a - b) > tolerance; }

}  // namespace

bool SOP_OndrixSolver::needsRebuild(fpreal64 t, int32 frame) const {
  const Structure s = evalStructure(*this, t);
  if (frame <= s.startFrame) return true;
  const int64 targetStep = static_cast<int64>(frame) - s.startFrame;
  if (myLastStep > targetStep) return true;
  if (!mySimValid || myResetPending) return true;

  constexpr float kTol = 1e-5f;
  if (s.startFrame != myBuiltStartFrame || s.emitMode != myBuiltEmitMode) return true;
  if (differs(s.dx, myBuiltDx, 1e-6f)) return true;
  if (s.narrowBand != myBuiltNarrowBand) return true;
  if (s.narrowBand && (differs(s.nbWidth, myBuiltNbWidth, kTol) || differs(s.nbMinDepth, myBuiltNbMinDepth, kTol)))
    return true;
  if (differs(s.oversampling, myBuiltOversampling, kTol)) return true;
  if (s.oversampling > 1.0001f && differs(s.bandwidth, myBuiltOversamplingBandwidth, kTol)) return true;
  if (s.maxFlip != myBuiltMaxFlip) return true;
  if (myWhitewater && evalInt("enable_ww", 0, t) != 0 && (s.maxWw != myBuiltMaxWw || s.wwSeed != myBuiltWwSeed))
    return true;
  if (s.autofit != myBuiltAutofit) return true;
  if (s.autofit && differs(s.fitPadding, myBuiltFitPadding, kTol)) return true;
  if (s.custom != myBuiltCustomDomain) return true;
  if (s.custom && !s.autofit) {
    for (int i = 0; i < 3; ++i)
      if (differs(s.size[i], myBuiltDomainSize[i], kTol) || differs(s.centre[i], myBuiltDomainCenter[i], kTol))
        return true;
  }
  // Switching reseeding on in oversampled surface mode with an automatic particle cap makes
  // the core start the fluid anew; the node does it itself, from the start frame.
  const bool reseed = evalInt("reseed", 0, t) != 0;
  return reseed && !mySimReseed && s.oversampling > 1.0f && s.maxFlip == 0;
}

bool SOP_OndrixSolver::failRebuild() {
  addError(SOP_MESSAGE, ondrix_get_last_error());
  releaseSimHandles();
  return false;
}

OndrixResult SOP_OndrixSolver::sendSurfaceTension(fpreal64 t) {
  const int mode = static_cast<int>(clampOrLow(static_cast<long long>(evalInt("st_curvature_smooth", 0, t)), 0LL, 3LL));
  const float sigma = positiveOrZero(static_cast<float>(evalFloat("surface_tension", 0, t)));
  const int enabled = evalInt("enable_surface_tension", 0, t) != 0;
  // The core takes the curvature mode before sigma.
  return ondrix_set_surface_tension(myFluid, enabled, mode, sigma);
}

OndrixResult SOP_OndrixSolver::createBoundWhitewater(fpreal64 t) {
  OndrixWhitewaterDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  fillWhitewaterDesc(t, desc);
  const OndrixResult created = ondrix_create_whitewater(myContext, &desc, &myWhitewater);
  if (created < 0) {
    myWhitewater = nullptr;
    return created;
  }
  return ondrix_whitewater_bind_fluid(myWhitewater, myFluid, myCollider);
}

bool SOP_OndrixSolver::rebuildSimulation(fpreal64 t, int fpsInt, const GU_Detail *in0, const GU_Detail *in1,
                                         const GU_Detail *in2, const GU_Detail *in3) {
  if (!ensureContext()) return false;
  releaseSimHandles();

  const Structure s = evalStructure(*this, t);
  bool fitted = false, custom = false;
  computeEffectiveDomain(t, in0, in1, in2, myDomainMin, myDomainMax, fitted, custom);

  if (ondrix_create_source(myContext, &mySource) < 0 || ondrix_create_collider(myContext, &myCollider) < 0 ||
      ondrix_create_force(myContext, &myForce) < 0)
    return failRebuild();
  if (!ingestSopInputs(t, in0, in1, in2, fitted || custom, myDomainMin, myDomainMax)) {
    releaseSimHandles();
    return false;
  }

  bool clamped = false;
  const float cellSize = guardedCellSize(s.dx, myDomainMin, myDomainMax, clamped);
  if (clamped) addWarning(SOP_MESSAGE, "Division Size (dx) was clamped upward to stay within safe GPU grid memory.");

  fpsInt = std::max(1, fpsInt);
  OndrixFlipSolverDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  fillFluidDesc(t, fpsInt, myDomainMin, myDomainMax, cellSize, s.narrowBand, s.nbWidth, s.nbMinDepth, desc);
  if (ondrix_create_flip_solver(myContext, &desc, &myFluid) < 0) return failRebuild();
  myColliderSentKey = ColliderChangeKey();  // a new fluid holds no collider
  std::memcpy(mySimDomainMin, desc.domain_min, sizeof(mySimDomainMin));
  std::memcpy(mySimDomainMax, desc.domain_max, sizeof(mySimDomainMax));
  mySimReseed = desc.reseed != 0;
  if (ondrix_flip_set_sources(myFluid, mySource) < 0 || ondrix_flip_set_colliders(myFluid, myCollider) < 0 ||
      ondrix_flip_set_forces(myFluid, myForce) < 0)
    return failRebuild();
  if (sendSurfaceTension(t) < 0) return failRebuild();

  if (evalInt("enable_ww", 0, t) != 0) {
    if (createBoundWhitewater(t) < 0) return failRebuild();
    OndrixAirAdvectDesc air;
    std::memset(&air, 0, sizeof(air));
    fillAirAdvectDesc(t, air);
    if (ondrix_set_air_advect_config(myFluid, &air) < 0) return failRebuild();
  }
  // The fluid keeps the emission gates also without a whitewater, for one bound later.
  OndrixWWEmitControlDesc emit;
  std::memset(&emit, 0, sizeof(emit));
  fillWwEmitControlDesc(t, emit);
  if (ondrix_set_ww_emit_control(myFluid, &emit) < 0) return failRebuild();

  if (!uploadInputCollider(t, in1) || !uploadInputEmitter(t, in0) || !uploadInputSink(t, in2) ||
      !uploadInputForces(t, in3)) {
    releaseSimHandles();
    return false;
  }
  uploadWwEmitMask(in0);

  // Step 0 prepares the objects without advancing the simulation clock.
  const float dt0 = 1.0f / static_cast<float>(fpsInt);
  const auto start = std::chrono::steady_clock::now();
  if (ondrix_flip_step_frame(myFluid, 0, dt0) < 0) return failRebuild();
  if (myWhitewater && ondrix_whitewater_step_frame(myWhitewater, 0, dt0) < 0) return failRebuild();
  myLastStepMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  mySimValid = true;
  myResetPending = false;
  myLastStep = 0;
  myLastKey = DisplayCacheKey();
  myBuiltStartFrame = s.startFrame;
  myBuiltEmitMode = s.emitMode;
  myBuiltDx = s.dx;
  myBuiltNarrowBand = s.narrowBand;
  myBuiltNbWidth = s.nbWidth;
  myBuiltNbMinDepth = s.nbMinDepth;
  myBuiltOversampling = s.oversampling;
  myBuiltOversamplingBandwidth = s.bandwidth;
  myBuiltMaxFlip = s.maxFlip;
  myBuiltMaxWw = s.maxWw;
  myBuiltWwSeed = s.wwSeed;
  myBuiltAutofit = s.autofit;
  myBuiltFitPadding = s.fitPadding;
  myBuiltCustomDomain = s.custom;
  std::memcpy(myBuiltDomainSize, s.size, sizeof(myBuiltDomainSize));
  std::memcpy(myBuiltDomainCenter, s.centre, sizeof(myBuiltDomainCenter));
  return true;
}

}  // namespace Maelo_Ondrix
