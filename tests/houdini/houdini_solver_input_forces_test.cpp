// The solver node's forces input: the order of its uploads and their failures, the force
// items read from force primitives, the curve force, a cross-check against the reading of
// the same tables written apart from the node (force_input_reader.h) on cooked force nodes,
// allocation failures, and forces that reach the liquid.
#include <GA/GA_Handle.h>
#include <GU/GU_PrimNURBCurve.h>
#include <GU/GU_PrimRBezCurve.h>
#include <GU/GU_PrimVDB.h>
#include <SOP/SOP_Error.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "force_input_geometry.h"
#include "force_input_reader.h"
#include "host_allocation_failure.h"
#include "houdini_solver_access.h"
#include "houdini_solver_sim_support.h"
#include "ondrix_core.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using Access = Maelo_Ondrix::SOP_OndrixSolverTestAccess;
using namespace force_input_geometry;

constexpr int kFps = 24;
constexpr float kDt = 1.0f / kFps;
const char *const kUploads[] = {"ondrix_set_forces_config", "ondrix_set_force_array", "ondrix_set_curve_force_geometry",
                                "ondrix_set_vector_field", "ondrix_set_vector_field"};

std::vector<std::string> callNames() {
  std::vector<std::string> names;
  for (const core_shim::Call &c : core_shim::calls()) names.push_back(c.name);
  return names;
}

// The curve force an upload sent.
struct SentCurve {
  std::string form;  // "pro", "basic" or "none" (released)
  std::vector<float> pos, vel, u, radius;
  std::vector<uint32_t> a, b;
  bool velGiven = false, radiusGiven = false;
  OndrixCurveForceProDesc pro{};
};

SentCurve sentCurve() {
  SentCurve s;
  core_shim::Call c;
  if (core_shim::lastCall("ondrix_set_curve_force_pro", c)) {
    s.form = "pro";
    s.pro = core_shim::recordAs<OndrixCurveForceProDesc>(c);
    s.pos = core_shim::arrayAs<float>(c, 0);
    s.vel = core_shim::arrayAs<float>(c, 1);
    s.velGiven = core_shim::arrayGiven(c, 1);
    s.u = core_shim::arrayAs<float>(c, 2);
    s.radius = core_shim::arrayAs<float>(c, 3);
    s.radiusGiven = core_shim::arrayGiven(c, 3);
    s.a = core_shim::arrayAs<uint32_t>(c, 4);
    s.b = core_shim::arrayAs<uint32_t>(c, 5);
  } else if (core_shim::lastCall("ondrix_set_curve_force_geometry", c)) {
    s.form = c.record.empty() ? "none" : "basic";
    s.pos = core_shim::arrayAs<float>(c, 0);
    s.radius = core_shim::arrayAs<float>(c, 1);
    s.radiusGiven = core_shim::arrayGiven(c, 1);
    s.a = core_shim::arrayAs<uint32_t>(c, 2);
    s.b = core_shim::arrayAs<uint32_t>(c, 3);
  }
  return s;
}

std::vector<OndrixForceItem> sentItems() {
  core_shim::Call c;
  return core_shim::lastCall("ondrix_set_force_array", c) ? core_shim::arrayAs<OndrixForceItem>(c, 0)
                                                          : std::vector<OndrixForceItem>();
}

OndrixForcesDesc sentForces() {
  core_shim::Call c;
  EXPECT_TRUE(core_shim::lastCall("ondrix_set_forces_config", c));
  return core_shim::recordAs<OndrixForcesDesc>(c);
}

OndrixForceItem fillerItem(unsigned type) {
  OndrixForceItem item;
  std::memset(&item, 0, sizeof(item));
  ondrix_default_force_item(&item);
  item.type = type;
  return item;
}

// A detail holding a VDB called name, of voxel `voxel`, whose voxels covering [lo, hi] on
// every axis are active and hold value.
void addBoxField(GU_Detail &gdp, const char *name, const openvdb::Vec3f &value, double voxel, double lo, double hi) {
  openvdb::Vec3fGrid::Ptr grid = openvdb::Vec3fGrid::create(openvdb::Vec3f(0));
  grid->setTransform(openvdb::math::Transform::createLinearTransform(voxel));
  grid->setName(name);
  const int a = int(std::ceil(lo / voxel - 0.5)), b = int(std::floor(hi / voxel - 0.5));
  grid->fill(openvdb::CoordBBox(openvdb::Coord(a), openvdb::Coord(b)), value, true);
  GU_PrimVDB::buildFromGrid(gdp, grid);
}

void expectVec(const float *got, const UT_Vector3F &want, float tol, const std::string &what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
}

class HoudiniSolverInputForces : public SolverSimSession {
 protected:
  // A small node rebuilt with nothing connected; the calls of the rebuild are forgotten.
  SOP_OndrixSolver *rebuiltSolver() {
    SOP_OndrixSolver *node = smallSolver();
    EXPECT_TRUE(node->rebuildSimulation(0, kFps, nullptr, nullptr, nullptr, nullptr)) << ondrix_get_last_error();
    core_shim::clear();
    return node;
  }
  // One upload of in3 on a rebuilt node at input force scale `scale`.
  bool upload(const GU_Detail *in3, float scale = 1.0f) {
    if (!node_) node_ = rebuiltSolver();
    node_->setFloat("input_force_scale", 0, 0, scale);
    core_shim::clear();
    return node_->uploadInputForces(0, in3);
  }
  SOP_OndrixSolver *node_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Calls

TEST_F(HoudiniSolverInputForces, UploadOrderAndTheClearingPaths) {
  GU_Detail wind;
  mark(wind, polyline(wind, {{0, 0, 0}, {1, 0, 0}}), "wind");
  polyline(wind, {{0, 0.1f, 0}, {1, 0.1f, 0}});  // a plain curve
  // Input 3 with a force and a curve: the record, the item, the basic curve, both slots.
  ASSERT_TRUE(upload(&wind));
  EXPECT_EQ(callNames(), (std::vector<std::string>(std::begin(kUploads), std::end(kUploads))));
  EXPECT_EQ(sentItems().size(), 1u);
  EXPECT_EQ(sentCurve().form, "basic");

  struct Case {
    const char *what;
    const GU_Detail *in3;
    bool enabled;
  } cases[] = {{"no input 3", nullptr, true}, {"input forces off", &wind, false}};
  for (const Case &c : cases) {
    node_->setInt("enable_input_forces", 0, 0, c.enabled);
    ASSERT_TRUE(upload(c.in3)) << c.what;
    EXPECT_EQ(callNames(), (std::vector<std::string>(std::begin(kUploads), std::end(kUploads)))) << c.what;
    core_shim::Call items;
    ASSERT_TRUE(core_shim::lastCall("ondrix_set_force_array", items));
    EXPECT_FALSE(core_shim::arrayGiven(items, 0)) << c.what;
    EXPECT_EQ(items.args, std::vector<double>{0}) << c.what;
    EXPECT_EQ(sentCurve().form, "none") << c.what;
    const std::vector<core_shim::Call> slots = core_shim::callsOf("ondrix_set_vector_field");
    for (int s = 0; s < 2; ++s) {
      EXPECT_EQ(slots[s].args, std::vector<double>{double(s)}) << c.what;
      EXPECT_TRUE(slots[s].record.empty()) << c.what << ": slot cleared";
    }
    // The record is the node's filler's, with the curve off.
    OndrixForcesDesc expected;
    std::memset(&expected, 0, sizeof(expected));
    node_->fillForcesDesc(0, expected);
    const OndrixForcesDesc sent = sentForces();
    EXPECT_EQ(std::memcmp(&sent, &expected, sizeof(sent)), 0) << c.what;
  }
  node_->setInt("enable_input_forces", 0, 0, 1);

  // Without a fluid: true and no call.
  SOP_OndrixSolver *bare = solver("bare");
  core_shim::clear();
  EXPECT_TRUE(bare->uploadInputForces(0, &wind));
  EXPECT_TRUE(core_shim::calls().empty());
}

// A refused call of each step: the core's text as the node's error, no later step, false;
// inside a rebuild, every simulation object released.
TEST_F(HoudiniSolverInputForces, EachRefusedStepStopsTheUpload) {
  GU_Detail in3;
  mark(in3, polyline(in3, {{0, 0, 0}, {1, 0, 0}}), "vortex");
  polyline(in3, {{0, 0.1f, 0}, {1, 0.1f, 0}});
  for (size_t step = 0; step < 5; ++step) {
    SCOPED_TRACE(step);
    SOP_OndrixSolver *node = rebuiltSolver();
    node->setFloat("input_force_scale", 0, 0, 1.0);
    core_shim::failNextAfter(kUploads[step], step == 4 ? 1 : 0);
    EXPECT_FALSE(node->uploadInputForces(0, &in3));
    const std::vector<std::string> errors = hdk_test_host::errors(*node);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], ondrix_get_last_error());
    EXPECT_EQ(errors[0], "Invalid OndrixSolverHandle.");
    EXPECT_EQ(callNames(), std::vector<std::string>(kUploads, kUploads + step + 1));

    core_shim::clear();
    core_shim::failNextAfter(kUploads[step], step == 4 ? 1 : 0);
    EXPECT_FALSE(node->rebuildSimulation(0, kFps, nullptr, nullptr, nullptr, &in3));
    EXPECT_EQ(core_shim::liveHandles(), std::vector<const void *>()) << "the rebuild's objects are released";
    for (const void *h : Access::simHandles(*node)) EXPECT_EQ(h, nullptr);
    hdk_test_host::destroyNode(node);
  }
}

// ---------------------------------------------------------------------------------------
// Force items

// Which primitives give items and which become curves, by their flag and type text.
TEST_F(HoudiniSolverInputForces, Classification) {
  struct Case {
    int primary;  // -1: no ondrix_force_primary attribute
    const char *type;
    size_t items;
    const char *curve;
  } cases[] = {
      {1, "wind", 1, "none"},     {1, "curve_force", 0, "pro"},    {1, "", 0, "basic"},
      {0, "wind", 0, "none"},     {0, "curve_force", 0, "none"},   {0, "", 0, "basic"},
      {-1, "vortex", 1, "none"},  {-1, "curve_force", 0, "pro"},   {-1, "", 0, "basic"},
      {1, "Wind", 0, "none"},     {1, "point_gravity", 1, "none"}, {1, "curl_noise", 1, "none"},
      {0, "anything", 0, "none"},
  };
  for (const Case &c : cases) {
    GU_Detail in3;
    mark(in3, polyline(in3, {{0, 0, 0}, {0.3f, 0, 0}, {0.3f, 0.2f, 0}}), c.type, c.primary);
    ASSERT_TRUE(upload(&in3));
    const std::string what = std::string(c.type) + " primary " + std::to_string(c.primary);
    EXPECT_EQ(sentItems().size(), c.items) << what;
    EXPECT_EQ(sentCurve().form, c.curve) << what;
    EXPECT_EQ(sentForces().curve_enabled, std::string(c.curve) == "basic" ? 1u : 0u) << what;
  }

  // Without a type attribute at all every curve is a plain one; a VDB carrying an item type
  // is a field, not a force.
  GU_Detail plain;
  polyline(plain, {{0, 0, 0}, {1, 0, 0}});
  ASSERT_TRUE(upload(&plain));
  EXPECT_EQ(sentCurve().form, "basic");
  GU_Detail vdb;
  openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
  grid->tree().setValueOn(openvdb::Coord(0), 1.0f);
  GU_PrimVDB *prim = GU_PrimVDB::buildFromGrid(vdb, grid, nullptr, "density");
  mark(vdb, prim->getMapOffset(), "wind");
  ASSERT_TRUE(upload(&vdb));
  EXPECT_TRUE(sentItems().empty());
  EXPECT_EQ(sentCurve().form, "none");
}

// 33 and 40 item primitives: the first 32 in primitive order, one warning.
TEST_F(HoudiniSolverInputForces, AtMost32ItemsInPrimitiveOrder) {
  for (int count : {32, 33, 40}) {
    GU_Detail in3;
    for (int i = 0; i < count; ++i) mark(in3, polyline(in3, {{float(i), 0, 0}, {float(i), 1, 0}}), "wind");
    SOP_OndrixSolver *node = rebuiltSolver();
    node->setFloat("input_force_scale", 0, 0, 1.0);
    ASSERT_TRUE(node->uploadInputForces(0, &in3));
    const std::vector<OndrixForceItem> items = sentItems();
    ASSERT_EQ(items.size(), 32u) << count;
    for (int i = 0; i < 32; ++i) EXPECT_EQ(items[i].pos[0], float(i));
    const std::vector<std::string> warnings = hdk_test_host::warnings(*node);
    if (count == 32) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u) << count;
      EXPECT_EQ(warnings[0], "More than 32 Ondrix Force primitives on Input 3; extra forces were ignored.");
    }
    hdk_test_host::destroyNode(node);
  }
}

// Every field of an item from its attribute, the input force scale on the fields of the
// type, and the filler's values where attributes are missing.
TEST_F(HoudiniSolverInputForces, ItemFieldsAndTheInputForceScale) {
  GU_Detail in3;
  for (int type = 0; type < 4; ++type) {
    static const char *const kTypes[] = {"wind", "vortex", "point_gravity", "curl_noise"};
    const GA_Offset o = polyline(in3, {{0, 0, 0}});  // one vertex: the attributes place it
    mark(in3, o, kTypes[type]);
    setPrimFloat(in3, o, "ondrix_force_pos", {1, 2, 3});
    setPrimFloat(in3, o, "ondrix_force_dir", {0, 0.6f, 0.8f});
    setPrimFloat(in3, o, "ondrix_force_strength", {4});
    setPrimFloat(in3, o, "ondrix_force_drag", {0.5f});
    setPrimFloat(in3, o, "ondrix_force_radius", {2});
    setPrimFloat(in3, o, "ondrix_force_core_radius", {0.3f});
    setPrimFloat(in3, o, "ondrix_force_suction", {0.7f});
    setPrimFloat(in3, o, "ondrix_force_freq", {2.5f});
    setPrimFloat(in3, o, "ondrix_force_speed", {0.9f});
    setPrimFloat(in3, o, "ondrix_force_bounds_radius", {3});
    setPrimFloat(in3, o, "ondrix_force_ww_scale", {0.25f});
    setPrimInt(in3, o, "ondrix_force_falloff", 2);
    setPrimInt(in3, o, "ondrix_force_octaves", 5);
    setPrimInt(in3, o, "ondrix_force_use_bounds", 1);
    setPrimInt(in3, o, "ondrix_force_affect_flip", 0);
    setPrimInt(in3, o, "ondrix_force_affect_ww", 0);
  }
  for (float scale : {1.0f, 2.0f, 0.0f, -1.0f}) {
    const float s = std::max(scale, 0.0f);
    ASSERT_TRUE(upload(&in3, scale));
    const std::vector<OndrixForceItem> items = sentItems();
    ASSERT_EQ(items.size(), 4u);
    for (unsigned type = 0; type < 4; ++type) {
      const OndrixForceItem &it = items[type];
      const std::string what = "type " + std::to_string(type) + " scale " + std::to_string(scale);
      EXPECT_EQ(it.type, type);
      expectVec(it.pos, UT_Vector3F(1, 2, 3), 0.0f, what);
      expectVec(it.dir, UT_Vector3F(0, 0.6f, 0.8f), 0.0f, what);
      EXPECT_EQ(it.strength, type == 0 ? 4.0f : 4.0f * s) << what;
      EXPECT_EQ(it.drag, type == 0 ? 0.5f * s : 0.5f) << what;
      EXPECT_EQ(it.suction, type == 1 ? 0.7f * s : 0.7f) << what;
      EXPECT_EQ(it.radius, 2.0f);
      EXPECT_EQ(it.core_radius, 0.3f);
      EXPECT_EQ(it.freq, 2.5f);
      EXPECT_EQ(it.speed, 0.9f);
      EXPECT_EQ(it.bounds_radius, 3.0f);
      EXPECT_EQ(it.ww_scale, 0.25f);
      EXPECT_EQ(it.falloff, 2);
      EXPECT_EQ(it.octaves, 5);
      EXPECT_EQ(it.use_bounds, 1u);
      EXPECT_EQ(it.affect_flip, 0u);
      EXPECT_EQ(it.affect_ww, 0u);
    }
  }

  // Only a type text: the filler's item, at the origin for a single vertex, the vortex
  // pointing up and the others along +Z.
  GU_Detail bare;
  for (const char *type : {"wind", "vortex", "point_gravity", "curl_noise"})
    mark(bare, polyline(bare, {{5, 5, 5}}), type);
  ASSERT_TRUE(upload(&bare));
  const std::vector<OndrixForceItem> items = sentItems();
  ASSERT_EQ(items.size(), 4u);
  for (unsigned type = 0; type < 4; ++type) {
    OndrixForceItem expected = fillerItem(type);
    expected.dir[1] = type == 1 ? 1.0f : 0.0f;
    expected.dir[2] = type == 1 ? 0.0f : 1.0f;
    EXPECT_EQ(std::memcmp(&items[type], &expected, sizeof(expected)), 0) << type;
  }
}

// A force moved and rotated downstream: its first two points place it; point gravity and
// curl noise keep their direction. Coincident points keep the stored or default direction.
TEST_F(HoudiniSolverInputForces, TheFirstTwoPointsPlaceTheForce) {
  const UT_Vector3F p0(1, 2, 3), p1(1, 2 + 0.6f * 2, 3 + 0.8f * 2);
  const UT_Vector3F mid = (p0 + p1) * 0.5f, dir(0, 0.6f, 0.8f), stale(0.5f, 0.5f, 0.5f);
  struct Case {
    const char *type;
    UT_Vector3F b;  // second point
    bool storedDir;
    UT_Vector3F pos, dir;
  } cases[] = {
      {"wind", p1, true, p0, dir},
      {"vortex", p1, true, mid, dir},
      {"point_gravity", p1, true, mid, stale},
      {"curl_noise", p1, true, mid, stale},
      {"vortex", p0 + UT_Vector3F(0, 0, 5e-7f), true, p0 + UT_Vector3F(0, 0, 2.5e-7f), stale},
      {"vortex", p0, false, p0, UT_Vector3F(0, 1, 0)},
      {"wind", p0, false, p0, UT_Vector3F(0, 0, 1)},
  };
  for (const Case &c : cases) {
    GU_Detail in3;
    const GA_Offset o = polyline(in3, {p0, c.b, {9, 9, 9}});
    mark(in3, o, c.type);
    setPrimFloat(in3, o, "ondrix_force_pos", {7, 7, 7});
    if (c.storedDir) setPrimFloat(in3, o, "ondrix_force_dir", {stale[0], stale[1], stale[2]});
    ASSERT_TRUE(upload(&in3));
    const std::vector<OndrixForceItem> items = sentItems();
    ASSERT_EQ(items.size(), 1u);
    expectVec(items[0].pos, c.pos, 1e-6f, std::string(c.type) + " pos");
    expectVec(items[0].dir, c.dir, 1e-6f, std::string(c.type) + " dir");
  }
}

// ---------------------------------------------------------------------------------------
// Curve forces

// Arc-length parameters, segments and the closing rule of polygons and polylines, and the
// sample counts of splines; sent in the pro form to see the parameters.
TEST_F(HoudiniSolverInputForces, CurveSamplesAndSegments) {
  struct Case {
    const char *what;
    std::function<void(GU_Detail &)> build;
    std::vector<float> u;  // empty: only counts are checked
    size_t samples, segments;
    std::vector<uint32_t> lastSegment;
  } cases[] = {
      {"two-point polyline",
       [](GU_Detail &g) {
         polyline(g, {{0, 0, 0}, {2, 0, 0}});
       },
       {0, 1},
       2,
       1,
       {0, 1}},
      {"unit square",
       [](GU_Detail &g) {
         polyline(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, true);
       },
       {0, 0.25f, 0.5f, 0.75f},
       4,
       4,
       {3, 0}},
      {"closed two-point polygon",
       [](GU_Detail &g) {
         polyline(g, {{0, 0, 0}, {0, 0, 3}}, true);
       },
       {0, 1},
       2,
       1,
       {0, 1}},
      {"coincident points",
       [](GU_Detail &g) {
         polyline(g, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
       },
       {0, 0.5f, 1},
       3,
       2,
       {1, 2}},
      {"uneven polyline",
       [](GU_Detail &g) {
         polyline(g, {{0, 0, 0}, {1, 0, 0}, {1, 3, 0}});
       },
       {0, 0.25f, 1},
       3,
       2,
       {1, 2}},
      {"NURBS of 3", [](GU_Detail &g) { GU_PrimNURBCurve::build(&g, 3, 3); }, {}, 24, 23, {22, 23}},
      {"closed NURBS of 3", [](GU_Detail &g) { GU_PrimNURBCurve::build(&g, 3, 3, 1); }, {}, 24, 24, {23, 0}},
      {"NURBS of 40", [](GU_Detail &g) { GU_PrimNURBCurve::build(&g, 40, 4); }, {}, 256, 255, {254, 255}},
      {"Bezier of 4", [](GU_Detail &g) { GU_PrimRBezCurve::build(&g, 4, 4); }, {}, 32, 31, {30, 31}},
  };
  for (const Case &c : cases) {
    GU_Detail in3;
    c.build(in3);
    mark(in3, in3.primitiveOffset(0), "curve_force");
    ASSERT_TRUE(upload(&in3));
    const SentCurve s = sentCurve();
    ASSERT_EQ(s.form, "pro") << c.what;
    EXPECT_EQ(s.pro.num_points, c.samples) << c.what;
    EXPECT_EQ(s.pro.num_segments, c.segments) << c.what;
    ASSERT_EQ(s.u.size(), c.samples) << c.what;
    ASSERT_EQ(s.a.size(), c.segments) << c.what;
    EXPECT_EQ(std::vector<uint32_t>({s.a.back(), s.b.back()}), c.lastSegment) << c.what;
    for (size_t i = 0; i < c.u.size(); ++i) EXPECT_FLOAT_EQ(s.u[i], c.u[i]) << c.what << " " << i;
    if (c.u.empty()) {
      const bool closed = std::string(c.what).find("closed") != std::string::npos;
      for (size_t i = 0; i < c.samples; ++i)
        EXPECT_FLOAT_EQ(s.u[i], closed ? float(i) / c.samples : float(i) / (c.samples - 1)) << c.what << " " << i;
    }
    for (size_t j = 0; j + 1 < c.segments; ++j) EXPECT_EQ(s.b[j], s.a[j + 1]) << c.what << ": a chain";
  }

  // A polygon mesh without attributes: every face a closed curve of one basic curve force,
  // points used by two faces sampled twice.
  GU_Detail mesh;
  polyline(mesh, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, true);
  GU_PrimPoly *second = GU_PrimPoly::build(&mesh, 3, 0, 0);
  second->setPointOffset(0, mesh.pointOffset(1));
  second->setPointOffset(1, mesh.pointOffset(2));
  const GA_Offset apex = mesh.appendPoint();
  mesh.setPos3(apex, UT_Vector3F(2, 0.5f, 0));
  second->setPointOffset(2, apex);
  ASSERT_TRUE(upload(&mesh));
  const SentCurve s = sentCurve();
  EXPECT_EQ(s.form, "basic");
  EXPECT_EQ(s.pos.size(), 3u * 7u);
  EXPECT_EQ(s.a, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(s.b, (std::vector<uint32_t>{1, 2, 3, 0, 5, 6, 4}));
  EXPECT_EQ(s.pos[12], 1.0f) << "the shared corner (1, 0, 0) again as the second face's first sample";
}

// Settings of the pro form from the first curve force primitive, the plain curve's scaled
// record fields, treat-as-wind, radius, lookup tables, widths and velocities.
TEST_F(HoudiniSolverInputForces, CurveSettings) {
  // Two curve forces: the first sets settings and tables, the second adds geometry.
  GU_Detail two;
  const GA_Offset first = polyline(two, {{0, 0, 0}, {1, 0, 0}});
  const GA_Offset second = polyline(two, {{0, 1, 0}, {1, 1, 0}});
  const GA_Offset plain = polyline(two, {{0, 2, 0}, {1, 2, 0}});
  mark(two, first, "curve_force");
  mark(two, second, "curve_force");
  mark(two, plain, "");
  std::vector<float> table(64), other(64, 0.5f);
  for (int i = 0; i < 64; ++i) table[i] = i / 63.0f;
  setPrimFloat(two, first, "ondrix_curve_follow", {3});
  setPrimFloat(two, second, "ondrix_curve_follow", {8});
  setPrimFloat(two, first, Maelo_Ondrix::kLutAttrNames[2], table);
  setPrimFloat(two, second, Maelo_Ondrix::kLutAttrNames[2], other);
  setPrimInt(two, first, "ondrix_curve_treat_as_wind", 0);
  setPrimInt(two, second, "ondrix_curve_treat_as_wind", 1);
  ASSERT_TRUE(upload(&two, 2.0f));
  SentCurve s = sentCurve();
  ASSERT_EQ(s.form, "pro");
  EXPECT_EQ(s.pro.follow, 6.0f);
  EXPECT_EQ(s.pro.treat_as_wind, 0u);
  EXPECT_EQ(std::vector<float>(s.pro.lut_suction, s.pro.lut_suction + 64), table);
  EXPECT_EQ(s.pos.size(), 3u * 6u) << "both curve forces and the plain curve add geometry";
  EXPECT_EQ(sentForces().curve_enabled, 0u);

  // treat_as_wind decides which settings the scale s = 2 multiplies.
  struct Wind {
    int treat;
    float air, follow, suction, orbit, inherit;
  } winds[] = {{1, 2 * 1.5f, 4, 3, 2, 1}, {0, 1.5f, 2 * 4.0f, 2 * 3.0f, 2 * 2.0f, 2 * 1.0f}};
  for (const Wind &w : winds) {
    GU_Detail g;
    const GA_Offset o = polyline(g, {{0, 0, 0}, {1, 0, 0}});
    mark(g, o, "curve_force");
    setPrimInt(g, o, "ondrix_curve_treat_as_wind", w.treat);
    setPrimFloat(g, o, "ondrix_curve_air_resistance", {1.5f});
    setPrimFloat(g, o, "ondrix_curve_follow", {4});
    setPrimFloat(g, o, "ondrix_curve_suction", {3});
    setPrimFloat(g, o, "ondrix_curve_orbit", {2});
    setPrimFloat(g, o, "ondrix_curve_inherit_vel", {1});
    setPrimFloat(g, o, "ondrix_curve_radius", {0});
    setPrimFloat(g, o, "ondrix_curve_max_speed", {-3});
    setPrimFloat(g, o, "ondrix_force_ww_scale", {-1});
    setPrimFloat(g, o, Maelo_Ondrix::kLutAttrNames[0], std::vector<float>(63, 0.25f));
    ASSERT_TRUE(upload(&g, 2.0f));
    s = sentCurve();
    ASSERT_EQ(s.form, "pro");
    EXPECT_EQ(s.pro.treat_as_wind, unsigned(w.treat));
    EXPECT_EQ(s.pro.air_resistance, w.air) << w.treat;
    EXPECT_EQ(s.pro.follow, w.follow) << w.treat;
    EXPECT_EQ(s.pro.suction, w.suction) << w.treat;
    EXPECT_EQ(s.pro.orbit, w.orbit) << w.treat;
    EXPECT_EQ(s.pro.inherit_vel, w.inherit) << w.treat;
    EXPECT_EQ(s.pro.influence_radius, 1e-4f);
    EXPECT_EQ(s.pro.max_speed, 0.0f);
    EXPECT_EQ(s.pro.ww_scale, 0.0f);
    OndrixCurveForceProDesc filler;
    std::memset(&filler, 0, sizeof(filler));
    ondrix_default_curve_force_pro_desc(&filler);
    EXPECT_EQ(std::memcmp(s.pro.lut_global, filler.lut_global, sizeof(filler.lut_global)), 0)
        << "a 63-component table counts as missing";
  }

  // A plain curve: the record's curve settings times s; the radii (width, zero where not
  // positive) and velocities (zero where not finite) per point; no curve parameters sent.
  GU_Detail line;
  polyline(line, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  GA_RWHandleF width(line.addFloatTuple(GA_ATTRIB_POINT, "width", 1));
  GA_RWHandleV3 vel(line.addFloatTuple(GA_ATTRIB_POINT, "v", 3));
  const float widths[3] = {0.2f, 0.0f, -1.0f};
  const UT_Vector3F vels[3] = {{1, 2, 3}, {NAN, 0, 0}, {4, 5, 6}};
  for (int i = 0; i < 3; ++i) width.set(line.pointOffset(i), widths[i]), vel.set(line.pointOffset(i), vels[i]);
  ASSERT_TRUE(upload(&line, 2.0f));
  s = sentCurve();
  ASSERT_EQ(s.form, "basic");
  EXPECT_EQ(s.radius, (std::vector<float>{0.2f, 0.0f, 0.0f}));
  const OndrixForcesDesc forces = sentForces();
  OndrixForcesDesc defaults;
  ondrix_default_forces_desc(&defaults);
  EXPECT_EQ(forces.curve_enabled, 1u);
  EXPECT_EQ(forces.curve_follow, 2 * defaults.curve_follow);
  EXPECT_EQ(forces.curve_suction, 2 * defaults.curve_suction);
  EXPECT_EQ(forces.curve_orbit, 2 * defaults.curve_orbit);
  EXPECT_EQ(forces.curve_radius, defaults.curve_radius);
  // The same line as a curve force shows the velocities.
  mark(line, line.primitiveOffset(0), "curve_force");
  ASSERT_TRUE(upload(&line));
  s = sentCurve();
  ASSERT_TRUE(s.velGiven);
  EXPECT_EQ(s.vel, (std::vector<float>{1, 2, 3, 0, 0, 0, 4, 5, 6}));
  EXPECT_TRUE(s.radiusGiven);

  // A spline's mean width and velocity leave out non-finite and non-positive values.
  GU_Detail spline;
  GU_PrimNURBCurve *curve = GU_PrimNURBCurve::build(&spline, 4, 4);
  GA_RWHandleF sw(spline.addFloatTuple(GA_ATTRIB_POINT, "width", 1));
  GA_RWHandleV3 sv(spline.addFloatTuple(GA_ATTRIB_POINT, "v", 3));
  const float swidths[4] = {0.1f, NAN, 0.3f, 0.0f};
  const UT_Vector3F svels[4] = {{1, 0, 0}, {3, 0, 0}, {0, INFINITY, 0}, {2, 3, 0}};
  for (int i = 0; i < 4; ++i) sw.set(curve->getPointOffset(i), swidths[i]), sv.set(curve->getPointOffset(i), svels[i]);
  mark(spline, curve->getMapOffset(), "curve_force");
  ASSERT_TRUE(upload(&spline));
  s = sentCurve();
  ASSERT_EQ(s.radius.size(), 32u);
  for (float r : s.radius) EXPECT_FLOAT_EQ(r, 0.2f);
  for (size_t i = 0; i < 32; ++i) expectVec(&s.vel[3 * i], UT_Vector3F(2, 1, 0), 1e-6f, "mean velocity");
}

// De Casteljau in double on a cubic Bezier's control points.
UT_Vector3D deCasteljau(const UT_Vector3D p[4], double u) {
  UT_Vector3D q[4] = {p[0], p[1], p[2], p[3]};
  for (int r = 1; r < 4; ++r)
    for (int i = 0; i < 4 - r; ++i) q[i] = q[i] * (1 - u) + q[i + 1] * u;
  return q[0];
}

// Spline samples against independent truths: a rational quadratic quarter circle lies on its
// circle, a cubic Bezier on de Casteljau's points.
TEST_F(HoudiniSolverInputForces, SplineSamplesLieOnTheCurve) {
  GU_Detail arcGeo;
  GU_PrimNURBCurve *arc = GU_PrimNURBCurve::build(&arcGeo, 3, 3);
  const double w = std::sqrt(0.5);
  const UT_Vector4 cv[3] = {{1, 0, 0, 1}, {1, 1, 0, float(w)}, {0, 1, 0, 1}};
  for (int i = 0; i < 3; ++i) arcGeo.setPos4(arc->getPointOffset(i), cv[i]);
  mark(arcGeo, arc->getMapOffset(), "curve_force");
  ASSERT_TRUE(upload(&arcGeo));
  SentCurve s = sentCurve();
  ASSERT_EQ(s.pos.size(), 3u * 24u);
  for (size_t i = 0; i < 24; ++i) {
    EXPECT_NEAR(std::hypot(s.pos[3 * i], s.pos[3 * i + 1]), 1.0, 1e-5) << i;
    EXPECT_EQ(s.pos[3 * i + 2], 0.0f);
  }
  EXPECT_NEAR(s.pos[0], 1.0f, 1e-6f);
  EXPECT_NEAR(s.pos[3 * 23 + 1], 1.0f, 1e-6f) << "the last sample at the arc's end";

  GU_Detail bezGeo;
  GU_PrimRBezCurve *bez = GU_PrimRBezCurve::build(&bezGeo, 4, 4);
  const UT_Vector3D p[4] = {{0, 0, 0}, {1, 2, 0}, {3, -1, 1}, {4, 0.5, 2}};
  for (int i = 0; i < 4; ++i) bezGeo.setPos3(bez->getPointOffset(i), UT_Vector3F(p[i]));
  ASSERT_TRUE(upload(&bezGeo));  // a plain curve: basic form
  s = sentCurve();
  ASSERT_EQ(s.form, "basic");
  ASSERT_EQ(s.pos.size(), 3u * 32u);
  for (size_t i = 0; i < 32; ++i) {
    const UT_Vector3D q = deCasteljau(p, i / 31.0);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(s.pos[3 * i + c], q[c], 1e-5) << i;
  }
}

// ---------------------------------------------------------------------------------------
// Cross-check on cooked force nodes

// Force nodes of all five types, merged on input 3 and moved downstream: the items and the
// curve the node sends are what the independent reading of the tables derives.
TEST_F(HoudiniSolverInputForces, CookedForceNodesReadAsTheTablesSay) {
  GU_Detail merged;
  const Rigid moved{0.7f, UT_Vector3F(0.3f, -0.2f, 0.5f)};
  for (int type = 0; type < 5; ++type) {
    const std::string name = "force" + std::to_string(type);
    OP_Node *force = hdk_test_host::createNode("maelo::ondrix_force", name.c_str());
    ASSERT_NE(force, nullptr);
    force->setInt("force_type", 0, 0, type);
    force->setFloat("t", 0, 0, 0.1 * type);
    force->setFloat("r", 0, 0, 20.0 * type);
    force->setFloat("strength", 0, 0, 1.5 + type);
    if (type == 4) {
      OP_Node *curves = hdk_test_host::createGeometryNode("curves");
      GU_Detail &in = hdk_test_host::geometryOf(*curves);
      polyline(in, {{0, 0, 0}, {0.5f, 0.1f, 0}, {1, 0, 0.2f}});
      polyline(in, {{0, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}}, true);
      force->setInput(0, curves);
      force->setFloat("curve_follow_scale", 0, 0, 1.25);
    }
    OP_Context context(0.0);
    const GU_Detail *cooked = dynamic_cast<SOP_Node *>(force)->getCookedGeo(context, 1);
    ASSERT_NE(cooked, nullptr);
    appendMoved(merged, *cooked, moved);
  }
  for (float scale : {1.0f, 2.5f}) {
    ASSERT_TRUE(upload(&merged, scale));
    const force_input_reader::ForceInput read = force_input_reader::readForceInput(merged, scale);
    const std::vector<OndrixForceItem> items = sentItems();
    ASSERT_EQ(items.size(), read.items.size());
    ASSERT_EQ(items.size(), 4u);
    for (size_t i = 0; i < items.size(); ++i) {
      const force_input_reader::ForceItem &r = read.items[i];
      const OndrixForceItem &it = items[i];
      EXPECT_EQ(it.type, r.type);
      expectVec(it.pos, UT_Vector3F(r.pos), 0.0f, "pos");
      expectVec(it.dir, UT_Vector3F(r.dir), 0.0f, "dir");
      EXPECT_EQ(it.use_bounds, r.use_bounds);
      EXPECT_EQ(it.bounds_radius, r.bounds_radius);
      EXPECT_EQ(it.strength, r.strength);
      EXPECT_EQ(it.drag, r.drag);
      EXPECT_EQ(it.radius, r.radius);
      EXPECT_EQ(it.core_radius, r.core_radius);
      EXPECT_EQ(it.falloff, r.falloff);
      EXPECT_EQ(it.suction, r.suction);
      EXPECT_EQ(it.freq, r.freq);
      EXPECT_EQ(it.speed, r.speed);
      EXPECT_EQ(it.octaves, r.octaves);
      EXPECT_EQ(it.affect_flip, r.affect_flip);
      EXPECT_EQ(it.affect_ww, r.affect_ww);
      EXPECT_EQ(it.ww_scale, r.ww_scale);
      // The moved primitive places the force, not the stamped attribute.
      const UT_Vector3F stamped = GA_ROHandleV3(merged.findPrimitiveAttribute("ondrix_force_pos")).get(r.prim);
      EXPECT_GT((UT_Vector3F(it.pos) - stamped).length(), 0.1f) << i;
    }

    ASSERT_TRUE(read.curve.taken);
    const SentCurve s = sentCurve();
    ASSERT_EQ(s.form, "pro");
    const force_input_reader::CurveSettings &c = read.curve;
    EXPECT_EQ(s.pro.treat_as_wind, unsigned(c.treat_as_wind));
    EXPECT_EQ(s.pro.air_resistance, c.air_resistance);
    EXPECT_EQ(s.pro.follow, c.follow);
    EXPECT_EQ(s.pro.suction, c.suction);
    EXPECT_EQ(s.pro.orbit, c.orbit);
    EXPECT_EQ(s.pro.inherit_vel, c.inherit_vel);
    EXPECT_EQ(s.pro.influence_radius, c.influence_radius);
    EXPECT_EQ(s.pro.max_speed, c.max_speed);
    EXPECT_EQ(s.pro.affect_flip, c.affect_flip);
    EXPECT_EQ(s.pro.affect_ww, c.affect_ww);
    EXPECT_EQ(s.pro.ww_scale, c.ww_scale);
    const float *tables[7] = {s.pro.lut_global, s.pro.lut_follow,       s.pro.lut_suction,    s.pro.lut_orbit,
                              s.pro.lut_vel,    s.pro.lut_radius_along, s.pro.lut_force_along};
    for (int k = 0; k < 7; ++k) {
      ASSERT_TRUE(c.lutBound[k]);
      EXPECT_EQ(std::memcmp(tables[k], c.luts[k], sizeof(c.luts[k])), 0) << k;
    }
    // The accepted curves' points, moved, in vertex order.
    std::vector<float> points;
    size_t accepted = 0;
    for (const force_input_reader::CurveCandidate &cand : read.curves) {
      if (!cand.accepted) continue;
      ++accepted;
      const GA_Primitive &prim = *merged.getPrimitive(cand.prim);
      for (GA_Size v = 0; v < prim.getVertexCount(); ++v)
        for (int k = 0; k < 3; ++k) points.push_back(prim.getPos3(v)[k]);
    }
    EXPECT_EQ(accepted, 2u);
    EXPECT_EQ(s.pos, points);
    EXPECT_EQ(s.a.size(), 2u + 4u) << "an open curve of 3 points and a closed one of 4";
  }
}

// ---------------------------------------------------------------------------------------
// Host memory

TEST_F(HoudiniSolverInputForces, OutOfHostMemoryIsAnErrorAndStopsTheUpload) {
  // A polygon of 200,000 vertices: one curve sample per vertex.
  GU_Detail dense;
  std::vector<UT_Vector3F> ring;
  for (int i = 0; i < 200000; ++i) ring.emplace_back(std::cos(i * 1e-4f), std::sin(i * 1e-4f), 0);
  polyline(dense, ring, true);
  SOP_OndrixSolver *node = rebuiltSolver();
  host_allocation::failAbove(1 << 20);
  const bool ok = node->uploadInputForces(0, &dense);
  host_allocation::failAbove(0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(hdk_test_host::errors(*node), std::vector<std::string>{"Not enough memory to read the forces on Input 3."});
  EXPECT_TRUE(core_shim::calls().empty()) << "nothing was sent";
  // With memory the same input goes through.
  EXPECT_TRUE(node->uploadInputForces(0, &dense));
  EXPECT_EQ(sentCurve().pos.size(), 3u * 200000u);
}

TEST_F(HoudiniSolverInputForces, OutOfHostMemoryLeavesTheGuidesOut) {
  GU_Detail dense;
  std::vector<UT_Vector3F> ring;
  for (int i = 0; i < 200000; ++i) ring.emplace_back(std::cos(i * 1e-4f), std::sin(i * 1e-4f), 0);
  dense.newPrimitiveGroup("ondrix_guides")->addOffset(polyline(dense, ring, true));
  SOP_OndrixSolver *node = solver();
  GU_Detail &out = Access::output(*node);
  out.clearAndDestroy();
  out.appendPointBlock(3);
  host_allocation::failAbove(1 << 20);
  node->appendInputForceGuides(&dense);
  host_allocation::failAbove(0);
  EXPECT_EQ(hdk_test_host::warnings(*node),
            std::vector<std::string>{"Not enough memory to copy the force guides of Input 3."});
  EXPECT_EQ(out.getNumPoints(), 3);
  EXPECT_EQ(out.getNumPrimitives(), 0);
  EXPECT_EQ(out.findPointAttribute("Cd"), nullptr);
  EXPECT_EQ(out.findPrimitiveGroup("ondrix_guides"), nullptr);
  node->appendInputForceGuides(&dense);
  EXPECT_EQ(out.getNumPoints(), 3 + 200000);
}

// ---------------------------------------------------------------------------------------
// Vector-field slots

// The velocity slot gets its grid with the coverage mask, the force slot without one.
TEST_F(HoudiniSolverInputForces, SlotsAreSentFromTheirFields) {
  GU_Detail in3;
  addBoxField(in3, "vel", openvdb::Vec3f(1, 2, 3), 0.05, 0.1, 0.3);
  addBoxField(in3, "force", openvdb::Vec3f(0, -4, 0), 0.05, 0.1, 0.3);
  ASSERT_TRUE(upload(&in3));
  const std::vector<core_shim::Call> slots = core_shim::callsOf("ondrix_set_vector_field");
  ASSERT_EQ(slots.size(), 2u);
  for (int s = 0; s < 2; ++s) {
    const core_shim::Call &c = slots[s];
    EXPECT_EQ(c.args, std::vector<double>{double(s)});
    const OndrixVectorFieldDesc d = core_shim::recordAs<OndrixVectorFieldDesc>(c);
    EXPECT_EQ(d.struct_size, 64u);
    EXPECT_FLOAT_EQ(d.voxel_size, 0.05f);
    // Voxels 2..5 fill [0.075, 0.275]; the velocity's box grows by a voxel on each side.
    const int n = s == 0 ? 6 : 4;
    EXPECT_EQ(d.nx, n);
    EXPECT_EQ(d.ny, n);
    EXPECT_EQ(d.nz, n);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(d.origin[a], s == 0 ? 0.025f : 0.075f, 1e-6f);
    const size_t cells = size_t(n) * n * n;
    for (int k = 0; k < 3; ++k) ASSERT_EQ(core_shim::arrayAs<float>(c, k).size(), cells) << s;
    EXPECT_EQ(core_shim::arrayGiven(c, 3), s == 0) << "a mask for the velocity slot only";
    if (s == 0) EXPECT_EQ(core_shim::arrayAs<float>(c, 3).size(), cells);
    // A cell in the middle holds the field.
    const size_t mid = size_t(n / 2) + size_t(n) * (size_t(n / 2) + size_t(n) * size_t(n / 2));
    const float want[2][3] = {{1, 2, 3}, {0, -4, 0}};
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(core_shim::arrayAs<float>(c, k)[mid], want[s][k]);
  }

  // The fields are cut to the fluid's box, not to the displayed one (which a played-back or
  // disabled node rewrites).
  for (int a = 0; a < 3; ++a) Access::domainMin(*node_)[a] = 10.0f, Access::domainMax(*node_)[a] = 12.0f;
  ASSERT_TRUE(upload(&in3));
  for (const core_shim::Call &c : core_shim::callsOf("ondrix_set_vector_field")) EXPECT_FALSE(c.record.empty());

  // Cleared: fields off, no input 3, nothing usable.
  GU_Detail unusable;
  addBoxField(unusable, "velocity", openvdb::Vec3f(1), 0.05, 0.1, 0.3);
  struct Case {
    const char *what;
    const GU_Detail *in3;
    bool fields;
  } cases[] = {{"fields off", &in3, false}, {"no input 3", nullptr, true}, {"nothing usable", &unusable, true}};
  for (const Case &c : cases) {
    node_->setInt("enable_vdb_fields", 0, 0, c.fields);
    ASSERT_TRUE(upload(c.in3)) << c.what;
    const std::vector<core_shim::Call> cleared = core_shim::callsOf("ondrix_set_vector_field");
    ASSERT_EQ(cleared.size(), 2u) << c.what;
    for (const core_shim::Call &call : cleared) EXPECT_TRUE(call.record.empty()) << c.what;
  }
}

// A refused velocity slot: the core's text, no force slot, false; out of host memory likewise
// with the node's own text.
TEST_F(HoudiniSolverInputForces, RefusedOrUnaffordableSlotsStopTheUpload) {
  GU_Detail in3;
  addBoxField(in3, "vel", openvdb::Vec3f(1), 0.001, 0.0, 0.4);
  addBoxField(in3, "force", openvdb::Vec3f(1), 0.05, 0.0, 0.4);
  SOP_OndrixSolver *node = rebuiltSolver();
  core_shim::failNext("ondrix_set_vector_field");
  EXPECT_FALSE(node->uploadInputForces(0, &in3));
  EXPECT_EQ(hdk_test_host::errors(*node), std::vector<std::string>{ondrix_get_last_error()});
  EXPECT_EQ(core_shim::callsOf("ondrix_set_vector_field").size(), 1u);

  SOP_OndrixSolver *poor = rebuiltSolver();
  host_allocation::failAbove(100 << 10);  // the velocity grid of 48^3 cells needs 442 KiB per array
  const bool ok = poor->uploadInputForces(0, &in3);
  host_allocation::failAbove(0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(hdk_test_host::errors(*poor),
            std::vector<std::string>{"Not enough memory to sample the vector fields on Input 3."});
  EXPECT_TRUE(core_shim::callsOf("ondrix_set_vector_field").empty());
}

// ---------------------------------------------------------------------------------------
// Reaching the liquid

// A node whose fluid fills a 1 m box of 20^3 cells, without gravity, holding a 0.4 m block
// of liquid in its middle; forces come from input 3 before every frame, as the cook sends
// them.
class HoudiniSolverForcesOnLiquid : public HoudiniSolverInputForces {
 protected:
  SOP_OndrixSolver *liquidSolver(const char *name) {
    SOP_OndrixSolver *node = boxSolver(1.0, 0.05, name);
    node->setInt("enable_gravity", 0, 0, 0);
    EXPECT_TRUE(node->rebuildSimulation(0, kFps, nullptr, nullptr, nullptr, nullptr)) << ondrix_get_last_error();
    // The block as the source's initial fill; the fluid starts again with it.
    OndrixEmitterDesc block;
    std::memset(&block, 0, sizeof(block));
    ondrix_default_emitter_desc(&block);
    for (int i = 0; i < 3; ++i) block.center[i] = 0.5f, block.half_extents[i] = 0.2f;
    block.continuous = 0;
    const auto source = static_cast<OndrixSourceHandle>(const_cast<void *>(Access::simHandles(*node)[0]));
    EXPECT_EQ(ondrix_source_add_emitter(source, &block), ONDRIX_OK) << ondrix_get_last_error();
    EXPECT_EQ(ondrix_flip_reset(Access::fluid(*node), nullptr), ONDRIX_OK) << ondrix_get_last_error();
    EXPECT_EQ(ondrix_flip_step_frame(Access::fluid(*node), 0, kDt), ONDRIX_OK) << ondrix_get_last_error();
    return node;
  }
  // Steps `frames` frames from `first` on, sending input 3 before each.
  static void run(SOP_OndrixSolver &node, const GU_Detail *in3, int frames, int first = 1) {
    for (int f = first; f < first + frames; ++f) {
      ASSERT_TRUE(node.uploadInputForces(f * kDt, in3)) << hdk_test_host::errors(node).back();
      ASSERT_EQ(ondrix_flip_step_frame(Access::fluid(node), f, kDt), ONDRIX_OK) << ondrix_get_last_error();
    }
  }
  // Mean position and velocity of every particle, and each particle's position by its id.
  struct Means {
    int64_t count = 0;
    UT_Vector3D pos{0, 0, 0}, vel{0, 0, 0};
    std::unordered_map<uint64_t, UT_Vector3D> byId;
  };
  // The mean displacement from `start` of the particles present at both times.
  static UT_Vector3D displacement(const Means &start, const Means &end) {
    UT_Vector3D sum(0, 0, 0);
    int64_t n = 0;
    for (const auto &p : end.byId) {
      const auto it = start.byId.find(p.first);
      if (it == start.byId.end()) continue;
      sum += p.second - it->second;
      ++n;
    }
    EXPECT_GT(n, start.count / 2) << "most particles live through";
    return n > 0 ? sum / double(n) : sum;
  }
  static Means means(const SOP_OndrixSolver &node) {
    OndrixViewportDownloadDesc request;
    ondrix_default_viewport_download_desc(&request);
    request.full_download = 1;
    request.channel_flags = ONDRIX_VIEW_POS | ONDRIX_VIEW_VEL | ONDRIX_VIEW_ID;
    OndrixHostParticleView view;
    std::memset(&view, 0, sizeof(view));
    view.struct_size = sizeof(view);
    Means m;
    EXPECT_EQ(ondrix_download_viewport_thinned(Access::fluid(node), &request, &view), ONDRIX_OK)
        << ondrix_get_last_error();
    if (view.count <= 0 || !view.pos_xyz || !view.vel_xyz) return m;
    m.count = view.count;
    for (int64_t i = 0; i < view.count; ++i) {
      const UT_Vector3D p(view.pos_xyz[3 * i], view.pos_xyz[3 * i + 1], view.pos_xyz[3 * i + 2]);
      m.pos += p;
      for (int c = 0; c < 3; ++c) m.vel[c] += view.vel_xyz[3 * i + c];
      if (view.ids) m.byId[view.ids[i]] = p;
    }
    m.pos = m.pos / double(view.count);
    m.vel = m.vel / double(view.count);
    return m;
  }
  // The cooked output of a force node of the given type, set up by `configure`.
  const GU_Detail &forceNode(const char *name, int type, const std::function<void(OP_Node &)> &configure) {
    OP_Node *force = hdk_test_host::createNode("maelo::ondrix_force", name);
    force->setInt("force_type", 0, 0, type);
    configure(*force);
    OP_Context context(0.0);
    return *dynamic_cast<SOP_Node *>(force)->getCookedGeo(context, 1);
  }
};

// A wind along +x of speed 2 and drag 1: the liquid relaxes toward it as 2 (1 - e^(-drag t)),
// twice as fast at input force scale 2, and not at all with input forces off.
TEST_F(HoudiniSolverForcesOnLiquid, WindDrivesTheLiquid) {
  const GU_Detail &wind = forceNode("wind", 0, [](OP_Node &f) {
    f.setFloat("t", 0, 0, 0.5), f.setFloat("t", 1, 0, 0.5), f.setFloat("t", 2, 0, 0.5);
    f.setFloat("r", 1, 0, 90);  // +Z turned onto +X
    f.setFloat("strength", 0, 0, 2);
    f.setFloat("wind_drag", 0, 0, 1);
  });
  const double t = 6 * kDt;
  struct Case {
    float scale;
    bool enabled;
    double expected;
  } cases[] = {{1, true, 2 * (1 - std::exp(-t))}, {2, true, 2 * (1 - std::exp(-2 * t))}, {1, false, 0}};
  int n = 0;
  for (const Case &c : cases) {
    SOP_OndrixSolver *node = liquidSolver(("liquid" + std::to_string(n++)).c_str());
    node->setFloat("input_force_scale", 0, 0, c.scale);
    node->setInt("enable_input_forces", 0, 0, c.enabled);
    run(*node, &wind, 6);
    const Means m = means(*node);
    ASSERT_GT(m.count, 1000);
    if (c.enabled)
      EXPECT_NEAR(m.vel[0], c.expected, 0.05 * c.expected) << c.scale;
    else
      EXPECT_LT(std::fabs(m.vel[0]), 0.01);
    EXPECT_LT(std::fabs(m.vel[1]) + std::fabs(m.vel[2]), 0.01) << c.scale;
  }
}

// A plain polyline through the block pulls the liquid along it, in its point order.
TEST_F(HoudiniSolverForcesOnLiquid, PlainCurveFollowsItsDirection) {
  for (bool reversed : {false, true}) {
    GU_Detail line;
    std::vector<UT_Vector3F> pts = {{0.1f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.9f, 0.5f, 0.5f}};
    if (reversed) std::reverse(pts.begin(), pts.end());
    polyline(line, pts);
    SOP_OndrixSolver *node = liquidSolver(reversed ? "reversed" : "forward");
    run(*node, &line, 6);
    const Means m = means(*node);
    if (reversed)
      EXPECT_LT(m.vel[0], -0.05);
    else
      EXPECT_GT(m.vel[0], 0.05);
  }
}

// A uniform acceleration field of (3, 0, 0) over the whole box: the liquid speeds up as 3 t,
// backwards at VDB force scale -1. Its particles move 1.5 t^2 as the solver integrates it:
// one substep a frame, each moving by the velocity after that substep's acceleration, gives
// a dt^2 n (n + 1) / 2 after n frames, 7/6 of 1.5 t^2 at n = 6.
TEST_F(HoudiniSolverForcesOnLiquid, ForceFieldAcceleratesTheLiquid) {
  GU_Detail in3;
  addBoxField(in3, "force", openvdb::Vec3f(3, 0, 0), 0.1, -0.1, 1.1);
  const double t = 6 * kDt;
  for (float scale : {1.0f, -1.0f}) {
    SOP_OndrixSolver *node = liquidSolver(scale > 0 ? "pushed" : "pulled");
    node->setFloat("vdb_force_scale", 0, 0, scale);
    const Means start = means(*node);
    run(*node, &in3, 6);
    const Means end = means(*node);
    EXPECT_NEAR(end.vel[0], scale * 3 * t, 0.05 * 3 * t) << scale;
    const double moved = scale * 3.0 * kDt * kDt * 6 * 7 / 2;
    EXPECT_NEAR(displacement(start, end)[0], moved, 0.05 * std::fabs(moved)) << scale;
  }
}

// A velocity field of (1, 0, 0) over the block at blend 1: the liquid takes its speed within
// three frames and never exceeds it; with fields off it stays at rest.
TEST_F(HoudiniSolverForcesOnLiquid, VelocityFieldCarriesTheLiquid) {
  GU_Detail in3;
  addBoxField(in3, "vel", openvdb::Vec3f(1, 0, 0), 0.05, 0.1, 0.95);  // the block and where it goes
  for (bool fields : {true, false}) {
    SOP_OndrixSolver *node = liquidSolver(fields ? "carried" : "still");
    node->setFloat("vdb_vel_blend", 0, 0, 1.0);
    node->setInt("enable_vdb_fields", 0, 0, fields);
    for (int f = 1; f <= 3; ++f) {
      run(*node, &in3, 1, f);
      const Means m = means(*node);
      if (fields)
        EXPECT_LE(m.vel[0], 1.01) << f;
      else
        EXPECT_LT(std::fabs(m.vel[0]), 0.01) << f;
      if (fields && f == 3) EXPECT_GE(m.vel[0], 0.9);
    }
  }
}

}  // namespace
