// The mesh colliders a whitewater step meets: the liquid's, which the liquid flowed around,
// and the whitewater's own, given to the whitewater alone. The liquid may never have met a
// piece of the own collider (one connected component of its mesh; the whole collider when
// it has no triangles) and then runs through it. Both keep the particles out and shape their
// motion alike; the emission tells them apart: a piece of the own collider in which liquid
// has been found during the run makes no contact (whitewater_own_collider.cu).
#pragma once

#include <cstdint>

#include "core/colliders/ondrix_collider_view.cuh"

// The whitewater's own collider: its view, the piece of every triangle (null: one piece), the
// number of pieces, and per piece (`pieces` + 1 of them, the last for cells near no triangle)
// 1 once the liquid has been found inside it (null: never).
struct WwOwnCollider {
  MeshColliderView view{};
  const uint32_t* piece_of_triangle = nullptr;
  uint32_t pieces = 0;
  const uint8_t* piece_passed = nullptr;
};

struct WwMeshColliders {
  MeshColliderView liquid{};
  WwOwnCollider own{};
};

// Whether a view holds a distance grid to read.
__host__ __device__ inline bool ww_mesh_usable(const MeshColliderView& v) { return v.active != 0 && v.sdf != nullptr; }

__host__ __device__ inline bool ww_any_mesh_usable(const WwMeshColliders& m) {
  return ww_mesh_usable(m.liquid) || ww_mesh_usable(m.own.view);
}

// The piece of the own collider nearest cell (i, j, k): that of the cell's nearest triangle,
// or `pieces` for a cell without one (outside the collider's cell box, or no triangles).
__host__ __device__ inline uint32_t ww_own_piece_at(const WwOwnCollider& own, int i, int j, int k) {
  const MeshColliderView& v = own.view;
  if (own.piece_of_triangle == nullptr || v.cell_tri == nullptr || i < v.box_min_x || i > v.box_max_x ||
      j < v.box_min_y || j > v.box_max_y || k < v.box_min_z || k > v.box_max_z)
    return own.pieces;
  const int64_t local =
      ((int64_t)(k - v.box_min_z) * v.box_dim_y + (j - v.box_min_y)) * v.box_dim_x + (i - v.box_min_x);
  const uint32_t t = v.cell_tri[local];
  return t < v.num_triangles ? own.piece_of_triangle[t] : own.pieces;
}

// Whether the liquid runs through the piece of the own collider nearest cell (i, j, k).
__host__ __device__ inline bool ww_own_passed_at(const WwOwnCollider& own, int i, int j, int k) {
  return own.piece_passed != nullptr && own.piece_passed[ww_own_piece_at(own, i, j, k)] != 0;
}

// Before a step: marks in `passed` the pieces of `own` that hold liquid on the liquid grid (nx
// * ny * nz cells of edge dx): a particle at px, py, pz (metres from the grid corner) when
// `count` > 0, else a cell centre where `phi` is negative, below the mesh's own surface
// (padding does not count) by more than 0.1 cell for a particle or half a cell for a cell,
// as a level set reaches beyond the particles it is made of. The particles of a liquid that
// meets the collider stay out of it. Marks are never cleared here. Queued on `stream`;
// nothing without a usable view.
void ww_find_liquid_in_own_collider(const WwOwnCollider& own, int nx, int ny, int nz, float dx, const float* px,
                                    const float* py, const float* pz, int count, const float* phi, uint8_t* passed,
                                    cudaStream_t stream);
