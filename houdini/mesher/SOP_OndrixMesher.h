// SOP_OndrixMesher: the mesher node: a closed triangle surface on the GPU from the solver's
// live particles (its live token), its .oxc frame files, a named .oxc file or the points of
// input 0, kept away from or carved by an optional collider on input 1. The node owns a core
// context and a mesher object of its own, created on first need and released with the node.
//
// houdini/mesher/ holds this node (SOP_OndrixMesher*.cpp).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <OP/OP_Operator.h>
#include <PRM/PRM_Template.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_StringHolder.h>

#include "common/OndrixColliderChangeKey.h"
#include "common/OndrixNodeCache.h"
#include "common/OndrixSkippedPrimitives.h"
#include "common/OndrixUpstreamAttributes.h"
#include "ondrix_core.h"

class GU_Detail;

namespace Maelo_Ondrix {

struct SOP_OndrixMesherTestAccess;

class SOP_OndrixMesher : public SOP_Node, private OndrixNodeCacheOwner {
 public:
  static const UT_StringHolder theSOPTypeName;
  // The node's cache: prefix ondrix_mesh, mesh frames only.
  static const NodeCacheTraits kCacheTraits;
  // Null-terminated labels of the two inputs.
  static const char *kInputLabels[];
  static PRM_Template *buildTemplates();
  static OP_Node *myConstructor(OP_Network *net, const char *name, OP_Operator *op);

  ~SOP_OndrixMesher() override;

  const char *inputLabel(OP_InputIdx idx) const override;

  // Flushes and destroys the cache, destroys the mesher, then the context; each handle
  // becomes null.
  void releaseHandles();
  // Create the context, the context and the mesher, or the context and the cache (mode off,
  // mesh channel only) on first use; on failure they post the core's error text and answer
  // false.
  bool ensureContext();
  bool ensureMesher();
  bool ensureCache();

  // The node's disk cache: the versioned folder ("" without cache_dir), prefix and version
  // at t; the core cache configured from the parameters (write mode while baking), answering
  // the mode, folder and prefix, false after posting the core's error.
  void resolveVersionedCacheLocation(fpreal64 t, std::string &dir, std::string &prefix, int &version) const;
  bool syncCacheConfig(fpreal64 t, int &mode, std::string &dir, std::string &prefix);
  // Buttons: bake the cache_range frames (1 when the whole range was cooked), clear the
  // node's files from the versioned folder (1 when the folder was swept).
  static int onCacheToDisk(void *data, int index, fpreal64 t, const PRM_Template *tplate);
  static int onClearCache(void *data, int index, fpreal64 t, const PRM_Template *tplate);

  // Rebuilds the output from a mesh view: points, N, v and speed, the smooth mask (named
  // smooth_mask with short_mask_name, else ondrix_smooth_mask) and Cd as asked and present,
  // one triangle (a, c, b) per view triangle (a, b, c), all in the group ondrix_mesh. Colour:
  // the mask's heat map or velocity-mask gradient, else the speed (color_mode 1) or
  // vorticity (2) ramps, from the view, the colour source's nearest point or the particles.
  // out_ms receives the time spent.
  void populateGdpFromMeshView(fpreal64 t, const OndrixMeshHostView &view, bool normals, bool velocities,
                               bool mask_wanted, bool short_mask_name, bool smooth_mask_colours,
                               bool vel_mask_colours, int color_mode, const GU_Detail *colour_source,
                               const OndrixHostParticleView *particles, double &out_ms);
  // Writes the status text into info_telemetry when it differs from the last one; nothing
  // without a context or device telemetry. count is -1 for meshes of the live token, a file
  // or the cache, else the number of input points; a non-empty status selects the status form.
  void updateTelemetry(const char *tag, const OndrixMeshHostView &view, int64 count, double gdp_ms, bool enabled,
                       const char *status);

  // The run settings from the parameters at t (velocity smoothing left at its defaults);
  // closedMask is the solver's closed faces, for the trim mode closed_walls.
  void fillMesherParams(fpreal64 t, uint32 closedMask, OndrixMesherParams &params) const;


 protected:
  // The node keeps its last output between cooks (an unchanged cook shows it again): when the
  // host replaces the detail, it copies the old contents instead of starting empty.
  bool shouldResetGeoToEmpty() const override { return false; }
  SOP_OndrixMesher(OP_Network *net, const char *name, OP_Operator *op);

  OP_ERROR cookMySop(OP_Context &context) override;
  // The cook itself; cookMySop turns host memory running out into a node error.
  OP_ERROR cookMesher(OP_Context &context);
  // Greys out the parameters that have no effect under the current switches; true when any
  // enabled state changed.
  bool updateParmsFlags() override;

 private:
  friend struct SOP_OndrixMesherTestAccess;

  OndrixContextHandle cacheContext() override;
  void postCacheError(const char *text) override;
  void postCacheWarning(const char *text) override;
  void postCacheMessage(const char *text) override;

  // How a frame of the node's cache stands to the current scene: current, or written by
  // another set-up (other mesher parameters; another node's when one shares the folder),
  // meshed from something else than this cook would mesh (its run half is not `run`, what the
  // cook records: meshedRun; null in read mode, which does not judge the run), or an earlier
  // file where this node's write failed. Frames written without a signature, and headers that
  // cannot be read (the read says why), are current.
  // Damaged: the frame's file cannot be read (`damage` says why); auto mode meshes it again.
  enum class CachedFrame { Current, OtherSetup, OtherRun, FailedWrite, Damaged };
  struct CachedFrameCheck {
    CachedFrame state = CachedFrame::Current;
    uint32 fileRun = 0, run = 0;
    std::string damage;
  };
  CachedFrameCheck checkCachedFrame(fpreal64 t, int32 frame, const uint32 *run);
  // Shows frame `frame` of the node's cache (cook step of playback); the cook's error state.
  // A frame of another set-up, or whose write failed, is shown with a warning naming its file
  // and the cause (read mode; auto mode shows current frames only).
  OP_ERROR showCachedFrame(fpreal64 t, int32 frame, const std::string &dir, const std::string &prefix,
                           const CachedFrameCheck &check);
  // The signature of a mesh frame (common/OndrixRunSignature.h): what it was meshed from
  // (`run`, meshedRun) beside the mesher's set-up, a hash of the parameters that change the
  // mesh whose folded half is never 0.
  uint32 meshSetupSignature(fpreal64 t) const;
  uint32 meshFrameSignature(fpreal64 t, uint32 run) const;
  // What a mesh frame records as its run (the 16-bit mark its header keeps): the mark of
  // `sourceRun`, the run of the source (input 0's ondrix_run_id for the solver's live fluid and
  // its points; the run half of the file's header for a .oxc source), followed in 64 bits
  // (chainRunMark) through the mark of the points read where they are not the solver's output
  // as the solver wrote it (`points`, else null), then through the mark of the collider on
  // input 1 where the mesher loads one. So a frame meshed from other points, another collider or
  // another file's run is not current. Each mark is taken again only when its input's data ids
  // moved.
  uint32 meshedRun(uint64 sourceRun, const GU_Detail *points, const GU_Detail *in1);
  // The run half of the header of the frame file at `path`; 0 when it names no run or cannot
  // be read.
  uint32 oxcFileRun(const std::string &path);
  // Queues the mesh of `frame` signed with `signature`; a refused write is kept as not
  // written (the next cook of the frame in write mode writes it) and posted as a warning;
  // false then.
  bool writeMeshFrame(int32 frame, const OndrixMeshHostView &view, const UpstreamSolverAttributes &up, float dx,
                      float time, uint32 signature, const std::string &dir);
  // Names the frames of this folder whose writes failed and whose files are missing or an
  // earlier run's (write and auto mode, outside a bake).
  void warnUnwrittenFrames(int mode, const std::string &dir);
  // The cleared folder holds none of the frames it was not given any more.
  void onCacheCleared() override;
  // Uploads input 1 as the mesher's collider: its triangles (again only when they changed),
  // else its VDB distance volumes sampled onto a dense grid, else nothing (what is loaded is
  // unloaded). False after posting the error.
  bool uploadCollider(fpreal64 t, const GU_Detail *in1, const UpstreamSolverAttributes &up);
  // Unloads the collider mesh and grid and forgets the collider's geometry; false when the
  // core refused.
  bool unloadCollider();
  // Empties the output and renews its data ids.
  void clearOutput();
  // Sends the velocity smoothing (into params too) and the velocity mask of the parameters
  // at t; tells whether a smooth mask is wanted and coloured with the velocity-mask
  // gradient. False after posting the core's error.
  bool sendSmoothingAndMask(fpreal64 t, OndrixMesherParams &params, bool &maskRequested, bool &velMaskColours);
  // The solver fluid's particles with the given channels, downloaded through the solver's
  // context and the fluid's token; null when any step fails.
  const OndrixHostParticleView *downloadColourParticles(int64 contextPtr, const OndrixVramToken &token,
                                                        uint32 channels, OndrixHostParticleView &particles);

  OndrixContextHandle myContext = nullptr;
  OndrixMesherHandle myMesher = nullptr;

  std::string myTelemetryText;
  // What the last collider upload was made from; the empty key when none is loaded.
  ColliderChangeKey myColliderKey;
  // The primitives of input 1 the last reading passed over, named again at every cook.
  SkippedPrimitives myColliderSkipped;
  bool myColliderMeshUploaded = false;
  bool myColliderGridUploaded = false;
  // The marks of input 0's points and of the collider on input 1, taken again only when their
  // data ids move.
  GeometryFingerprintCache myUpstreamPrints;
  GeometryFingerprintCache myColliderPrints;
};

// Samples the float ramp parameter parm of node at time t at i / 63 for i = 0..63 into out,
// each value in [0, 1]; a value that is not finite gives 1, a missing parameter 64 ones.
void evalMesherRampToLut64(const SOP_Node *node, const char *parm, double t, float *out);

}  // namespace Maelo_Ondrix
