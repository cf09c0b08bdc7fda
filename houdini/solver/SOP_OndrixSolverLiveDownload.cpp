// The solver node's live output: after the cook has stepped the simulation, the thinned FLIP
// and whitewater particles and the surface mesh come down from the core with exactly the
// channels the exported attributes and colour modes need (the thinning itself runs in the
// core), and become the output detail. A failed download stops before the detail is touched.
#include <cstring>

#include <SOP/SOP_Error.h>
#include <UT/UT_WorkBuffer.h>

#include "common/OndrixParmValues.h"
#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

// Share of particles a viewport percentage keeps: [0, 1], not a number as 0.
float keepRatio(double percent) { return clampOrLow(static_cast<float>(percent) * 0.01f, 0.0f, 1.0f); }

OndrixViewportDownloadDesc downloadDesc() {
  OndrixViewportDownloadDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  ondrix_default_viewport_download_desc(&desc);
  return desc;
}

OndrixHostParticleView emptyParticleView() {
  OndrixHostParticleView view;
  std::memset(&view, 0, sizeof(view));
  view.struct_size = sizeof(view);
  return view;
}

}  // namespace

bool SOP_OndrixSolver::streamToGdp(fpreal64 t, bool fullDownload, const GU_Detail *forceInput, int64 &flipCount,
                                   int64 &wwCount) {
  flipCount = 0;
  wwCount = 0;
  if (!myFluid) return false;

  auto on = [&](const char *token) { return evalInt(token, 0, t) != 0; };
  const int outputMode = static_cast<int>(evalInt("output_mode", 0, t));
  const bool preview = on("ww_visualize_emission");
  const bool useFlip = preview || outputMode == 0 || outputMode == 2;
  const bool useWw = !preview && myWhitewater;
  const bool useMesh = !preview && (outputMode == 1 || outputMode == 2);

  const bool attrV = on("attr_v"), attrCd = on("attr_cd"), attrId = on("attr_id"), attrAge = on("attr_age");
  const bool attrLife = on("attr_life"), attrPscale = on("attr_pscale"), attrVorticity = on("attr_vorticity");
  const bool attrDensity = on("attr_density");
  const exint colourMode = evalInt("color_mode", 0, t), wwColourMode = evalInt("ww_color_mode", 0, t);

  // The channels the output's attributes and colours read, and no more.
  uint32_t flipChannels = ONDRIX_VIEW_POS;
  if (preview || attrV || (colourMode == 0 && attrCd)) flipChannels |= ONDRIX_VIEW_VEL;
  if (attrId) flipChannels |= ONDRIX_VIEW_ID;
  if (attrAge) flipChannels |= ONDRIX_VIEW_AGE;
  if (attrPscale) flipChannels |= ONDRIX_VIEW_PSCALE;
  if (attrVorticity || (colourMode == 3 && attrCd)) flipChannels |= ONDRIX_VIEW_VORTICITY;
  uint32_t wwChannels = ONDRIX_VIEW_POS | ONDRIX_VIEW_STATE;
  if (attrV || (wwColourMode == 1 && attrCd)) wwChannels |= ONDRIX_VIEW_VEL;
  if (attrId) wwChannels |= ONDRIX_VIEW_ID;
  if (attrAge || (wwColourMode == 2 && attrCd)) wwChannels |= ONDRIX_VIEW_AGE;
  if (attrLife || (wwColourMode == 2 && attrCd)) wwChannels |= ONDRIX_VIEW_LIFE;
  if (attrPscale) wwChannels |= ONDRIX_VIEW_PSCALE;
  if (attrDensity || (wwColourMode == 3 && attrCd)) wwChannels |= ONDRIX_VIEW_DENSITY;

  auto fail = [&]() {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  };

  OndrixHostParticleView flip = emptyParticleView(), ww = emptyParticleView();
  double downloadMs = 0.0;
  if (useFlip) {
    OndrixViewportDownloadDesc desc = downloadDesc();
    desc.keep_ratio = keepRatio(evalFloat("vp_flip_pct", 0, t));
    desc.full_download = fullDownload ? 1 : 0;
    desc.channel_flags = flipChannels;
    desc.color_speed_max = static_cast<float>(evalFloat("color_speed_max", 0, t));
    desc.color_mode = 0;
    if (ondrix_download_viewport_thinned(myFluid, &desc, &flip) < 0) return fail();
    downloadMs += flip.download_ms;
  }
  if (useWw) {
    const float keep = keepRatio(evalFloat("vp_ww_pct", 0, t));
    if (fullDownload || keep > 0.0f) {
      OndrixViewportDownloadDesc desc = downloadDesc();
      desc.keep_ratio = keep;
      desc.full_download = fullDownload ? 1 : 0;
      desc.channel_flags = wwChannels;
      desc.ww_state_mask = 7;
      if (ondrix_download_ww_viewport_thinned(myWhitewater, &desc, &ww) < 0) return fail();
      downloadMs += ww.download_ms;
    }
  }
  OndrixMeshHostView mesh;
  std::memset(&mesh, 0, sizeof(mesh));
  mesh.struct_size = sizeof(mesh);
  if (useMesh) {
    if (ondrix_fetch_mesh_host(myFluid, &mesh) < 0) return fail();
    downloadMs += mesh.d2h_ms;
    if (mesh.oversampling_clamped) {
      UT_WorkBuffer text;
      text.sprintf("Ondrix Solver (Mesh): Requested Oversampling %.2fx exceeded safe VRAM/grid budget; clamped to "
                   "%.2fx to prevent OOM.",
                   static_cast<double>(mesh.oversampling_requested), static_cast<double>(mesh.oversampling_used));
      addWarning(SOP_MESSAGE, text.buffer());
    }
  }

  // Vorticity for the mesh colours: the FLIP view when it carries it, else a capped download
  // of its own (a failure only leaves the mesh at the colour of zero vorticity).
  const OndrixHostParticleView *vorticitySource = nullptr;
  OndrixHostParticleView vorticity = emptyParticleView();
  if (useMesh && attrCd && colourMode == 3 && !on("vel_smooth_visualize")) {
    if (useFlip && flip.count > 0) {
      if (flip.pos_xyz && flip.vorticity_xyz) vorticitySource = &flip;
    } else {
      OndrixViewportDownloadDesc desc = downloadDesc();
      desc.keep_ratio = 1.0f;
      desc.max_points = 500000;
      desc.full_download = 0;
      desc.channel_flags = ONDRIX_VIEW_POS | ONDRIX_VIEW_VORTICITY;
      if (ondrix_download_viewport_thinned(myFluid, &desc, &vorticity) >= 0) {
        downloadMs += vorticity.download_ms;
        if (vorticity.count > 0 && vorticity.pos_xyz && vorticity.vorticity_xyz) vorticitySource = &vorticity;
      }
    }
  }
  myDownloadMs = downloadMs;

  return populateGdpFromViews(t, outputMode, useFlip, useWw, useMesh, flip, ww, mesh, true, forceInput, flipCount,
                              wwCount, vorticitySource);
}

}  // namespace Maelo_Ondrix
