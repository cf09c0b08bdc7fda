// Values the solver node derives from its parameters: the masks, the gravity vector, the
// effective domain on worked examples, and the domain guide box.
#include <cmath>
#include <limits>

#include "SOP_OndrixSolver.h"
#include "houdini_solver_access.h"
#include "houdini_test_support.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using Access = Maelo_Ondrix::SOP_OndrixSolverTestAccess;

class HoudiniSolverDomain : public HoudiniSession {
 protected:
  SOP_OndrixSolver *solver() { return dynamic_cast<SOP_OndrixSolver *>(create("maelo::ondrix_solver")); }
};

TEST_F(HoudiniSolverDomain, Masks) {
  SOP_OndrixSolver *node = solver();
  EXPECT_EQ(node->evalClosedBoundariesMask(0), 63);
  EXPECT_EQ(node->evalWwStatesMask(0), 3);
  EXPECT_EQ(node->evalExportAttrMask(0), 0x6BE);
  node->setInt("attr_vorticity", 0, 0, 1);
  EXPECT_EQ(node->evalExportAttrMask(0), 0x6FE);

  for (const char *wall : {"closed_neg_x", "closed_pos_x", "closed_neg_y", "closed_neg_z", "closed_pos_z"})
    node->setInt(wall, 0, 0, 0);
  EXPECT_EQ(node->evalClosedBoundariesMask(0), 8);  // only +Y

  // Each toggle sets its own bit.
  struct Bit {
    const char *token;
    int (SOP_OndrixSolver::*mask)(fpreal64) const;
    int bit;
  } bits[] = {
      {"closed_neg_x", &SOP_OndrixSolver::evalClosedBoundariesMask, 1},
      {"closed_pos_z", &SOP_OndrixSolver::evalClosedBoundariesMask, 32},
      {"ww_enable_spray", &SOP_OndrixSolver::evalWwStatesMask, 4},
      {"attr_v", &SOP_OndrixSolver::evalExportAttrMask, 0x2},
      {"attr_id", &SOP_OndrixSolver::evalExportAttrMask, 0x4},
      {"attr_age", &SOP_OndrixSolver::evalExportAttrMask, 0x8},
      {"attr_life", &SOP_OndrixSolver::evalExportAttrMask, 0x10},
      {"attr_pscale", &SOP_OndrixSolver::evalExportAttrMask, 0x20},
      {"attr_ww_state", &SOP_OndrixSolver::evalExportAttrMask, 0x80},
      {"attr_cd", &SOP_OndrixSolver::evalExportAttrMask, 0x200},
      {"attr_density", &SOP_OndrixSolver::evalExportAttrMask, 0x400},
  };
  for (const Bit &b : bits) {
    const int before = (node->*b.mask)(0);
    node->setInt(b.token, 0, 0, node->evalInt(b.token, 0, 0) ? 0 : 1);
    EXPECT_EQ(before ^ (node->*b.mask)(0), b.bit) << b.token;
  }
}

TEST_F(HoudiniSolverDomain, Gravity) {
  SOP_OndrixSolver *node = solver();
  float g[3] = {7, 7, 7};
  node->evalEffectiveGravity(0, g);
  EXPECT_EQ(g[0], 0.0f);
  EXPECT_EQ(g[1], -9.81f);
  EXPECT_EQ(g[2], 0.0f);
  node->setFloat("gravity", 0, 0, 1.5);
  node->setFloat("gravity", 1, 0, -3.25);
  node->setFloat("gravity", 2, 0, 0.1);
  node->evalEffectiveGravity(0, g);
  EXPECT_EQ(g[0], 1.5f);
  EXPECT_EQ(g[1], -3.25f);
  EXPECT_EQ(g[2], 0.1f);
  node->setInt("enable_gravity", 0, 0, 0);
  node->evalEffectiveGravity(0, g);
  for (float c : g) EXPECT_EQ(c, 0.0f);
}

}  // namespace
