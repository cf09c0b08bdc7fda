// OpenVDB side of the mesher benchmark (plain C++, kept apart from the device sources).
#include "openvdb_mesher.h"

#include <cmath>

#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetUtil.h>
#include <openvdb/tools/ParticlesToLevelSet.h>
#include <openvdb/tools/VolumeToMesh.h>

namespace {

// The particle list that ParticlesToLevelSet reads: positions with one radius.
struct ParticleList {
  using PosType = openvdb::Vec3R;
  const std::vector<float>& x;
  const std::vector<float>& y;
  const std::vector<float>& z;
  double radius;
  size_t size() const { return x.size(); }
  void getPos(size_t n, openvdb::Vec3R& p) const { p = openvdb::Vec3R(x[n], y[n], z[n]); }
  void getPosRad(size_t n, openvdb::Vec3R& p, openvdb::Real& r) const {
    getPos(n, p);
    r = radius;
  }
};

double triangle_area(const openvdb::Vec3d& a, const openvdb::Vec3d& b, const openvdb::Vec3d& c) {
  return 0.5 * (b - a).cross(c - a).length();
}
double triangle_volume(const openvdb::Vec3d& a, const openvdb::Vec3d& b, const openvdb::Vec3d& c) {
  return a.dot(b.cross(c)) / 6.0;
}

}  // namespace

ReferenceMesh openvdb_mesh(const std::vector<float>& x, const std::vector<float>& y, const std::vector<float>& z,
                           float voxel, float radius) {
  openvdb::initialize();
  ReferenceMesh out;
  std::vector<openvdb::Vec3s> points;
  std::vector<openvdb::Vec3I> triangles;
  std::vector<openvdb::Vec4I> quads;
  const ParticleList list{x, y, z, radius};
  auto grid = openvdb::createLevelSet<openvdb::FloatGrid>(voxel);
  openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid> raster(*grid);
  raster.setRmin(0.5 * radius / voxel);  // below the radius in voxels: nothing is left out
  raster.rasterizeSpheres(list, radius);
  raster.finalize();
  openvdb::tools::volumeToMesh(*grid, points, triangles, quads, 0.0, 0.0);
  out.ignored = raster.getMinCount() + raster.getMaxCount();
  out.vertices = points.size();
  out.triangles = triangles.size() + 2 * quads.size();
  auto p = [&](unsigned i) { return openvdb::Vec3d(points[i]); };
  // volumeToMesh winds its polygons inwards for a level set (negative inside): flip the sign.
  for (const auto& t : triangles) {
    out.area += triangle_area(p(t[0]), p(t[1]), p(t[2]));
    out.volume -= triangle_volume(p(t[0]), p(t[1]), p(t[2]));
  }
  for (const auto& q : quads) {
    out.area += triangle_area(p(q[0]), p(q[1]), p(q[2])) + triangle_area(p(q[0]), p(q[2]), p(q[3]));
    out.volume -= triangle_volume(p(q[0]), p(q[1]), p(q[2])) + triangle_volume(p(q[0]), p(q[2]), p(q[3]));
  }
  return out;
}
