// The solver node's class: construction, input labels, viewer state and the lifecycle of
// the core handles it owns.
#include "solver/SOP_OndrixSolver.h"

#include <cstring>

#include <SOP/SOP_Error.h>

namespace Maelo_Ondrix {

const char *SOP_OndrixSolver::kInputLabels[] = {
    "Fluid Source / Emitter",
    "Collider Geometry",
    "Sink Geometry",
    "Forces / VDB Fields (Optional)",
    nullptr,
};

const UT_StringHolder SOP_OndrixSolver::theSOPTypeName("maelo::ondrix_solver");

OP_Node *SOP_OndrixSolver::myConstructor(OP_Network *net, const char *name, OP_Operator *op) {
  return new SOP_OndrixSolver(net, name, op);
}

SOP_OndrixSolver::SOP_OndrixSolver(OP_Network *net, const char *name, OP_Operator *op)
    : SOP_Node(net, name, op), OndrixNodeCacheOwner(*this, kCacheTraits) {
  // Every step that changes the output bumps the data ids itself.
  mySopFlags.setManagesDataIDs(true);
}

SOP_OndrixSolver::~SOP_OndrixSolver() { releaseAllHandles(); }

const char *SOP_OndrixSolver::inputLabel(OP_InputIdx idx) const {
  return static_cast<unsigned>(idx) < 4u ? kInputLabels[idx] : "Input";
}

bool SOP_OndrixSolver::ensureContext() {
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

bool SOP_OndrixSolver::ensureCache() { return ensureNodeCache(); }

void SOP_OndrixSolver::releaseSimHandles() {
  // Queued frames reach the disk before the objects they were taken from go away; a failed
  // write is left for the next cook's report. The whitewater goes before the fluid it is
  // bound to.
  flushNodeCache(nullptr);
  if (myWhitewater) {
    ondrix_destroy_whitewater(myWhitewater);
    myWhitewater = nullptr;
  }
  if (myFluid) {
    ondrix_destroy_flip_solver(myFluid);
    myFluid = nullptr;
  }
  myColliderSentKey = ColliderChangeKey();
  if (myForce) {
    ondrix_destroy_force(myForce);
    myForce = nullptr;
  }
  if (myCollider) {
    ondrix_destroy_collider(myCollider);
    myCollider = nullptr;
  }
  if (mySource) {
    ondrix_destroy_source(mySource);
    mySource = nullptr;
  }
  mySimValid = false;
  myLastStep = -1;
  myLastKey = DisplayCacheKey();
}

void SOP_OndrixSolver::releaseAllHandles() {
  releaseSimHandles();
  releaseNodeCache();
  if (myContext) {
    ondrix_destroy_context(myContext);
    myContext = nullptr;
  }
}

void SOP_OndrixSolver::requestReset() {
  myResetPending = true;
  myLastCookedFrame = INT32_MIN;
  myLastStep = -1;
  forceRecook(true);
}

int SOP_OndrixSolver::onResetSimulation(void *data, int, fpreal64, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixSolver *>(data);
  if (!node) return 0;
  node->requestReset();
  return 1;
}

// The preset the menu holds is written, then the next cook rebuilds with it.
int SOP_OndrixSolver::onApplyPhysicsPreset(void *data, int, fpreal64 t, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixSolver *>(data);
  if (!node) return 0;
  const exint preset = node->evalInt("physics_preset", 0, t);
  node->applyPhysicsPreset(preset >= 0 && preset <= 4 ? static_cast<int>(preset) : 2, t);
  node->requestReset();
  return 1;
}

}  // namespace Maelo_Ondrix
