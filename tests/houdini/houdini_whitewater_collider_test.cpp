// The whitewater node's collider on input 1, seen at the C boundary: the mesh record from the
// bounded settings, a still collider sent once and a moved one every time, the distance grid
// of an external source sampled on the external domain (OpenVDB's box sampler at the cell
// centres), nothing for a volume with the live or .oxc source, clearing once when the collider
// goes, and a refused call reported with the core's text and tried again; and the collider
// acting on the whitewater, cooked behind a solver on its live fluid and on its points.
#include <cmath>
#include <functional>
#include <string>

#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimPoly.h>
#include <GU/GU_PrimVDB.h>
#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/LevelSetSphere.h>
#include "openvdb_grid_instances.h"

#include "solver/SOP_OndrixSolver.h"
#include "houdini_solver_sim_support.h"
#include "houdini_whitewater_access.h"

namespace {

using Maelo_Ondrix::SOP_OndrixWhitewater;
using Access = Maelo_Ondrix::SOP_OndrixWhitewaterTestAccess;

const char *const kMesh = "ondrix_ww_set_collider_mesh";
const char *const kGrid = "ondrix_ww_set_collider_sdf_grid";

class HoudiniWhitewaterCollider : public SolverSimSession {
 protected:
  void SetUp() override {
    SolverSimSession::SetUp();
    node = whitewater("ww");
    ASSERT_TRUE(node->ensureWhitewater()) << ondrix_get_last_error();
    core_shim::clear();
  }
  SOP_OndrixWhitewater *whitewater(const char *name) {
    return dynamic_cast<SOP_OndrixWhitewater *>(hdk_test_host::createNode("maelo::ondrix_whitewater", name));
  }
  bool upload(const GU_Detail *in1, bool external) { return Access::uploadColliderInput(*node, 0, in1, external); }
  static size_t sent(const char *call) { return core_shim::callsOf(call).size(); }
  std::vector<std::string> errors() const { return hdk_test_host::errors(*node); }

  SOP_OndrixWhitewater *node = nullptr;
};

// A value past the parameter's hard range, as an expression the host evaluates.
auto expression(const char *token, const char *expr) {
  return [=](SOP_OndrixWhitewater &n) { n.setString(expr, CH_OLD_EXPRESSION, token, 0, 0); };
}

// A level-set sphere named "collision" on the detail.
openvdb::FloatGrid::Ptr addSphere(GU_Detail &g, float radius, const openvdb::Vec3f &centre) {
  openvdb::FloatGrid::Ptr sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(radius, centre, 0.02f, 3.0f);
  sphere->setName("collision");
  GU_PrimVDB::buildFromGrid(g, sphere);
  return sphere;
}

TEST_F(HoudiniWhitewaterCollider, MeshRecordFromTheBoundedSettings) {
  struct Case {
    const char *name;
    std::function<void(SOP_OndrixWhitewater &)> parms;
    bool withVelocity;
    float padding, shell, velScale;
    uint32_t invert;
  };
  const Case cases[] = {
      {"defaults", [](SOP_OndrixWhitewater &) {}, false, 0, 0, 1, 0},
      {"padding 5 as 4", expression("collider_padding", "5"), false, 4, 0,
       1, 0},
      {"padding -3 as -2", expression("collider_padding", "-3"), false, -2,
       0, 1, 0},
      {"velocity scale 10 as 3", expression("collider_vel_scale", "10"),
       false, 0, 0, 3, 0},
      {"shell -1 as 0", expression("collider_shell_thickness", "-1"), false,
       0, 0, 1, 0},
      {"shell and padding in range",
       [](SOP_OndrixWhitewater &n) {
         n.setFloat("collider_shell_thickness", 0, 0, 1.5);
         n.setFloat("collider_padding", 0, 0, 0.5);
       },
       false, 0.5f, 1.5f, 1, 0},
      {"invert", [](SOP_OndrixWhitewater &n) { n.setInt("collider_invert", 0, 0, 1); }, false, 0, 0, 1, 1},
      {"point velocities", [](SOP_OndrixWhitewater &) {}, true, 0, 0, 1, 0},
  };
  int serial = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    node = whitewater(("case" + std::to_string(serial++)).c_str());
    ASSERT_TRUE(node->ensureWhitewater());
    c.parms(*node);
    GU_Detail collider;
    addBox(collider, {0, 0, 0}, {1, 1, 1});
    if (c.withVelocity) {
      GA_RWHandleV3 v(collider.addFloatTuple(GA_ATTRIB_POINT, "v", 3));
      for (GA_Offset off = 0; off < 8; ++off) v.set(off, UT_Vector3(1, 2, 3));
    }
    core_shim::clear();
    ASSERT_TRUE(upload(&collider, false)) << ondrix_get_last_error();
    ASSERT_EQ(sent(kMesh), 1u);
    EXPECT_EQ(sent(kGrid), 0u);
    const auto desc = core_shim::recordAs<OndrixColliderMeshDesc>(core_shim::callsOf(kMesh)[0]);
    EXPECT_EQ(desc.num_vertices, 8u);
    EXPECT_EQ(desc.num_triangles, 12u);
    EXPECT_EQ(desc.padding, c.padding);
    EXPECT_EQ(desc.shell_thickness, c.shell);
    EXPECT_EQ(desc.vel_scale, c.velScale);
    EXPECT_EQ(desc.invert, c.invert);
    EXPECT_EQ(desc.vel_xyz != nullptr, c.withVelocity);
    EXPECT_EQ(core_shim::callsOf(kMesh)[0].result, ONDRIX_OK);
    EXPECT_TRUE(errors().empty());
    hdk_test_host::destroyNode(node);
  }
}

// A still collider is sent once; moved points (a new P data id), a changed setting, a
// reversed or deleted face send it again.
TEST_F(HoudiniWhitewaterCollider, StillColliderIsSentOnceAndAMovedOneEveryTime) {
  GU_Detail collider;
  addBox(collider, {0, 0, 0}, {1, 1, 1});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(upload(&collider, false));
  EXPECT_EQ(sent(kMesh), 1u);
  for (int i = 0; i < 3; ++i) {
    collider.setPos3(GA_Offset(0), collider.getPos3(GA_Offset(0)) + UT_Vector3(0, 0, -0.01f));
    collider.getP()->bumpDataId();
    ASSERT_TRUE(upload(&collider, false));
  }
  EXPECT_EQ(sent(kMesh), 4u);
  node->setFloat("collider_padding", 0, 0, 1.0);
  ASSERT_TRUE(upload(&collider, false));
  ASSERT_TRUE(upload(&collider, false));
  EXPECT_EQ(sent(kMesh), 5u);

  // Unmoved points: a reversed face (the topology's data id), then a deleted one (the
  // primitive list's) are sent again.
  GEO_Primitive *face = collider.getGEOPrimitive(collider.primitiveOffset(0));
  const GA_Offset corner1 = face->getPointOffset(1);
  face->setPointOffset(1, face->getPointOffset(3));
  face->setPointOffset(3, corner1);
  collider.bumpDataIdsForAddOrRemove(false, true, false);
  ASSERT_TRUE(upload(&collider, false));
  EXPECT_EQ(sent(kMesh), 6u);
  collider.destroyPrimitiveOffset(collider.primitiveOffset(5));
  collider.bumpDataIdsForAddOrRemove(false, true, true);
  ASSERT_TRUE(upload(&collider, false));
  ASSERT_TRUE(upload(&collider, false));
  ASSERT_EQ(sent(kMesh), 7u);
  EXPECT_EQ(core_shim::recordAs<OndrixColliderMeshDesc>(core_shim::callsOf(kMesh)[6]).num_triangles, 10u);
  EXPECT_EQ(sent(kGrid), 0u);
  EXPECT_EQ(Access::collider(*node).dataId, static_cast<int64>(collider.getP()->getDataId()));
}

// Polygons and a distance volume with an external source load both, the grid on the
// external domain's cells with OpenVDB's box-sampled distances; a point_dx change samples it
// again and sends the mesh again; a switch to the live or .oxc source clears the grid once.
TEST_F(HoudiniWhitewaterCollider, ExternalSourceLoadsTheMeshAndTheSampledGrid) {
  const auto liquid = boxDetail({0, 0, 0}, {1, 0.5f, 1});
  GU_Detail collider;
  addBox(collider, {0.2f, 0, 0.2f}, {0.4f, 0.2f, 0.4f});
  const openvdb::FloatGrid::Ptr sphere = addSphere(collider, 0.25f, {0.6f, 0.2f, 0.6f});
  auto domain = [&] {
    Access::computeExternalDomain(*node, 0, false, liquid.get(), &collider, false, 0, false, false, nullptr, nullptr);
    return Access::domain(*node);
  };
  // The grid sent last, checked against the domain and the sphere.
  auto expectSampledGrid = [&](const Access::Domain &d) {
    core_shim::Call call;
    ASSERT_TRUE(core_shim::lastCall(kGrid, call));
    EXPECT_EQ(call.args, (std::vector<double>{1, 0, 0, 0, double(d.n[0]), double(d.n[1]), double(d.n[2])}));
    const std::vector<float> sdf = core_shim::arrayAs<float>(call, 0);
    ASSERT_EQ(sdf.size(), size_t(d.n[0]) * d.n[1] * d.n[2]);
    const auto accessor = sphere->getConstAccessor();
    size_t inside = 0;
    for (int k = 0; k < d.n[2]; ++k)
      for (int j = 0; j < d.n[1]; ++j)
        for (int i = 0; i < d.n[0]; ++i) {
          const openvdb::Vec3d world(d.origin[0] + (i + 0.5) * double(d.dx), d.origin[1] + (j + 0.5) * double(d.dx),
                                     d.origin[2] + (k + 0.5) * double(d.dx));
          const float want = openvdb::tools::BoxSampler::sample(accessor, sphere->worldToIndex(world));
          ASSERT_NEAR(sdf[i + size_t(d.n[0]) * (j + size_t(d.n[1]) * k)], want, 1e-5) << i << "," << j << "," << k;
          inside += want < 0;
        }
    EXPECT_GT(inside, 0u);
  };

  const Access::Domain first = domain();
  ASSERT_TRUE(upload(&collider, true)) << ondrix_get_last_error();
  EXPECT_EQ(sent(kMesh), 1u);
  ASSERT_EQ(sent(kGrid), 1u);
  expectSampledGrid(first);
  const auto desc = core_shim::recordAs<OndrixColliderMeshDesc>(core_shim::callsOf(kMesh)[0]);
  EXPECT_EQ(desc.num_triangles, 12u);
  EXPECT_TRUE((Access::collider(*node).mesh && Access::collider(*node).sdf));
  ASSERT_TRUE(upload(&collider, true));
  EXPECT_EQ(core_shim::calls().size(), 2u);

  node->setFloat("point_dx", 0, 0, 0.04);
  const Access::Domain coarser = domain();
  ASSERT_NE(coarser.n[0], first.n[0]);
  ASSERT_TRUE(upload(&collider, true));
  EXPECT_EQ(sent(kMesh), 2u);
  ASSERT_EQ(sent(kGrid), 2u);
  expectSampledGrid(coarser);

  // Live or .oxc source from here, input 1 unchanged: the grid is cleared once.
  core_shim::clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(upload(&collider, false));
  ASSERT_EQ(sent(kGrid), 1u);
  EXPECT_EQ(core_shim::callsOf(kGrid)[0].args, (std::vector<double>{0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(Access::collider(*node).mesh);
  EXPECT_FALSE(Access::collider(*node).sdf);
}

// A volume alone with the live or .oxc source loads nothing; turning the collider off (or an
// empty or absent input 1) clears what was loaded once, then sends nothing.
TEST_F(HoudiniWhitewaterCollider, NothingLoadedOrClearedOnce) {
  GU_Detail volumeOnly;
  addSphere(volumeOnly, 0.25f, {0, 0, 0});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(upload(&volumeOnly, false));
  EXPECT_TRUE(core_shim::calls().empty());
  EXPECT_FALSE(Access::collider(*node).mesh || Access::collider(*node).sdf);

  GU_Detail collider;
  addBox(collider, {0, 0, 0}, {0.4f, 0.2f, 0.4f});
  addSphere(collider, 0.25f, {0.6f, 0.2f, 0.6f});
  Access::computeExternalDomain(*node, 0, true, nullptr, &collider, false, 0, false, false, nullptr, nullptr);
  const GU_Detail empty;
  const struct {
    const char *name;
    std::function<void()> off, on;
    const GU_Detail *input;
  } ways[] = {
      {"use_input_collider off", [&] { node->setInt("use_input_collider", 0, 0, 0); },
       [&] { node->setInt("use_input_collider", 0, 0, 1); }, &collider},
      {"input 1 empty", [] {}, [] {}, &empty},
      {"input 1 absent", [] {}, [] {}, nullptr},
  };
  for (const auto &way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(upload(&collider, true));
    ASSERT_TRUE((Access::collider(*node).mesh && Access::collider(*node).sdf));
    core_shim::clear();
    way.off();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(upload(way.input, true));
    ASSERT_EQ(core_shim::calls().size(), 2u);
    EXPECT_TRUE(core_shim::callsOf(kMesh)[0].record.empty());
    EXPECT_EQ(core_shim::callsOf(kGrid)[0].args[0], 0.0);
    EXPECT_FALSE(Access::collider(*node).mesh || Access::collider(*node).sdf);
    EXPECT_EQ(Access::collider(*node).dataId, -1);
    way.on();
  }
  EXPECT_TRUE(errors().empty());
}

// A refused call posts the core's text and keeps the flags and the stored id; the next call
// sends again.
TEST_F(HoudiniWhitewaterCollider, RefusedCallsAreReportedAndTriedAgain) {
  GU_Detail collider;
  addBox(collider, {0, 0, 0}, {0.4f, 0.2f, 0.4f});
  addSphere(collider, 0.25f, {0.6f, 0.2f, 0.6f});
  Access::computeExternalDomain(*node, 0, true, nullptr, &collider, false, 0, false, false, nullptr, nullptr);

  core_shim::failNext(kMesh);
  EXPECT_FALSE(upload(&collider, true));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], ondrix_get_last_error());
  EXPECT_FALSE(errors()[0].empty());
  EXPECT_FALSE(Access::collider(*node).mesh || Access::collider(*node).sdf);
  EXPECT_EQ(Access::collider(*node).dataId, -1);
  ASSERT_TRUE(upload(&collider, true));
  const int64 stored = Access::collider(*node).dataId;
  EXPECT_GE(stored, 0);

  // Moved, then the grid refused: both stay loaded under the old id, and both go again.
  collider.setPos3(GA_Offset(0), UT_Vector3(0, -0.01f, 0));
  collider.getP()->bumpDataId();
  core_shim::clear();
  core_shim::failNext(kGrid);
  EXPECT_FALSE(upload(&collider, true));
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_EQ(errors()[1], ondrix_get_last_error());
  EXPECT_TRUE((Access::collider(*node).mesh && Access::collider(*node).sdf));
  EXPECT_EQ(Access::collider(*node).dataId, stored);
  ASSERT_TRUE(upload(&collider, true));
  EXPECT_EQ(sent(kMesh), 2u);
  EXPECT_EQ(sent(kGrid), 2u);

  // A refused clear keeps both loaded; the next call clears them.
  node->setInt("use_input_collider", 0, 0, 0);
  core_shim::clear();
  core_shim::failNext(kMesh);
  EXPECT_FALSE(upload(&collider, true));
  EXPECT_EQ(errors().size(), 3u);
  EXPECT_TRUE((Access::collider(*node).mesh && Access::collider(*node).sdf));
  ASSERT_TRUE(upload(&collider, true));
  EXPECT_FALSE(Access::collider(*node).mesh || Access::collider(*node).sdf);
  EXPECT_EQ(sent(kMesh), 2u);
  EXPECT_EQ(sent(kGrid), 1u);

  // No whitewater object: false, nothing posted, nothing called.
  SOP_OndrixWhitewater *bare = whitewater("bare");
  core_shim::clear();
  EXPECT_FALSE(Access::uploadColliderInput(*bare, 0, &collider, true));
  EXPECT_TRUE(hdk_test_host::errors(*bare).empty());
  EXPECT_TRUE(core_shim::calls().empty());
}

}  // namespace

namespace {

// Point-frames of whitewater inside and outside a box over a run of cooks.
struct PointFrames {
  int64 inside = 0, outside = 0;
};

// The node's collider acts on the whitewater whatever its source. A plate across the top of
// the dam-break tank's far wall, given to the whitewater nodes alone, lies where the splash
// climbs the wall: the liquid never met it and runs through it. Behind the solver, on its
// live fluid and on its points, the plate keeps the whitewater out and leaves the whitewater
// around it as it was without the plate.
TEST_F(HoudiniWhitewaterCollider, OwnColliderActsWhateverTheSource) {
  Maelo_Ondrix::SOP_OndrixSolver *solver = damBreakTank();
  const UT_Vector3F lo(0.9f, 0.15f, 0.0f), hi(1.0f, 0.2f, 0.2f);
  OP_Node *plate = hdk_test_host::createGeometryNode("plate");
  addBox(hdk_test_host::geometryOf(*plate), lo, hi);
  struct Run {
    const char *name;
    int source;  // source_mode: 1 live, 3 host points
    bool plate;
    SOP_OndrixWhitewater *node;
    PointFrames frames;
  };
  Run runs[] = {{"live", 1, false, nullptr, {}},
                {"live, plate", 1, true, nullptr, {}},
                {"points", 3, false, nullptr, {}},
                {"points, plate", 3, true, nullptr, {}}};
  int index = 0;
  for (Run &r : runs) {
    r.node = whitewater(("ww" + std::to_string(index++)).c_str());
    r.node->setInput(0, solver);
    if (r.plate) r.node->setInput(1, plate);
    r.node->setInt("source_mode", 0, 0, r.source);
    r.node->setFloat("ww_emission_scale", 0, 0, 50);
    r.node->setFloat("vp_ww_pct", 0, 0, 100);
  }
  for (int frame = 1; frame <= 16; ++frame) {
    OP_Context context((frame - 1) / 24.0);
    ASSERT_TRUE(solver->cook(context));
    for (Run &r : runs) {
      SCOPED_TRACE(r.name);
      r.node->forceRecook();
      ASSERT_TRUE(r.node->cook(context));
      ASSERT_TRUE(hdk_test_host::errors(*r.node).empty()) << hdk_test_host::errors(*r.node)[0];
      const GU_Detail &out = Access::output(*r.node);
      for (GA_Index i = 0; i < out.getNumPoints(); ++i) {
        const UT_Vector3 p = out.getPos3(out.pointOffset(i));
        const bool in = p.x() > lo.x() && p.x() < hi.x() && p.y() > lo.y() && p.y() < hi.y() && p.z() > lo.z() &&
                        p.z() < hi.z();
        ++(in ? r.frames.inside : r.frames.outside);
      }
    }
  }
  for (int source = 0; source < 2; ++source) {
    const Run &without = runs[2 * source], &with = runs[2 * source + 1];
    SCOPED_TRACE(with.name);
    RecordProperty(std::string(with.name) + ": inside, outside",
                   std::to_string(with.frames.inside) + ", " + std::to_string(with.frames.outside) + " (without: " +
                       std::to_string(without.frames.inside) + ", " + std::to_string(without.frames.outside) + ")");
    ASSERT_GT(without.frames.inside, 200);
    EXPECT_LE(with.frames.inside, without.frames.inside / 100);
    EXPECT_GE(with.frames.outside, without.frames.outside / 2);
    EXPECT_LE(with.frames.outside, 2 * without.frames.outside);
  }
}

}  // namespace
