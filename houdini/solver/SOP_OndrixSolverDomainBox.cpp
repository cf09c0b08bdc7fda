// The domain guide box: a wireframe of the node's simulation box (myDomainMin, myDomainMax,
// or on live output the box the fluid runs in) appended to its output so the user sees the
// domain in the viewport. Its corners join the point group ondrix_guides, so that readers of
// the output's particles (mesher, whitewater) pass over them as they do the force guides.
#include <GA/GA_Handle.h>
#include <GA/GA_PolyCounts.h>
#include <GEO/GEO_PrimPoly.h>
#include <GU/GU_Detail.h>

#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

// The 12 edges as pairs of corner numbers: the bottom loop, the top loop, the verticals.
const int kBoxEdges[12][2] = {
    {0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7},
};

const UT_Vector3 kBoxColour(0.35f, 0.75f, 0.95f);

}  // namespace

void SOP_OndrixSolver::appendDomainGuideBox() { appendDomainGuideBox(myDomainMin, myDomainMax); }

void SOP_OndrixSolver::appendDomainGuideBox(const float *lo, const float *hi) {
  // Corners 0-3 go round the bottom (y = min), 4-7 round the top in the same order.
  const UT_Vector3 corners[8] = {
      {lo[0], lo[1], lo[2]}, {hi[0], lo[1], lo[2]}, {hi[0], lo[1], hi[2]}, {lo[0], lo[1], hi[2]},
      {lo[0], hi[1], lo[2]}, {hi[0], hi[1], lo[2]}, {hi[0], hi[1], hi[2]}, {lo[0], hi[1], hi[2]},
  };
  const GA_Offset first = gdp->appendPointBlock(8);
  for (int i = 0; i < 8; ++i) gdp->setPos3(first + i, corners[i]);

  // Coloured only when the output already carries colours.
  GA_RWHandleV3 cd(gdp->findFloatTuple(GA_ATTRIB_POINT, "Cd", 3));
  if (cd.isValid()) {
    for (int i = 0; i < 8; ++i) cd.set(first + i, kBoxColour);
    cd.bumpDataId();
  }

  GA_PolyCounts sizes;
  sizes.append(2, 12);
  int vertices[24];
  for (int e = 0; e < 12; ++e) vertices[2 * e] = kBoxEdges[e][0], vertices[2 * e + 1] = kBoxEdges[e][1];
  const GA_Offset firstPrim = GEO_PrimPoly::buildBlock(gdp, first, 8, sizes, vertices, false);

  // An existing group of the name leaves the edges ungrouped.
  if (GA_PrimitiveGroup *group = gdp->newPrimitiveGroup("ondrix_domain_box")) {
    for (int e = 0; e < 12; ++e) group->addOffset(firstPrim + e);
    group->bumpDataId();
  }
  GA_PointGroup *guides = gdp->findPointGroup("ondrix_guides");
  if (!guides) guides = gdp->newPointGroup("ondrix_guides");
  if (guides) {
    for (int i = 0; i < 8; ++i) guides->addOffset(first + i);
    guides->bumpDataId();
  }
  gdp->getP()->bumpDataId();
}

}  // namespace Maelo_Ondrix
