// The mesher node's disk cache: its traits, the node's members over the shared cache code,
// the playback of a cached mesh frame, and the signed writes of the meshes.
//
// Each mesh frame carries its signature in its header: what it was meshed from (the run of
// the solver simulation, followed through the marks of edited points and of the collider)
// beside the mesher's own set-up (common/OndrixRunSignature.h). Playback tells, frame by
// frame, whether the current parameters would write that frame and, in auto mode, whether
// the inputs still give what it was meshed from.
// A frame whose write failed (at once, or later in the cache's background writer) is kept as
// not written for its folder: a write- or auto-mode cook of the frame writes it, and until then
// every cook in write or auto mode names it, and its playback says that the file is an earlier one.
#include <cstring>

#include <GU/GU_Detail.h>
#include <SOP/SOP_Error.h>

#include "common/OndrixParmValues.h"
#include "common/OndrixRunSignature.h"
#include "common/OndrixUpstreamAttributes.h"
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

// FNV-1a over the bytes of each value, in order.
class SignatureHash {
 public:
  template <typename T>
  void add(const T &value) {
    addBytes(&value, sizeof(value));
  }
  void add(const std::string &text) {
    add(static_cast<uint64>(text.size()));
    addBytes(text.data(), text.size());
  }
  // The 64 bits folded to 32.
  uint32 folded32() const { return static_cast<uint32>(myHash ^ (myHash >> 32)); }

 private:
  void addBytes(const void *data, size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i) myHash = (myHash ^ bytes[i]) * 1099511628211ull;
  }
  uint64 myHash = 14695981039346656037ull;
};

}  // namespace

const NodeCacheTraits SOP_OndrixMesher::kCacheTraits = {
    "ondrix_mesh", 0, 0, 1, "Ondrix Mesher Cache", "Mesher Enable is turned off; enable the node before caching.",
    true,  // auto mode meshes again the frames that are not current, over their files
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

// Also follows the folder and prefix that the frames not written are kept for.
bool SOP_OndrixMesher::syncCacheConfig(fpreal64 t, int &mode, std::string &dir, std::string &prefix) {
  if (!syncNodeCacheConfig(t, mode, dir, prefix)) return false;
  followCacheLocation(dir, prefix);
  return true;
}

uint32 SOP_OndrixMesher::meshSetupSignature(fpreal64 t) const {
  SignatureHash hash;
  // The parameters as the cook sends them; the closed faces come from input 0 (the low half).
  OndrixMesherParams params;
  fillMesherParams(t, 0u, params);
  for (float v : {params.voxel_scale, params.influence_scale, params.droplet_scale, params.collider_offset_cells,
                  params.collider_offset, params.oversampling})
    hash.add(v);
  for (int32 v : {params.smoothing_iters, params.compute_normals, params.transfer_velocity,
                  params.subtract_colliders, params.trim_domain_bounds})
    hash.add(v);
  hash.add(params.trim_face_mask);
  hash.add(static_cast<int64>(evalInt("trim_bounds_mode", 0, t)));
  hash.add(static_cast<int64>(evalInt("source_mode", 0, t)));
  UT_String oxcFile;
  evalString(oxcFile, "oxc_file", 0, t);
  hash.add(oxcFile.toStdString());
  hash.add(static_cast<fpreal64>(evalFloat("point_dx", 0, t)));
  // The velocity smoothing moves the mesh's vertices.
  const bool smooth = evalInt("vel_smooth_enable", 0, t) != 0;
  hash.add(smooth);
  if (smooth) {
    for (const char *token : {"vel_smooth_min", "vel_smooth_max", "vel_smooth_strength"})
      hash.add(static_cast<fpreal64>(evalFloat(token, 0, t)));
    hash.add(static_cast<int64>(evalInt("vel_smooth_invert", 0, t)));
    hash.add(static_cast<int64>(evalInt("vel_mask_smooth", 0, t)));
  }
  // A signature of 0 means a frame written without one: the set-up half is never 0.
  const uint32 setup = hash.folded32();
  return foldSetupSignature(setup) != 0 ? setup : setup ^ 1u;
}

uint32 SOP_OndrixMesher::meshFrameSignature(fpreal64 t, uint32 run) const {
  return composeRunSignature(run, meshSetupSignature(t));
}

uint32 SOP_OndrixMesher::meshedRun(uint64 sourceRun, const GU_Detail *points, const GU_Detail *in1) {
  // From the source run's mark, which a live fluid and a file header of the same run give alike.
  uint64 run = runMark(sourceRun);
  if (points) run = chainRunMark(run, myUpstreamPrints.fingerprint(points, upstreamPointReads()));
  // The collider as uploadCollider loads it: input 1 with primitives.
  if (in1 && in1->getNumPrimitives() > 0)
    run = chainRunMark(run, myColliderPrints.fingerprint(in1, colliderInputReads()));
  return runMark(run);
}

uint32 SOP_OndrixMesher::oxcFileRun(const std::string &path) {
  uint32 signature = 0;
  std::string why;
  return readFrameFileSignature(myContext, path, signature, why) ? runOfSignature(signature) : 0u;
}

SOP_OndrixMesher::CachedFrameCheck SOP_OndrixMesher::checkCachedFrame(fpreal64 t, int32 frame, const uint32 *run) {
  CachedFrameCheck check;
  check.run = run ? *run : 0;
  uint32 signature = 0;
  if (!readCachedFrameSignature(frame, signature, check.damage)) {
    check.state = CachedFrame::Damaged;
    return check;
  }
  check.fileRun = runOfSignature(signature);
  if (unwrittenFrameReason(frame))
    check.state = CachedFrame::FailedWrite;
  else if (signature != 0 && setupOfSignature(signature) != foldSetupSignature(meshSetupSignature(t)))
    check.state = CachedFrame::OtherSetup;
  else if (signature != 0 && run && check.fileRun != *run)
    check.state = CachedFrame::OtherRun;
  return check;
}

bool SOP_OndrixMesher::writeMeshFrame(int32 frame, const OndrixMeshHostView &view,
                                      const UpstreamSolverAttributes &up, float dx, float time, uint32 signature,
                                      const std::string &dir) {
  if (ondrix_cache_write_mesh_frame_signed(myCache, &view, up.hasOrigin ? up.origin : nullptr,
                                           up.hasSize ? up.size : nullptr, frame, dx, time, signature) < 0) {
    const std::string reason = ondrix_get_last_error();
    // Without a folder no frame can be written: the refusal says so at every cook.
    if (!dir.empty()) unwrittenFrames()[frame] = reason;
    const std::string text = "Ondrix cache: frame " + std::to_string(frame) + " was not written" +
                             (dir.empty() ? std::string() : " to " + dir) + ": " + reason;
    addWarning(SOP_MESSAGE, text.c_str());
    return false;
  }
  noteFrameQueued(frame, signature);
  return true;
}

void SOP_OndrixMesher::onCacheCleared() { forgetFramesHere(); }

void SOP_OndrixMesher::warnUnwrittenFrames(int mode, const std::string &dir) {
  if ((mode != ONDRIX_CACHE_MODE_WRITE && mode != ONDRIX_CACHE_MODE_AUTO) || myBaking) return;
  const std::map<int32, std::string> &frames = unwrittenFrames();
  if (frames.empty()) return;
  const std::string list = unwrittenFrameList();
  const bool one = frames.size() == 1;
  const std::string text = std::string("Ondrix cache: ") + (one ? "frame " : "frames ") + list + " of this mesh " +
                           (one ? "is" : "are") + " not on disk in " + dir + " (" + frames.begin()->second + "): " +
                           (one ? "its file is" : "their files are") +
                           " missing or an earlier run's. Cook " + (one ? "it" : "them") +
                           " again in Write mode, or click Cache, to write " + (one ? "it." : "them.");
  addWarning(SOP_MESSAGE, text.c_str());
}

int SOP_OndrixMesher::onCacheToDisk(void *data, int, fpreal64 t, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixMesher *>(data);
  return node ? node->bakeNodeCache(t) : 0;
}

int SOP_OndrixMesher::onClearCache(void *data, int, fpreal64 t, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixMesher *>(data);
  return node ? node->clearNodeCache(t) : 0;
}

OP_ERROR SOP_OndrixMesher::showCachedFrame(fpreal64 t, int32 frame, const std::string &dir,
                                          const std::string &prefix, const CachedFrameCheck &check) {
  // A frame this scene would not write is played with a warning.
  const std::string file = ondrixCacheFramePath(dir, prefix, frame);
  std::string text;
  switch (check.state) {
    case CachedFrame::FailedWrite:
      text = "Ondrix cache: " + file + " is out of date: this node's write of the frame failed (" +
             *unwrittenFrameReason(frame) +
             "), and the file is an earlier run's. Cook it again in Write mode or click Clear Disk Cache.";
      break;
    case CachedFrame::OtherSetup:
      if (!cacheSharedWith().empty())
        text = "Ondrix cache: " + file + " is out of date: node \"" + cacheSharedWith() +
               "\" is set to the same folder and prefix, and the file is not this scene's. Give one of them "
               "another Cache Directory, File Prefix or Cache Version.";
      else
        text = "Ondrix cache: " + file +
               " is out of date: it was written by another set-up (other mesher parameters). Bump Cache Version or "
               "click Clear Disk Cache to mesh it again.";
      break;
    case CachedFrame::OtherRun:  // auto mode meshes such a frame again; read mode does not look at runs
    case CachedFrame::Damaged:   // the read below says why
    case CachedFrame::Current:
      break;
  }
  if (!text.empty()) addWarning(SOP_MESSAGE, text.c_str());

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
