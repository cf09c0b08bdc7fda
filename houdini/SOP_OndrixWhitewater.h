// SOP_OndrixWhitewater: the whitewater node: spray, foam and bubbles from the solver's live
// data, its frame files or external points and volumes. The node owns one core context and
// one standalone whitewater object in it, created on first need and released with the node.
#pragma once

#include <climits>

#include <OP/OP_Operator.h>
#include <PRM/PRM_Template.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_StringHolder.h>

#include "ondrix_core.h"

namespace Maelo_Ondrix {

struct SOP_OndrixWhitewaterTestAccess;

class SOP_OndrixWhitewater : public SOP_Node {
 public:
  static const UT_StringHolder theSOPTypeName;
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
  // Destroys the whitewater object, then the context.
  void releaseHandles();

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

  OP_ERROR cookMySop(OP_Context &context) override;

 private:
  friend struct SOP_OndrixWhitewaterTestAccess;

  OndrixContextHandle contextHandle = nullptr;
  OndrixWhitewaterHandle whitewaterHandle = nullptr;

  // Simulation bookkeeping the reset button clears.
  bool resetRequested = false;
  int32 lastSimFrame = INT32_MIN;  // INT32_MIN: no frame
  bool showingCachedFrame = false;
};

}  // namespace Maelo_Ondrix
