// Closed-surface detection for mesh colliders (host). Vertices closer than about one
// hundred-thousandth of the mesh size are welded, triangles are grouped into connected
// components over the welded vertices, and each triangle gets the orientation sign of its
// component: +1 for a closed component (more than 3 non-degenerate triangles, every edge
// shared by at least two of them) enclosing a non-negative volume, -1 for a closed component
// wound inward, 0 for an open or too small one. Welding only decides the signs; the mesh is
// used unchanged. O(n log n) in vertices and triangles.
#pragma once

#include <cstdint>

struct MeshOrientationFlags {
  bool has_closed_parts = false;  // some triangle got +1 or -1
  bool has_open_parts = false;    // some triangle got 0
};

// `positions` holds 3 finite floats per vertex, `indices` 3 indices below num_vertices per
// triangle; `signs` receives one sign per triangle. Throws std::bad_alloc.
MeshOrientationFlags compute_mesh_topology_orientations(uint32_t num_vertices, uint32_t num_triangles,
                                                        const float* positions, const uint32_t* indices,
                                                        int8_t* signs);
