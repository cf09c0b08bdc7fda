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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <openvdb/openvdb.h>

#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GEO/GEO_PrimPoly.h>
#include <GEO/GEO_PrimPolySoup.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimPacked.h>
#include <UT/UT_ParallelUtil.h>

#include "common/OndrixSkippedPrimitives.h"

class SOP_Node;

namespace Maelo_Ondrix {

// The closed polygons of gdp as triangles, walked in chunks of kPrimsPerChunk primitives of
// the host's primitive order, each chunk on its own: any thread may walk any chunk and the
// triangles come out the same. A polygon of k corners c0 .. c(k-1), a closed polygon or one of
// a polygon soup, gives the fan (c0, c(i-1), c(i)), i = 2 .. k-1, which keeps its winding; a
// corner is numbered by its point's place in the host's point order, and a triangle with a
// corner on no point is left out. Packed primitives, open polylines, curves, surfaces and
// other primitives are passed over and counted; VDB and volume primitives are passed over
// silently.
class TriangleWalk {
 public:
  static constexpr size_t kPrimsPerChunk = 4096;
  static constexpr uint32_t kUnset = UINT32_MAX;

  explicit TriangleWalk(const GU_Detail &gdp) : myGdp(gdp) {
    const GA_IndexMap &points = gdp.getPointMap(), &prims = gdp.getPrimitiveMap();
    myNumPoints = static_cast<GA_Offset>(gdp.getNumPoints());
    // A trivial map numbers each point by its offset; otherwise each offset gets its place.
    if (!points.isTrivialMap()) {
      myNumbers.assign(static_cast<size_t>(points.offsetSize()), kUnset);
      uint32_t n = 0;
      GA_Offset start, end;
      for (GA_Iterator it(gdp.getPointRange()); it.blockAdvance(start, end);)
        for (GA_Offset off = start; off < end; ++off) myNumbers[static_cast<size_t>(off)] = n++;
    }
    myNumPrims = static_cast<size_t>(gdp.getNumPrimitives());
    if (!prims.isTrivialMap()) {
      myPrims.reserve(myNumPrims);
      GA_Offset start, end;
      for (GA_Iterator it(gdp.getPrimitiveRange()); it.blockAdvance(start, end);)
        for (GA_Offset off = start; off < end; ++off) myPrims.push_back(off);
    }
  }

  size_t chunks() const { return (myNumPrims + kPrimsPerChunk - 1) / kPrimsPerChunk; }

  // Calls emit(a, b, c) for each triangle of chunk `chunk` in order; adds what it passes over
  // to passed.
  template <class Emit>
  void visit(size_t chunk, SkippedPrimitives &passed, Emit &&emit) const {
    const uint32_t *numbers = myNumbers.empty() ? nullptr : myNumbers.data();
    const GA_Offset limit = numbers ? static_cast<GA_Offset>(myNumbers.size()) : myNumPoints;
    auto number = [numbers, limit](GA_Offset point) {
      if (point < 0 || point >= limit) return kUnset;
      return numbers ? numbers[static_cast<size_t>(point)] : static_cast<uint32_t>(point);
    };
    // The fan of a polygon whose corner i is on point offset point(i).
    auto fan = [&](GA_Size k, const auto &point) {
      if (k < 3) return;
      const uint32_t c0 = number(point(0));
      if (c0 == kUnset) return;
      uint32_t previous = number(point(1));
      for (GA_Size i = 2; i < k; ++i) {
        const uint32_t current = number(point(i));
        if (previous != kUnset && current != kUnset) emit(c0, previous, current);
        previous = current;
      }
    };
    const size_t last = std::min(myNumPrims, (chunk + 1) * kPrimsPerChunk);
    for (size_t p = chunk * kPrimsPerChunk; p < last; ++p) {
      const GA_Primitive *prim = myGdp.getPrimitive(myPrims.empty() ? GA_Offset(p) : myPrims[p]);
      if (!prim) continue;
      const GA_PrimitiveTypeId type = prim->getTypeId();
      if (type == GEO_PRIMVDB || type == GEO_PRIMVOLUME) continue;
      if (type == GEO_PRIMPOLY && static_cast<const GEO_PrimPoly *>(prim)->isClosed()) {
        fan(prim->getVertexCount(), [&](GA_Size i) { return myGdp.vertexPoint(prim->getVertexOffset(i)); });
      } else if (type == GEO_PRIMPOLYSOUP) {
        for (GEO_PrimPolySoup::PolygonIterator polygon(*static_cast<const GEO_PrimPolySoup *>(prim));
             !polygon.atEnd(); ++polygon)
          fan(polygon.getVertexCount(), [&polygon](GA_Size i) { return polygon.getPointOffset(i); });
      } else if (GU_PrimPacked::isPackedPrimitive(*prim)) {
        ++passed.packed;
      } else {
        ++passed.other;
      }
    }
  }

 private:
  const GU_Detail &myGdp;
  GA_Offset myNumPoints = 0;
  std::vector<uint32_t> myNumbers;  // by point offset; empty for a trivial point map
  size_t myNumPrims = 0;
  std::vector<GA_Offset> myPrims;  // in the host's order; empty for a trivial primitive map
};

// The corners of a chunk's triangles as TriangleWalk::visit gives them, written into `store`,
// which grows as needed and is never shrunk: a buffer kept from chunk to chunk does not
// allocate again.
class TriangleCorners {
 public:
  explicit TriangleCorners(std::vector<uint32_t> &store) : myStore(store) {}
  void operator()(uint32_t a, uint32_t b, uint32_t c) {
    if (myUsed + 3 > myStore.size()) myStore.resize(2 * myUsed + 3 * TriangleWalk::kPrimsPerChunk);
    uint32_t *out = myStore.data() + myUsed;
    out[0] = a, out[1] = b, out[2] = c;
    myUsed += 3;
  }
  const uint32_t *data() const { return myStore.data(); }
  size_t size() const { return myUsed; }

 private:
  std::vector<uint32_t> &myStore;
  size_t myUsed = 0;
};

// The closed polygons of gdp as triangles (those of TriangleWalk, chunk after chunk): pos_xyz
// holds every point of gdp (three floats each, in the host's point order, used or not),
// vel_xyz the points' `v` when want_velocity is set and `v` is numeric with at least three
// components (has_velocity then true; any numeric storage is converted), and tri_indices
// three indices into pos_xyz per triangle. What the walk passes over is counted in skipped
// (when given), so that the caller can say so. chunk_starts (when given) gets where each
// chunk's triangles start in tri_indices, and their end last. The chunks are walked on all
// threads; the arrays are the same on any number of them. The vectors are cleared first and
// keep their capacity. True when a triangle was produced.
inline bool extractTriangleMeshFromGdp(const GU_Detail *gdp, bool want_velocity, std::vector<float> &pos_xyz,
                                       std::vector<float> &vel_xyz, std::vector<uint32_t> &tri_indices,
                                       bool &has_velocity, SkippedPrimitives *skipped = nullptr,
                                       std::vector<size_t> *chunk_starts = nullptr) {
  pos_xyz.clear();
  vel_xyz.clear();
  tri_indices.clear();
  has_velocity = false;
  if (skipped) *skipped = SkippedPrimitives();
  if (chunk_starts) chunk_starts->clear();
  if (!gdp || gdp->getNumPoints() == 0 || gdp->getNumPrimitives() == 0) return false;

  const GA_Size npoints = gdp->getNumPoints();
  pos_xyz.resize(static_cast<size_t>(3 * npoints));
  GA_ROHandleV3 velocity;
  if (want_velocity) velocity.bind(gdp->findNumericTuple(GA_ATTRIB_POINT, "v", 3));
  if (velocity.isValid()) {
    has_velocity = true;
    vel_xyz.resize(static_cast<size_t>(3 * npoints));
  }
  const GA_ROHandleV3 position(gdp->getP());
  GA_Size n = 0;
  GA_Offset start, end;
  for (GA_Iterator it(gdp->getPointRange()); it.blockAdvance(start, end);) {
    const GA_Size block = end - start;
    position.getBlock(start, block, reinterpret_cast<UT_Vector3F *>(&pos_xyz[static_cast<size_t>(3 * n)]));
    if (has_velocity)
      velocity.getBlock(start, block, reinterpret_cast<UT_Vector3F *>(&vel_xyz[static_cast<size_t>(3 * n)]));
    n += block;
  }

  // Each chunk's triangles into a buffer of its own, then all of them in chunk order.
  const TriangleWalk walk(*gdp);
  const size_t chunks = walk.chunks();
  std::vector<std::vector<uint32_t>> made(chunks);
  std::vector<size_t> count(chunks);
  std::vector<SkippedPrimitives> passedIn(chunks);
  UTparallelFor(UT_BlockedRange<size_t>(0, chunks), [&](const UT_BlockedRange<size_t> &r) {
    for (size_t c = r.begin(); c != r.end(); ++c) {
      TriangleCorners corners(made[c]);
      walk.visit(c, passedIn[c], corners);
      count[c] = corners.size();
    }
  });
  std::vector<size_t> first(chunks + 1, 0);
  SkippedPrimitives passed;
  for (size_t c = 0; c < chunks; ++c) {
    first[c + 1] = first[c] + count[c];
    passed.packed += passedIn[c].packed;
    passed.other += passedIn[c].other;
  }
  tri_indices.resize(first[chunks]);
  UTparallelFor(UT_BlockedRange<size_t>(0, chunks), [&](const UT_BlockedRange<size_t> &r) {
    for (size_t c = r.begin(); c != r.end(); ++c) {
      if (count[c] != 0) std::memcpy(tri_indices.data() + first[c], made[c].data(), count[c] * sizeof(uint32_t));
      std::vector<uint32_t>().swap(made[c]);
    }
  });
  if (skipped) *skipped = passed;
  if (chunk_starts) *chunk_starts = std::move(first);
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
