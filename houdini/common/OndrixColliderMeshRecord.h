// The core's collider-mesh record over triangles read from a detail, shared by the nodes that
// send a polygon collider.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ondrix_core.h"

namespace Maelo_Ondrix {

// The default record with the mesh (positions, the velocities when hasVelocity, three indices
// per triangle) and the bounded settings; the pointers stay the vectors' own.
inline OndrixColliderMeshDesc colliderMeshRecord(const std::vector<float> &positions,
                                                 const std::vector<float> &velocities, bool hasVelocity,
                                                 const std::vector<uint32_t> &triangles, bool invert, float padding,
                                                 float shellThickness, float velScale) {
  OndrixColliderMeshDesc desc;
  std::memset(&desc, 0, sizeof(desc));
  ondrix_default_collider_mesh_desc(&desc);
  desc.num_vertices = static_cast<uint32_t>(positions.size() / 3);
  desc.num_triangles = static_cast<uint32_t>(triangles.size() / 3);
  desc.invert = invert ? 1 : 0;
  desc.pos_xyz = positions.data();
  desc.vel_xyz = hasVelocity ? velocities.data() : nullptr;
  desc.tri_indices = triangles.data();
  desc.padding = padding;
  desc.shell_thickness = shellThickness;
  desc.vel_scale = velScale;
  return desc;
}

}  // namespace Maelo_Ondrix
