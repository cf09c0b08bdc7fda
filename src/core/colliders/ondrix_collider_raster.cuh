// Narrow-band rasterisation of a mesh collider (OndrixGpuCollider::rasterize_mesh): the band
// and modes of one rasterisation, and the steps its tests reach directly.
//
// Inside and outside of the closed parts come from a winding number along z: every closed
// triangle adds a signed crossing to the vertical cell-centre columns it covers (edges and
// vertices on a column are counted once, by a consistent tie rule), and a running sum per
// column marks the inside cells. Distances come from splatting every triangle over the cells
// it may be the nearest triangle to (its whole band, or only a thin prism where the mesh is
// smooth), with a 64-bit atomic minimum of (distance, triangle) keys. Both passes give every thread a work chunk of a few cell columns
// of one triangle. Results do not depend on thread or block order.
#pragma once

#include <cstdint>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/colliders/ondrix_collider_gpu_impl.cuh"

// Vertical cell columns per work chunk of the winding pass and the distance splat (one thread
// per chunk).
constexpr int kMcChunkColumns = 32;

// Inclusive cell box: min x, max x, min y, max y, min z, max z.
struct McCellBox {
  int32_t b[6] = {0, -1, 0, -1, 0, -1};
  bool empty() const { return b[1] < b[0] || b[3] < b[2] || b[5] < b[4]; }
  int32_t dim(int axis) const { return empty() ? 0 : b[2 * axis + 1] - b[2 * axis] + 1; }
  int64_t cells() const { return int64_t(dim(0)) * dim(1) * dim(2); }
};

// Band and modes of one rasterisation, from the loaded mesh's parameters.
struct McRasterParams {
  float band_cells;    // max(padding, 0) + shell/2 + 3.5 cells, at least 4; with the band margin
                       // at least margin + 2.5
  float band;          // band_cells * dx
  float pad_w;         // padding * dx
  float half_shell;    // shell_thickness * dx / 2
  float far;           // +band, -band when inverted
  float shell_offset;  // subtracted from the unsigned distance in thin-shell mode
  bool inverted;       // closed parts, no shell thickness, invert set
  bool thin_shell;     // view in unsigned-distance mode
  bool use_open_keys;  // closed and open parts: open triangles keep their own keys
  bool use_winding;    // inside test by winding number
};

McRasterParams mc_raster_params(const OndrixGpuCollider::Impl& m, float dx, bool use_band_margin,
                                float band_margin_cells);

namespace mc_detail {

// Counts the work chunks of every triangle of `m` (positions given) over `box`: of the
// winding pass (`for_winding`) or of the distance splat with the band. Writes the counts and
// their exclusive sums into the collider's chunk buffers and returns the total. All counts
// are 64-bit, so no total wraps. Synchronises the stream.
uint64_t count_tri_chunks(OndrixGpuCollider::Impl& m, const float* positions, const McCellBox& box, float dx,
                          float band, bool for_winding, const float4* tri_cones, cudaStream_t stream);

// The normal cones of the triangles of `m` at `positions` (uploading the welded connectivity
// of a newly loaded mesh first), or null when the mesh has no closed part: with them, the
// distance splat visits only the cells a triangle may be nearest to.
const float4* triangle_cones(OndrixGpuCollider::Impl& m, const float* positions, cudaStream_t stream);

}  // namespace mc_detail
