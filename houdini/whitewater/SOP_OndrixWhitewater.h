// SOP_OndrixWhitewater: the whitewater node: spray, foam and bubbles from the solver's live
// data, its frame files or external points and volumes. The node owns one core context and
// one standalone whitewater object in it, created on first need and released with the node.
//
// houdini/whitewater/ holds this node (SOP_OndrixWhitewater*.cpp).
#pragma once

#include <climits>
#include <vector>
#include <string>
#include <utility>

#include <GU/GU_DetailHandle.h>
#include <OP/OP_AutoLockInputs.h>
#include <OP/OP_Operator.h>
#include <PRM/PRM_Template.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_Array.h>
#include <UT/UT_BoundingBox.h>
#include <UT/UT_StringHolder.h>

#include "common/OndrixColliderChangeKey.h"
#include "common/OndrixFrameSetUps.h"
#include "common/OndrixNodeCache.h"
#include "common/OndrixSkippedPrimitives.h"
#include "common/OndrixUpstreamAttributes.h"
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

// An input's detail held from one cook to a later one: the host keeps it alive and, while it
// is held (a preserve request on its handle), cooks the input into a new detail, so that the
// held one stays as it was read. Nothing is copied until the holder reads it.
class HeldInputDetail {
 public:
  HeldInputDetail() = default;
  HeldInputDetail(const HeldInputDetail &) = delete;
  HeldInputDetail &operator=(const HeldInputDetail &) = delete;
  ~HeldInputDetail() { release(); }
  void hold(const GU_DetailHandle &handle) {
    release();
    myHandle = handle;
    if (myHandle.isValid()) myHandle.addPreserveRequest();
  }
  void release() {
    if (myHandle.isValid()) myHandle.removePreserveRequest();
    myHandle.clear();
  }
  // The detail held; null when none.
  const GU_Detail *gdp() const { return myHandle.isValid() ? myHandle.gdp() : nullptr; }
  // Exchanges the details held (and their preserve requests) with `other`.
  void swap(HeldInputDetail &other) { std::swap(myHandle, other.myHandle); }

 private:
  GU_DetailHandle myHandle;
};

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

  // Output geometry: the groups whitewater, ww and ondrix_whitewater (every point) and
  // ondrix_ww_bubbles, ondrix_ww_foam, ondrix_ww_spray (states 0, 1, 2), then P, v, Cd (by
  // ww_color_mode; none leaves it out), id, age, life, pscale, density, vorticity as the view
  // has them and the state as ww_type, state and ww_state. Always true.
  bool populateWwGdpFromHostView(fpreal64 t, const OndrixHostParticleView &view, int64 &outCount,
                                 double &outBuildMs);
  // The whitewater's particles, thinned to vp_ww_pct (all when full), into the output; false
  // after posting the core's error.
  bool streamWwToGdp(fpreal64 t, bool full, int64 &outCount, double &outDownloadMs, double &outBuildMs);
  // The whitewater of a cached frame, thinned by id as the viewport download thins, with the
  // scale shrinking over the last 15 % of each life; the live particles' state counts.
  bool streamCachedWwToGdp(fpreal64 t, bool full, const OndrixCacheFrameView &frame, uint64 &outCount,
                           uint64 &outBubbles, uint64 &outFoam, uint64 &outSpray, double &outBuildMs);
  // The status text of a step, a status message or the disabled node; info_telemetry is
  // written only when the text changes.
  void updateTelemetry(const char *tag, int frame, int64 count, double stepMs, double downloadMs, double buildMs,
                       bool active, const char *status);
  // The status text of a cached frame shown (or missing).
  void updateCacheReadTelemetry(int frame, const OndrixCacheFrameView *view, uint64 count, uint64 total,
                                uint64 bubbles, uint64 foam, uint64 spray, double buildMs, bool missing,
                                const char *message);

 protected:
  // The node keeps its last output between cooks (an unchanged cook shows it again): when the
  // host replaces the detail, it copies the old contents instead of starting empty.
  bool shouldResetGeoToEmpty() const override { return false; }
  SOP_OndrixWhitewater(OP_Network *net, const char *name, OP_Operator *op);

  // Greys out what has no effect under the current switches and source; true when any
  // enabled state changed.
  bool updateParmsFlags() override;
  OP_ERROR cookMySop(OP_Context &context) override;
  // The cook itself; cookMySop turns host memory running out into a node error.
  OP_ERROR cookWhitewater(OP_Context &context);

 private:
  friend struct SOP_OndrixWhitewaterTestAccess;

  OndrixContextHandle cacheContext() override;
  void postCacheError(const char *text) override;
  void postCacheWarning(const char *text) override;
  void postCacheMessage(const char *text) override;
  // A bake and a clear make the next cook start the simulation over.
  void onBakeStarted() override { requestSimulationReset(); }
  void onCacheCleared() override { requestSimulationReset(); }
  void requestSimulationReset();
  // Drops what the whitewater object holds (the next simulating cook starts it over), keeping
  // the frame of the node's cache it can take up.
  void dropHeldWhitewater();

  // The cook's pieces (SOP_OndrixWhitewaterCook.cpp).
  struct CookState;
  void clearOutput();
  // Shows frame `frame` of the node's cache, with `warning` (when not empty) as the node's
  // warning; the cook's error state.
  OP_ERROR showCachedFrame(fpreal64 t, int32 frame, bool full, const std::string &warning);
  // What the node's parameters alone make of the cook at s.t: its records, start frame,
  // substeps, own time scale and their set-up hash (s.ownSetup).
  void fillOwnSetup(CookState &s) const;
  // The set-up hash of the node's own parameters at time t (fillOwnSetup's ownSetup), for the
  // cook's frame length.
  uint32 ownSetupAt(const CookState &s, fpreal64 t) const;
  // The history of the cook's frame: what the scene gives every frame from the start frame to
  // s.frame (the node's own set-up at each frame's time and the collider input 1 gives there)
  // into s.historyKeys, and s.history, the mark of it the frame records in its run half (0
  // where every earlier frame is given what this one is). Input 1 at the frames the record of
  // set-ups lacks is cooked at their time, input 0 never. False when input 1 failed to cook
  // there (its error posted).
  bool followHistory(OP_Context &context, OP_AutoLockInputs &inputs, CookState &s);
  // The key of the history up to `frame` (0 before the start frame or past s.frame): what a
  // whitewater held at that frame must have been stepped with to go on.
  static uint64 historyKeyAt(const CookState &s, int32 frame);
  // Read mode: frame s.frame of the node's cache, shown before any input is locked so that
  // nothing upstream cooks, with the warning its own record gives (frameRecordWarning).
  OP_ERROR cookReadMode(CookState &s, bool full);
  // What a frame of the node's cache says of itself, knowable without the inputs: made with
  // other settings of the node than its own now, or of a whitewater that is not the one
  // cooked at every frame from its start frame. Empty when neither.
  std::string frameRecordWarning(const CookState &s, uint32 signature) const;
  // Whether frame s.frame of the node's cache is current: its run half is what the cook
  // follows now (s.followed, when the source names it or the history marks it: the frames
  // before it were given what the scene gives them now) and its set-up half is the cook's.
  // A frame whose file cannot be read is not current (s.damagedFrame says why).
  // `signature` receives the frame's record (0: none or unreadable). When it is, `why` holds the warning of its own record (frameRecordWarning) and `complete`
  // whether it is of a whitewater cooked at every frame from its start frame.
  bool cachedFrameIsCurrent(CookState &s, std::string &why, bool &complete, uint32 &signature);
  // Whether the liquid at s.frame continues run `run`, stepped at frame `held` before it: the
  // run before s.frame that input 0 publishes is `run` (one frame on); or, for the .oxc
  // source, whose frames in between are stepped from their files, the file of `held` still
  // carries `run` and the file before s.frame the run before that input 0 publishes, the files
  // between taken at their word (headers hold marks, not links). Any other link cannot be
  // checked, and does not continue.
  bool runLinksOn(const CookState &s, int32 held, uint64 run);
  // The solver's frame file of frame f for the cook's liquid: beside input 0's
  // ondrix_cache_path, or the .oxc File at f's time; empty when there is none.
  std::string liquidFileOfFrame(const CookState &s, int32 f);
  // Resolves the liquid source of the cook into s (source, path, run, mark of the points read,
  // liquid start, notes to post); false when there is none, after setting the status and
  // clearing the output. The solver's file is checked to be input 0's frame only with
  // `checkUpstreamFile`.
  bool resolveSource(CookState &s, const std::string &oxcFile, bool checkUpstreamFile);
  // What the inputs add to the set-up of the cook: the source, the upstream time scale and
  // the collider, hashed; 0 for the solver's liquid at its own time scale with no collider.
  static uint32 inputSetup(const CookState &s);
  // Steps the resolved source over the frames the cook advances; false when the cook ended
  // there (a status exit or an interrupt), with r the last core result otherwise.
  bool stepSource(CookState &s, OndrixResult &r);
  // Steps .oxc frames first..last, the last from s's path: earlier frames from the same
  // sequence (oxc_file at their own time, or the solver's files beside input 0's
  // ondrix_cache_path), skipped when missing or when their time step is 0. False when the
  // user interrupted.
  bool stepOxcFrames(CookState &s, int32 first, OndrixResult &r);
  // Sets the liquid the whitewater's next .oxc step measures its change of velocity from to
  // the liquid of frame f's file in the cook's sequence (liquidFileOfFrame), as if it had
  // stepped that file; false (nothing changed) without a readable file.
  bool takeLiquidBeforeFromFile(const CookState &s, int32 f);
  // After an interrupt between frames: the host's interrupt error, no output, and the next cook
  // starts over.
  void abandonInterruptedFrame(CookState &s);
  // Steps the frames first..s.frame - 1 from their liquid files (the .oxc source's sequence:
  // the .oxc File at each frame's time, or the solver's files beside input 0's
  // ondrix_cache_path), skipping the missing ones and those whose time step is 0; a replay
  // from the start frame steps the files at their word, none where the file before this frame
  // is not of the run before that input 0 publishes. False when the user interrupted.
  bool stepFileFrames(CookState &s, int32 first, OndrixResult &r);
  // The whitewater holds frame `frame` of the run the cook's settings describe.
  void recordSimulatedFrame(const CookState &s, int32 frame);
  // What a whitewater at frame `frame` holds and followed: the cook's source, start frame,
  // capacity and seed, and the liquid input 0 gives (live fluid and its step, run, mark of
  // the points read). The reset rule compares a cook with it.
  struct HeldRun {
    int32 simFrame = INT32_MIN;  // INT32_MIN: no frame
    int32 startFrame = 1;
    int64 maxParticles = 2000000;
    int32 randomSeed = 0;
    int32 sourceMode = 0;  // liquidSourceOf: 1 live (or the solver's files), 2 oxc, 3 host points, 4 VDB fields
    uint64 liveToken = 0;
    bool hasLiveStep = false;
    int32 liveStep = 0;
    uint64 upstreamRun = 0;
    uint64 print = 0;
    uint64 history = 0;  // historyKeyAt simFrame when it was stepped
  };
  static HeldRun heldRunOf(const CookState &s, int32 frame);
  // The liquid the cook's source gives, as the reset rule compares it: the solver's frame files
  // beside input 0 are the solver's liquid, as its live fluid (one liquid, read live or from its
  // files); otherwise the resolved source.
  static int32 liquidSourceOf(const CookState &s);
  // The reset rule for a whitewater that holds `held`: it starts over at this cook (a reset
  // asked for, another source, start frame, capacity or seed, a frame at or before the start
  // frame, no frame simulated or one past this, frames stepped with another history than the
  // scene's now where the cook writes the node's cache, or a liquid that does not continue the
  // one stepped). startsOver(s): the whitewater in memory, with the reset asked for.
  bool startsOver(const CookState &s, const HeldRun &held, bool reset);
  bool startsOver(const CookState &s) { return startsOver(s, myHeld, resetRequested); }
  // Whether the liquid input 0 gives at s.frame continues the one stepped at held.simFrame (at
  // or before it): the same live fluid stepped by the frames passed, the same run at the same
  // frame, or a later frame linked to the run stepped (runLinksOn); a liquid that names no run
  // continues unless the points read at the same frame changed.
  bool continuesLiquid(const CookState &s, const HeldRun &held);
  // Whether the frame before s.frame of the node's cache, shown as current and complete by the
  // last cook, can be taken up where the whitewater object cannot go on: the cook would not
  // start over from it (the reset rule against what that frame followed), and the liquid of
  // that frame is at hand for the first step: the live fluid's and the points read then were
  // kept, and an .oxc step reads the file of that frame (takeLiquidBeforeFromFile); volumes are
  // not kept (they start over).
  // Remembers the frame shown (with the points read, for that source, and the live fluid's
  // liquid kept in the core, for that one) or forgets it.
  void rememberShownFrame(const CookState &s, bool complete, uint32 signature);
  // Forgets that frame and the one kept before it (and lets go of input 0's details held).
  void forgetShownFrame();
  // The frame shown becomes the one kept before the node's next frame (myShownBefore): a cook
  // that makes that next frame again (a key from the frame the node sits at) goes on from it.
  // Kept where its liquid stays at hand: the points held, the .oxc file, and the live fluid's
  // liquid while the core keeps it (`nextShown`: the next frame is shown too, whose keep leaves
  // this frame's liquid in the core; a step lets it go); else forgotten.
  void shownFrameBecomesBefore(bool nextShown);
  // At a cook of `frame`: the frame kept before it is the frame shown, where that is `frame`.
  void recallShownFrameBefore(int32 frame);
  bool continuesShownFrame(const CookState &s);
  // Loads that frame into the whitewater object, which then holds it as if it had stepped
  // there; false (nothing changed) when the core cannot.
  bool takeUpShownFrame(CookState &s);
  // After a cook that ended before its frame was simulated: records the frames it did step,
  // or makes the next cook start over when it had reset and stepped none.
  void keepSteppedFrames(const CookState &s);
  // The warning of a run that started past its start frame without all the frames before it.
  void warnRestartedRun(const CookState &s);
  // The warning of a whitewater shown at s.frame that is not the one cooked at every frame
  // from its start frame (myNotTheRun names why).
  void warnNotTheRun(const CookState &s);
  // The emission preview branch: the core's emission weight at the query points, coloured.
  OP_ERROR cookEmissionPreview(CookState &s);
  // Writes the detail attribute ondrix_time_scale.
  void writeTimeScaleAttribute(float ts);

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
  // The query points of input 0 (the non-empty point group `flip`, else every point but the
  // group ondrix_guides): their positions, `v` when it has 3 components or more, and `ww_emit`
  // as an emission mask in [0, 1] (not finite: 1).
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
  // The collider settings at time t, bounded as they are loaded.
  struct ColliderSettings {
    bool use = false;
    float padding = 0.0f, shell = 0.0f, velScale = 0.0f;
    bool invert = false;
  };
  ColliderSettings colliderSettings(fpreal64 t) const;
  // What of input 1 and the collider settings the whitewater's collider is loaded from, hashed:
  // the same in every session for the same collider; 0 when no collider is loaded.
  uint64 colliderSignature(fpreal64 t, const GU_Detail *in1);
  // A hash of the collider settings at time t.
  uint64 colliderSettingsHash(fpreal64 t) const;
  // Clears the loaded mesh and distance grid; false after posting the core's error.
  bool clearColliderInput();

  OndrixContextHandle contextHandle = nullptr;
  OndrixWhitewaterHandle whitewaterHandle = nullptr;

  // Simulation bookkeeping the reset button clears.
  bool resetRequested = false;
  bool showingCachedFrame = false;
  // The frame the whitewater object holds and what the last successful simulating cook ran
  // with and followed (a change of the set-up resets).
  HeldRun myHeld;
  // The run the whitewater object holds, written as the run half of each frame of the node's
  // cache (common/OndrixRunSignature.h): what the cook followed (the upstream run at the
  // frame, with the mark of the points read where they are not the solver's own) or, where
  // nothing names the liquid, the whitewater's own run chained in 64 bits over its frames'
  // set-up halves from the frame it started at; 0: no run (none yet, or a reset is pending). Complete when
  // the whitewater holds every frame from the liquid's first frame, each stepped on the
  // liquid of its own frame (bit 0 of the set-up half of its frames).
  uint64 myRun = 0;
  bool myRunComplete = false;
  // Why the run is not complete, told at every frame of it the node shows ("it started again
  // at frame 8 without the frames before it"); empty while complete.
  std::string myNotTheRun;
  // The frame of the node's cache the last cook showed as current and complete, with what it
  // followed there, and the run half of its record (simFrame INT32_MIN: none). A cook at the
  // next frame that cannot step on from the whitewater in memory goes on from it.
  HeldRun myShownRun;
  uint32 myShownRecordRun = 0;
  // Input 0's detail at that frame, for the points source: the liquid the whitewater taken up
  // from it measures the liquid's change of velocity from at its first step (the frame file
  // holds the whitewater only). Held, not copied: the points are read from it only at a take-up.
  HeldInputDetail myShownLiquid;
  // That frame was shown on the live fluid (its liquid kept in the core, not here).
  bool myShownLive = false;
  // The frame shown or taken up from before the frame the node sits at, kept as myShownRun was
  // (shownFrameBecomesBefore); simFrame INT32_MIN: none.
  HeldRun myShownBefore;
  uint32 myShownBeforeRecordRun = 0;
  HeldInputDetail myShownBeforeLiquid;
  // The core's text of the failure that dropped the whitewater's particles, told again when
  // the whitewater starts over.
  std::string myRestartCause;
  // The frame whose .oxc file the whitewater's last step stepped (or whose liquid it took as
  // the liquid before its next step); INT32_MIN after any other step, a reset or a load.
  int32 myFileLiquidFrame = INT32_MIN;

  // The last text written into info_telemetry.
  std::string myTelemetryText;
  // A cached frame's particles as shown, reused from cook to cook.
  UT_Array<float> myCachedPos, myCachedVel, myCachedAge, myCachedLife, myCachedPscale, myCachedDensity;
  UT_Array<uint64> myCachedIds;
  UT_Array<uint8> myCachedStates;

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

  // What the last complete collider upload was made from (input 1, the bounded settings, the
  // kind of source and its external grid; the empty key: nothing), whether a mesh and a
  // distance grid are loaded, and the reused dense grids.
  ColliderChangeKey colliderKey;
  // The primitives of input 1 the last reading passed over, named again at every cook.
  SkippedPrimitives colliderSkipped;
  bool meshColliderActive = false;
  bool sdfColliderActive = false;
  std::vector<float> colliderSdf, colliderVelX, colliderVelY, colliderVelZ;
  // The mark of input 0's points, taken again only when its data ids move.
  GeometryFingerprintCache myUpstreamPrints;
  // The mark of input 0's liquid volumes the VDB source reads, likewise.
  GeometryFingerprintCache myLiquidPrints;
  // What the collider readers take from input 1, likewise.
  GeometryFingerprintCache myColliderPrints;
  // The record of set-ups: the collider input 1 gave each frame this session cooked (or
  // cooked input 1 at to judge a history), under a hash of the collider settings there.
  FrameSetUpRecord<1> myFrameSetUps;
};

}  // namespace Maelo_Ondrix
