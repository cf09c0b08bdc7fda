// SOP_OndrixMesher: the mesher node: a closed triangle surface on the GPU from the solver's
// live particles (its live token), its .oxc frame files, a named .oxc file or the points of
// input 0, kept away from or carved by an optional collider on input 1. The node owns a core
// context and a mesher object of its own, created on first need and released with the node.
#pragma once

#include <string>

#include <OP/OP_Operator.h>
#include <PRM/PRM_Template.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_StringHolder.h>

#include "ondrix_core.h"

class GU_Detail;

namespace Maelo_Ondrix {

struct SOP_OndrixMesherTestAccess;

class SOP_OndrixMesher : public SOP_Node {
 public:
  static const UT_StringHolder theSOPTypeName;
  // Null-terminated labels of the two inputs.
  static const char *kInputLabels[];
  static PRM_Template *buildTemplates();
  static OP_Node *myConstructor(OP_Network *net, const char *name, OP_Operator *op);

  ~SOP_OndrixMesher() override;

  const char *inputLabel(OP_InputIdx idx) const override;

  // Destroys the mesher, then the context; each handle becomes null.
  void releaseHandles();
  // Create the context, or the context and the mesher, on first use; on failure they post
  // the core's error text and answer false.
  bool ensureContext();
  bool ensureMesher();


 protected:
  SOP_OndrixMesher(OP_Network *net, const char *name, OP_Operator *op);

  OP_ERROR cookMySop(OP_Context &context) override;
  // Greys out the parameters that have no effect under the current switches; true when any
  // enabled state changed.
  bool updateParmsFlags() override;

 private:
  friend struct SOP_OndrixMesherTestAccess;

  OndrixContextHandle myContext = nullptr;
  OndrixMesherHandle myMesher = nullptr;

  std::string myTelemetryText;
  // Data ids of input 1 at the last collider upload (positions, primitive list, topology);
  // -1 when none is loaded.
  int64 myColliderGeoId = -1;
  int64 myColliderPrimListId = -1;
  int64 myColliderTopologyId = -1;
  bool myColliderMeshUploaded = false;
  bool myColliderGridUploaded = false;
  bool myBaking = false;
};

// Samples the float ramp parameter parm of node at time t at i / 63 for i = 0..63 into out,
// each value in [0, 1]; a value that is not finite gives 1, a missing parameter 64 ones.
void evalMesherRampToLut64(const SOP_Node *node, const char *parm, double t, float *out);

}  // namespace Maelo_Ondrix
