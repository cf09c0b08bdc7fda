// Test access to the solver node's private state: frame markers, reset request, domain,
// output detail, the simulation handles and the record of the last rebuild.
#pragma once

#include <vector>

#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

// Lets tests read, and in places set, the solver node's private members through static functions,
// so the node needs no public accessors for them. The struct holds no state: each function takes
// the node and reaches straight into it. Those returning a non-const reference or pointer hand out
// the node's own storage, so a write changes what its next cook or status text sees. Those
// returning a plain value or a vector give a copy that stays as it was when the node cooks again.
struct SOP_OndrixSolverTestAccess {
  static bool &resetPending(SOP_OndrixSolver &n) { return n.myResetPending; }
  static bool &simValid(SOP_OndrixSolver &n) { return n.mySimValid; }
  static uint64 runId(const SOP_OndrixSolver &n) { return n.myRunId; }
  static int32 &lastCookedFrame(SOP_OndrixSolver &n) { return n.myLastCookedFrame; }
  static int32 &lastStep(SOP_OndrixSolver &n) { return n.myLastStep; }
  // Points into the node's own array, so copy the values before a cook if they are to be compared
  // with those after it.
  static float *domainMin(SOP_OndrixSolver &n) { return n.myDomainMin; }
  static float *domainMax(SOP_OndrixSolver &n) { return n.myDomainMax; }
  // Dereferences gdp without a check, so the node must already have its detail. The reference
  // follows the live output: a later cook changes what it shows.
  static GU_Detail &output(SOP_OndrixSolver &n) { return *n.gdp; }

  static OndrixFluidHandle fluid(const SOP_OndrixSolver &n) { return n.myFluid; }
  static OndrixCacheHandle &cache(SOP_OndrixSolver &n) { return n.myCache; }
  static bool showingCache(const SOP_OndrixSolver &n) { return n.myShowingCache; }
  static bool cacheOutOfDate(const SOP_OndrixSolver &n) { return n.myCacheOutOfDate; }
  static bool baking(const SOP_OndrixSolver &n) { return n.myBaking; }
  // Source, collider, force, fluid and whitewater, in that order.
  static std::vector<const void *> simHandles(const SOP_OndrixSolver &n) {
    // As untyped pointers the handles can be checked for null in one loop, as after a clear. The
    // cache handle is not among them.
    return {n.mySource, n.myCollider, n.myForce, n.myFluid, n.myWhitewater};
  }
  static double lastStepMs(const SOP_OndrixSolver &n) { return n.myLastStepMs; }
  static double fingerprintMs(const SOP_OndrixSolver &n) { return n.myFingerprintMs; }
  // Writable, unlike the three other timings here.
  static double &downloadMs(SOP_OndrixSolver &n) { return n.myDownloadMs; }
  static double gdpBuildMs(const SOP_OndrixSolver &n) { return n.myGdpBuildMs; }
  static SOP_OndrixSolver::CachedFrameInfo &cachedFrameInfo(SOP_OndrixSolver &n) { return n.myCachedFrameInfo; }
  static float *simDomainMin(SOP_OndrixSolver &n) { return n.mySimDomainMin; }
  static float *simDomainMax(SOP_OndrixSolver &n) { return n.mySimDomainMax; }
  static int32 builtStartFrame(const SOP_OndrixSolver &n) { return n.myBuiltStartFrame; }
  // The collider grid state: whether a distance grid is active, and its counts.
  static bool vdbColliderActive(const SOP_OndrixSolver &n) { return n.myVdbColliderActive; }
  static std::vector<int32> vdbColliderDims(const SOP_OndrixSolver &n) {
    return {n.myVdbColliderDims[0], n.myVdbColliderDims[1], n.myVdbColliderDims[2]};
  }
  static bool fluidGrid(const SOP_OndrixSolver &n, fpreal64 t, int32 *dims, float &cell) {
    return n.fluidGrid(t, dims, cell);
  }
  // What the status and About texts read and write.
  static OndrixWhitewaterHandle whitewater(const SOP_OndrixSolver &n) { return n.myWhitewater; }
  static float &timeScale(SOP_OndrixSolver &n) { return n.myTimeScale; }
  static const std::string &telemetryText(const SOP_OndrixSolver &n) { return n.myTelemetryText; }
  static void setVdbCollider(SOP_OndrixSolver &n, bool active, int32 nx, int32 ny, int32 nz) {
    // Sets only the flag and the counts; no grid is built and no collider handle changes.
    n.myVdbColliderActive = active;
    n.myVdbColliderDims[0] = nx;
    n.myVdbColliderDims[1] = ny;
    n.myVdbColliderDims[2] = nz;
  }
  static int32 lastKeyTargetStep(const SOP_OndrixSolver &n) { return n.myLastKey.targetStep; }
  // Changes this one field and leaves the rest of the key as the node last stored it.
  static void setLastKeyTargetStep(SOP_OndrixSolver &n, int32 step) { n.myLastKey.targetStep = step; }

  // Every member of the record of the last rebuild, as numbers in declaration order.
  static std::vector<double> snapshot(const SOP_OndrixSolver &n) {
    // Brace initialization rejects a narrowing conversion, hence the casts on the integer and flag
    // members.
    std::vector<double> v = {double(n.myBuiltStartFrame),
                             double(n.myBuiltEmitMode),
                             n.myBuiltDx,
                             double(n.myBuiltNarrowBand),
                             n.myBuiltNbWidth,
                             n.myBuiltNbMinDepth,
                             n.myBuiltOversampling,
                             n.myBuiltOversamplingBandwidth,
                             double(n.myBuiltMaxFlip),
                             double(n.myBuiltMaxWw),
                             double(n.myBuiltWwSeed),
                             double(n.myBuiltAutofit),
                             n.myBuiltFitPadding,
                             double(n.myBuiltCustomDomain)};
    // The size lands at indices 14 to 16 and the center at 17 to 19, 20 numbers in all; a member
    // added above shifts them.
    for (int i = 0; i < 3; ++i) v.push_back(n.myBuiltDomainSize[i]);
    for (int i = 0; i < 3; ++i) v.push_back(n.myBuiltDomainCenter[i]);
    return v;
  }
};

}  // namespace Maelo_Ondrix
