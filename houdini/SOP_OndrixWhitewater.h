// SOP_OndrixWhitewater: the whitewater node: spray, foam and bubbles from the solver's live
// data, its frame files or external points and volumes. The node owns one core context and
// one standalone whitewater object in it, created on first need and released with the node.
#pragma once

#include <climits>
#include <vector>

#include <OP/OP_Operator.h>
#include <PRM/PRM_Template.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_Array.h>
#include <UT/UT_BoundingBox.h>
#include <UT/UT_StringHolder.h>

#include "OndrixNodeCache.h"
#include "ondrix_core.h"

class GU_Detail;

namespace Maelo_Ondrix {

struct SOP_OndrixWhitewaterTestAccess;

// Whether the geometry holds a liquid surface VDB: a float or double grid that is a distance
// field (by the primitive's own account or its grid class) or is named "surface" or "sdf" (the
// primitive string attribute `name`, when set, before the grid's name; any case). bbox, when
// given, receives the union of the accepted primitives' boxes (empty first), voxelSize the
// smallest voxel edge among them (0 first).
bool hasLiquidVdbOnGdp(const GU_Detail *gdp, UT_BoundingBox *bbox, float *voxelSize);

class SOP_OndrixWhitewater : public SOP_Node, private OndrixNodeCacheOwner {
 public:
  static const UT_StringHolder theSOPTypeName;
  // The node's cache: prefix ondrix_ww, whitewater frames only.
  static const NodeCacheTraits kCacheTraits;
  // Null-terminated labels of the two inputs.
  static const char *kInputLabels[];
  static PRM_Template *buildTemplates();
  static OP_Node *myConstructor(OP_Network *net, const char *name, OP_Operator *op);

  ~SOP_OndrixWhitewater() override;

  const char *inputLabel(OP_InputIdx idx) const override;

  // Creates the core context on first use; on failure posts the core's error text.
  bool ensureContext();
  // Creates the standalone whitewater (after the context) from the core's defaults with
  // manual stepping; on failure posts the core's error text.
  bool ensureWhitewater();
  // Creates the cache (after the context; mode off, whitewater channel only); on failure
  // posts the core's error text.
  bool ensureCache();
  // Flushes and destroys the cache, destroys the whitewater object, then the context.
  void releaseHandles();

  // The node's disk cache: the versioned folder ("" without cache_dir), prefix and version
  // at t; the core cache configured from the parameters (write mode while baking), answering
  // the mode, folder and prefix, false after posting the core's error.
  void resolveVersionedCacheLocation(fpreal64 t, std::string &dir, std::string &prefix, int &version) const;
  bool syncCacheConfig(fpreal64 t, int &mode, std::string &dir, std::string &prefix);

  // The core's records from the parameters at time t, each started from the core's default
  // filler. Every value is bounded here as the record documents it, so the bytes sent do
  // not depend on the core's own bounds.
  void fillWhitewaterDesc(fpreal64 t, OndrixWhitewaterDesc &desc) const;
  void fillWwEmitControlDesc(fpreal64 t, OndrixWWEmitControlDesc &desc) const;
  void fillAirAdvectDesc(fpreal64 t, OndrixAirAdvectDesc &desc) const;

  // Button callbacks; the data pointer is the node. 1 on success, 0 when refused or failed.
  static int onResetWhitewater(void *data, int index, fpreal64 t, const PRM_Template *tplate);
  static int onFlushWwCache(void *data, int index, fpreal64 t, const PRM_Template *tplate);
  static int onCacheToDisk(void *data, int index, fpreal64 t, const PRM_Template *tplate);
  static int onClearCache(void *data, int index, fpreal64 t, const PRM_Template *tplate);

 protected:
  SOP_OndrixWhitewater(OP_Network *net, const char *name, OP_Operator *op);

  // Greys out what has no effect under the current switches and source; true when any
  // enabled state changed.
  bool updateParmsFlags() override;
  OP_ERROR cookMySop(OP_Context &context) override;

 private:
  friend struct SOP_OndrixWhitewaterTestAccess;

  OndrixContextHandle cacheContext() override;
  void postCacheError(const char *text) override;
  void postCacheWarning(const char *text) override;
  // A bake and a clear make the next cook start the simulation over.
  void onBakeStarted() override { requestSimulationReset(); }
  void onCacheCleared() override { requestSimulationReset(); }
  void requestSimulationReset();

  // Whether the external-input settings (domain, spacing, substeps) apply at time t: always
  // for the host-points and VDB-fields sources, never for live and .oxc, and in the
  // automatic mode unless a solver node feeds input 0 (through bypassed, null, output and
  // switch nodes, at most 32 nodes examined, none cooked) or, with nothing connected, oxc_file
  // names an existing file.
  bool externalInputSettingsApply(fpreal64 t) const;

  // The grid the external sources rebuild the liquid on (also the collider grid and the
  // emission preview's): origin, counts and spacing from the custom box, the upstream solver's
  // box, the inputs' bounds or a 4 x 2 x 4 m fallback (first rule that applies). An auto_lock
  // domain is kept from the first computation after a reset until the requested spacing or
  // the mode changes. Always true.
  bool computeExternalDomain(fpreal64 t, bool didReset, const GU_Detail *in0, const GU_Detail *in1, bool isVdb,
                             float upstreamDx, bool haveOrigin, bool haveSize, const float *origin,
                             const float *size);
  // Fills the external domain for a box of at least the given size: spacing at least 0.002,
  // at least 8 cells per axis, the spacing enlarged once when the grid would exceed 16e6
  // cells.
  void setGrid(const float *origin, const float *size, float dx);
  // The query points of input 0 (the non-empty point group `flip`, else every point): their
  // positions, `v` when it has 3 components or more, and `ww_emit` as an emission mask in
  // [0, 1] (not finite: 1).
  static void extractFlipQueryPointsAndMask(const GU_Detail *gdp, UT_Array<float> &positions,
                                            UT_Array<float> &velocities, UT_Array<float> &mask, bool &hasVelocity,
                                            bool &hasMask);
  // Loads input 1 as the whitewater's collider: its polygons as a triangle mesh and, for the
  // external sources (host points, VDB fields), its VDB distance volumes sampled on the
  // external domain. Sent again only when input 1's geometry, the collider settings, the
  // external grid or the kind of source changed; cleared when input 1 is empty or absent or
  // the collider is off. False after posting the core's error, and without a whitewater
  // object (posting nothing).
  bool uploadColliderInput(fpreal64 t, const GU_Detail *in1, bool external);
  // Clears the loaded mesh and distance grid; false after posting the core's error.
  bool clearColliderInput();

  OndrixContextHandle contextHandle = nullptr;
  OndrixWhitewaterHandle whitewaterHandle = nullptr;

  // Simulation bookkeeping the reset button clears.
  bool resetRequested = false;
  int32 lastSimFrame = INT32_MIN;  // INT32_MIN: no frame
  bool showingCachedFrame = false;

  // The external domain; cell (i, j, k) is centred at extOrigin + (i + 0.5, j + 0.5, k + 0.5)
  // extDx.
  bool extDomainValid = false;
  int32 extDomainMode = -1;  // ext_domain_mode when it was computed
  float extOrigin[3] = {0.0f, 0.0f, 0.0f};
  int32 extNx = 0;
  int32 extNy = 0;
  int32 extNz = 0;
  float extDx = 0.02f;
  // The spacing asked for (upstream or point_dx) when it was computed; the lock compares this,
  // since the cell-count correction or a coarse liquid VDB may have enlarged extDx.
  float extRequestedDx = 0.02f;

  // What was last sent as collider: input 1's position, primitive-list and topology data ids
  // (-1: nothing), whether a mesh and a distance grid are loaded, whether that upload was for
  // an external source, the external grid and the bounded settings it was made with, and the
  // reused dense grids.
  int64 colliderDataId = -1;
  int64 colliderPrimListId = -1;
  int64 colliderTopologyId = -1;
  bool meshColliderActive = false;
  bool sdfColliderActive = false;
  bool colliderExternal = false;
  int32 colliderGridNx = 0;
  int32 colliderGridNy = 0;
  int32 colliderGridNz = 0;
  float colliderGridDx = 0.0f;
  float colliderPadding = 0.0f;
  float colliderShellThickness = 0.0f;
  float colliderVelScale = 1.0f;
  bool colliderInvert = false;
  std::vector<float> colliderSdf, colliderVelX, colliderVelY, colliderVelZ;
};

}  // namespace Maelo_Ondrix
