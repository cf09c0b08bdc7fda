// Sparse VDB field sampling: one OpenVDB grid resampled onto a dense, cell-centred target
// grid, added to what the target arrays already hold, so that several fields sum up.
//
// Target: nx*ny*nz cells of edge voxel_size from the minimum corner origin; cell (i, j, k)
// is centred at origin + ((i, j, k) + 0.5) voxel_size and stored at i + nx (j + ny k).
// Each cell centre goes through the grid's own transform into index space, so grids of any
// voxel size, offset or rotation are read straight from their trees.
//
// Two modes:
// - plain (want_mask false): the cell gains the trilinear interpolation of its eight corner
//   voxels as OpenVDB's box sampler computes it, inactive voxels and background included;
//   a component that is not finite as a float adds nothing.
// - mask (want_mask true): only corners that are active and finite (as floats) count; the
//   cell gains their weighted average and mask becomes max(mask, coverage), the coverage
//   being the trilinear weight that fell on those corners. A cell whose coverage is at most
//   1e-6 is left alone, so nothing leaks in from outside a sparse field's active region.
//
// A call does nothing unless nx, ny, nz >= 1, voxel_size is finite and positive, the grid
// has an active voxel and every array it writes holds nx*ny*nz values; mask is neither read
// nor written in plain mode. Cells whose index position is not finite or exceeds 1e9 in
// magnitude are skipped. The work is split by z slices over UTparallelFor; every cell is
// computed alone, so the result does not depend on the thread count.
#pragma once

#include <SYS/SYS_Types.h>
#include <openvdb/openvdb.h>

#include <vector>

namespace Maelo_Ondrix {

// Vector grids: openvdb::Vec3fGrid and openvdb::Vec3dGrid.
template <typename GridT>
void sampleSparseVec3VdbWithMask(const typename GridT::ConstPtr &grid, const float origin[3], float voxel_size,
                                 int32 nx, int32 ny, int32 nz, bool want_mask, std::vector<float> &vx,
                                 std::vector<float> &vy, std::vector<float> &vz, std::vector<float> &mask);

// Scalar grids: openvdb::FloatGrid and openvdb::DoubleGrid.
template <typename GridT>
void sampleSparseScalarVdbWithMask(const typename GridT::ConstPtr &grid, const float origin[3], float voxel_size,
                                   int32 nx, int32 ny, int32 nz, bool want_mask, std::vector<float> &out,
                                   std::vector<float> &mask);

extern template void sampleSparseVec3VdbWithMask<openvdb::Vec3fGrid>(const openvdb::Vec3fGrid::ConstPtr &,
                                                                     const float[3], float, int32, int32, int32, bool,
                                                                     std::vector<float> &, std::vector<float> &,
                                                                     std::vector<float> &, std::vector<float> &);
extern template void sampleSparseVec3VdbWithMask<openvdb::Vec3dGrid>(const openvdb::Vec3dGrid::ConstPtr &,
                                                                     const float[3], float, int32, int32, int32, bool,
                                                                     std::vector<float> &, std::vector<float> &,
                                                                     std::vector<float> &, std::vector<float> &);
extern template void sampleSparseScalarVdbWithMask<openvdb::FloatGrid>(const openvdb::FloatGrid::ConstPtr &,
                                                                       const float[3], float, int32, int32, int32, bool,
                                                                       std::vector<float> &, std::vector<float> &);
extern template void sampleSparseScalarVdbWithMask<openvdb::DoubleGrid>(const openvdb::DoubleGrid::ConstPtr &,
                                                                        const float[3], float, int32, int32, int32,
                                                                        bool, std::vector<float> &,
                                                                        std::vector<float> &);

}  // namespace Maelo_Ondrix
