// Closed-surface detection for mesh colliders (host). Vertices closer than about one
// hundred-thousandth of the mesh size are welded, triangles are grouped into connected
// components over the welded vertices, and each triangle gets the orientation sign of its
// component: +1 for a closed component (more than 3 non-degenerate triangles, every edge
// shared by at least two of them) enclosing a non-negative volume, -1 for a closed component
// wound inward, 0 for an open or too small one. Welding only decides the signs; the mesh is
// used unchanged. O(n log n) in vertices and triangles.
//
// The same pass can hand out the welded connectivity that the distance splat uses to bound
// where a triangle may be the nearest one: the welded vertex of every corner, the triangles
// around every welded vertex, and whether that vertex is regular; and the connected
// components themselves.
#pragma once

#include <cstdint>
#include <vector>

struct MeshOrientationFlags {
  bool has_closed_parts = false;  // some triangle got +1 or -1
  bool has_open_parts = false;    // some triangle got 0
};

// Welded connectivity. A welded vertex is regular when its triangles all lie on a closed
// component, none of them collapses when welded, each of its edges is shared by exactly two of
// them and they form one fan around it (a disc).
struct MeshConnectivity {
  uint32_t num_welded = 0;
  std::vector<uint32_t> corner;        // welded vertex of every corner, 3 per triangle
  std::vector<uint32_t> vertex_start;  // num_welded + 1: the triangles of welded vertex v are
  std::vector<uint32_t> vertex_tris;   //   vertex_tris[vertex_start[v] .. vertex_start[v + 1])
  std::vector<uint8_t> regular;        // per welded vertex, 0/1
};

// The connected components of a mesh: the component of every triangle, numbered from 0 in the
// order of their first triangles.
struct MeshComponents {
  uint32_t count = 0;
  std::vector<uint32_t> of_triangle;
};

// `positions` holds 3 finite floats per vertex, `indices` 3 indices below num_vertices per
// triangle; `signs` receives one sign per triangle, `connectivity`, when given, the welded
// connectivity, and `components`, when given, the connected components. Throws
// std::bad_alloc.
MeshOrientationFlags compute_mesh_topology_orientations(uint32_t num_vertices, uint32_t num_triangles,
                                                        const float* positions, const uint32_t* indices,
                                                        int8_t* signs, MeshConnectivity* connectivity = nullptr,
                                                        MeshComponents* components = nullptr);
