// The force guides of input 3 repeated in the solver node's output, so that the forces stay
// visible beside the particles: every polygon, NURBS and Bezier curve of the input's
// primitive group ondrix_guides becomes an open polyline with point colours, in the
// output's primitive group ondrix_guides. The new points also form the point group
// ondrix_guides, so that readers of the output's particles can tell guide points from
// particles. The output only grows; nothing in it is changed.
#include <GA/GA_ElementGroup.h>
#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GA/GA_PolyCounts.h>
#include <GEO/GEO_Face.h>
#include <GEO/GEO_PrimPoly.h>
#include <GU/GU_Detail.h>
#include <SOP/SOP_Error.h>

#include <algorithm>
#include <new>
#include <vector>

#include "solver/OndrixCurveSampling.h"
#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

const UT_Vector3F kCopiedColour(0.2f, 0.85f, 1.0f);   // copied points without Cd
const UT_Vector3F kSampledColour(0.62f, 0.4f, 1.0f);  // curve samples without Cd

// The polylines to append: new points with their colours, vertices as new point numbers.
struct GuideCopy {
  std::vector<UT_Vector3F> positions, colours;
  std::vector<int> vertices;
  GA_PolyCounts sizes;
  std::vector<int> remap;  // by input point offset: the new point number, or -1

  int copyGuidePoint(const GU_Detail &in, const GA_ROHandleV3 &cd, GA_Offset pt) {
    int &slot = remap[static_cast<size_t>(pt)];
    if (slot < 0) {
      slot = static_cast<int>(positions.size());
      positions.push_back(in.getPos3(pt));
      colours.push_back(cd.isValid() ? cd.get(pt) : kCopiedColour);
    }
    return slot;
  }
};

// A polygon's points in vertex order; a closed polygon (of more than two points) ends on
// its first point again.
void copyPolygon(const GU_Detail &in, const GA_ROHandleV3 &cd, const GEO_Primitive &prim, GuideCopy &g) {
  const GA_Size n = prim.getVertexCount();
  const size_t first = g.vertices.size();
  for (GA_Size i = 0; i < n; ++i) g.vertices.push_back(g.copyGuidePoint(in, cd, prim.getPointOffset(i)));
  const bool closed = static_cast<const GEO_Face &>(prim).isClosed() && n != 2;
  if (closed) g.vertices.push_back(g.vertices[first]);
  g.sizes.append(n + (closed ? 1 : 0));
}

// A NURBS or Bezier curve as evenly spaced samples of its parameter, each a new point in the
// colour of the curve's first point; a closed curve ends on its first sample again.
void sampleCurve(const GA_ROHandleV3 &cd, const GEO_Primitive &prim, GuideCopy &g) {
  const GA_Size n = prim.getVertexCount();
  const int count = static_cast<int>(std::min<GA_Size>(std::max<GA_Size>(6 * n, 20), 160));
  const bool closed = static_cast<const GEO_Face &>(prim).isClosed();
  const UT_Vector3F colour = cd.isValid() ? cd.get(prim.getPointOffset(0)) : kSampledColour;
  const int base = static_cast<int>(g.positions.size());
  for (int i = 0; i < count; ++i) {
    const UT_Vector3F pos = evalCurvePosition(prim, curveSampleU(i, count, closed));
    g.positions.push_back(pos);
    g.colours.push_back(colour);
    g.vertices.push_back(base + i);
  }
  if (closed) g.vertices.push_back(base);
  g.sizes.append(count + (closed ? 1 : 0));
}

}  // namespace

void SOP_OndrixSolver::appendInputForceGuides(const GU_Detail *in3) {
  if (!in3 || in3->getNumPrimitives() == 0) return;
  const GA_PrimitiveGroup *guides = in3->findPrimitiveGroup("ondrix_guides");
  if (!guides || guides->isEmpty()) return;

  GuideCopy g;
  const GA_ROHandleV3 cdIn(in3->findNumericTuple(GA_ATTRIB_POINT, "Cd", 3));
  try {
    g.remap.assign(static_cast<size_t>(in3->getPointMap().offsetSize()), -1);
    for (GA_Iterator it(in3->getPrimitiveRange(guides)); !it.atEnd(); ++it) {
      const GEO_Primitive &prim = *in3->getGEOPrimitive(*it);
      if (prim.getVertexCount() < 2) continue;
      const GA_PrimitiveTypeId type = prim.getTypeId();
      if (type == GEO_PRIMPOLY)
        copyPolygon(*in3, cdIn, prim, g);
      else if (type == GEO_PRIMNURBCURVE || type == GEO_PRIMBEZCURVE)
        sampleCurve(cdIn, prim, g);
    }
  } catch (const std::bad_alloc &) {
    addWarning(SOP_MESSAGE, "Not enough memory to copy the force guides of Input 3.");
    return;
  }

  GA_Attribute *cdOut = gdp->findFloatTuple(GA_ATTRIB_POINT, "Cd", 3);
  if (!cdOut) cdOut = gdp->addFloatTuple(GA_ATTRIB_POINT, "Cd", 3, GA_Defaults(1.0f));
  GA_PrimitiveGroup *primGroup = gdp->findPrimitiveGroup("ondrix_guides");
  if (!primGroup) primGroup = gdp->newPrimitiveGroup("ondrix_guides");
  GA_PointGroup *pointGroup = gdp->findPointGroup("ondrix_guides");
  if (!pointGroup) pointGroup = gdp->newPointGroup("ondrix_guides");
  if (g.positions.empty() || g.vertices.empty()) return;

  const GA_Size npoints = static_cast<GA_Size>(g.positions.size());
  const GA_Offset firstPoint = gdp->appendPointBlock(npoints);
  GA_RWHandleV3 p(gdp->getP()), cd(cdOut);
  p.setBlock(firstPoint, npoints, g.positions.data());
  if (cd.isValid()) cd.setBlock(firstPoint, npoints, g.colours.data());
  const GA_Offset firstPrim = GEO_PrimPoly::buildBlock(gdp, firstPoint, npoints, g.sizes, g.vertices.data(), false);
  const GA_Size nprims = g.sizes.getNumPolygons();
  for (GA_Size i = 0; i < nprims; ++i) primGroup->addOffset(firstPrim + i);
  for (GA_Size i = 0; i < npoints; ++i) pointGroup->addOffset(firstPoint + i);
  p.bumpDataId();
  if (cd.isValid()) cd.bumpDataId();
  primGroup->bumpDataId();
  pointGroup->bumpDataId();
}

}  // namespace Maelo_Ondrix
