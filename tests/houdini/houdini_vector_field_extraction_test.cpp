// Vector-field extraction: which primitives feed a slot, the target grid chosen for them on
// worked examples, the host's sampling of other grids and of volumes, and moved fields.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openvdb/openvdb.h>
#include "openvdb_grid_instances.h"

#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimVDB.h>
#include <GU/GU_PrimVolume.h>

#include "solver/OndrixVectorFieldExtraction.h"

namespace {

using namespace Maelo_Ondrix;

// Checks how named fields on a Houdini detail become one dense vector grid for a slot. The tests
// follow the stages of that work: a name and storage type are matched to a whole vector or one
// component, a target grid is sized from the matched boxes, and the fields are sampled and summed
// into it. The extraction tests build primitives into a fresh detail with field and volume, run
// the extraction over kDomainMin to kDomainMax, and read one cell back through cellAt. A mask is
// requested for "vel" and not for "force", and that choice also changes the grid's extent.
TEST(VectorFieldExtraction, NameTable) {
  struct Case {
    const char *name, *slot;
    bool is_vdb;
    UT_VDBType storage;
    bool matches;
    int32 component;
  } cases[] = {
      {"vel", "vel", true, UT_VDB_VEC3F, true, -1},
      {"vel", "vel", true, UT_VDB_VEC3D, true, -1},
      {"vel", "vel", true, UT_VDB_VEC3I, true, -1},
      {"vel.x", "vel", true, UT_VDB_FLOAT, true, 0},
      {"vely", "vel", true, UT_VDB_DOUBLE, true, 1},
      {"vel.z", "vel", true, UT_VDB_INT32, true, 2},
      {"velx", "vel", true, UT_VDB_INT64, true, 0},
      {"vel.y", "vel", true, UT_VDB_BOOL, true, 1},
      {"force.x", "force", false, UT_VDB_INVALID, true, 0},
      {"forcez", "force", false, UT_VDB_INVALID, true, 2},
      {"force", "force", true, UT_VDB_VEC3F, true, -1},
      // Not fed: a scalar named after the vector, a vector named after a component, other
      // spellings, a volume named after the vector, other storage.
      {"vel", "vel", true, UT_VDB_FLOAT, false, 0},
      {"vel.x", "vel", true, UT_VDB_VEC3F, false, 0},
      {"Vel", "vel", true, UT_VDB_VEC3F, false, 0},
      {"v", "vel", true, UT_VDB_VEC3F, false, 0},
      {"vel.w", "vel", true, UT_VDB_FLOAT, false, 0},
      {"vel.xx", "vel", true, UT_VDB_FLOAT, false, 0},
      {"velocity", "vel", true, UT_VDB_VEC3F, false, 0},
      {"ve", "vel", true, UT_VDB_VEC3F, false, 0},
      {"vel", "vel", false, UT_VDB_INVALID, false, 0},
      {"vel", "force", true, UT_VDB_VEC3F, false, 0},
      {"vel", "vel", true, UT_VDB_POINTDATA, false, 0},
      {"vel.x", "vel", true, UT_VDB_POINTINDEX, false, 0},
      {"", "vel", true, UT_VDB_VEC3F, false, 0},
  };
  for (const Case &c : cases) {
    // 99 is neither -1 nor an axis from 0 to 2, so a match that leaves component unwritten fails
    // the comparison below.
    int32 component = 99;
    EXPECT_EQ(matchVectorFieldName(c.name, c.slot, c.is_vdb, c.storage, component), c.matches)
        << c.name << " in " << c.slot;
    // component is compared only where a match is expected; the 0 in the rows that are not fed is
    // a filler and states no requirement.
    if (c.matches) EXPECT_EQ(component, c.component) << c.name;
  }
}

// Makes a cube, the same range on all three axes, which is why the sizing table can give one cell
// count and one origin value per case.
VectorFieldSource source(float lo, float hi, float voxel) {
  VectorFieldSource s;
  for (int a = 0; a < 3; ++a) s.bbox_min[a] = lo, s.bbox_max[a] = hi;
  s.voxel_size = voxel;
  return s;
}

// Worked examples of the grid sizing, on a domain from 0 to `domain` on every axis with
// fields cubic boxes: voxel, cells per axis and origin.
TEST(VectorFieldExtraction, GridSizing) {
  // One infinite side is enough to drop the whole source. Its voxel of 0.01 is finer than the
  // 0.0625 of the field it is paired with, so the expected 0.0625 shows that a dropped source has
  // no say in the voxel size either.
  VectorFieldSource unbounded = source(0.0f, 1.0f, 0.01f);
  unbounded.bbox_max[1] = std::numeric_limits<float>::infinity();
  struct Case {
    const char *what;
    std::vector<VectorFieldSource> sources;
    float domain, dx;
    // want_mask adds a margin of one voxel around the box. For the box 0.5 to 0.6 with voxel 0.03
    // the origin becomes 0.47 and the length 0.16, and 0.16 / 0.03 = 5.33 rounds up to 6 cells.
    // The margin does not pull a field in: a box starting at 1.07 lies past the grown domain's end
    // at 1.06 and stays invalid, although 1.07 - 0.0625 would be inside.
    bool want_mask, valid;
    float h;
    int32 n;
    float origin;
  } cases[] = {
      // clang-format off
      {"a quarter cell at the finest", {source(0.5f, 0.6f, 0.001f)}, 1, 0.03f, false, true, 0.0075f, 14, 0.5f},
      {"the field's voxel", {source(0.5f, 0.75f, 0.0625f)}, 1, 0.03f, false, true, 0.0625f, 4, 0.5f},
      {"the cell without a voxel", {source(0.5f, 0.6f, 0.0f)}, 1, 0.03f, true, true, 0.03f, 6, 0.47f},
      {"the finest of two", {source(0.5f, 0.75f, 0.0625f), source(0.25f, 0.5f, 0.03125f)}, 1, 0.03f, false, true,
       0.03125f, 16, 0.25f},
      {"10 m at 0.05 m, coarsened once", {source(0.0f, 10.0f, 0.05f)}, 10, 0.03f, true, true, 0.063880f, 159, -0.05f},
      {"6 m at 0.001 m, clipped to the grown domain", {source(-1.0f, 5.0f, 0.001f)}, 4, 0.03f, true, true, 0.026090f,
       158, -0.06f},
      {"1000 m at 0.05 m", {source(0.0f, 1000.0f, 0.05f)}, 1000, 0.03f, true, true, 6.3254f, 159, -0.05f},
      {"outside the grown domain", {source(1.07f, 2.0f, 0.0625f)}, 1, 0.03f, true, false},
      {"reaching into the grown domain", {source(1.05f, 2.0f, 0.0625f)}, 1, 0.03f, false, true, 0.0625f, 1, 1.05f},
      {"a non-finite box counts for nothing", {unbounded, source(0.5f, 0.75f, 0.0625f)}, 1, 0.03f, false, true,
       0.0625f, 4, 0.5f},
      {"no finite box", {unbounded}, 1, 0.03f, false, false},
      {"no source", {}, 1, 0.03f, false, false},
      // clang-format on
  };
  for (const Case &c : cases) {
    const float dmin[3] = {0, 0, 0}, dmax[3] = {c.domain, c.domain, c.domain};
    SampledVectorGrid g;
    // The 10 m case, traced: with its margin the box is 10.1 long, and at 0.05 that is 202 cells
    // per axis, or 8242408 in all, above the cap of 4194304. The voxel grows to 0.06388, 10.1 /
    // 0.06388 = 158.1 rounds up to 159, and 159 cubed is 4019679, which fits. The origin stays at
    // -0.05, so the margin is measured with the voxel from before coarsening.
    sizeVectorFieldGrid(c.sources, dmin, dmax, c.dx, c.want_mask, g);
    ASSERT_EQ(g.valid, c.valid) << c.what;
    if (!c.valid) {
      // An invalid grid must hold no samples; the h, n and origin left out of such rows are not
      // compared.
      EXPECT_TRUE(g.vx.empty() && g.mask.empty()) << c.what;
      continue;
    }
    // The tolerance is relative because the expected voxels run from 0.0075 to 6.3254 and are
    // written with about five digits.
    EXPECT_NEAR(g.voxel_size, c.h, 2e-5f * c.h) << c.what;
    EXPECT_EQ(g.nx, c.n) << c.what;
    EXPECT_EQ(g.ny, c.n) << c.what;
    EXPECT_EQ(g.nz, c.n) << c.what;
    for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(g.origin[a], c.origin) << c.what;
    // Widened to size_t before multiplying, so the product is not formed in 32 bits.
    const size_t cells = size_t(g.nx) * g.ny * g.nz;
    EXPECT_LE(cells, 4194304u) << c.what;
    // The grid reaches the end of the box it was cut from.
    const float end = std::min(c.domain + 2 * std::max(0.002f, c.dx),
                               c.sources.back().bbox_max[0] + (c.want_mask ? g.voxel_size : 0.0f));
    // Rounding the cell count up may overshoot the box but must not fall short of it. The end is a
    // lower bound taken from the last source alone; with two sources the grid may reach further,
    // to 0.75 where the last one ends at 0.5.
    EXPECT_GE(g.origin[0] + g.nx * g.voxel_size, end * (1 - 1e-6f)) << c.what;
    EXPECT_EQ(g.vx.size(), cells);
    EXPECT_EQ(g.vz.size(), cells);
    // The mask is either sized like the components or left empty, and cellAt relies on emptiness
    // to tell that none was requested.
    EXPECT_EQ(g.mask.size(), c.want_mask ? cells : 0u) << c.what;
  }

  // 200 m along x at 0.05 m: the whole length, unchanged voxel.
  VectorFieldSource longField;
  longField.bbox_max[0] = 200.0f, longField.bbox_max[1] = 1.0f, longField.bbox_max[2] = 1.0f;
  longField.voxel_size = 0.05f;
  SampledVectorGrid g;
  const float dmin[3] = {0, 0, 0}, dmax[3] = {200, 1, 1};
  // The cap applies to the total, not to a single axis: 4000 * 20 * 20 is 1600000 cells, below
  // 4194304, so the long axis does not coarsen the voxel.
  sizeVectorFieldGrid({longField}, dmin, dmax, 0.03f, false, g);
  ASSERT_TRUE(g.valid);
  EXPECT_FLOAT_EQ(g.voxel_size, 0.05f);
  EXPECT_EQ(g.nx, 4000);
  EXPECT_EQ(g.ny, 20);
  EXPECT_EQ(g.nz, 20);
}

// ---------------------------------------------------------------------------------------
// Extraction from primitives

// A VDB of voxel 0.05 whose voxels [lo, hi] (index space) are active and hold value; the
// grid is called gridName, and the primitive's name attribute is set when name is given.
template <typename GridT>
GU_PrimVDB *field(GU_Detail &gdp, const char *gridName, const typename GridT::ValueType &value,
                  const char *name = nullptr, int lo = 0, int hi = 9) {
  typename GridT::Ptr grid = GridT::create(openvdb::zeroVal<typename GridT::ValueType>());
  grid->setTransform(openvdb::math::Transform::createLinearTransform(0.05));
  grid->setName(gridName);
  grid->fill(openvdb::CoordBBox(openvdb::Coord(lo), openvdb::Coord(hi)), value, true);
  GU_PrimVDB *prim = GU_PrimVDB::buildFromGrid(gdp, grid);
  // A null name adds no attribute, while an empty string does write one; the case with an empty
  // name attribute depends on that difference.
  if (name) {
    GA_Attribute *a = gdp.findStringTuple(GA_ATTRIB_PRIMITIVE, "name");
    // An existing attribute is reused, so several primitives in one detail can each carry a name.
    GA_RWHandleS(a ? a : gdp.addStringTuple(GA_ATTRIB_PRIMITIVE, "name", 1)).set(prim->getMapOffset(), name);
  }
  return prim;
}

// A volume over [0, 0.5]^3 of 10^3 voxels holding value, named name (none: no name).
GEO_Primitive *volume(GU_Detail &gdp, float value, const char *name) {
  // The callback captures nothing and gets its value through the data pointer. The static is
  // shared by all calls, so each call overwrites the value of the one before.
  static float constant;
  constant = value;
  GEO_Primitive *v = GU_PrimVolume::buildFromFunction(
      &gdp, [](const UT_Vector3 &, void *data) { return *static_cast<float *>(data); }, &constant,
      UT_BoundingBox(0, 0, 0, 0.5f, 0.5f, 0.5f), 10, 10, 10);
  if (name) {
    GA_Attribute *a = gdp.findStringTuple(GA_ATTRIB_PRIMITIVE, "name");
    GA_RWHandleS(a ? a : gdp.addStringTuple(GA_ATTRIB_PRIMITIVE, "name", 1)).set(v->getMapOffset(), name);
  }
  return v;
}

const float kDomainMin[3] = {-1, -1, -1}, kDomainMax[3] = {2, 2, 2};

// The vector and mask of the cell holding p.
struct Cell {
  UT_Vector3 v{0, 0, 0};
  float mask = -1;  // -1: no mask
};
Cell cellAt(const SampledVectorGrid &g, const UT_Vector3 &p) {
  // floor comes before the cast because a cast alone truncates towards zero, which would put a
  // point just below the origin into cell 0.
  const int i = int(std::floor((p[0] - g.origin[0]) / g.voxel_size));
  const int j = int(std::floor((p[1] - g.origin[1]) / g.voxel_size));
  const int k = int(std::floor((p[2] - g.origin[2]) / g.voxel_size));
  Cell c;
  // A point outside the grid gives the default Cell, a zero vector with mask -1, so a zero vector
  // alone does not prove that the point was covered.
  if (i < 0 || j < 0 || k < 0 || i >= g.nx || j >= g.ny || k >= g.nz) return c;
  // x runs fastest, then y, then z.
  const size_t n = size_t(i) + size_t(g.nx) * (size_t(j) + size_t(g.ny) * size_t(k));
  c.v = UT_Vector3(g.vx[n], g.vy[n], g.vz[n]);
  if (!g.mask.empty()) c.mask = g.mask[n];
  return c;
}

// In index space this is about (4.8, 5.2, 4.6) for a voxel of 0.05, so the voxels around it are
// active and interpolation between them returns the constant.
const UT_Vector3 kInside(0.24f, 0.26f, 0.23f);  // well inside voxels 0..9 and the volume

// Which primitives feed a slot: storage, grid name and name attribute, volumes, empty grids.
TEST(VectorFieldExtraction, FieldsOfTheSlot) {
  struct Case {
    const char *what;
    std::function<void(GU_Detail &)> build;
    const char *slot;
    bool valid;
    UT_Vector3 value;
  } cases[] = {
      {"vector vel",
       [](GU_Detail &g) { field<openvdb::Vec3fGrid>(g, "vel", openvdb::Vec3f(1, 2, 3)); },
       "vel",
       true,
       {1, 2, 3}},
      {"vector vel of doubles",
       [](GU_Detail &g) { field<openvdb::Vec3dGrid>(g, "vel", openvdb::Vec3d(1, 2, 3)); },
       "vel",
       true,
       {1, 2, 3}},
      {"scalar vel.x", [](GU_Detail &g) { field<openvdb::FloatGrid>(g, "vel.x", 4.0f); }, "vel", true, {4, 0, 0}},
      {"scalar vely", [](GU_Detail &g) { field<openvdb::DoubleGrid>(g, "vely", 5.0); }, "vel", true, {0, 5, 0}},
      {"Vel", [](GU_Detail &g) { field<openvdb::Vec3fGrid>(g, "Vel", openvdb::Vec3f(1)); }, "vel", false},
      {"v", [](GU_Detail &g) { field<openvdb::Vec3fGrid>(g, "v", openvdb::Vec3f(1)); }, "vel", false},
      {"scalar vel", [](GU_Detail &g) { field<openvdb::FloatGrid>(g, "vel", 1.0f); }, "vel", false},
      {"vector vel.x", [](GU_Detail &g) { field<openvdb::Vec3fGrid>(g, "vel.x", openvdb::Vec3f(1)); }, "vel", false},
      {"force for vel", [](GU_Detail &g) { field<openvdb::Vec3fGrid>(g, "force", openvdb::Vec3f(1)); }, "vel", false},
      {"empty name attribute, grid force",
       [](GU_Detail &g) { field<openvdb::Vec3fGrid>(g, "force", openvdb::Vec3f(0, 0, 6), ""); },
       "force",
       true,
       {0, 0, 6}},
      {"name attribute over the grid's name",
       [](GU_Detail &g) { field<openvdb::Vec3fGrid>(g, "other", openvdb::Vec3f(7, 0, 0), "force"); },
       "force",
       true,
       {7, 0, 0}},
      {"no active voxel",
       [](GU_Detail &g) {
         // The background is 5 but no voxel is active, so a background value alone must not feed
         // the slot.
         openvdb::Vec3fGrid::Ptr grid = openvdb::Vec3fGrid::create(openvdb::Vec3f(5));
         grid->setName("vel");
         GU_PrimVDB::buildFromGrid(g, grid);
       },
       "vel", false},
      {"volume force.y", [](GU_Detail &g) { volume(g, 2.0f, "force.y"); }, "force", true, {0, 2, 0}},
      {"volume without a name", [](GU_Detail &g) { volume(g, 2.0f, nullptr); }, "force", false},
      {"volume named force", [](GU_Detail &g) { volume(g, 2.0f, "force"); }, "force", false},
      {"several summed",
       [](GU_Detail &g) {
         // The three sources overlap at kInside and add up per component: 1 + 10 = 11, 2, and 3 +
         // 0.5 = 3.5.
         field<openvdb::Vec3fGrid>(g, "vel", openvdb::Vec3f(1, 2, 3));
         field<openvdb::FloatGrid>(g, "vel.x", 10.0f);
         volume(g, 0.5f, "vel.z");
       },
       "vel",
       true,
       {11, 2, 3.5f}},
  };
  for (const Case &c : cases) {
    GU_Detail gdp;
    c.build(gdp);
    SampledVectorGrid g;
    const bool vel = std::string(c.slot) == "vel";
    extractVectorFieldSlotFromGdp(&gdp, c.slot, kDomainMin, kDomainMax, 0.05f, vel, g);
    ASSERT_EQ(g.valid, c.valid) << c.what;
    if (!c.valid) continue;
    const Cell cell = cellAt(g, kInside);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(cell.v[a], c.value[a], 1e-5f) << c.what << " " << a;
    // -1 is what cellAt reports when the mask array is empty, as expected for "force".
    EXPECT_EQ(cell.mask, vel ? 1.0f : -1.0f) << c.what;
  }
}

// Grids read through the host: constant int32, int64, bool and Vec3i grids give their value
// inside their active box, and cover it.
TEST(VectorFieldExtraction, HostSampledGrids) {
  GU_Detail gdp;
  field<openvdb::Int32Grid>(gdp, "vel.x", 3);
  field<openvdb::Int64Grid>(gdp, "vel.y", int64_t(1) << 33);
  field<openvdb::BoolGrid>(gdp, "vel.z", true);
  field<openvdb::Vec3IGrid>(gdp, "vel", openvdb::Vec3i(1, -2, 3));
  SampledVectorGrid g;
  extractVectorFieldSlotFromGdp(&gdp, "vel", kDomainMin, kDomainMax, 0.05f, true, g);
  ASSERT_TRUE(g.valid);
  const Cell inside = cellAt(g, kInside);
  EXPECT_FLOAT_EQ(inside.v[0], 4.0f);
  // 2^33 does not fit in 32 bits, so this fails if the value is narrowed on the way. Floats near
  // it lie at least 512 apart, so the -2 from the vector grid rounds away on both sides.
  EXPECT_FLOAT_EQ(inside.v[1], float(int64_t(1) << 33) - 2.0f);
  EXPECT_FLOAT_EQ(inside.v[2], 4.0f);
  EXPECT_EQ(inside.mask, 1.0f);
  // The active voxels end at 0.475 and the margin at 0.525, so this point is still in the grid:
  // mask 0 means covered but outside the field, unlike the -1 for no cell.
  const Cell outside = cellAt(g, UT_Vector3(0.515f, 0.515f, 0.515f));  // the grid's margin
  EXPECT_EQ(outside.v, UT_Vector3(0, 0, 0));
  EXPECT_EQ(outside.mask, 0.0f);
}

// A volume's samples that are not finite add nothing, so the other fields still count there.
TEST(VectorFieldExtraction, NonFiniteVolumeSamplesAreLeftOut) {
  GU_Detail gdp;
  volume(gdp, std::numeric_limits<float>::quiet_NaN(), "force.x");
  field<openvdb::FloatGrid>(gdp, "force.x", 2.0f);
  SampledVectorGrid g;
  extractVectorFieldSlotFromGdp(&gdp, "force", kDomainMin, kDomainMax, 0.05f, false, g);
  ASSERT_TRUE(g.valid);
  // A NaN that entered the sum would stay there, so exactly 2 shows that the sample was skipped
  // before adding.
  EXPECT_FLOAT_EQ(cellAt(g, kInside).v[0], 2.0f);
  for (float v : g.vx) ASSERT_TRUE(std::isfinite(v));
}

// A VDB moved downstream (its point moved) is sampled where it now is.
TEST(VectorFieldExtraction, MovedFieldsAreSampledWhereTheyAre) {
  GU_Detail gdp;
  GU_PrimVDB *prim = field<openvdb::Vec3fGrid>(gdp, "vel", openvdb::Vec3f(1, 0, 0));
  gdp.setPos3(prim->getPointOffset(0), UT_Vector3(0.5f, 0, 0));
  SampledVectorGrid g;
  extractVectorFieldSlotFromGdp(&gdp, "vel", kDomainMin, kDomainMax, 0.05f, true, g);
  ASSERT_TRUE(g.valid);
  // The moved grid starts at about x = 0.425, so this point falls outside it and the zero is
  // cellAt's default.
  EXPECT_EQ(cellAt(g, kInside).v, UT_Vector3(0, 0, 0));
  EXPECT_FLOAT_EQ(cellAt(g, kInside + UT_Vector3(0.5f, 0, 0)).v[0], 1.0f);
  // Voxel 0 is centred on the moved point at 0.5, so its box begins half a voxel lower, at 0.475,
  // and the mask margin takes off another 0.05.
  EXPECT_NEAR(g.origin[0], 0.5f - 0.025f - 0.05f, 1e-6f) << "the moved box grown by a voxel";
}

}  // namespace
