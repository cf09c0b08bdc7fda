// Input geometry in the forms the core's records take, shared by the solver, mesher and
// whitewater nodes: VDB volumes resampled onto a dense collider grid.
//
// Dense grids: nx * ny * nz floats, cell (i, j, k) at element i + nx * (j + ny * k) (x
// fastest, 64-bit index), each value belonging to the cell centre origin + (index + 0.5) * dx,
// the origin being the grid's minimum corner. Distances are in world units, negative inside
// a solid; velocities are sampled at the same cell centres.
//
// Nothing here calls the core or reports to a node. The arrays grow with the caller's grid,
// so sizing them may throw std::bad_alloc: every caller catches it and reports the failure.
#pragma once

#include <vector>

#include <openvdb/openvdb.h>

class GU_Detail;

namespace Maelo_Ondrix {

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
