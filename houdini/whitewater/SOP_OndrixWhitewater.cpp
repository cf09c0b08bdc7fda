// The whitewater node's class: registration data, construction, input labels, the core
// handles it owns and its buttons.
#include "whitewater/SOP_OndrixWhitewater.h"

#include <cstring>

#include <PRM/PRM_Include.h>
#include <SOP/SOP_Error.h>

namespace Maelo_Ondrix {

// Scenes store a node under its operator type name, so changing this string keeps saved nodes from
// finding their type.
const UT_StringHolder SOP_OndrixWhitewater::theSOPTypeName("maelo::ondrix_whitewater");

const char *SOP_OndrixWhitewater::kInputLabels[] = {
    "Ondrix Solver / FLIP Points or VDBs",
    "Collider Geometry (Polygons or VDB SDF, Optional)",
    nullptr,
};

OP_Node *SOP_OndrixWhitewater::myConstructor(OP_Network *net, const char *name, OP_Operator *op) {
  return new SOP_OndrixWhitewater(net, name, op);
}

const NodeCacheTraits SOP_OndrixWhitewater::kCacheTraits = {
    "ondrix_ww", 0, 1, 0, "Ondrix Whitewater Cache",
    "Whitewater Enable is turned off; enable the node before caching.",
    true,  // auto mode simulates again the frames that are not current, over their files
};

SOP_OndrixWhitewater::SOP_OndrixWhitewater(OP_Network *net, const char *name, OP_Operator *op)
    : SOP_Node(net, name, op), OndrixNodeCacheOwner(*this, kCacheTraits) {
  // Every step that changes the output bumps the data ids itself.
  mySopFlags.setManagesDataIDs(true);
}

// Released here and not left to a base class: the handles and this class's overrides for the cache
// owner still exist while this body runs.
SOP_OndrixWhitewater::~SOP_OndrixWhitewater() { releaseHandles(); }

const char *SOP_OndrixWhitewater::inputLabel(OP_InputIdx idx) const {
  // The cast turns a negative index into a large number, so one comparison rejects both ends: -1
  // becomes 4294967295. The bound must follow the number of labels, or the closing null could be
  // returned.
  return static_cast<unsigned>(idx) < 2u ? kInputLabels[idx] : "Input";
}

bool SOP_OndrixWhitewater::ensureContext() {
  if (contextHandle) return true;
  OndrixContextDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  ondrix_default_context_desc(&desc);
  if (ondrix_create_context(&desc, &contextHandle) < 0) {
    // Null again, so that the next call tries anew and releaseHandles finds nothing to destroy.
    contextHandle = nullptr;
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  return true;
}

// The context comes first because the whitewater is created in it. Once the object exists the call
// costs two checks, so callers can ask at every use.
bool SOP_OndrixWhitewater::ensureWhitewater() {
  if (!ensureContext()) return false;
  if (whitewaterHandle) return true;
  OndrixWhitewaterDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  // The defaults are filled in before manual stepping is set; the other way round the filler could
  // overwrite it.
  ondrix_default_whitewater_desc(&desc);
  // The node steps its whitewater itself, one call per cooked frame.
  desc.manual_stepping = 1;
  if (ondrix_ww_create(contextHandle, &desc, &whitewaterHandle) < 0) {
    whitewaterHandle = nullptr;
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  return true;
}

bool SOP_OndrixWhitewater::ensureCache() { return ensureNodeCache(); }

// Lets the cache owner create the context on demand; null means that failed and the error is
// already posted.
OndrixContextHandle SOP_OndrixWhitewater::cacheContext() { return ensureContext() ? contextHandle : nullptr; }
void SOP_OndrixWhitewater::postCacheError(const char *text) { addError(SOP_MESSAGE, text); }
void SOP_OndrixWhitewater::postCacheWarning(const char *text) { addWarning(SOP_MESSAGE, text); }
void SOP_OndrixWhitewater::postCacheMessage(const char *text) { addMessage(SOP_MESSAGE, text); }

void SOP_OndrixWhitewater::resolveVersionedCacheLocation(fpreal64 t, std::string &dir, std::string &prefix,
                                                         int &version) const {
  resolveNodeCacheLocation(t, dir, prefix, version);
}

bool SOP_OndrixWhitewater::syncCacheConfig(fpreal64 t, int &mode, std::string &dir, std::string &prefix) {
  return syncNodeCacheConfig(t, mode, dir, prefix);
}

// Goes further than dropHeldWhitewater alone: the frame last shown from the cache is forgotten
// too, so the next cook cannot take it up and go on from there.
void SOP_OndrixWhitewater::requestSimulationReset() {
  dropHeldWhitewater();
  forgetShownFrame();
}

void SOP_OndrixWhitewater::forgetShownFrame() {
  myShownRun = HeldRun();
  myShownLiquid.release();
  myShownBefore = HeldRun();
  myShownBeforeLiquid.release();
}

void SOP_OndrixWhitewater::shownFrameBecomesBefore(bool nextShown) {
  // INT32_MIN marks that no frame was shown. A frame shown on the live fluid is kept only if the
  // next one is shown as well; any other is kept either way. Live frame 10 followed by a stepped
  // frame 11 is forgotten.
  const bool keep = myShownRun.simFrame != INT32_MIN && (nextShown || !myShownLive);
  myShownBefore = keep ? myShownRun : HeldRun();
  myShownBeforeRecordRun = myShownRecordRun;
  // The swap hands over the held detail with its preserve request and copies no geometry. It
  // leaves the older detail in myShownLiquid, which the last line releases; a frame not kept has
  // its own released just below.
  myShownBeforeLiquid.swap(myShownLiquid);
  if (!keep) myShownBeforeLiquid.release();
  myShownRun = HeldRun();
  myShownLiquid.release();
}

void SOP_OndrixWhitewater::recallShownFrameBefore(int32 frame) {
  // Acts only when the frame wanted is the one kept before. Cooking 11 again with 11 shown and 10
  // kept makes 10 the shown frame; if 10 is already the shown one, nothing moves.
  if (myShownRun.simFrame == frame - 1 || myShownBefore.simFrame != frame - 1) return;
  myShownRun = myShownBefore;
  myShownRecordRun = myShownBeforeRecordRun;
  myShownLive = false;
  myShownLiquid.swap(myShownBeforeLiquid);
  myShownBefore = HeldRun();
  myShownBeforeLiquid.release();
}

void SOP_OndrixWhitewater::dropHeldWhitewater() {
  // Only the bookkeeping changes here; the core object and its particles stay until a simulating
  // cook acts on the request.
  resetRequested = true;
  showingCachedFrame = false;
  myHeld.simFrame = INT32_MIN;
  myFileLiquidFrame = INT32_MIN;
  myRun = 0;
  myRunComplete = false;
}

void SOP_OndrixWhitewater::releaseHandles() {
  // The cache goes first and the context last, since the cache and the whitewater were made in
  // that context. Nulling each handle makes a second call harmless and lets the ensure methods
  // create them again.
  releaseNodeCache();
  if (whitewaterHandle) {
    ondrix_ww_destroy(whitewaterHandle);
    whitewaterHandle = nullptr;
  }
  if (contextHandle) {
    ondrix_destroy_context(contextHandle);
    contextHandle = nullptr;
  }
}

int SOP_OndrixWhitewater::onResetWhitewater(void *data, int, fpreal64, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixWhitewater *>(data);
  if (!node) return 0;
  node->requestSimulationReset();
  // The reset only sets flags and changes no parameter, so the node would not cook again by
  // itself.
  node->forceRecook(true);
  return 1;
}

// Waits for the frames the cache has queued.
int SOP_OndrixWhitewater::onFlushWwCache(void *data, int, fpreal64, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixWhitewater *>(data);
  if (!node) return 0;
  std::string failure;
  if (node->flushNodeCache(&failure) < 0) {
    node->addError(SOP_MESSAGE, failure.c_str());
    return 0;
  }
  return 1;
}

int SOP_OndrixWhitewater::onCacheToDisk(void *data, int, fpreal64 t, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixWhitewater *>(data);
  // The bake reaches requestSimulationReset through onBakeStarted, so the simulation starts over
  // without a call here.
  return node ? node->bakeNodeCache(t) : 0;
}

int SOP_OndrixWhitewater::onClearCache(void *data, int, fpreal64 t, const PRM_Template *) {
  auto *node = static_cast<SOP_OndrixWhitewater *>(data);
  // As with the bake, the restart comes from a hook, here onCacheCleared.
  return node ? node->clearNodeCache(t) : 0;
}

}  // namespace Maelo_Ondrix
