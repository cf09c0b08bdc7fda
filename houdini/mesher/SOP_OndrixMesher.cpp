// SOP_OndrixMesher: construction, the core handles the node owns, and the cook: pick the
// source (live token, .oxc file or input points), send the mesher settings and the collider,
// run the mesher and turn its mesh into the output.
#include "mesher/SOP_OndrixMesher.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include <CH/CH_Manager.h>
#include <OP/OP_AutoLockInputs.h>
#include <OP/OP_Director.h>
#include <SOP/SOP_Error.h>

#include "common/OndrixNodeCache.h"
#include "common/OndrixParmValues.h"
#include "common/OndrixPointHelpers.h"
#include "common/OndrixRunSignature.h"
#include "common/OndrixUpstreamAttributes.h"

namespace Maelo_Ondrix {

namespace {

// Where a cook takes its particles from.
enum class Source { Live, Oxc, Points, None };

// A mesh view as the core's runs take it: zeroed, its size set.
OndrixMeshHostView emptyMeshView() {
  OndrixMeshHostView view;
  std::memset(&view, 0, sizeof(view));
  view.struct_size = sizeof(view);
  return view;
}

// v, raised to at least lo; NaN gives lo.
float atLeast(float v, float lo) { return v >= lo ? v : lo; }

}  // namespace

const UT_StringHolder SOP_OndrixMesher::theSOPTypeName("maelo::ondrix_mesher");

const char *SOP_OndrixMesher::kInputLabels[] = {
    "Ondrix Solver / FLIP Particles",
    "Collider Geometry (Polygons or VDB SDF, Optional)",
    nullptr,
};

OP_Node *SOP_OndrixMesher::myConstructor(OP_Network *net, const char *name, OP_Operator *op) {
  return new SOP_OndrixMesher(net, name, op);
}

SOP_OndrixMesher::SOP_OndrixMesher(OP_Network *net, const char *name, OP_Operator *op)
    : SOP_Node(net, name, op), OndrixNodeCacheOwner(*this, kCacheTraits) {
  // Every cook that rebuilds the output bumps the data ids itself; a failed cook keeps the
  // last output.
  mySopFlags.setManagesDataIDs(true);
}

SOP_OndrixMesher::~SOP_OndrixMesher() { releaseHandles(); }

const char *SOP_OndrixMesher::inputLabel(OP_InputIdx idx) const {
  return static_cast<unsigned>(idx) < 2u ? kInputLabels[idx] : "Input";
}

void SOP_OndrixMesher::releaseHandles() {
  releaseNodeCache();
  if (myMesher) {
    ondrix_mesher_destroy(myMesher);
    myMesher = nullptr;
  }
  if (myContext) {
    ondrix_destroy_context(myContext);
    myContext = nullptr;
  }
}

bool SOP_OndrixMesher::ensureContext() {
  if (myContext) return true;
  OndrixContextDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  ondrix_default_context_desc(&desc);
  if (ondrix_create_context(&desc, &myContext) < 0) {
    myContext = nullptr;
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  return true;
}

bool SOP_OndrixMesher::ensureMesher() {
  if (!ensureContext()) return false;
  if (myMesher) return true;
  if (ondrix_mesher_create(myContext, &myMesher) < 0) {
    myMesher = nullptr;
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  return true;
}

void SOP_OndrixMesher::clearOutput() {
  gdp->clearAndDestroy();
  gdp->bumpDataIdsForAddOrRemove(true, true, true);
}

void SOP_OndrixMesher::fillMesherParams(fpreal64 t, uint32 closedMask, OndrixMesherParams &params) const {
  auto on = [&](const char *token) { return evalInt(token, 0, t) != 0; };
  auto real = [&](const char *token) { return static_cast<float>(evalFloat(token, 0, t)); };
  ondrix_default_mesher_params(&params);
  const bool subtract = on("subtract_colliders");
  const float offset = real("collider_offset");
  params.output_mode = 1;
  params.voxel_scale = clampOrLow(real("voxel_scale"), 0.5f, 1.5f);
  params.influence_scale = clampOrLow(real("particle_radius"), 0.5f, 3.5f);
  params.droplet_scale = clampOrLow(real("droplet_scale"), 0.1f, 1.5f);
  params.smoothing_iters =
      on("filtering") ? static_cast<int32_t>(clampOrLow(evalInt("smoothing_iters", 0, t), 0LL, 5LL)) : 0;
  params.collider_offset_cells = subtract ? 0.0f : clampOrLow(offset, -2.0f, 2.0f);
  params.compute_normals = on("compute_normals") ? 1 : 0;
  params.transfer_velocity = on("transfer_velocity") ? 1 : 0;
  params.subtract_colliders = subtract ? 1 : 0;
  params.collider_offset = subtract ? clampOrLow(offset, -1.0f, 1.0f) : 0.0f;
  params.trim_domain_bounds = on("trim_domain_bounds") ? 1 : 0;
  switch (evalInt("trim_bounds_mode", 0, t)) {
    case 0:
      params.trim_face_mask = 55;  // every face but +Y
      break;
    case 1:
      params.trim_face_mask = closedMask & 63u;
      break;
    case 2:
      params.trim_face_mask = 63;
      break;
    default: {
      static const char *const faces[6] = {"trim_neg_x", "trim_pos_x", "trim_neg_y",
                                           "trim_pos_y", "trim_neg_z", "trim_pos_z"};
      uint32 mask = 0;
      for (int i = 0; i < 6; ++i)
        if (on(faces[i])) mask |= 1u << i;
      params.trim_face_mask = mask;
    }
  }
  params.oversampling = oversamplingFactor(real("oversampling"));
}

bool SOP_OndrixMesher::sendSmoothingAndMask(fpreal64 t, OndrixMesherParams &params, bool &maskRequested,
                                            bool &velMaskColours) {
  auto on = [&](const char *token) { return evalInt(token, 0, t) != 0; };
  auto real = [&](const char *token) { return static_cast<float>(evalFloat(token, 0, t)); };
  const bool E = on("vel_smooth_enable");
  const bool V = on("vel_smooth_visualize");
  OndrixMesherVelMaskDesc mask;
  ondrix_default_mesher_vel_mask_desc(&mask);
  mask.smooth_iters = static_cast<int32_t>(clampOrLow(evalInt("vel_mask_smooth", 0, t), 0LL, 4LL));
  OndrixResult r;
  if (E || V) {
    const float lo = positiveOrZero(real("vel_smooth_min"));
    const float hi = atLeast(real("vel_smooth_max"), lo + 1e-5f);
    const float strength = clampOrLow(real("vel_smooth_strength"), 0.0f, 32.0f);
    const bool invert = on("vel_smooth_invert");
    params.vel_smooth_enable = E ? 1 : 0;
    params.vel_smooth_min = lo;
    params.vel_smooth_max = hi;
    params.vel_smooth_strength = strength;
    params.vel_smooth_invert = invert ? 1 : 0;
    params.vel_smooth_visualize = V ? 1 : 0;
    r = ondrix_mesher_set_vel_smooth_params(myMesher, E ? 1 : 0, invert ? 1 : 0, V ? 1 : 0, lo, hi, strength);
    mask.enable = 0;
    mask.speed_min = lo;
    mask.speed_max = hi;
    mask.invert = invert ? 1 : 0;
    evalMesherRampToLut64(this, "vel_mask_ramp", t, mask.ramp_lut);
    velMaskColours = false;
  } else {
    r = ondrix_mesher_set_vel_smooth_params(myMesher, 0, 0, 0, 0.5f, 3.0f, 1.0f);
    const bool enabled = on("enable_vel_mask");
    mask.enable = enabled ? 1 : 0;
    mask.speed_min = positiveOrZero(real("vel_mask_min"));
    mask.speed_max = atLeast(real("vel_mask_max"), mask.speed_min + 1e-5f);
    mask.invert = on("vel_mask_invert") ? 1 : 0;
    if (enabled) evalMesherRampToLut64(this, "vel_mask_ramp", t, mask.ramp_lut);
    velMaskColours = enabled && on("vel_mask_vis");
  }
  maskRequested = E || V || mask.enable != 0;
  if (r >= 0) r = ondrix_mesher_set_velocity_mask(myMesher, &mask);
  if (r < 0) {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  return true;
}

// Host memory running out anywhere in the cook (the output built, the cache frame shown)
// ends it with an empty output and an error instead of leaving the plug-in through the host.
OP_ERROR SOP_OndrixMesher::cookMySop(OP_Context &context) {
  try {
    return cookMesher(context);
  } catch (const std::bad_alloc &) {
    clearOutput();
    addError(SOP_MESSAGE, "Not enough memory to cook the Ondrix mesher.");
    return error();
  }
}

OP_ERROR SOP_OndrixMesher::cookMesher(OP_Context &context) {
  // The mesh follows the frame (the live token, $F in file names, the cache's frames): every
  // new time cooks again.
  flags().setTimeDep(true);
  const fpreal64 t = context.getTime();
  auto on = [&](const char *token) { return evalInt(token, 0, t) != 0; };
  const OndrixMeshHostView noMesh = emptyMeshView();

  if (!on("enable")) {
    clearOutput();
    if (ensureMesher()) updateTelemetry("[DISABLED]", noMesh, -1, 0.0, false, nullptr);
    return error();
  }

  // The cache follows the parameters. Read mode plays the disk: it locks no input, so nothing
  // upstream cooks, and judges the frame by its file and the node's own parameters alone. Auto
  // mode promises the current scene: the inputs cook, and a frame on disk plays only while it
  // is current: the mesher's set-up now, and the run half of its signature what this cook would
  // record (meshedRun: the run of the source, the points read where they are not the solver's
  // own, the collider). Any other frame is meshed again, and its new file replaces the old one
  // once written.
  const double fps = OPgetDirector()->getChannelManager()->getSamplesPerSec();
  const int32 frame = ondrixFrameAtTime(t, fps);
  int cacheMode = 0;
  std::string cacheDir, cachePrefix;
  if (!syncCacheConfig(t, cacheMode, cacheDir, cachePrefix)) return error();
  reportCacheWriteFailures();
  if (!myBaking && cacheMode == ONDRIX_CACHE_MODE_READ)
    return showCachedFrame(t, frame, cacheDir, cachePrefix, checkCachedFrame(t, frame, nullptr));
  OP_AutoLockInputs inputs(this);
  // An input that failed to cook (an interrupted solver among them) leaves nothing shown.
  if (inputs.lock(context) >= UT_ERROR_ABORT) {
    clearOutput();
    return error();
  }
  if (!ensureContext()) return error();

  const exint sourceMode = evalInt("source_mode", 0, t);
  UT_String oxcFileText;
  evalString(oxcFileText, "oxc_file", 0, t);
  const std::string oxcFile = oxcFileText.toStdString();
  const GU_Detail *in0 = inputGeo(0, context);
  const GU_Detail *in1 = inputGeo(1, context);
  const UpstreamSolverAttributes up = readUpstreamSolverAttributes(in0);
  // The automatic source takes the live fluid only for the solver's output as the solver
  // wrote it, while the fluid is still at its frame: a saved copy (a file cache, a locked
  // node) keeps a token that stays valid while the fluid moves on, and a changed input
  // (moved, merged, points deleted) keeps the solver's attributes on other points, so it
  // passes over the solver's fluid and its file for its own points.
  const UpstreamLiveCheck live = checkUpstreamLive(in0, up, myUpstreamPrints);
  const bool tokenValid = live.tokenValid;
  const bool tokenCurrent = live.takesLive();
  // The source's warnings are posted only when the frame is meshed: a frame played from the
  // cache was not made from what they speak of.
  std::vector<std::string> sourceWarnings;
  // The solver's file is read only while it is still the frame input 0 was made from.
  std::string upstreamFileWarning;
  auto upstreamFileIsTheFrame = [&] {
    if (upstreamCacheFileIsTheFrame(myContext, up, upstreamFileWarning)) return true;
    sourceWarnings.push_back(upstreamFileWarning);
    return false;
  };
  std::string sourceNote;

  // The source, and the file of the .oxc source (oxcFromUpstream: the solver's file of input
  // 0's frame, its header checked against the signature the solver published).
  Source source;
  std::string oxcPath;
  bool oxcFromUpstream = false;
  bool upstreamFileRefused = false;
  if (sourceMode == 0) {
    if (tokenCurrent) {
      source = Source::Live;
    } else if (live.unchanged && !up.cachePath.empty() && fileExistsUtf8(up.cachePath) && upstreamFileIsTheFrame()) {
      source = Source::Oxc;
      oxcPath = up.cachePath;
      oxcFromUpstream = true;
    } else if (liquidPointCount(in0) > 0) {
      source = Source::Points;
      if (!live.unchanged)
        sourceNote = changedUpstreamNote("meshing its " + std::to_string(liquidPointCount(in0)) + " points");
    } else if (!oxcFile.empty() && fileExistsUtf8(oxcFile)) {
      source = Source::Oxc;
      oxcPath = oxcFile;
    } else {
      source = Source::None;
    }
  } else if (sourceMode == 1) {
    source = Source::Live;
    if (live.movedOn()) sourceWarnings.push_back(liveFrameWarning(live, "meshes"));
  } else if (sourceMode == 2) {
    source = Source::Oxc;
    if (!oxcFile.empty() && fileExistsUtf8(oxcFile)) {
      oxcPath = oxcFile;
    } else if (!up.cachePath.empty() && fileExistsUtf8(up.cachePath)) {
      upstreamFileRefused = !upstreamFileIsTheFrame();
      oxcPath = up.cachePath;
      oxcFromUpstream = !upstreamFileRefused;
    } else {
      oxcPath = oxcFile;
    }
  } else {
    source = Source::Points;
  }

  // No frame is meshed or shown on the solver's liquid of another frame.
  const std::string otherFrame =
      liquidFrameMismatch(up, live, source == Source::Live, source == Source::Oxc && oxcFromUpstream, frame);
  if (!otherFrame.empty()) {
    clearOutput();
    addError(SOP_MESSAGE, otherFrame.c_str());
    if (ensureMesher()) updateTelemetry("[AUTO]", noMesh, -1, 0.0, true, otherFrame.c_str());
    return error();
  }

  // What the frame records as its run, and the frame of the node's cache shown when it is
  // current. Without a source nothing is shown, the cache's frame neither.
  const bool hasSource = source != Source::None && !upstreamFileRefused;
  uint64 sourceRun = 0;
  if (source == Source::Oxc)
    sourceRun = oxcFromUpstream && up.hasCacheSignature ? runOfSignature(up.cacheSignature) : oxcFileRun(oxcPath);
  else if (hasSource)
    sourceRun = up.runId;
  const bool ownPoints = up.hasExport && live.unchanged;
  const uint32 run = meshedRun(sourceRun, source == Source::Points && !ownPoints ? in0 : nullptr, in1);
  CachedFrameCheck cached;
  if (!myBaking && cacheMode == ONDRIX_CACHE_MODE_AUTO && hasSource && !cacheDir.empty() &&
      ondrix_cache_frame_exists(myCache, frame) == 1) {
    cached = checkCachedFrame(t, frame, &run);
    if (cached.state == CachedFrame::Current) {
      showCachedFrame(t, frame, cacheDir, cachePrefix, cached);
      warnUnwrittenFrames(cacheMode, cacheDir);
      return error();
    }
  }

  if (!ensureMesher()) return error();
  for (const std::string &warning : sourceWarnings) addWarning(SOP_MESSAGE, warning.c_str());
  if (upstreamFileRefused) {
    clearOutput();
    updateTelemetry("[POST-SIM .OXC]", noMesh, -1, 0.0, true, upstreamFileWarning.c_str());
    return error();
  }
  if (source == Source::None) {
    clearOutput();
    updateTelemetry("[AUTO]", noMesh, -1, 0.0, true, "Waiting for live token, .oxc file, or input points");
    return error();
  }

  OndrixMesherParams params;
  fillMesherParams(t, up.closedMask, params);
  if (ondrix_mesher_set_csg_and_trim(myMesher, params.subtract_colliders, params.trim_domain_bounds,
                                     params.trim_face_mask, params.collider_offset) < 0) {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return error();
  }

  if (!uploadCollider(t, in1, up)) return error();

  // The grid spacing of the points and the cache frame when the source carries none.
  const float pointDx = up.dx > 0.0f ? up.dx : atLeast(static_cast<float>(evalFloat("point_dx", 0, t)), 0.002f);

  bool maskRequested = false;
  bool velMaskColours = false;
  if (!sendSmoothingAndMask(t, params, maskRequested, velMaskColours)) return error();

  // Run the source.
  OndrixMeshHostView view = emptyMeshView();
  OndrixResult r = ONDRIX_OK;
  const char *tag;
  int64 count = -1;
  if (source == Source::Live) {
    tag = "[ZERO-COPY LIVE]";
    r = ondrix_mesher_run_from_live_token(myMesher, up.liveToken, &params, &view);
    if (r == ONDRIX_ERR_STALE_TOKEN) {
      clearOutput();
      addWarning(SOP_MESSAGE, "Upstream ondrix_live_token is stale or unavailable.");
      updateTelemetry(tag, noMesh, -1, 0.0, true, "Stale live token (upstream reset/destroyed)");
      return error();
    }
  } else if (source == Source::Oxc) {
    tag = "[POST-SIM .OXC]";
    r = ondrix_mesher_run_from_oxc(myMesher, oxcPath.c_str(), &params, &view);
  } else {
    tag = "[GENERIC POINTS]";
    UT_Array<float> pos, vel, pscale;
    bool hasVel = false, hasPscale = false;
    try {
      extractGenericPointsParallel(in0, pos, vel, pscale, hasVel, hasPscale);
    } catch (const std::bad_alloc &) {
      const char *message = "Not enough memory to read the points on Input 0.";
      clearOutput();
      addError(SOP_MESSAGE, message);
      updateTelemetry(tag, noMesh, -1, 0.0, true, message);
      return error();
    }
    count = pos.size() / 3;
    if (count <= 0) {
      clearOutput();
      updateTelemetry(tag, noMesh, 0, 0.0, true, "No input points");
      return error();
    }
    if (!pointCountFitsCore(count)) {
      char message[160];
      std::snprintf(message, sizeof(message), "Input 0 has %lld points; the mesher takes at most %d.",
                    static_cast<long long>(count), std::numeric_limits<int32>::max());
      clearOutput();
      addError(SOP_MESSAGE, message);
      updateTelemetry(tag, noMesh, count, 0.0, true, message);
      return error();
    }
    OndrixMesherDesc desc;
    ondrix_default_mesher_desc(&desc);
    desc.enabled = 1;
    desc.voxel_scale = params.voxel_scale;
    desc.influence_scale = params.influence_scale;
    desc.smoothing_iters = params.smoothing_iters;
    desc.compute_normals = params.compute_normals ? 1u : 0u;
    desc.attribute_flags = params.transfer_velocity ? 2u : 0u;
    desc.oversampling = params.oversampling;
    const bool sendVel = hasVel && (params.transfer_velocity != 0 || maskRequested);
    r = ondrix_mesher_mesh_external_points(myMesher, pos.data(), sendVel ? vel.data() : nullptr,
                                           hasPscale ? pscale.data() : nullptr,
                                           static_cast<int32_t>(count), &desc, pointDx);
    if (r >= 0) r = ondrix_mesher_get_mesh_view(myMesher, &view);
  }
  if (r < 0) {
    const std::string message = ondrix_get_last_error();
    clearOutput();
    addError(SOP_MESSAGE, message.c_str());
    updateTelemetry(tag, noMesh, count, 0.0, true, message.c_str());
    return error();
  }
  if (view.oversampling_clamped) {
    char warning[256];
    std::snprintf(warning, sizeof(warning),
                  "Ondrix Mesher: Requested Oversampling %.2fx exceeded safe VRAM/grid budget; clamped to %.2fx to "
                  "prevent OOM.",
                  view.oversampling_requested, view.oversampling_used);
    addWarning(SOP_MESSAGE, warning);
  }
  if (maskRequested && !view.smooth_mask && view.vertex_count > 0) {
    const float *mask = nullptr;
    uint32_t maskCount = 0;
    if (ondrix_mesher_get_smooth_mask_view(myMesher, &mask, &maskCount) >= 0 && mask &&
        maskCount == view.vertex_count)
      view.smooth_mask = mask;
  }

  // The mesh joins the node's cache in write and auto modes: auto mode meshes only frames that
  // are not on disk or not current, and the new file takes the old one's place once written.
  if ((cacheMode == 1 || cacheMode == 3) && myCache) {
    const float time = static_cast<float>(std::max(frame - 1, 0)) / static_cast<float>(ondrixFrameRate(fps));
    if (writeMeshFrame(frame, view, up, pointDx, time, meshFrameSignature(t, run), cacheDir) &&
        cached.state == CachedFrame::Damaged)
      addWarning(SOP_MESSAGE, remadeFrameWarning(frame, cached.damage).c_str());
  }
  warnUnwrittenFrames(cacheMode, cacheDir);

  // Colours by speed or vorticity without a source of their own on the mesh or input 0 come
  // from the solver's particles, downloaded while its live token is valid and the fluid is of
  // the mesh's frame: still at input 0's frame, or meshed live by name. A saved copy of an
  // earlier frame meshed from its file or points is not coloured by the fluid's later state.
  const bool visualize = on("vel_smooth_visualize");
  const int colorMode = static_cast<int>(clampOrLow(evalInt("color_mode", 0, t), 0LL, 2LL));
  OndrixHostParticleView particles;
  std::memset(&particles, 0, sizeof(particles));
  const OndrixHostParticleView *colourParticles = nullptr;
  const bool fluidOfTheMesh = tokenCurrent || (tokenValid && source == Source::Live);
  if (!visualize && !velMaskColours && in0 && fluidOfTheMesh && view.vertex_count > 0) {
    uint32_t channels = 0;
    if (colorMode == 1 && !params.transfer_velocity && !in0->findPointAttribute("v"))
      channels = ONDRIX_VIEW_POS | ONDRIX_VIEW_VEL;
    else if (colorMode == 2 && !in0->findPointAttribute("vorticity"))
      channels = ONDRIX_VIEW_POS | ONDRIX_VIEW_VORTICITY;
    if (channels != 0 && up.hasContextPtr && up.hasVramToken)
      colourParticles = downloadColourParticles(up.contextPtr, up.vramToken, channels, particles);
  }

  double gdpMs = 0.0;
  populateGdpFromMeshView(t, view, params.compute_normals != 0, params.transfer_velocity != 0, maskRequested,
                          params.vel_smooth_enable != 0 || visualize, visualize, velMaskColours, colorMode, in0,
                          colourParticles, gdpMs);
  updateTelemetry(tag, view, count, gdpMs, true, sourceNote.empty() ? nullptr : sourceNote.c_str());
  return error();
}

const OndrixHostParticleView *SOP_OndrixMesher::downloadColourParticles(int64 contextPtr, const OndrixVramToken &token,
                                                                       uint32 channels,
                                                                       OndrixHostParticleView &particles) {
  OndrixFluidHandle fluid = nullptr;
  // The core looks the context up among the live ones before it reads it.
  const auto context = reinterpret_cast<OndrixContextHandle>(static_cast<intptr_t>(contextPtr));
  if (ondrix_resolve_fluid_token(context, &token, &fluid) < 0 || !fluid) return nullptr;
  OndrixViewportDownloadDesc request;
  ondrix_default_viewport_download_desc(&request);
  request.keep_ratio = 1.0f;
  request.max_points = 500000;
  request.full_download = 0;
  request.channel_flags = channels;
  std::memset(&particles, 0, sizeof(particles));
  particles.struct_size = sizeof(particles);
  if (ondrix_download_viewport_thinned(fluid, &request, &particles) < 0 || particles.count < 1 ||
      !particles.pos_xyz)
    return nullptr;
  const float *values = (channels & ONDRIX_VIEW_VORTICITY) ? particles.vorticity_xyz : particles.vel_xyz;
  return values ? &particles : nullptr;
}

}  // namespace Maelo_Ondrix
