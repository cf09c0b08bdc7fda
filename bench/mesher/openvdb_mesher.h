// The reference mesher of the mesher benchmark: particles rasterised as spheres into an
// OpenVDB narrow-band level set (ParticlesToLevelSet) and meshed by volumeToMesh.
#pragma once

#include <cstddef>
#include <vector>

struct ReferenceMesh {
  size_t vertices = 0;
  size_t triangles = 0;       // triangles + 2 x quads
  double area = 0.0;
  double volume = 0.0;        // enclosed, from the outward-wound polygons
  size_t ignored = 0;         // particles below the minimum or above the maximum radius
};

// Meshes world positions as spheres of radius `radius` on voxels of size `voxel`, once.
ReferenceMesh openvdb_mesh(const std::vector<float>& x, const std::vector<float>& y, const std::vector<float>& z,
                           float voxel, float radius);
