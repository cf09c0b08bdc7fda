// Test access to the whitewater node's private state: its core handles, the bookkeeping its
// buttons change, the external domain and the input members the cook calls.
#pragma once

#include "whitewater/SOP_OndrixWhitewater.h"

namespace Maelo_Ondrix {

// Lets tests look into a whitewater node and drive parts of its cook without running the whole
// cook. The readers copy private state into plain structs, so a test can take a snapshot, trigger
// something and compare. The forwarding calls pass their arguments unchanged to the node's own
// members, and their effect is then read back through domain or collider. Nothing is stored here;
// the node passed in holds all the state.
struct SOP_OndrixWhitewaterTestAccess {
  static OndrixContextHandle context(const SOP_OndrixWhitewater &n) { return n.contextHandle; }
  static OndrixWhitewaterHandle whitewater(const SOP_OndrixWhitewater &n) { return n.whitewaterHandle; }
  static bool resetRequested(const SOP_OndrixWhitewater &n) { return n.resetRequested; }
  static int32 lastSimFrame(const SOP_OndrixWhitewater &n) { return n.myHeld.simFrame; }
  // Returns a reference to the node's own flag, so a test can set it as well as read it.
  static bool &showingCachedFrame(SOP_OndrixWhitewater &n) { return n.showingCachedFrame; }
  static OndrixCacheHandle cache(const SOP_OndrixWhitewater &n) { return n.myCache; }
  // Dereferences the node's gdp without a check, so the node must already have its detail.
  static GU_Detail &output(SOP_OndrixWhitewater &n) { return *n.gdp; }
  static const std::string &telemetryText(const SOP_OndrixWhitewater &n) { return n.myTelemetryText; }
  // The cook's bookkeeping: last frame, start frame, capacity, seed, source and token.
  struct Bookkeeping {
    int32 lastSimFrame, lastStartFrame;
    int64 lastMaxParticles;
    int32 lastRandomSeed, lastSourceMode;
    uint64 lastLiveToken;
    bool resetRequested, showingCachedFrame;
    // Compares field by field; a field added to the struct has to be added here too, or a change
    // in it goes unnoticed.
    bool operator==(const Bookkeeping &o) const {
      return lastSimFrame == o.lastSimFrame && lastStartFrame == o.lastStartFrame &&
             lastMaxParticles == o.lastMaxParticles && lastRandomSeed == o.lastRandomSeed &&
             lastSourceMode == o.lastSourceMode && lastLiveToken == o.lastLiveToken &&
             resetRequested == o.resetRequested && showingCachedFrame == o.showingCachedFrame;
    }
  };
  // The values are matched to the struct by position, so their order must follow the declaration;
  // two neighbours of the same type could be swapped without an error.
  static Bookkeeping bookkeeping(const SOP_OndrixWhitewater &n) {
    return {n.myHeld.simFrame,   n.myHeld.startFrame, n.myHeld.maxParticles, n.myHeld.randomSeed,
            n.myHeld.sourceMode, n.myHeld.liveToken,  n.resetRequested,      n.showingCachedFrame};
  }

  // The external domain.
  struct Domain {
    bool valid;
    int32 mode;
    float origin[3];
    int32 n[3];
    float dx;
  };
  static Domain domain(const SOP_OndrixWhitewater &n) {
    // The arrays are filled element by element, so the result keeps its values when the node later
    // computes another domain.
    return {n.extDomainValid, n.extDomainMode, {n.extOrigin[0], n.extOrigin[1], n.extOrigin[2]},
            {n.extNx, n.extNy, n.extNz}, n.extDx};
  }
  static bool computeExternalDomain(SOP_OndrixWhitewater &n, double t, bool didReset, const GU_Detail *in0,
                                    const GU_Detail *in1, bool isVdb, float upstreamDx, bool haveOrigin, bool haveSize,
                                    const float *origin, const float *size) {
    return n.computeExternalDomain(t, didReset, in0, in1, isVdb, upstreamDx, haveOrigin, haveSize, origin, size);
  }
  static void extractFlipQueryPointsAndMask(const GU_Detail *gdp, UT_Array<float> &positions,
                                            UT_Array<float> &velocities, UT_Array<float> &mask, bool &hasVelocity,
                                            bool &hasMask) {
    SOP_OndrixWhitewater::extractFlipQueryPointsAndMask(gdp, positions, velocities, mask, hasVelocity, hasMask);
  }

  // The collider: what is loaded and the data id of the last complete upload.
  struct Collider {
    bool mesh, sdf;
    int64 dataId;
  };
  static Collider collider(const SOP_OndrixWhitewater &n) {
    return {n.meshColliderActive, n.sdfColliderActive, n.colliderKey.positionsDataId()};
  }
  static bool uploadColliderInput(SOP_OndrixWhitewater &n, double t, const GU_Detail *in1, bool external) {
    return n.uploadColliderInput(t, in1, external);
  }
};

}  // namespace Maelo_Ondrix
