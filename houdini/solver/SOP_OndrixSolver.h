// SOP_OndrixSolver: the solver node. It owns one core context and one frame cache for its
// lifetime and, per rebuild, the simulation objects (source, collider, force, fluid and
// optional whitewater); only the node creates and destroys them.
//
// houdini/solver/ holds this node and the input readers only it uses; helpers several nodes
// share are in houdini/common/.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <OP/OP_AutoLockInputs.h>
#include <OP/OP_Operator.h>
#include <PRM/PRM_Template.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_StringHolder.h>

#include "common/OndrixColliderChangeKey.h"
#include "common/OndrixFrameSetUps.h"
#include "common/OndrixSkippedPrimitives.h"
#include "common/OndrixGeometryFingerprint.h"
#include "common/OndrixNodeCache.h"
#include "ondrix_core.h"

class GU_Detail;

namespace Maelo_Ondrix {

struct SOP_OndrixSolverTestAccess;

// The host's bounding box of geo into lo and hi; false, leaving them alone, when the host
// gives none or it is inverted or not finite on an axis.
bool finiteInputBox(const GU_Detail &geo, float *lo, float *hi);

class SOP_OndrixSolver : public SOP_Node, private OndrixNodeCacheOwner {
 public:
  // Everything the node's output depends on; compared member-wise to keep an output:
  // integers, flags, fingerprints and strings exactly, floats with == (a NaN member makes the
  // key unequal to every key, itself included, so such an output is rebuilt on every cook).
  // Every member is assigned before a comparison except in the default state, whose target
  // step -1 no output has.
  struct DisplayCacheKey {
    int32 targetStep = -1;  // requested frame minus the start frame, at least 0
    float vpFlip = 0, vpWw = 0;  // viewport shares in [0, 1]
    bool renderFull = false;
    int32 flipChannels = 0, wwChannels = 0;  // channel masks of the two downloads
    int32 exportAttrMask = 0;
    int32 colorMode = 0;
    float colorSpeedMin = 0, colorSpeedMax = 0;
    uint64 speedRampHash = 0;
    float colorVortMin = 0, colorVortMax = 0;
    uint64 vortRampHash = 0;
    int32 wwColorMode = 0;
    std::array<float, 3> wwSprayColor{}, wwFoamColor{}, wwBubbleColor{};
    float wwSpeedMin = 0, wwSpeedMax = 0;
    uint64 wwRampHash = 0;
    bool enableWw = false;
    int32 outputMode = 0;
    float voxelScale = 0, oversampling = 0, influenceScale = 0, dropletScale = 0;
    int32 smoothingIters = 0;
    int32 subtractColliders = 0;
    float colliderOffset = 0;
    bool computeNormals = false;
    int32 trimDomainBounds = 0, trimFaceMask = 0;
    int32 velSmoothEnable = 0;
    float velSmoothMin = 0, velSmoothMax = 0, velSmoothStrength = 0;
    int32 velSmoothInvert = 0, velSmoothVisualize = 0;
    bool useInputCollider = false;
    float colliderPadding = 0, colliderShellThickness = 0, colliderVelScale = 0;
    bool colliderInvert = false;
    bool colliderPresent = false;
    std::array<int64, 4> colliderIds{};  // primitives, points, P data id, primitive list id
    bool showDomainBox = false;
    int32 closedMask = 0;
    int32 wwStatesMask = 0;
    float wwEmitSpeedMin = 0, wwEmitSpeedMax = 0, wwEmitCurvWeight = 0, wwEmitCurvMin = 0, wwEmitCurvMax = 0;
    float wwEmitNoiseSize = 0, wwEmitNoiseContrast = 0;
    bool wwVisualizeEmission = false;
    bool domainCustom = false;
    std::array<float, 3> domainMin{}, domainMax{};
    int32 emitMode = 0;
    bool emitActive = false, enableSink = false, sinkKillsWw = false;
    bool sourcePresent = false;
    int64 sourcePosId = -1;
    bool sinkPresent = false;
    int64 sinkPosId = -1;
    bool forcesPresent = false;
    std::array<int64, 4> forcesIds{};  // as colliderIds
    int32 cacheMode = 0, cacheVersion = 0;
    std::string cacheDir, cachePrefix;
    bool cacheFlip = false, cacheWw = false, cacheMesh = false, showForceGuides = false, enableInputForces = false;
    float inputForceScale = 0;
    bool enableGravity = false;
    float timeScale = 0;
    uint64 paramHash = 0;
    bool outOfDate = false;
    // The header signature of the frame file played back (0 for live output).
    uint32 fileSignature = 0;

    bool operator==(const DisplayCacheKey &other) const;
    bool operator!=(const DisplayCacheKey &other) const { return !(*this == other); }
  };

  // Summary of the last cached frame shown: the file's counts before thinning, whitewater
  // states over all its records, its grid and timings. `valid` while a cached frame is shown.
  struct CachedFrameInfo {
    // Bits of flags: what the file holds.
    static constexpr uint32 kHasFlip = 1, kHasWw = 2, kHasMesh = 4;
    bool valid = false;
    int32 frameIndex = 0;
    float time = 0.0f;
    float dx = 0.0f;
    int32 nx = 0, ny = 0, nz = 0;
    uint32 flags = 0;
    uint64 flipCount = 0;
    uint64 wwCount = 0;
    uint64 bubbleCount = 0;
    uint64 foamCount = 0;
    uint64 sprayCount = 0;
    uint32 meshVertexCount = 0;
    uint32 meshTriangleCount = 0;
    double readMs = 0.0;
    uint64 fileBytes = 0;
  };

  static const UT_StringHolder theSOPTypeName;
  static const char *kInputLabels[];
  // The node's disk cache: prefix ondrix, the channels its toggles choose.
  static const NodeCacheTraits kCacheTraits;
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

  // The disk cache. The versioned folder ("" without cache_dir), the prefix ("ondrix" when
  // empty) and the version at t; the cache object configured from the parameters (write mode
  // while baking), answering the mode, folder and prefix, false after posting the error.
  void resolveVersionedCacheLocation(fpreal64 t, std::string &folder, std::string &prefix, int &version) const;
  bool syncCacheConfig(fpreal64 t, int &mode, std::string &folder, std::string &prefix);
  // The folder signature of caches written before frames carried their own: the parameter
  // hash in <folder>/<prefix>.oxc_sig as 16 lowercase hexadecimal digits and a line feed;
  // false (hash 0) when there is no readable, parsable signature.
  bool readCacheSignature(const std::string &folder, const std::string &prefix, uint64 &hash) const;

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

  // Records of the core filled from the parameters at time t: the same bytes for every
  // caller at one time. Callers zero the record first.
  // Global forces of the fluid, from the core's defaults: drag and the volume fields (wind,
  // noise and vortex stay off).
  void fillForcesDesc(fpreal64 t, OndrixForcesDesc &desc) const;
  // The fluid's surface mesh settings; writes all 19 fields.
  void fillMesherParams(fpreal64 t, OndrixMesherParams &params) const;
  // The node's built-in whitewater: switch, states, capacity, foam and noise settings,
  // emission scales and seed, from the core's defaults.
  void fillWhitewaterDesc(fpreal64 t, OndrixWhitewaterDesc &desc) const;
  // The gates on whitewater emission (speed, curvature, birth noise), from the core's defaults.
  void fillWwEmitControlDesc(fpreal64 t, OndrixWWEmitControlDesc &desc) const;
  // The air field that carries spray, on only while whitewater and air advection both are.
  void fillAirAdvectDesc(fpreal64 t, OndrixAirAdvectDesc &desc) const;

  // The cell size the fluid is given: max(0.002, dx), enlarged by the cube root of the
  // excess (times 1.01) when the box [box_min, box_max] would hold more than 6e7 cells
  // (each axis at least 0.01 m); clamped tells whether it was enlarged.
  static float guardedCellSize(float dx, const float *box_min, const float *box_max, bool &clamped);

  // Whether the next live cook of `frame` must rebuild: at or before the start frame, behind
  // the simulated step, without a simulation, on a reset request, or when a structural
  // parameter differs from its value at the last rebuild.
  bool needsRebuild(fpreal64 t, int32 frame) const;
  // Replaces the simulation: new source, collider, force object and fluid from the
  // parameters at t and the inputs (each may be null), stepped to step 0. On failure it has
  // posted the error and released every simulation object; the snapshot of the last
  // rebuild and a pending reset stay as they were.
  bool rebuildSimulation(fpreal64 t, int fpsInt, const GU_Detail *in0, const GU_Detail *in1, const GU_Detail *in2,
                         const GU_Detail *in3);
  // Sends the parameters that may change during a run to the live fluid; does nothing
  // without one. Domain, grid spacing and narrow band stay those of the last rebuild.
  void updateRuntimeSolverParams(fpreal64 t);

  // 64-bit FNV-1a fingerprint of everything that changes the simulated result: the
  // simulation parameters at t and the whole content of the inputs (each may be null). The
  // folder signature of caches written before frames carried their own holds it; playback
  // compares it only for such frames. No side effects but the inputs' fingerprints kept for
  // their next unchanged cook.
  uint64 computeSimParamHash(fpreal64 t, const GU_Detail *in0, const GU_Detail *in1, const GU_Detail *in2,
                             const GU_Detail *in3) const;
  // The same hash of the parameters alone (the forces input's content left out): what the
  // display key holds.
  uint64 computeSetupHash(fpreal64 t) const;
  // What the input stage reads of the inputs at a frame: which inputs the parameters there use
  // and the print of each used one (0 for the others); what the record of set-ups keeps of a
  // frame's inputs, so that the frame's set-up under other parameters needs no input again.
  struct FrameInputsRead {
    std::array<uint8, 4> used{};
    std::array<uint64, 4> prints{};
    bool operator==(const FrameInputsRead &o) const { return used == o.used && prints == o.prints; }
  };
  // The inputs the parameters at t use, bit i for input i.
  uint32 inputsUsedAt(fpreal64 t) const;
  // What the input stage reads at t of `in` (inputs 0 to 3 as read for that frame, null: not
  // connected).
  FrameInputsRead readFrameInputs(fpreal64 t, const GU_Detail *const in[4]) const;
  // The set-up signature of a cached frame, the half of its file's signature (beside the
  // run) that playback compares: the parameters at the frame's time t, the frame rate the
  // steps take and what the input stage reads of each input it uses (inputs switched off fold
  // nothing), folded to 32 bits, never 0.
  uint32 frameSignature(fpreal64 t, int fpsInt, const FrameInputsRead &read) const;
  uint32 computeFrameSignature(fpreal64 t, int fpsInt, const GU_Detail *const in[4]) const {
    return frameSignature(t, fpsInt, readFrameInputs(t, in));
  }
  // The simulated seconds of the frame at t (time_scale / fps), or 0 for a frame that is
  // counted and not stepped.
  float stepSeconds(fpreal64 t, int fpsInt) const;

  // Items 1 to 62 of the parameter hash; item 54 folds *forcesContent when given (the forces
  // section on), nothing otherwise.
  uint64 hashSimParams(fpreal64 t, const uint64 *forcesContent) const;

  // The status text of the frame shown and what the cook did (disabled, cached, missing or
  // live), written when it changed; then the About text. Nothing without a context or when
  // the core refuses the telemetry.
  void updateLiveTelemetry(int32 frame, int64 flipCount, int64 wwCount, int outputMode, int closedMask, bool enabled,
                           int cacheMode, bool playback, bool missing, bool outOfDate);
  // The About summary of the context's device, or of the machine's largest device without a
  // context; the panel form or the compact clipboard form.
  std::string buildAboutDiagnosticsText(bool forClipboard) const;
  // Writes the panel summary into about_info when it changed.
  void refreshAboutInfo();

  // The input stage: the node's input geometry into the source, collider and force objects
  // and the fluid. Each answers false after posting its error.
  bool ingestSopInputs(fpreal64 t, const GU_Detail *in0, const GU_Detail *in1, const GU_Detail *in2,
                       bool fixedDomain, float *domainMin, float *domainMax);
  bool uploadInputCollider(fpreal64 t, const GU_Detail *in1);
  bool uploadInputEmitter(fpreal64 t, const GU_Detail *in0);
  bool uploadInputSink(fpreal64 t, const GU_Detail *in2);
  bool uploadInputForces(fpreal64 t, const GU_Detail *in3);
  // One vector-field slot (ONDRIX_VECTOR_FIELD_VEL "vel" or _FORCE "force") of an upload:
  // the fields of input 3 so named, or a cleared slot when fields are off or none is usable.
  // False after posting the core's error.
  bool uploadVectorFieldSlot(int slot, const char *name, bool fieldsEnabled, const GU_Detail *in3, float dx);
  void uploadWwEmitMask(const GU_Detail *in0);
  // Appends the guide polylines of the force primitives of input 3 (group ondrix_guides).
  void appendInputForceGuides(const GU_Detail *in3);

  // The output detail, built anew from three views: FLIP points, then whitewater points, then
  // mesh vertices, with their attributes, colours and groups, the mesh triangles, the guides
  // and the detail attributes downstream nodes read. live selects the live path (emission
  // preview, tokens, context pointer); vorticitySource (may be null) is a FLIP view whose
  // vorticity colours the mesh. Writes the FLIP and whitewater point counts; always true.
  bool populateGdpFromViews(fpreal64 t, int outputMode, bool useFlip, bool useWw, bool useMesh,
                            const OndrixHostParticleView &flip, const OndrixHostParticleView &ww,
                            const OndrixMeshHostView &mesh, bool live, const GU_Detail *forceInput,
                            int64 &flipCount, int64 &wwCount, const OndrixHostParticleView *vorticitySource);
  // The live output: downloads the channels the output needs from the fluid, its whitewater
  // and its mesh, then builds the detail. False without a fluid (no message) or after a
  // failed download (node error, output untouched).
  bool streamToGdp(fpreal64 t, bool fullDownload, const GU_Detail *forceInput, int64 &flipCount, int64 &wwCount);
  // The output of a frame read from the cache: particles thinned on the host as the live
  // download thins them, then the same detail as live. Records the frame in myCachedFrameInfo.
  bool streamCachedFrameToGdp(fpreal64 t, bool fullRes, const OndrixCacheFrameView &frame,
                              const GU_Detail *forceInput, int64 &flipCount, int64 &wwCount);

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

 protected:
  // The node keeps its last output between cooks (an unchanged cook shows it again): when the
  // host replaces the detail, it copies the old contents instead of starting empty.
  bool shouldResetGeoToEmpty() const override { return false; }
  SOP_OndrixSolver(OP_Network *net, const char *name, OP_Operator *op);

  OP_ERROR cookMySop(OP_Context &context) override;
  // The cook itself; cookMySop turns host memory running out into a node error.
  OP_ERROR cookSolver(OP_Context &context);
  // Greys out the parameters that have no effect under the current switches; true when
  // any enabled state changed.
  bool updateParmsFlags() override;

 private:
  // The plug-in tests read and set the private state through it.
  friend struct SOP_OndrixSolverTestAccess;

  // The fluid record from the parameters at t, with the domain, cell size and narrow band
  // the caller gives (those of the rebuild).
  void fillFluidDesc(fpreal64 t, int fpsInt, const float *domainMin, const float *domainMax, float cellSize,
                     bool narrowBand, float nbWidth, float nbMinDepth, OndrixFlipSolverDesc &desc) const;
  // Sends the surface tension settings at t to the fluid; the core's result.
  OndrixResult sendSurfaceTension(fpreal64 t);
  // Creates the whitewater from the parameters at t and binds it to the fluid with the
  // node's collider. On failure the core's result; a whitewater created stays in
  // myWhitewater for the caller to release.
  OndrixResult createBoundWhitewater(fpreal64 t);
  // What one cook works with: its time, frames, the rebuild decision, the cache settings, the
  // display key and the input geometries as currently locked (null when not connected).
  struct CookState {
    fpreal64 t = 0;
    double fps = 24;
    int fpsInt = 24;
    int32 frame = 0;
    int32 startFrame = 1;
    int32 targetStep = 0;
    bool doRebuild = false;
    bool renderFull = false;
    int outputMode = 0;
    int closedMask = 63;
    int cacheMode = 0;
    std::string cacheDir, cachePrefix;
    uint64 hash = 0;
    bool readFrame = false;
    bool outOfDate = false;
    // The header signature of the frame file to play back, as decidePlayback read it.
    uint32 fileSignature = 0;
    // The whole run of that frame and of the frame before, where decidePlayback found the
    // frame current by the runs this scene chains up to it; 0 where it only has the header.
    uint64 fileRun = 0;
    uint64 fileRunBefore = 0;
    // Why the frame played back is out of date, and what to say of it (see decidePlayback).
    int staleCause = 0;
    std::string staleDetail;
    DisplayCacheKey key;
    const GU_Detail *in[4] = {nullptr, nullptr, nullptr, nullptr};
    bool connected[4] = {false, false, false, false};
    // The cook ended in an error with `in` locked at its time all the same (an interrupted
    // judge of the frame's history): the inputs' marks stand.
    bool inputsAtCookTime = false;
  };

  // The steps of the cook.
  OP_ERROR cookDisabled(OP_Context &context, OP_AutoLockInputs &inputs, CookState &cs);
  void fillDisplayKey(CookState &cs) const;
  // The key's members that follow the current domain and inputs.
  void refreshKeyDomainAndInputs(CookState &cs) const;
  OP_ERROR cookLive(OP_Context &context, OP_AutoLockInputs &inputs, CookState &cs);
  // Steps from myLastStep + 1 to the target step; false when the cook must end (its error
  // posted), an interrupt included (reportInterruptedCook).
  bool stepToTarget(OP_Context &context, OP_AutoLockInputs &inputs, CookState &cs);
  OP_ERROR produceLiveOutput(OP_Context &context, CookState &cs);
  // The fluid's simulated seconds after `step`, or step * dt when the fluid cannot say.
  float simulatedTime(int32 step, float dt) const;

  // The cache steps of the cook: the playback decision (never while baking; read mode always,
  // auto mode when the frame is on disk, out of date when the set-up half of the frame's
  // signature differs from the one this scene gives it, or when its run half is not the run this
  // scene chains up to it (expectedRunAt; in read mode only where the cooks of this session saw
  // every frame before it), or for a frame without a signature when the folder signature
  // differs from the parameter hash), the playback of a frame, and the write of the frame the
  // simulation holds, `frameNumber`, with the header chainRunFrame gave it (false stops the
  // cook, its error posted).
  void decidePlayback(OP_Context &context, OP_AutoLockInputs &inputs, CookState &cs);
  OP_ERROR cookPlayback(CookState &cs);
  bool writeCacheFrame(CookState &cs, int32 frameNumber, float time);
  // Why a played-back frame is out of date: this scene would write it with another signature
  // (parameters or inputs differ), another node is set to the same folder and prefix, or this
  // node's own write of that frame failed and the file is an earlier run's.
  // A frame whose own set-up is this scene's but whose earlier frames were simulated with
  // another (its history changed) is out of date too.
  enum StaleCause { kStaleSetup = 0, kStaleOtherNode = 1, kStaleFailedWrite = 2, kStaleHistory = 3 };
  // The warning of an out-of-date frame played back: its file, the cause and what to do.
  void warnStaleFrame(const CookState &cs);
  // The warning that names the frames of the current cache folder this simulation did not get
  // onto disk, while the cache is on.
  void warnUnwrittenFrames(const CookState &cs);
  // Whether a write of `frame` leaves the file on disk as it is: auto mode keeps a frame that
  // is there.
  bool keepsFrameOnDisk(const CookState &cs, int32 frame) const;
  // The run identity of the frame the simulation now holds (common/OndrixRunSignature.h): the
  // set-up signature of `frame` from the parameters at setupTime and the inputs `in` it was
  // simulated with, chained onto the run of the frame before, or starting the chain at the
  // frame the simulation starts from; and the header that frame's file is written with.
  // `atItsTime`: every input in `in` was read at setupTime, so that the set-up is the scene's at
  // that frame and goes into the record of set-ups (noteFrameSetUp).
  void chainRunFrame(int32 frame, bool starts, fpreal64 setupTime, int fpsInt, const GU_Detail *const in[4],
                     bool atItsTime);
  // The record of set-ups: what this scene gives each frame, as the cooks of this session saw it
  // (simulating a frame, judging one), so that a frame's history is known without cooking the
  // inputs at every earlier frame again. noteFrameSetUp records what the input stage read of the
  // inputs at `frame` (read at t), under the inputs the parameters there use: a change of any
  // other parameter keeps it. A frame recorded with the same inputs used and another read means
  // an input changed, and the inputs of every other frame recorded are dropped.
  void noteFrameSetUp(int32 frame, fpreal64 t, int fpsInt, const FrameInputsRead &read);
  // Drops the record when the inputs moved since the last cook without the time moving (an
  // upstream change; the host cooks the inputs again at the current time after any), or when
  // an input was connected, disconnected, replaced, or the frame rate changed; markInputs
  // keeps what the inputs are as a cook leaves them.
  void checkInputsSinceLastCook(const CookState &cs);
  void markInputs(const CookState &cs, bool known);
  // The run this scene chains up to `frame` from the start frame over the set-ups of its frames
  // (common/OndrixRunSignature.h), frame's own set-up given, and the run of the frame before (0
  // at the start frame): parameters evaluated at each earlier frame's time, inputs from the
  // record; frames it lacks (a jump, a reopened scene, other inputs used there) have their
  // inputs cooked at their time when mayCookInputs (readInputsAtEarlierFrames). Runs of 0 when
  // it cannot tell (a frame missing and no cooking allowed); false when the cook must end (its
  // error posted).
  bool expectedRunAt(OP_Context &context, OP_AutoLockInputs &inputs, CookState &cs, uint32 frameSetup,
                     bool mayCookInputs, uint64 &run, uint64 &runBefore);
  // Cooks the inputs used at each of `frames` at its time, in order, and records what the input
  // stage reads of them there; then locks the inputs at the cook's time again. A long operation
  // of the host's shows how many are done and polls the interrupt before each frame. False when
  // an input failed to cook (its error posted) or on an interrupt (reportInterruptedCook); the
  // frames read before stay recorded either way, so that the next cook goes on from there.
  bool readInputsAtEarlierFrames(OP_Context &context, OP_AutoLockInputs &inputs, CookState &cs,
                                 const std::vector<int32> &frames);
  // Ends an interrupted cook as the host does: its interrupt error with `text`, and no output,
  // so that nothing shows as the frame cooked; the next cook builds its output whatever it shows.
  void reportInterruptedCook(const std::string &text);
  // Whether the cook must write the frame the simulation holds now (its earlier write
  // failed), in write or auto mode outside a bake.
  bool mustRewriteHeldFrame(const CookState &cs, int32 frame) const;

  // The shared disk cache's view of the node: its context, its messages, and its state at a
  // bake's start and end and after a clear.
  OndrixContextHandle cacheContext() override;
  void postCacheError(const char *text) override;
  void postCacheWarning(const char *text) override;
  void postCacheMessage(const char *text) override;
  void cacheChannels(fpreal64 t, uint32 &flip, uint32 &ww, uint32 &mesh) const override;
  int32 firstBakedFrame(fpreal64 t) const override;
  void onBakeStarted() override;
  void onBakeFinished(fpreal64 t, int mode) override;
  void onCacheCleared() override;
  // The status text again for the output on display, in cache mode `mode`.
  void refreshLastTelemetry(fpreal64 t, int mode);

  // The domain box wireframe of the box [lo, hi].
  void appendDomainGuideBox(const float *lo, const float *hi);
  // The detail attributes of the output (live tokens only on live output).
  void writeDetailAttributes(fpreal64 t, bool live);

  // Posts the core's last error, releases the simulation and answers false.
  bool failRebuild();
  // The fluid's grid (cell counts and size) from its telemetry, which has it before the first
  // step too; when that fails, derived from the box the fluid was created with and dx at t as
  // the rebuild derives it. True when the telemetry gave it.
  bool fluidGrid(fpreal64 t, int32 *n, float &cell) const;

  // What the reset button does: ask for a rebuild, forget the frames cooked so far and
  // request a cook.
  void requestReset();

  OndrixContextHandle myContext = nullptr;
  OndrixSourceHandle mySource = nullptr;
  OndrixColliderHandle myCollider = nullptr;
  OndrixForceHandle myForce = nullptr;
  OndrixFluidHandle myFluid = nullptr;
  OndrixWhitewaterHandle myWhitewater = nullptr;
  // myCache, myBaking and the bake range are the shared disk cache's members.

  bool mySimValid = false;
  bool myResetPending = false;
  // The run of the frame the fluid holds (0 before the first), chained over the frames since
  // the start frame (chainRunFrame), and the run of the frame before it (0 at the start frame),
  // published as ondrix_run_id and ondrix_run_before with live output; the header of that
  // frame's file (the run's mark beside the frame's set-up half); and the runs published with
  // the frame file shown: whole where decidePlayback judged them, else the marks of its header
  // and of the header of the file before.
  uint64 myRunId = 0;
  uint64 myRunBefore = 0;
  uint32 myHeldSignature = 0;
  uint64 myPlayedRunId = 0;
  uint64 myPlayedRunBefore = 0;
  // The record of set-ups by frame (noteFrameSetUp): the inputs used at the frame's time and what
  // the input stage read of them there; and the inputs as the last cook left them locked
  // (checkInputsSinceLastCook).
  FrameSetUpRecord<4, FrameInputsRead> myFrameSetUps;
  // Milliseconds the last cook spent cooking inputs at earlier frames to judge a frame's history.
  double myHistoryMs = 0.0;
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
  // The box and reseeding the live fluid holds. The effective domain above follows the
  // display (a disabled node or a played-back frame rewrites it); the fluid keeps the box it
  // was created with, since a new box would restart it.
  float mySimDomainMin[3] = {0.0f, 0.0f, 0.0f};
  float mySimDomainMax[3] = {2.0f, 1.5f, 2.0f};
  bool mySimReseed = false;

  double myLastStepMs = 0.0;
  double myDownloadMs = 0.0;
  double myGdpBuildMs = 0.0;
  float myTimeScale = 1.0f;
  bool myShowingCache = false;
  bool myCacheOutOfDate = false;
  // The cause (StaleCause) of myCacheOutOfDate and the other node's name when it is one.
  int myCacheStaleCause = kStaleSetup;
  std::string myCacheStaleNode;
  double myCacheFileReadMs = 0.0;
  int64 myOutFlipCount = 0;
  int64 myOutWwCount = 0;
  CachedFrameInfo myCachedFrameInfo;
  // The last frame written to the cache and its signature, published with the frame's path so
  // that readers of the file notice when another simulation has written over it.
  struct SignedFrame {
    std::string dir, prefix;
    int32 frame = INT32_MIN;
    uint32 signature = 0;
  };
  SignedFrame myLastSignedFrame;
  // Particles of the cached frame shown, kept between frames for their capacity; the views
  // of streamCachedFrameToGdp point into them.
  struct CachedParticleArrays {
    std::vector<float> pos, vel, age, life, pscale, density;
    std::vector<uint64_t> ids;
    std::vector<uint8_t> state;
    void clear();
  };
  CachedParticleArrays myCachedFlip;
  CachedParticleArrays myCachedWw;

  std::string myTelemetryText;
  std::string myAboutText;
  DisplayCacheKey myLastKey;
  // The collider grid from input 1's VDBs on the fluid's grid: distance and velocity x, y, z,
  // kept from frame to frame for their storage; whether the fluid holds one and its counts.
  std::vector<float> myColliderSdf, myColliderVelX, myColliderVelY, myColliderVelZ;
  // Content fingerprints of inputs 0 to 3 for the parameter hash, and input-stage ones for
  // the frame signatures, each kept while its input stays unchanged; the milliseconds the
  // cook spent taking them.
  mutable std::array<GeometryFingerprintCache, 4> myInputFingerprints;
  mutable std::array<GeometryFingerprintCache, 4> myInputStagePrints;
  mutable double myFingerprintMs = 0.0;
  bool myVdbColliderActive = false;
  int32 myVdbColliderDims[3] = {0, 0, 0};
  // What the fluid's collider was last sent from (the empty key: nothing the fluid holds is
  // known), and how many primitives of that input were passed over, warned of at every cook.
  ColliderChangeKey myColliderSentKey;
  SkippedPrimitives myColliderSkipped;
};

}  // namespace Maelo_Ondrix
