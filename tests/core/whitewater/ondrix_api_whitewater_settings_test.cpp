// Whitewater settings, telemetry and downloads: what the setters store, how fluid-family
// setters reach the bound whitewater and yield to its own settings, the older telemetry
// form, a download before the solver is ready, and the thinning of downloads (ratio, cap,
// state filter, seed).
#include <cmath>
#include <cstring>
#include <vector>

#include "whitewater_object_support.h"

namespace ondrix_test {
namespace {

using WhitewaterSettingsTest = WhitewaterObjectTest;

TEST_F(WhitewaterSettingsTest, SettersStoreSafeValues) {
  OndrixWhitewaterHandle ww = create_ww(ww_desc());
  OndrixWW_t* r = record(ww);

  const float points[9] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
  const float weights[3] = {std::nanf(""), -0.5f, 3.0f};
  ASSERT_EQ(ondrix_ww_set_emit_mask_points(ww, points, weights, 3), ONDRIX_OK) << last_error();
  EXPECT_EQ(r->emit_mask_weights, (std::vector<float>{1.0f, 0.0f, 1.0f}));
  EXPECT_EQ(r->emit_mask_points.size(), 9u);
  EXPECT_TRUE(r->emit_mask_enabled && r->emit_mask_dirty);
  // Null weights or count 0 clear the mask.
  for (int variant = 0; variant < 2; ++variant) {
    ASSERT_EQ(ondrix_ww_set_emit_mask_points(ww, points, weights, 3), ONDRIX_OK);
    ASSERT_EQ(variant == 0 ? ondrix_ww_set_emit_mask_points(ww, points, nullptr, 3)
                           : ondrix_ww_set_emit_mask_points(ww, points, weights, 0),
              ONDRIX_OK);
    EXPECT_FALSE(r->emit_mask_enabled);
    EXPECT_TRUE(r->emit_mask_weights.empty());
  }

  ASSERT_EQ(ondrix_ww_set_domain_boundaries(ww, 0, 0xFFu), ONDRIX_OK);
  EXPECT_EQ(r->closed_boundaries_mask, 63u);
  EXPECT_FALSE(r->inherit_boundaries);

  // Null records store the defaults and still count as set.
  ASSERT_EQ(ondrix_ww_set_air_advect_config(ww, nullptr), ONDRIX_OK);
  ASSERT_EQ(ondrix_ww_set_emit_control(ww, nullptr), ONDRIX_OK);
  EXPECT_TRUE(r->air_advect_set);
  EXPECT_TRUE(r->emit_control_set);
  OndrixWWEmitControlDesc defaults;
  ondrix_default_ww_emit_control_desc(&defaults);
  EXPECT_EQ(std::memcmp(&r->emit_control, &defaults, sizeof(defaults)), 0);
}

// A unit box of 12 triangles around (0.5, 0.5, 0.5).
struct BoxMesh {
  float positions[24];
  uint32_t indices[36] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                          2, 3, 7, 2, 7, 6, 1, 2, 6, 1, 6, 5, 0, 4, 7, 0, 7, 3};
  BoxMesh() {
    for (int v = 0; v < 8; ++v) {
      positions[3 * v + 0] = 0.3f + 0.4f * float(((v + 1) >> 1) & 1);
      positions[3 * v + 1] = 0.3f + 0.4f * float((v >> 1) & 1);
      positions[3 * v + 2] = 0.3f + 0.4f * float((v >> 2) & 1);
    }
  }
};

TEST_F(WhitewaterSettingsTest, SinkAndColliderInputs) {
  OndrixWhitewaterHandle ww = create_ww(ww_desc());
  OndrixWW_t* r = record(ww);
  BoxMesh box;
  OndrixSinkMeshDesc sink{};
  sink.struct_size = sizeof(sink);
  sink.positions = box.positions;
  sink.indices = box.indices;
  sink.num_vertices = 8;
  sink.num_triangles = 12;
  ASSERT_EQ(ondrix_ww_set_sink_mesh(ww, &sink), ONDRIX_OK) << last_error();
  EXPECT_TRUE(r->sink.active());
  // Refusals keep the loaded sink.
  OndrixSinkMeshDesc no_positions = sink;
  no_positions.positions = nullptr;
  EXPECT_EQ(ondrix_ww_set_sink_mesh(ww, &no_positions), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "OndrixSinkMeshDesc: positions and indices must not be NULL.");
  OndrixSinkMeshDesc wrong_size = sink;
  wrong_size.struct_size = 36;
  EXPECT_EQ(ondrix_ww_set_sink_mesh(ww, &wrong_size), ONDRIX_ERR_ABI_MISMATCH);
  EXPECT_TRUE(r->sink.active());
  // Zero vertices clear it even with a wrong size.
  wrong_size.num_vertices = 0;
  ASSERT_EQ(ondrix_ww_set_sink_mesh(ww, &wrong_size), ONDRIX_OK) << last_error();
  EXPECT_FALSE(r->sink.active());

  OndrixColliderMeshDesc mesh;
  ondrix_default_collider_mesh_desc(&mesh);
  mesh.pos_xyz = box.positions;
  mesh.tri_indices = box.indices;
  mesh.num_vertices = 8;
  mesh.num_triangles = 12;
  ASSERT_EQ(ondrix_ww_set_collider_mesh(ww, &mesh), ONDRIX_OK) << last_error();
  std::vector<float> sdf(4 * 4 * 4, 1.0f);
  ASSERT_EQ(ondrix_ww_set_collider_sdf_grid(ww, sdf.data(), nullptr, nullptr, nullptr, 4, 4, 4), ONDRIX_OK)
      << last_error();
  // Clearing the mesh keeps the uploaded grid; clearing the grid too empties the collider.
  ASSERT_EQ(ondrix_ww_set_collider_mesh(ww, nullptr), ONDRIX_OK);
  EXPECT_TRUE(r->collider.active());
  EXPECT_EQ(r->collider.num_triangles(), 0u);
  ASSERT_EQ(ondrix_ww_set_collider_sdf_grid(ww, nullptr, nullptr, nullptr, nullptr, 0, 0, 0), ONDRIX_OK);
  EXPECT_FALSE(r->collider.active());
  EXPECT_EQ(telemetry(ww).ww_vram_bytes, ww_device_bytes(r));
}

// Fluid-family setters reach the bound whitewater; a whitewater's own settings win over
// the fluid's at binding; a setter on a fluid without a whitewater is kept for a later one.
TEST_F(WhitewaterSettingsTest, FluidSettersReachTheBoundWhitewaterWhoseOwnSettingsWin) {
  OndrixFluidHandle fluid = create_fluid(0.08f);
  OndrixWWEmitControlDesc fluid_gates;
  ondrix_default_ww_emit_control_desc(&fluid_gates);
  fluid_gates.speed_gate_min = 1.5f;
  fluid_gates.speed_gate_max = 2.5f;
  ASSERT_EQ(ondrix_set_ww_emit_control(fluid, &fluid_gates), ONDRIX_OK) << last_error();
  OndrixAirAdvectDesc fluid_air;
  ondrix_default_air_advect_desc(&fluid_air);
  fluid_air.enabled = 1;
  fluid_air.grid_scale = 3;
  ASSERT_EQ(ondrix_set_air_advect_config(fluid, &fluid_air), ONDRIX_OK) << last_error();

  // Inherits both.
  OndrixWhitewaterHandle inheriting = create_ww(ww_desc());
  ASSERT_EQ(ondrix_whitewater_bind_fluid(inheriting, fluid, nullptr), ONDRIX_OK);
  EXPECT_EQ(record(inheriting)->emit_control.speed_gate_min, 1.5f);
  EXPECT_EQ(record(inheriting)->air_advect_desc.grid_scale, 3);
  ondrix_destroy_whitewater(inheriting);

  // Keeps its own gates.
  OndrixWhitewaterHandle own = create_ww(ww_desc());
  OndrixWWEmitControlDesc own_gates;
  ondrix_default_ww_emit_control_desc(&own_gates);
  own_gates.speed_gate_min = 0.25f;
  ASSERT_EQ(ondrix_ww_set_emit_control(own, &own_gates), ONDRIX_OK);
  ASSERT_EQ(ondrix_whitewater_bind_fluid(own, fluid, nullptr), ONDRIX_OK);
  step_fluid(fluid, 0, 1);
  EXPECT_EQ(record(own)->emit_control.speed_gate_min, 0.25f);
  EXPECT_EQ(record(own)->config.emit_speed_gate_min, 0.25f);

  // A later fluid setter reaches it, in place on the ready solver.
  fluid_gates.speed_gate_min = 0.75f;
  ASSERT_EQ(ondrix_set_ww_emit_control(fluid, &fluid_gates), ONDRIX_OK);
  EXPECT_EQ(record(own)->config.emit_speed_gate_min, 0.75f);
  EXPECT_EQ(record(own)->solver.config.emit_speed_gate_min, 0.75f);
  fluid_air.grid_scale = 4;
  ASSERT_EQ(ondrix_set_air_advect_config(fluid, &fluid_air), ONDRIX_OK);
  EXPECT_EQ(record(own)->air_advect_desc.grid_scale, 4);
  EXPECT_EQ(record(own)->solver.air.config.downsample, 4);
  OndrixAirFieldStats s{};
  s.struct_size = sizeof(s);
  ASSERT_EQ(ondrix_get_air_field_stats(fluid, &s), ONDRIX_OK) << last_error();
  EXPECT_EQ(s.struct_size, sizeof(s));
}

TEST_F(WhitewaterSettingsTest, TelemetryFormsAndDownloadBeforeTheSolverIsReady) {
  OndrixWhitewaterHandle ww = create_ww(ww_desc());
  // The older form stops before ww_gpu_ms, which stays as the caller left it.
  OndrixTelemetryInfo t;
  std::memset(&t, 0x5A, sizeof(t));
  t.struct_size = 392;
  ASSERT_EQ(ondrix_whitewater_get_telemetry(ww, &t), ONDRIX_OK) << last_error();
  uint64_t sentinel;
  std::memset(&sentinel, 0x5A, sizeof(sentinel));
  EXPECT_EQ(std::memcmp(&t.ww_gpu_ms, &sentinel, sizeof(sentinel)), 0);
  EXPECT_EQ(t.struct_size, 392u);
  EXPECT_EQ(t.grid_nx, 0);  // unbound, no grid
  EXPECT_EQ(t.ww_particle_count, 0);

  OndrixViewportDownloadDesc r;
  ondrix_default_viewport_download_desc(&r);
  r.channel_flags = ONDRIX_VIEW_ID;
  OndrixHostParticleView v;
  std::memset(&v, 0x5A, sizeof(v));
  v.struct_size = sizeof(v);
  ASSERT_EQ(ondrix_download_ww_viewport_thinned(ww, &r, &v), ONDRIX_OK) << last_error();
  EXPECT_EQ(v.count, 0);
  EXPECT_EQ(v.source_count, 0);
  EXPECT_EQ(v.channel_flags, ONDRIX_VIEW_ID | ONDRIX_VIEW_POS);
  EXPECT_EQ(v.pos_xyz, nullptr);
  EXPECT_EQ(v.pinned, 1u);
  // A null request pointer in the defaults filler does nothing.
  ondrix_default_viewport_download_desc(nullptr);
}

// Thinning of a whitewater download over the particles of a small dam break.
TEST_F(WhitewaterSettingsTest, ThinningHonoursRatioCapStateFilterAndSeed) {
  OndrixFluidHandle fluid = create_fluid();
  OndrixWhitewaterHandle ww = create_ww(ww_desc());
  ASSERT_EQ(ondrix_whitewater_bind_fluid(ww, fluid, nullptr), ONDRIX_OK);
  step_fluid(fluid, 0, 12);
  const OndrixTelemetryInfo t = telemetry(ww);
  const int64_t n = t.ww_particle_count;
  ASSERT_GT(n, 100);
  ASSERT_GT(t.ww_spray_count, 0);

  auto download = [&](float ratio, int64_t cap, uint32_t states, uint32_t seed) {
    OndrixViewportDownloadDesc r;
    ondrix_default_viewport_download_desc(&r);
    r.keep_ratio = ratio;
    r.max_points = cap;
    r.ww_state_mask = states;
    r.seed = seed;
    r.channel_flags = ONDRIX_VIEW_ID | ONDRIX_VIEW_STATE | ONDRIX_VIEW_AGE | ONDRIX_VIEW_LIFE |
                      ONDRIX_VIEW_PSCALE | ONDRIX_VIEW_COLOR | ONDRIX_VIEW_VORTICITY | ONDRIX_VIEW_DENSITY;
    OndrixHostParticleView v{};
    v.struct_size = sizeof(v);
    EXPECT_EQ(ondrix_download_ww_viewport_thinned(ww, &r, &v), ONDRIX_OK) << last_error();
    std::set<uint64_t> ids(v.ids, v.ids + v.count);
    for (int64_t i = 0; i < v.count; ++i) {
      EXPECT_GE(v.life[i], 0.001f);
      EXPECT_GE(v.age[i], 0.0f);
      EXPECT_GT(v.pscale[i], 0.0f);
      for (int c = 0; c < 3; ++c) EXPECT_TRUE(v.color_rgb[3 * i + c] > 0.0f && v.color_rgb[3 * i + c] <= 1.0f);
      if (states == 1) EXPECT_EQ(v.state[i], ONDRIX_WW_STATE_SPRAY);
    }
    EXPECT_EQ(v.source_count, n);
    return ids;
  };
  struct Case {
    const char* what;
    float ratio;
    int64_t cap;
    uint32_t states;
    int64_t lo, hi;  // bounds on the count
  };
  const int64_t spray = t.ww_spray_count;
  const Case cases[] = {
      {"everything", 1.0f, 0, 7, n, n},
      {"half", 0.5f, 0, 7, n / 4, 3 * n / 4},
      {"half under a cap that holds all", 0.5f, n + 10, 7, n / 4, 3 * n / 4},
      {"everything under a cap", 1.0f, n / 3, 7, 1, n / 3},
      {"nothing", 0.0f, 0, 7, 0, 0},
      {"spray only", 1.0f, 0, 1, spray, spray},
      {"state mask 0: every allowed state", 1.0f, 0, 0, n, n},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t count = static_cast<int64_t>(download(c.ratio, c.cap, c.states, 7u).size());
    EXPECT_GE(count, c.lo);
    EXPECT_LE(count, c.hi);
  }
  // One seed selects the same ids; another seed other ones.
  const std::set<uint64_t> a = download(0.5f, 0, 7, 11u), b = download(0.5f, 0, 7, 11u);
  const std::set<uint64_t> c = download(0.5f, 0, 7, 12u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace ondrix_test
