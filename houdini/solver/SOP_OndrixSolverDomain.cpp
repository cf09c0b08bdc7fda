// Values the solver node derives from its parameters in one place, so that the rebuild,
// the runtime update, the hash and the output agree bit for bit: the closed-wall,
// whitewater-state and exported-attribute masks, the gravity vector, and the effective
// domain (the simulation box). They read parameters and input geometry only.
#include <algorithm>
#include <cmath>
#include <limits>

#include <GU/GU_Detail.h>
#include <UT/UT_BoundingBox.h>

#include "common/OndrixParmValues.h"
#include "solver/SOP_OndrixSolver.h"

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

// The simulation box when neither auto-fit nor the custom domain gives one.
const float kDefaultMin[3] = {0.0f, 0.0f, 0.0f};
const float kDefaultMax[3] = {2.0f, 1.5f, 2.0f};

// Merges the host's bounding box of geo into [lo, hi] when it is valid and finite on
// every axis. A box reaching to infinity or holding NaN would become the simulation
// box, so such an input does not contribute.
void mergeInputBox(const GU_Detail &geo, float *lo, float *hi) {
  float bmin[3], bmax[3];
  if (!finiteInputBox(geo, bmin, bmax)) return;
  for (int i = 0; i < 3; ++i) {
    lo[i] = std::min(lo[i], bmin[i]);
    hi[i] = std::max(hi[i], bmax[i]);
  }
}

template <size_t N>
int evalMask(const OP_Parameters &node, const MaskBit (&bits)[N], fpreal64 t) {
  int mask = 0;
  for (const MaskBit &b : bits)
    if (node.evalInt(b.token, 0, t) != 0) mask |= b.bit;
  return mask;
}

}  // namespace

bool finiteInputBox(const GU_Detail &geo, float *lo, float *hi) {
  UT_BoundingBox box;
  if (!geo.getBBox(&box)) return false;
  for (int i = 0; i < 3; ++i) {
    const float bmin = box.vals[i][0], bmax = box.vals[i][1];
    if (!std::isfinite(bmin) || !std::isfinite(bmax) || bmin > bmax) return false;
  }
  for (int i = 0; i < 3; ++i) {
    lo[i] = box.vals[i][0];
    hi[i] = box.vals[i][1];
  }
  return true;
}

int SOP_OndrixSolver::evalClosedBoundariesMask(fpreal64 t) const { return evalMask(*this, kClosedWalls, t); }

int SOP_OndrixSolver::evalWwStatesMask(fpreal64 t) const { return evalMask(*this, kWwStates, t); }

int SOP_OndrixSolver::evalExportAttrMask(fpreal64 t) const { return evalMask(*this, kExportAttrs, t); }

void SOP_OndrixSolver::evalEffectiveGravity(fpreal64 t, float *out) const {
  const bool on = evalInt("enable_gravity", 0, t) != 0;
  for (int i = 0; i < 3; ++i) out[i] = on ? static_cast<float>(evalFloat("gravity", i, t)) : 0.0f;
}

void SOP_OndrixSolver::computeEffectiveDomain(fpreal64 t, const GU_Detail *source, const GU_Detail *collider,
                                              const GU_Detail *sink, float *box_min, float *box_max,
                                              bool &autofit_used, bool &custom_used) const {
  std::copy(kDefaultMin, kDefaultMin + 3, box_min);
  std::copy(kDefaultMax, kDefaultMax + 3, box_max);
  autofit_used = false;
  custom_used = false;
  const float dx = static_cast<float>(evalFloat("dx", 0, t));
  const bool autofit = evalInt("domain_autofit", 0, t) != 0;
  const float padding = static_cast<float>(evalFloat("domain_fit_padding", 0, t));
  const bool sinkOn = evalInt("enable_sink", 0, t) != 0;

  if (autofit) {
    const float big = std::numeric_limits<float>::max();
    float lo[3] = {big, big, big};
    float hi[3] = {-big, -big, -big};
    if (source && source->getNumPoints() > 0) mergeInputBox(*source, lo, hi);
    if (collider && (collider->getNumPoints() > 0 || collider->getNumPrimitives() > 0))
      mergeInputBox(*collider, lo, hi);
    if (sink && sinkOn && sink->getNumPoints() > 0) mergeInputBox(*sink, lo, hi);
    if (hi[0] >= lo[0] && hi[1] >= lo[1] && hi[2] >= lo[2]) {
      const float pad = clampOrLow(padding, 0.0f, 5.0f);
      // No axis thinner than four cells (and never below 0.1 m), widened about its centre.
      const float minExtent = std::max(0.1f, 4.0f * clampOrLow(dx, 0.002f, big));
      for (int i = 0; i < 3; ++i) {
        box_min[i] = lo[i] - pad;
        box_max[i] = hi[i] + pad;
        if (minExtent > box_max[i] - box_min[i]) {
          const float c = (box_max[i] + box_min[i]) * 0.5f;
          box_min[i] = c - minExtent * 0.5f;
          box_max[i] = c + minExtent * 0.5f;
        }
      }
      autofit_used = true;
      return;
    }
  }

  if (evalInt("domain_custom", 0, t) != 0) {
    for (int i = 0; i < 3; ++i) {
      const float size = clampOrLow(static_cast<float>(evalFloat("domain_size", i, t)), 0.05f, 500.0f);
      const float centre = static_cast<float>(evalFloat("domain_center", i, t));
      box_min[i] = centre - 0.5f * size;
      box_max[i] = 0.5f * size + centre;
    }
    custom_used = true;
  }
}

}  // namespace Maelo_Ondrix
