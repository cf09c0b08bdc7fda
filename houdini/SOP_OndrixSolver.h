// SOP_OndrixSolver: the solver node. It owns one core context and one frame cache for its
// lifetime and, per rebuild, the simulation objects (source, collider, force, fluid and
// optional whitewater); only the node creates and destroys them.
#pragma once

#include <string>

#include <OP/OP_Operator.h>
#include <PRM/PRM_Template.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_StringHolder.h>

#include "ondrix_core.h"

class GU_Detail;

namespace Maelo_Ondrix {

struct SOP_OndrixSolverTestAccess;

class SOP_OndrixSolver : public SOP_Node {
 public:
  // Everything the node's output depends on; compared member-wise to keep an output.
  struct DisplayCacheKey {
    int32 targetStep = -1;  // requested frame minus the start frame
  };

  static const UT_StringHolder theSOPTypeName;
  static PRM_Template *buildTemplates();
  static OP_Node *myConstructor(OP_Network *net, const char *name, OP_Operator *op);

  ~SOP_OndrixSolver() override;

  // Creates the core context on first use; on failure posts the core's error text.
  bool ensureContext();
  // Creates the frame cache on first use (after the context); on failure posts the error.
  bool ensureCache();
  // Ends the simulation (flushing queued frames first); the context and cache stay.
  void releaseSimHandles();
  // Ends the simulation, then destroys the cache and the context.
  void releaseAllHandles();

  OndrixContextHandle contextHandle() const { return myContext; }

  // Values derived from parameters at time t, shared by the rebuild, the runtime update,
  // the hash and the output so that they agree bit for bit.
  // Closed walls, bit 0 -X to bit 5 +Z (63: a closed box).
  int evalClosedBoundariesMask(fpreal64 t) const;
  // Whitewater states: bit 0 bubbles, 1 foam, 2 spray.
  int evalWwStatesMask(fpreal64 t) const;
  // The particle view channels (ONDRIX_VIEW_*) the output exports, positions excluded.
  int evalExportAttrMask(fpreal64 t) const;
  // The gravity vector in m/s^2, zero when gravity is off.
  void evalEffectiveGravity(fpreal64 t, float *out) const;
  // The simulation box: fitted around the inputs (source, collider, sink; each may be
  // null) when auto-fit finds usable geometry, else the custom box when it is on, else
  // (0,0,0)-(2,1.5,2). The flags tell which rule gave the box.
  void computeEffectiveDomain(fpreal64 t, const GU_Detail *source, const GU_Detail *collider, const GU_Detail *sink,
                              float *box_min, float *box_max, bool &autofit_used, bool &custom_used) const;
  // Appends the wireframe of myDomainMin/myDomainMax to the output: 8 corners and 12
  // two-point polylines in the group ondrix_domain_box.
  void appendDomainGuideBox();

  // Writes the values of a physics preset (0 fast_blocking, 1 macro_tabletop,
  // 3 large_ocean, 4 viscous_heavy, any other medium_general) at time t.
  void applyPhysicsPreset(int preset, fpreal64 t);

  // Button callbacks; 1 asks the host to refresh the parameter pane, 0 not (and 0 at once
  // for a null node).
  static int onResetSimulation(void *data, int index, fpreal64 t, const PRM_Template *tplate);
  static int onApplyPhysicsPreset(void *data, int index, fpreal64 t, const PRM_Template *tplate);
  static int onCacheToDisk(void *data, int index, fpreal64 t, const PRM_Template *tplate);
  static int onClearCache(void *data, int index, fpreal64 t, const PRM_Template *tplate);
  static int onFlushCache(void *data, int index, fpreal64 t, const PRM_Template *tplate);
  static int onOpenManual(void *data, int index, fpreal64 t, const PRM_Template *tplate);
  static int onCopySystemInfo(void *data, int index, fpreal64 t, const PRM_Template *tplate);

  const char *inputLabel(OP_InputIdx idx) const override;
  void getDefaultState(UT_String &default_state_name) override;

 protected:
  SOP_OndrixSolver(OP_Network *net, const char *name, OP_Operator *op);

  OP_ERROR cookMySop(OP_Context &context) override;
  // Greys out the parameters that have no effect under the current switches; true when
  // any enabled state changed.
  bool updateParmsFlags() override;

 private:
  // The plug-in tests read and set the private state through it.
  friend struct SOP_OndrixSolverTestAccess;

  // What the reset button does: ask for a rebuild, forget the frames cooked so far and
  // request a cook.
  void requestReset();

  OndrixContextHandle myContext = nullptr;
  OndrixSourceHandle mySource = nullptr;
  OndrixColliderHandle myCollider = nullptr;
  OndrixForceHandle myForce = nullptr;
  OndrixFluidHandle myFluid = nullptr;
  OndrixWhitewaterHandle myWhitewater = nullptr;
  OndrixCacheHandle myCache = nullptr;

  bool mySimValid = false;
  bool myResetPending = false;
  int32 myLastCookedFrame = INT32_MIN;
  int32 myLastStep = -1;

  int32 myBuiltStartFrame = 1;
  int32 myBuiltEmitMode = 0;
  float myBuiltDx = -1.0f;
  bool myBuiltNarrowBand = false;
  float myBuiltNbWidth = 4.0f;
  float myBuiltNbMinDepth = 0.08f;
  float myBuiltOversampling = 1.0f;
  float myBuiltOversamplingBandwidth = 1.5f;
  int64 myBuiltMaxFlip = 0;
  int64 myBuiltMaxWw = -1;
  int32 myBuiltWwSeed = 0;
  bool myBuiltAutofit = false;
  float myBuiltFitPadding = 0.2f;
  bool myBuiltCustomDomain = false;
  float myBuiltDomainSize[3] = {2.0f, 1.5f, 2.0f};
  float myBuiltDomainCenter[3] = {1.0f, 0.75f, 1.0f};
  float myDomainMin[3] = {0.0f, 0.0f, 0.0f};
  float myDomainMax[3] = {2.0f, 1.5f, 2.0f};

  double myLastStepMs = 0.0;
  double myDownloadMs = 0.0;
  double myGdpBuildMs = 0.0;
  float myTimeScale = 1.0f;
  bool myShowingCache = false;
  bool myCacheOutOfDate = false;
  double myCacheFileReadMs = 0.0;
  int64 myOutFlipCount = 0;
  int64 myOutWwCount = 0;

  std::string myTelemetryText;
  std::string myAboutText;
  bool myBaking = false;
  int32 myBakeStart = 1;
  int32 myBakeEnd = 1;
  int32 myBakeStep = 1;
  DisplayCacheKey myLastKey;
  bool myVdbColliderActive = false;
  int32 myVdbColliderDims[3] = {0, 0, 0};
};

}  // namespace Maelo_Ondrix
