// Values the solver node derives from its parameters in one place, so that the rebuild,
// the runtime update, the hash and the output agree bit for bit: the closed-wall,
// whitewater-state and exported-attribute masks, the gravity vector, and the effective
// domain (the simulation box). They read parameters and input geometry only.
#include <algorithm>
#include <cmath>

#include "SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

struct MaskBit {
  const char *token;
  int bit;
};

// In the order the masks evaluate them.
const MaskBit kClosedWalls[] = {
    {"closed_neg_x", 1}, {"closed_pos_x", 2},  {"closed_neg_y", 4},
    {"closed_pos_y", 8}, {"closed_neg_z", 16}, {"closed_pos_z", 32},
};
const MaskBit kWwStates[] = {{"ww_enable_bubbles", 1}, {"ww_enable_foam", 2}, {"ww_enable_spray", 4}};
const MaskBit kExportAttrs[] = {
    {"attr_v", ONDRIX_VIEW_VEL},          {"attr_id", ONDRIX_VIEW_ID},
    {"attr_age", ONDRIX_VIEW_AGE},        {"attr_life", ONDRIX_VIEW_LIFE},
    {"attr_pscale", ONDRIX_VIEW_PSCALE},  {"attr_cd", ONDRIX_VIEW_COLOR},
    {"attr_vorticity", ONDRIX_VIEW_VORTICITY}, {"attr_density", ONDRIX_VIEW_DENSITY},
    {"attr_ww_state", ONDRIX_VIEW_STATE},
};

template <size_t N>
int evalMask(const OP_Parameters &node, const MaskBit (&bits)[N], fpreal64 t) {
  int mask = 0;
  for (const MaskBit &b : bits)
    if (node.evalInt(b.token, 0, t) != 0) mask |= b.bit;
  return mask;
}

}  // namespace

int SOP_OndrixSolver::evalClosedBoundariesMask(fpreal64 t) const { return evalMask(*this, kClosedWalls, t); }

int SOP_OndrixSolver::evalWwStatesMask(fpreal64 t) const { return evalMask(*this, kWwStates, t); }

int SOP_OndrixSolver::evalExportAttrMask(fpreal64 t) const { return evalMask(*this, kExportAttrs, t); }

void SOP_OndrixSolver::evalEffectiveGravity(fpreal64 t, float *out) const {
  const bool on = evalInt("enable_gravity", 0, t) != 0;
  for (int i = 0; i < 3; ++i) out[i] = on ? static_cast<float>(evalFloat("gravity", i, t)) : 0.0f;
}

}  // namespace Maelo_Ondrix
