// The mesher node's output and status: which attributes a mesh view gives under the node's
// switches, the colour rules (mask gradients, the five speed and three vorticity sources in
// order, nearest-point colours against a brute-force search), the triangles' winding, the
// telemetry's four forms and when the parameter is written, the colour download from the
// solver's fluid, the oversampling warning, and the failures that leave the output as it was.
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include <GA/GA_ElementGroup.h>
#include <GEO/GEO_Primitive.h>
#include <SOP/SOP_Error.h>

#include "common/OndrixColorRamps.h"
#include "houdini_mesher_support.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A view of n vertices on a line with one triangle per three vertices; its arrays owned here.
struct TestView {
  std::vector<float> pos, nrm, vel, speed, mask;
  std::vector<uint32_t> tri;
  explicit TestView(int n = 4) {
    for (int i = 0; i < n; ++i) {
      pos.insert(pos.end(), {float(i), float(i % 2), 0.0f});
      nrm.insert(nrm.end(), {0.0f, 0.0f, 1.0f});
      vel.insert(vel.end(), {3.0f * i, 4.0f * i, 0.0f});  // speed 5 i
      speed.push_back(0.5f + i);
      mask.push_back(0.25f * i);
    }
    for (int t = 0; t + 2 < n; t += 3) tri.insert(tri.end(), {uint32_t(t), uint32_t(t + 1), uint32_t(t + 2)});
    if (tri.empty()) tri = {0, 1, 2};
  }
  OndrixMeshHostView view(bool normals = true, bool velocities = true, bool speeds = true, bool smooth = true) const {
    OndrixMeshHostView v;
    std::memset(&v, 0, sizeof(v));
    v.struct_size = sizeof(v);
    v.vertex_count = static_cast<uint32_t>(pos.size() / 3);
    v.triangle_count = static_cast<uint32_t>(tri.size() / 3);
    v.positions_xyz = pos.data();
    v.normals_xyz = normals ? nrm.data() : nullptr;
    v.velocities_xyz = velocities ? vel.data() : nullptr;
    v.speeds = speeds ? speed.data() : nullptr;
    v.smooth_mask = smooth ? mask.data() : nullptr;
    v.tri_indices = tri.data();
    return v;
  }
};

UT_Vector3 colourAt(const GU_Detail &gdp, GA_Index i) {
  return GA_ROHandleV3(gdp.findPointAttribute("Cd")).get(gdp.pointOffset(i));
}

class HoudiniMesherOutput : public MesherNodeSession {
 protected:
  void SetUp() override {
    MesherNodeSession::SetUp();
    // Black to white over [0, 10] on both ramps, so red is a tenth of the value coloured.
    hdk_test_host::RampKey black, white;
    white.pos = 1.0;
    for (int c = 0; c < 3; ++c) white.value[c] = 1.0;
    for (const char *ramp : {"speed_color_ramp", "vorticity_color_ramp"}) hdk_test_host::setRampKeys(*node, ramp, {black, white});
    node->setFloat("color_speed_max", 0, 0, 10.0);
    node->setFloat("color_vort_max", 0, 0, 10.0);
  }
  // populateGdpFromMeshView with a label per boolean.
  struct Flags {
    bool normals = true, velocities = true, mask = false, shortName = false, heat = false, velMask = false;
    int colorMode = 0;
  };
  void populate(const OndrixMeshHostView &view, const Flags &f, const GU_Detail *source = nullptr,
                const OndrixHostParticleView *particles = nullptr) {
    double ms = -1.0;
    node->populateGdpFromMeshView(0.0, view, f.normals, f.velocities, f.mask, f.shortName, f.heat, f.velMask,
                                  f.colorMode, source, particles, ms);
    EXPECT_GE(ms, 0.0);
  }
  // Red of every vertex's colour, times 10: the value coloured under the test's ramps.
  std::vector<float> colouredValues() {
    std::vector<float> out;
    for (GA_Index i = 0; i < output().getNumPoints(); ++i) out.push_back(10.0f * colourAt(output(), i).x());
    return out;
  }
};

TEST_F(HoudiniMesherOutput, AttributesFollowTheSwitchesAndTheView) {
  struct Case {
    const char *name;
    bool normals, velocities, mask, shortName;  // switches
    bool viewNormals, viewVelocities, viewSpeeds, viewMask;
    std::vector<const char *> present, absent;
  };
  const Case cases[] = {
      {"everything", true, true, true, true, true, true, true, true, {"N", "v", "speed", "smooth_mask"},
       {"ondrix_smooth_mask", "Cd"}},
      {"long mask name", true, true, true, false, true, true, true, true, {"ondrix_smooth_mask"}, {"smooth_mask"}},
      {"switches off", false, false, false, true, true, true, true, true, {}, {"N", "v", "speed", "smooth_mask"}},
      {"view without normals", true, true, false, false, false, true, true, true, {"v", "speed"}, {"N"}},
      {"velocities without speeds", true, true, false, false, true, true, false, true, {"v"}, {"speed"}},
      {"mask asked, view has none", true, true, true, true, true, true, true, false, {}, {"smooth_mask"}},
  };
  const TestView data(6);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flags f;
    f.normals = c.normals;
    f.velocities = c.velocities;
    f.mask = c.mask;
    f.shortName = c.shortName;
    populate(data.view(c.viewNormals, c.viewVelocities, c.viewSpeeds, c.viewMask), f);
    for (const char *a : c.present) EXPECT_NE(output().findPointAttribute(a), nullptr) << a;
    for (const char *a : c.absent) EXPECT_EQ(output().findPointAttribute(a), nullptr) << a;
    ASSERT_EQ(output().getNumPoints(), 6);
    if (const GA_Attribute *n = output().findPointAttribute("N")) EXPECT_EQ(n->getTypeInfo(), GA_TYPE_NORMAL);
    if (c.present.size() && std::string(c.present[0]) == "N")
      EXPECT_EQ(GA_ROHandleV3(output().findPointAttribute("v")).get(output().pointOffset(2)), UT_Vector3(6, 8, 0));
  }

  // Triangle (a, b, c) becomes the polygon (a, c, b); every polygon is in ondrix_mesh.
  populate(data.view(), Flags());
  ASSERT_EQ(output().getNumPrimitives(), 2);
  const GA_Primitive *first = output().getPrimitiveByIndex(0);
  ASSERT_EQ(first->getVertexCount(), 3);
  EXPECT_EQ(output().pointIndex(first->getPointOffset(0)), 0);
  EXPECT_EQ(output().pointIndex(first->getPointOffset(1)), 2);
  EXPECT_EQ(output().pointIndex(first->getPointOffset(2)), 1);
  EXPECT_EQ(output().findPrimitiveGroup("ondrix_mesh")->entries(), 2);
  EXPECT_TRUE(hdk_test_host::warnings(*node).empty());

  // A triangle naming a vertex past the view (a damaged file) is dropped with a warning; the
  // other stays, and only it is in ondrix_mesh.
  TestView damaged(6);
  damaged.tri[1] = 6;
  populate(damaged.view(), Flags());
  EXPECT_EQ(output().getNumPoints(), 6);
  ASSERT_EQ(output().getNumPrimitives(), 1);
  EXPECT_EQ(output().pointIndex(output().getPrimitiveByIndex(0)->getPointOffset(1)), 5);  // (3, 5, 4)
  EXPECT_EQ(output().findPrimitiveGroup("ondrix_mesh")->entries(), 1);
  EXPECT_EQ(hdk_test_host::warnings(*node),
            std::vector<std::string>{"Ondrix Mesher: 1 triangles naming vertices past the mesh's 6 were dropped."});

  // Vertices without triangles: nothing but the empty group.
  OndrixMeshHostView noTriangles = data.view();
  noTriangles.triangle_count = 0;
  populate(noTriangles, Flags());
  EXPECT_EQ(output().getNumPoints(), 0);
  ASSERT_NE(output().findPrimitiveGroup("ondrix_mesh"), nullptr);
  EXPECT_EQ(output().findPrimitiveGroup("ondrix_mesh")->entries(), 0);
}

TEST_F(HoudiniMesherOutput, MaskColoursAndTheirPrecedence) {
  TestView data(4);
  data.mask = {kNaN, 0.5f, 1.5f, -0.2f};
  struct Case {
    const char *name;
    bool heat, velMask;
    int colorMode;
    std::vector<UT_Vector3> want;
  };
  const UT_Vector3 orange(1.0f, 158.0f / 255.0f, 0.0f), lightBlue(0.0f, 229.0f / 255.0f, 1.0f);
  const Case cases[] = {
      {"heat map", true, false, 1,
       {UT_Vector3(0.04f, 0.12f, 0.55f), UT_Vector3(1.0f, 0.92f, 0.1f), UT_Vector3(0.98f, 0.1f, 0.05f),
        UT_Vector3(0.04f, 0.12f, 0.55f)}},
      {"both flags: the heat map", true, true, 2,
       {UT_Vector3(0.04f, 0.12f, 0.55f), UT_Vector3(1.0f, 0.92f, 0.1f), UT_Vector3(0.98f, 0.1f, 0.05f),
        UT_Vector3(0.04f, 0.12f, 0.55f)}},
      {"velocity-mask gradient", false, true, 1,
       {UT_Vector3(), UT_Vector3(0.5f, (158.0f + 35.5f) / 255.0f, 0.5f), lightBlue, orange}},  // 0: unchecked
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flags f;
    f.mask = true;
    f.heat = c.heat;
    f.velMask = c.velMask;
    f.colorMode = c.colorMode;
    populate(data.view(), f);
    for (int i = 1; i < 4; ++i)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(colourAt(output(), i)[k], c.want[i][k], 1e-6) << i << "," << k;
    if (c.heat)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(colourAt(output(), 0)[k], c.want[0][k], 1e-6);
  }
  EXPECT_EQ(output().findPointAttribute("Cd")->getTypeInfo(), GA_TYPE_COLOR);
  // Without the mask written, its colours do not apply: no Cd without a colour mode.
  Flags f;
  f.heat = true;
  populate(data.view(), f);
  EXPECT_EQ(output().findPointAttribute("Cd"), nullptr);
}

// The first available speed source wins: the view's velocities (when wanted), its speeds
// (when wanted), input 0's nearest `v`, the particles' nearest velocity, then the view's
// velocities, speeds or nothing whatever the switch.
TEST_F(HoudiniMesherOutput, SpeedAndVorticitySourcesInOrder) {
  const TestView data(4);
  // Input 0: points at the vertices with v of length 7 and vorticity of length 2.
  GU_Detail source;
  const GA_Offset first = source.appendPointBlock(4);
  GA_RWHandleV3 v(source.addFloatTuple(GA_ATTRIB_POINT, "v", 3)), w(source.addFloatTuple(GA_ATTRIB_POINT, "vorticity", 3));
  for (int i = 0; i < 4; ++i) {
    source.setPos3(first + i, UT_Vector3(data.pos[3 * i], data.pos[3 * i + 1], data.pos[3 * i + 2]));
    v.set(first + i, UT_Vector3(0, 7, 0));
    w.set(first + i, UT_Vector3(2, 0, 0));
  }
  GU_Detail plain;  // points without either attribute
  plain.appendPointBlock(1);
  // Particles: one at the origin with velocity of length 9 and vorticity of length 4.
  const float ppos[3] = {0, 0, 0}, pvel[3] = {9, 0, 0}, pvort[3] = {0, 0, 4};
  OndrixHostParticleView particles;
  std::memset(&particles, 0, sizeof(particles));
  particles.count = 1;
  particles.pos_xyz = ppos;
  particles.vel_xyz = pvel;
  particles.vorticity_xyz = pvort;

  struct Case {
    const char *name;
    int colorMode;
    bool velocities, viewVelocities, viewSpeeds;
    const GU_Detail *source;
    const OndrixHostParticleView *particles;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"speed 1: view velocities", 1, true, true, true, &source, &particles, {0, 5, 10, 10}},
      {"speed 2: view speeds", 1, true, false, true, &source, &particles, {0.5f, 1.5f, 2.5f, 3.5f}},
      {"speed 3: input 0's v", 1, false, true, true, &source, &particles, {7, 7, 7, 7}},
      {"speed 4: particles", 1, false, true, true, &plain, &particles, {9, 9, 9, 9}},
      {"speed 5: view velocities", 1, false, true, true, nullptr, nullptr, {0, 5, 10, 10}},
      {"speed 5: view speeds", 1, false, false, true, nullptr, nullptr, {0.5f, 1.5f, 2.5f, 3.5f}},
      {"speed 5: nothing", 1, false, false, false, nullptr, nullptr, {0, 0, 0, 0}},
      {"vorticity 1: input 0", 2, true, true, true, &source, &particles, {2, 2, 2, 2}},
      {"vorticity 2: particles", 2, true, true, true, &plain, &particles, {4, 4, 4, 4}},
      {"vorticity 3: zeros", 2, true, true, true, nullptr, nullptr, {0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flags f;
    f.velocities = c.velocities;
    f.colorMode = c.colorMode;
    populate(data.view(true, c.viewVelocities, c.viewSpeeds, false), f, c.source, c.particles);
    const std::vector<float> got = colouredValues();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-4) << i;
  }
}

TEST_F(HoudiniMesherOutput, NearestPointColoursMatchABruteForceSearch) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), s(0.0f, 6.0f);
  const TestView data(600);
  TestView moved = data;
  for (float &p : moved.pos) p = u(rng);
  GU_Detail source;
  const int n = 5000;
  const GA_Offset first = source.appendPointBlock(n);
  GA_RWHandleV3 v(source.addFloatTuple(GA_ATTRIB_POINT, "v", 3));
  std::vector<double> sp(3 * n), mag(n);
  for (int i = 0; i < n; ++i) {
    const UT_Vector3 p(u(rng), u(rng), u(rng)), vel(s(rng), 0.0f, 0.0f);
    source.setPos3(first + i, p);
    v.set(first + i, vel);
    for (int k = 0; k < 3; ++k) sp[3 * i + k] = p[k];
    mag[i] = vel.x();
  }
  Flags f;
  f.velocities = false;
  f.colorMode = 1;
  populate(moved.view(), f, &source);
  const std::vector<float> got = colouredValues();
  ASSERT_EQ(got.size(), 600u);
  for (size_t q = 0; q < 600; ++q) {
    double best = 1e300, want = 0.0;
    for (int i = 0; i < n; ++i) {
      double d = 0.0;
      for (int k = 0; k < 3; ++k) d += (sp[3 * i + k] - moved.pos[3 * q + k]) * (sp[3 * i + k] - moved.pos[3 * q + k]);
      if (d < best) best = d, want = mag[i];
    }
    ASSERT_NEAR(got[q], want, 1e-4) << q;
  }
}

// The four forms, exactly, from the node's context's telemetry; the parameter is written
// only when the text changes.
TEST_F(HoudiniMesherOutput, TelemetryFormsAndWritesOnlyOnChange) {
  ASSERT_TRUE(node->ensureMesher());
  TestView data(7);
  OndrixMeshHostView view = data.view();
  view.gpu_ms = 1.25;
  view.d2h_ms = 0.5;
  OndrixTelemetryInfo info;
  std::memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  char head[256], vram[128];
  auto expected = [&](const char *middle) {
    std::memset(&info, 0, sizeof(info));
    info.struct_size = sizeof(info);
    EXPECT_EQ(ondrix_context_get_telemetry(Access::context(*node), &info), ONDRIX_OK);
    std::snprintf(head, sizeof(head), "GPU: %s (SM %d.%d) | Ondrix Mesher", info.gpu_name, info.sm_major, info.sm_minor);
    std::snprintf(vram, sizeof(vram), "VRAM: %.1f / %.0f MiB (Peak %.1f MiB)", info.vram_used_bytes / 1048576.0,
                  info.vram_total_bytes / 1048576.0, info.vram_peak_used_bytes / 1048576.0);
    return std::string(head) + middle + "\n" + vram;
  };
  struct Case {
    const char *tag;
    int64 count;
    bool enabled;
    const char *status;
    std::string middle;
  };
  const Case cases[] = {
      {"[DISABLED]", -1, false, nullptr, "\nState: Disabled"},
      {"[AUTO]", 12, true, "Waiting", " [AUTO]\nStatus: Waiting"},
      {"[POST-SIM .OXC]", -1, true, "", " [POST-SIM .OXC]\nMesh: 7 verts / 2 tris | GPU 1.25 ms | D2H 0.50 ms | GDP 3.00 ms"},
      {"[GENERIC POINTS]", 123, true, nullptr,
       " [GENERIC POINTS]\nGeneric Points: 123 pts -> 2 tris (1.25 ms) | Verts 7 | D2H 0.50 ms | GDP 3.00 ms"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    node->updateTelemetry(c.tag, view, c.count, 3.0, c.enabled, c.status);
    EXPECT_EQ(telemetry(), expected(c.middle.c_str()));
  }
  // The same text again leaves the parameter alone; another text replaces it.
  setString("info_telemetry", "edited");
  node->updateTelemetry("[GENERIC POINTS]", view, 123, 3.0, true, nullptr);
  EXPECT_EQ(telemetry(), "edited");
  node->updateTelemetry("[GENERIC POINTS]", view, 124, 3.0, true, nullptr);
  EXPECT_NE(telemetry().find("124 pts"), std::string::npos);
}

// The cook writes its status text, with the frame's timings in it, so a new text nearly
// every cook. The host must not take that for an edit: the text is written silently, without
// an undo entry, and asked again at the same time, the node keeps its output instead of
// cooking again (and again); a parameter the artist sets still cooks it.
TEST_F(HoudiniMesherOutput, StatusTextOfTheCookDoesNotCookItAgain) {
  GU_Detail &in = input(0);
  const std::vector<float> cloud = ballParticles(0.08f, std::vector<float>{0.5f, 0.4f, 0.4f}.data(), 0.2f);
  const GA_Offset first = in.appendPointBlock(static_cast<GA_Size>(cloud.size() / 3));
  for (size_t i = 0; i < cloud.size() / 3; ++i)
    in.setPos3(first + static_cast<GA_Offset>(i), UT_Vector3(cloud[3 * i], cloud[3 * i + 1], cloud[3 * i + 2]));
  node->setInt("source_mode", 0, 0, 3);
  setString("info_telemetry", "before");
  hdk_test_host::clearCookCounts(*node);
  hdk_test_host::clearParmWrites();
  OP_Context at(0.0);
  for (int ask = 0; ask < 3; ++ask) ASSERT_NE(node->getCookedGeo(at), nullptr);
  EXPECT_EQ(hdk_test_host::cookCount(*node), 1);
  EXPECT_EQ(tokensWrittenByCooks(*node), std::vector<std::string>{"info_telemetry"});
  EXPECT_NE(telemetry().find("[GENERIC POINTS]"), std::string::npos) << telemetry();
  EXPECT_GT(output().getNumPrimitives(), 0);

  node->setFloat("voxel_scale", 0, 0, 1.5);
  ASSERT_NE(node->getCookedGeo(at), nullptr);
  EXPECT_EQ(hdk_test_host::cookCount(*node), 2);
}

}  // namespace
