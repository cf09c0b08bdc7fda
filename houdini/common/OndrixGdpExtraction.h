// Input geometry in the forms the core's records take, shared by the solver, mesher and
// whitewater nodes: polygons as an indexed triangle mesh, and VDB volumes resampled onto a
// dense collider grid.
//
// Dense grids: nx * ny * nz floats, cell (i, j, k) at element i + nx * (j + ny * k) (x
// fastest, 64-bit index), each value belonging to the cell centre origin + (index + 0.5) * dx,
// the origin being the grid's minimum corner. Distances are in world units, negative inside
// a solid; velocities are sampled at the same cell centres.
//
// Nothing here calls the core or reports to a node. The arrays grow with the caller's grid,
// so sizing them may throw std::bad_alloc: every caller catches it and reports the failure.
#pragma once

#include <cstdint>
#include <vector>

#include <openvdb/openvdb.h>

#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GEO/GEO_PrimPoly.h>
#include <GEO/GEO_PrimPolySoup.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimPacked.h>

#include "common/OndrixSkippedPrimitives.h"

class SOP_Node;

namespace Maelo_Ondrix {

// The closed polygons of gdp as triangles: pos_xyz holds every point of gdp (three floats
// each, in the host's point order, used or not), vel_xyz the points' `v` when want_velocity
// is set and `v` is numeric with at least three components (has_velocity then true; any
// numeric storage is converted), and tri_indices three indices into pos_xyz per triangle.
// A polygon of k corners c0 .. c(k-1), a closed polygon or one of a polygon soup, gives the
// fan (c0, c(i-1), c(i)), i = 2 .. k-1, which keeps its winding. Only closed polygons
// enclose or bound anything: packed primitives, open polylines, curves, surfaces and other
// primitives are passed over and counted in skipped (when given), so that the caller can say
// so; VDB and volume primitives are passed over silently. The vectors are cleared first and
// keep their capacity. True when a triangle was produced.
inline bool extractTriangleMeshFromGdp(const GU_Detail *gdp, bool want_velocity, std::vector<float> &pos_xyz,
                                       std::vector<float> &vel_xyz, std::vector<uint32_t> &tri_indices,
                                       bool &has_velocity, SkippedPrimitives *skipped = nullptr) {
  pos_xyz.clear();
  vel_xyz.clear();
  tri_indices.clear();
  has_velocity = false;
  if (skipped) *skipped = SkippedPrimitives();
  if (!gdp || gdp->getNumPoints() == 0 || gdp->getNumPrimitives() == 0) return false;

  const GA_Size npoints = gdp->getNumPoints();
  pos_xyz.resize(static_cast<size_t>(3 * npoints));
  GA_ROHandleV3 velocity;
  if (want_velocity) velocity.bind(gdp->findNumericTuple(GA_ATTRIB_POINT, "v", 3));
  if (velocity.isValid()) {
    has_velocity = true;
    vel_xyz.resize(static_cast<size_t>(3 * npoints));
  }

  // Output index of every point offset; holes of points deleted upstream stay unset.
  const uint32_t kUnset = UINT32_MAX;
  std::vector<uint32_t> indexOf(static_cast<size_t>(gdp->getPointMap().offsetSize()), kUnset);
  const GA_ROHandleV3 position(gdp->getP());
  GA_Size n = 0;
  GA_Offset start, end;
  for (GA_Iterator it(gdp->getPointRange()); it.blockAdvance(start, end);) {
    const GA_Size block = end - start;
    position.getBlock(start, block, reinterpret_cast<UT_Vector3F *>(&pos_xyz[static_cast<size_t>(3 * n)]));
    if (has_velocity)
      velocity.getBlock(start, block, reinterpret_cast<UT_Vector3F *>(&vel_xyz[static_cast<size_t>(3 * n)]));
    for (GA_Offset off = start; off < end; ++off) indexOf[static_cast<size_t>(off)] = static_cast<uint32_t>(n++);
  }

  auto cornerIndex = [&](GA_Offset ptoff) {
    return ptoff >= 0 && ptoff < static_cast<GA_Offset>(indexOf.size()) ? indexOf[static_cast<size_t>(ptoff)] : kUnset;
  };
  // The fan of a polygon whose corner i is on point offset point(i).
  auto fan = [&](GA_Size k, const auto &point) {
    if (k < 3) return;
    const uint32_t c0 = cornerIndex(point(0));
    if (c0 == kUnset) return;
    uint32_t previous = cornerIndex(point(1));
    for (GA_Size i = 2; i < k; ++i) {
      const uint32_t current = cornerIndex(point(i));
      if (previous != kUnset && current != kUnset) tri_indices.insert(tri_indices.end(), {c0, previous, current});
      previous = current;
    }
  };
  tri_indices.reserve(static_cast<size_t>(6 * gdp->getNumPrimitives()));
  SkippedPrimitives passed;
  for (GA_Iterator it(gdp->getPrimitiveRange()); !it.atEnd(); ++it) {
    const GA_Primitive *prim = gdp->getPrimitive(*it);
    if (!prim) continue;
    const GA_PrimitiveTypeId type = prim->getTypeId();
    if (type == GEO_PRIMVDB || type == GEO_PRIMVOLUME) continue;
    if (type == GEO_PRIMPOLY && static_cast<const GEO_PrimPoly *>(prim)->isClosed()) {
      fan(prim->getVertexCount(), [prim](GA_Size i) { return prim->getPointOffset(i); });
    } else if (type == GEO_PRIMPOLYSOUP) {
      for (GEO_PrimPolySoup::PolygonIterator polygon(*static_cast<const GEO_PrimPolySoup *>(prim)); !polygon.atEnd();
           ++polygon)
        fan(polygon.getVertexCount(), [&polygon](GA_Size i) { return polygon.getPointOffset(i); });
    } else if (GU_PrimPacked::isPackedPrimitive(*prim)) {
      ++passed.packed;
    } else {
      ++passed.other;
    }
  }
  if (skipped) *skipped = passed;
  return !tri_indices.empty();
}

// False, with node's error naming the first point of pos_xyz (three floats per point, in the
// input's point order as extractTriangleMeshFromGdp fills it) whose position is not finite:
// "Input N: point K has a position that is not finite."; true when every position is
// finite. The core refuses such a mesh, and only the node knows which input and point it
// came from.
bool positionsFinite(SOP_Node &node, int input, const std::vector<float> &pos_xyz);

// Resampling of one VDB onto a dense grid of nx * ny * nz cells of edge dx from the minimum
// corner (origin_x, origin_y, origin_z). Each cell centre (in double precision) goes through
// the grid's own transform, world to index, and the grid is interpolated trilinearly over
// the eight voxels around it, active or not (OpenVDB's box sampler; outside the tree the
// background). An index position that is not finite or beyond 1e9 on any axis is not
// sampled. The cells are shared out by slices of constant k over UTparallelFor, so the
// result does not depend on the thread count. A non-finite dx makes each call do nothing.
// Members exist for float and double grids (distances, components) and for three-float and
// three-double grids (vectors).

// Distances. A cell gets d: the sampled distance, or the far value (the background when it
// is finite and above 0, else 10 dx) where the position is not sampled or the sample is not
// finite as a float; then d is negated when invert, lowered by padding (world units) and
// clamped to [-1000, 1000]. With union_existing false, out is resized to the cell count and
// every cell set to d; with union_existing true each cell keeps the smaller of its value and
// d, and an out shorter than the cell count is left alone.
template <typename GridT>
void sampleScalarVdbToColliderGrid(const typename GridT::ConstPtr &grid, float origin_x, float origin_y,
                                   float origin_z, float dx, int nx, int ny, int nz, bool invert, float padding,
                                   bool union_existing, std::vector<float> &out);

// One velocity component: adds scale * s to each sampled cell whose sample s is finite as a
// float (0 otherwise); cells that are not sampled stay as they are. An out shorter than the
// cell count is left alone.
template <typename GridT>
void sampleScalarCompVdbToColliderGrid(const typename GridT::ConstPtr &grid, float origin_x, float origin_y,
                                       float origin_z, float dx, int nx, int ny, int nz, float scale,
                                       std::vector<float> &out);

// A velocity vector: as the component sampler, per component, into out_x, out_y and out_z.
// A component beyond the float range counts as not finite (adds 0), as in the scalar
// members, so that one bad voxel cannot turn the sum of several velocity grids infinite.
template <typename GridT>
void sampleVec3VdbToColliderGrid(const typename GridT::ConstPtr &grid, float origin_x, float origin_y,
                                 float origin_z, float dx, int nx, int ny, int nz, float scale,
                                 std::vector<float> &out_x, std::vector<float> &out_y, std::vector<float> &out_z);

// The VDB volumes of gdp as a collider on the caller's grid. VDB primitives are named by
// the primitive string attribute "name" when it has a non-empty value, else by the grid's
// name, compared lower-cased.
// Velocity: vector grids named "vel" or "v"; scalar grids named "vel.x", "velx", "v.x", "vx"
// (and likewise y, z) are components. Distance: any other scalar grid, ranked 3 for a level
// set named "surface", "collision" or "sdf", 2 for another level set, 1 for a fog volume of
// those names; only the highest rank is sampled, several of it giving their minimum (the
// union of the solids), with invert and the padding of padding_cells * dx applied. Other
// grids (integer, boolean, other vectors, other fog volumes) are passed over.
// True when a distance grid was sampled: sdf then holds the cell count, every cell written.
// When gdp also holds velocity grids, vel_x, vel_y and vel_z hold the cell count, the sum of
// every velocity grid times vel_scale (0 where none reaches), and has_velocity is true;
// otherwise they are left as they were. False, with nothing touched and has_velocity false,
// for a null or empty gdp, a count below 1, a dx that is not finite and above 0, or no
// samplable distance grid.
bool extractVdbColliderFromGdp(const GU_Detail *gdp, float origin_x, float origin_y, float origin_z, float dx,
                               int nx, int ny, int nz, float padding_cells, float vel_scale, bool invert,
                               std::vector<float> &sdf, std::vector<float> &vel_x, std::vector<float> &vel_y,
                               std::vector<float> &vel_z, bool &has_velocity);

}  // namespace Maelo_Ondrix
