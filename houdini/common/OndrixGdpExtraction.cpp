// VDB volumes of an input detail resampled onto a dense collider grid: the six samplers share
// one per-cell loop (cell centre, the grid's world-to-index transform, the index guard, box
// interpolation) and differ in what they write; the extraction picks the distance and
// velocity grids of a detail by name, class and value kind and runs the samplers one grid
// after another. Also the node error naming a point of an input mesh that is not finite.
#include "common/OndrixGdpExtraction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <openvdb/tools/Interpolation.h>

#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GEO/GEO_PrimVDB.h>
#include <GU/GU_Detail.h>
#include <SOP/SOP_Error.h>
#include <SOP/SOP_Node.h>
#include <UT/UT_ParallelUtil.h>

namespace Maelo_Ondrix {

bool positionsFinite(SOP_Node &node, int input, const std::vector<float> &pos_xyz) {
  for (size_t i = 0; i < pos_xyz.size(); ++i) {
    if (std::isfinite(pos_xyz[i])) continue;
    char text[128];
    std::snprintf(text, sizeof(text), "Input %d: point %llu has a position that is not finite.", input,
                  static_cast<unsigned long long>(i / 3));
    node.addError(SOP_MESSAGE, text);
    return false;
  }
  return true;
}

namespace {

// Index positions beyond this are not sampled: their voxel coordinates would not fit the
// 32-bit coordinates of the tree.
constexpr double kIndexGuard = 1e9;
constexpr float kDistanceClamp = 1000.0f;

inline float asFloat(float v) { return v; }
inline float asFloat(double v) { return static_cast<float>(v); }

inline bool indexSamplable(const openvdb::Vec3d &p) {
  for (int a = 0; a < 3; ++a)
    if (!(std::fabs(p[a]) <= kIndexGuard)) return false;  // also false for NaN
  return true;
}

// The cell count of an nx * ny * nz grid; 0 when an axis has no cell.
inline int64 cellCount(int nx, int ny, int nz) {
  if (nx < 1 || ny < 1 || nz < 1) return 0;
  return static_cast<int64>(nx) * ny * nz;
}

// Calls cell(index, sampled, value) once for every cell of the dense grid, slices of constant
// k spread over the host's workers; value is the box-interpolated grid value at the cell
// centre when sampled is true (and meaningless otherwise).
template <typename GridT, typename CellFn>
void forEachCell(const GridT &grid, float origin_x, float origin_y, float origin_z, float dx, int nx, int ny,
                 int nz, const CellFn &cell) {
  typedef typename GridT::ValueType ValueT;
  const openvdb::math::Transform &xform = grid.transform();
  const double ox = origin_x, oy = origin_y, oz = origin_z, h = dx;
  const int64 slice = static_cast<int64>(nx) * ny;
  UTparallelFor(
      UT_BlockedRange<int>(0, nz, 1),
      [&](const UT_BlockedRange<int> &range) {
        auto acc = grid.getConstAccessor();
        const ValueT none = grid.background();
        for (int k = range.begin(); k < range.end(); ++k) {
          const double wz = oz + (k + 0.5) * h;
          for (int j = 0; j < ny; ++j) {
            const double wy = oy + (j + 0.5) * h;
            int64 index = k * slice + static_cast<int64>(j) * nx;
            for (int i = 0; i < nx; ++i, ++index) {
              const openvdb::Vec3d p = xform.worldToIndex(openvdb::Vec3d(ox + (i + 0.5) * h, wy, wz));
              if (indexSamplable(p))
                cell(index, true, openvdb::tools::BoxSampler::sample(acc, p));
              else
                cell(index, false, none);
            }
          }
        }
      },
      2, 1);
}

}  // namespace

template <typename GridT>
void sampleScalarVdbToColliderGrid(const typename GridT::ConstPtr &grid, float origin_x, float origin_y,
                                   float origin_z, float dx, int nx, int ny, int nz, bool invert, float padding,
                                   bool union_existing, std::vector<float> &out) {
  const int64 count = cellCount(nx, ny, nz);
  if (!grid || !std::isfinite(dx) || count == 0) return;
  if (union_existing && static_cast<int64>(out.size()) < count) return;
  if (!union_existing) out.resize(static_cast<size_t>(count));

  const float background = asFloat(grid->background());
  const float farValue = std::isfinite(background) && background > 0.0f ? background : 10.0f * dx;
  float *dst = out.data();
  forEachCell(*grid, origin_x, origin_y, origin_z, dx, nx, ny, nz,
              [&](int64 index, bool sampled, const typename GridT::ValueType &value) {
                float d = farValue;
                if (sampled) {
                  d = asFloat(value);
                  if (!std::isfinite(d)) d = farValue;
                }
                if (invert) d = -d;
                d -= padding;
                d = std::min(kDistanceClamp, std::max(-kDistanceClamp, d));
                dst[index] = union_existing ? std::min(dst[index], d) : d;
              });
}

template <typename GridT>
void sampleScalarCompVdbToColliderGrid(const typename GridT::ConstPtr &grid, float origin_x, float origin_y,
                                       float origin_z, float dx, int nx, int ny, int nz, float scale,
                                       std::vector<float> &out) {
  const int64 count = cellCount(nx, ny, nz);
  if (!grid || !std::isfinite(dx) || count == 0 || static_cast<int64>(out.size()) < count) return;
  float *dst = out.data();
  forEachCell(*grid, origin_x, origin_y, origin_z, dx, nx, ny, nz,
              [&](int64 index, bool sampled, const typename GridT::ValueType &value) {
                if (!sampled) return;
                const float s = asFloat(value);
                dst[index] += std::isfinite(s) ? scale * s : 0.0f;
              });
}

template <typename GridT>
void sampleVec3VdbToColliderGrid(const typename GridT::ConstPtr &grid, float origin_x, float origin_y,
                                 float origin_z, float dx, int nx, int ny, int nz, float scale,
                                 std::vector<float> &out_x, std::vector<float> &out_y, std::vector<float> &out_z) {
  const int64 count = cellCount(nx, ny, nz);
  if (!grid || !std::isfinite(dx) || count == 0) return;
  if (static_cast<int64>(std::min({out_x.size(), out_y.size(), out_z.size()})) < count) return;
  float *dst[3] = {out_x.data(), out_y.data(), out_z.data()};
  forEachCell(*grid, origin_x, origin_y, origin_z, dx, nx, ny, nz,
              [&](int64 index, bool sampled, const typename GridT::ValueType &value) {
                if (!sampled) return;
                for (int c = 0; c < 3; ++c) {
                  const float s = asFloat(value[c]);
                  dst[c][index] += std::isfinite(s) ? scale * s : 0.0f;
                }
              });
}

#define ONDRIX_COLLIDER_SAMPLERS(SCALAR, VEC3)                                                                     \
  template void sampleScalarVdbToColliderGrid<SCALAR>(const SCALAR::ConstPtr &, float, float, float, float, int, \
                                                      int, int, bool, float, bool, std::vector<float> &);          \
  template void sampleScalarCompVdbToColliderGrid<SCALAR>(const SCALAR::ConstPtr &, float, float, float, float,  \
                                                          int, int, int, float, std::vector<float> &);             \
  template void sampleVec3VdbToColliderGrid<VEC3>(const VEC3::ConstPtr &, float, float, float, float, int, int,  \
                                                  int, float, std::vector<float> &, std::vector<float> &,          \
                                                  std::vector<float> &);
ONDRIX_COLLIDER_SAMPLERS(openvdb::FloatGrid, openvdb::Vec3fGrid)
ONDRIX_COLLIDER_SAMPLERS(openvdb::DoubleGrid, openvdb::Vec3dGrid)
#undef ONDRIX_COLLIDER_SAMPLERS

namespace {

std::string lowerAscii(const char *s) {
  std::string out = s ? s : "";
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The axis (0, 1, 2) a scalar velocity component name stands for; -1 for other names.
int componentAxis(const std::string &name) {
  static const char *const names[3][4] = {
      {"vel.x", "velx", "v.x", "vx"}, {"vel.y", "vely", "v.y", "vy"}, {"vel.z", "velz", "v.z", "vz"}};
  for (int axis = 0; axis < 3; ++axis)
    for (const char *n : names[axis])
      if (name == n) return axis;
  return -1;
}

// Distance rank of a scalar grid that is no velocity component: 3 for a level set of a
// collider name, 2 for another level set, 1 for a fog volume of a collider name, else 0.
int distanceRank(const GEO_PrimVDB &prim, const std::string &name) {
  const bool colliderName = name == "surface" || name == "collision" || name == "sdf";
  const bool levelSet = prim.isSDF() || prim.getConstGridPtr()->getGridClass() == openvdb::GRID_LEVEL_SET;
  if (levelSet) return colliderName ? 3 : 2;
  return colliderName ? 1 : 0;
}

struct Candidate {
  const GEO_PrimVDB *prim;
  UT_VDBType type;  // float, double, three floats or three doubles
  int tag;          // distance: the rank; velocity: the axis, -1 for all three
};

// The grid as the type the primitive's storage type names. The host tells the type: asking
// the grid itself (gridConstPtrCast) would instantiate OpenVDB's type-name statics inside
// the plug-in, where hidden visibility splits them from the host's copies.
template <typename GridT>
typename GridT::ConstPtr typedGrid(const openvdb::GridBase::ConstPtr &grid) {
  return openvdb::StaticPtrCast<const GridT>(grid);
}

}  // namespace

bool extractVdbColliderFromGdp(const GU_Detail *gdp, float origin_x, float origin_y, float origin_z, float dx,
                               int nx, int ny, int nz, float padding_cells, float vel_scale, bool invert,
                               std::vector<float> &sdf, std::vector<float> &vel_x, std::vector<float> &vel_y,
                               std::vector<float> &vel_z, bool &has_velocity) {
  has_velocity = false;
  if (!gdp || gdp->getNumPrimitives() == 0 || nx < 1 || ny < 1 || nz < 1) return false;
  if (!std::isfinite(dx) || !(dx > 0.0f)) return false;

  GA_ROHandleS nameAttrib(gdp->findStringTuple(GA_ATTRIB_PRIMITIVE, "name"));
  std::vector<Candidate> distances, velocities;
  int topRank = 0;
  for (GA_Iterator it(gdp->getPrimitiveRange()); !it.atEnd(); ++it) {
    const GA_Primitive *prim = gdp->getPrimitive(*it);
    if (!prim || prim->getTypeId() != GEO_PRIMVDB) continue;
    const GEO_PrimVDB *vdb = static_cast<const GEO_PrimVDB *>(prim);
    if (!vdb->getConstGridPtr()) continue;

    std::string name;
    if (nameAttrib.isValid()) name = lowerAscii(nameAttrib.get(*it).c_str());
    if (name.empty()) name = lowerAscii(vdb->getGridName());

    const UT_VDBType type = vdb->getStorageType();
    switch (type) {
      case UT_VDB_VEC3F:
      case UT_VDB_VEC3D:
        if (name == "vel" || name == "v") velocities.push_back({vdb, type, -1});
        break;
      case UT_VDB_FLOAT:
      case UT_VDB_DOUBLE: {
        const int axis = componentAxis(name);
        if (axis >= 0) {
          velocities.push_back({vdb, type, axis});
          break;
        }
        const int rank = distanceRank(*vdb, name);
        if (rank > 0) {
          distances.push_back({vdb, type, rank});
          topRank = std::max(topRank, rank);
        }
        break;
      }
      default:
        break;
    }
  }
  if (distances.empty()) return false;

  const float padding = dx * padding_cells;
  bool sampled = false;
  for (const Candidate &c : distances) {
    if (c.tag != topRank) continue;
    const openvdb::GridBase::ConstPtr grid = c.prim->getConstGridPtr();
    if (!grid) continue;
    if (c.type == UT_VDB_FLOAT)
      sampleScalarVdbToColliderGrid<openvdb::FloatGrid>(typedGrid<openvdb::FloatGrid>(grid), origin_x, origin_y,
                                                        origin_z, dx, nx, ny, nz, invert, padding, sampled, sdf);
    else
      sampleScalarVdbToColliderGrid<openvdb::DoubleGrid>(typedGrid<openvdb::DoubleGrid>(grid), origin_x, origin_y,
                                                         origin_z, dx, nx, ny, nz, invert, padding, sampled, sdf);
    sampled = true;
  }
  if (!sampled) return false;
  if (velocities.empty()) return true;

  const size_t count = static_cast<size_t>(static_cast<int64>(nx) * ny * nz);
  vel_x.assign(count, 0.0f);
  vel_y.assign(count, 0.0f);
  vel_z.assign(count, 0.0f);
  std::vector<float> *axes[3] = {&vel_x, &vel_y, &vel_z};
  for (const Candidate &c : velocities) {
    const openvdb::GridBase::ConstPtr grid = c.prim->getConstGridPtr();
    if (!grid) continue;
    switch (c.type) {
      case UT_VDB_VEC3F:
        sampleVec3VdbToColliderGrid<openvdb::Vec3fGrid>(typedGrid<openvdb::Vec3fGrid>(grid), origin_x, origin_y,
                                                        origin_z, dx, nx, ny, nz, vel_scale, vel_x, vel_y, vel_z);
        break;
      case UT_VDB_VEC3D:
        sampleVec3VdbToColliderGrid<openvdb::Vec3dGrid>(typedGrid<openvdb::Vec3dGrid>(grid), origin_x, origin_y,
                                                        origin_z, dx, nx, ny, nz, vel_scale, vel_x, vel_y, vel_z);
        break;
      case UT_VDB_FLOAT:
        sampleScalarCompVdbToColliderGrid<openvdb::FloatGrid>(typedGrid<openvdb::FloatGrid>(grid), origin_x,
                                                              origin_y, origin_z, dx, nx, ny, nz, vel_scale,
                                                              *axes[c.tag]);
        break;
      default:
        sampleScalarCompVdbToColliderGrid<openvdb::DoubleGrid>(typedGrid<openvdb::DoubleGrid>(grid), origin_x,
                                                               origin_y, origin_z, dx, nx, ny, nz, vel_scale,
                                                               *axes[c.tag]);
    }
    has_velocity = true;
  }
  return true;
}

}  // namespace Maelo_Ondrix
