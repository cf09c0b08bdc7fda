// The mesher node's disk cache: its traits, the node's members over the shared cache code,
// and the playback of a cached mesh frame.
#include <cstring>

#include <SOP/SOP_Error.h>

#include "common/OndrixParmValues.h"
#include "mesher/SOP_OndrixMesher.h"

namespace Maelo_Ondrix {

namespace {

// An empty mesh view, as the telemetry of a failed read shows it.
OndrixMeshHostView noMesh() {
  OndrixMeshHostView view;
  std::memset(&view, 0, sizeof(view));
  view.struct_size = sizeof(view);
  return view;
}

}  // namespace

const NodeCacheTraits SOP_OndrixMesher::kCacheTraits = {
    "ondrix_mesh", 0, 0, 1, "Ondrix Mesher Cache", "Mesher Enable is turned off; enable the node before caching.",
};

OndrixContextHandle SOP_OndrixMesher::cacheContext() { return ensureContext() ? myContext : nullptr; }
void SOP_OndrixMesher::postCacheError(const char *text) { addError(SOP_MESSAGE, text); }
void SOP_OndrixMesher::postCacheWarning(const char *text) { addWarning(SOP_MESSAGE, text); }
void SOP_OndrixMesher::postCacheMessage(const char *text) { addMessage(SOP_MESSAGE, text); }

bool SOP_OndrixMesher::ensureCache() { return ensureNodeCache(); }

void SOP_OndrixMesher::resolveVersionedCacheLocation(fpreal64 t, std::string &dir, std::string &prefix,
                                                     int &version) const {
  resolveNodeCacheLocation(t, dir, prefix, version);
}

bool SOP_OndrixMesher::syncCacheConfig(fpreal64 t, int &mode, std::string &dir, std::string &prefix) {
  return syncNodeCacheConfig(t, mode, dir, prefix);
}

int SOP_OndrixMesher::onCacheToDisk(void *data, int, fpreal64 t, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixMesher *>(data);
  return node ? node->bakeNodeCache(t) : 0;
}

int SOP_OndrixMesher::onClearCache(void *data, int, fpreal64 t, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixMesher *>(data);
  return node ? node->clearNodeCache(t) : 0;
}

OP_ERROR SOP_OndrixMesher::showCachedFrame(fpreal64 t, int32 frame) {
  OndrixCacheFrameView frameView;
  std::memset(&frameView, 0, sizeof(frameView));
  frameView.struct_size = sizeof(frameView);
  if (ondrix_cache_read_frame(myCache, frame, &frameView) < 0) {
    const std::string message = ondrix_get_last_error();
    clearOutput();
    addWarning(SOP_MESSAGE, message.c_str());
    updateTelemetry("[CACHE READ]", noMesh(), -1, 0.0, true, message.c_str());
    return error();
  }
  OndrixMeshHostView view = noMesh();
  view.vertex_count = frameView.mesh_vertex_count;
  view.triangle_count = frameView.mesh_triangle_count;
  view.positions_xyz = frameView.mesh_positions_xyz;
  view.normals_xyz = frameView.mesh_normals_xyz;
  view.velocities_xyz = frameView.mesh_velocities_xyz;
  view.speeds = frameView.mesh_speeds;
  view.tri_indices = frameView.mesh_tri_indices;
  view.d2h_ms = frameView.read_ms;
  const float *mask = nullptr;
  uint32_t maskCount = 0;
  if (ondrix_cache_get_last_mesh_smooth_mask(myCache, &mask, &maskCount) >= 0 && mask &&
      maskCount == view.vertex_count)
    view.smooth_mask = mask;

  auto on = [&](const char *token) { return evalInt(token, 0, t) != 0; };
  const bool E = on("vel_smooth_enable"), V = on("vel_smooth_visualize"), M = on("enable_vel_mask");
  const bool velMaskVis = !V && !E && M && on("vel_mask_vis");
  const bool hasMask = view.smooth_mask != nullptr;
  const int colorMode = static_cast<int>(clampOrLow(evalInt("color_mode", 0, t), 0LL, 2LL));
  double gdpMs = 0.0;
  populateGdpFromMeshView(t, view, on("compute_normals"), on("transfer_velocity"), hasMask, !M || V || E,
                          V && hasMask, velMaskVis && hasMask, colorMode, nullptr, nullptr, gdpMs);
  updateTelemetry("[CACHE READ]", view, -1, gdpMs, true, nullptr);
  return error();
}

}  // namespace Maelo_Ondrix
