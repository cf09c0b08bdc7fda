// The fluid's force calls: argument, size and handle checks; uploads before the solver exists
// and the view reaching it at initialisation; failed uploads leaving the solver's view and
// the stored items as they were; initialisation moving curves and items to a new domain
// minimum and failing when the items cannot be uploaded again; and particles moved by wind,
// point-gravity and vortex items in small runs, with the substep count taking the forces.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fluid/fluid_test_support.h"

using namespace ondrix_test;

namespace {

const char* const kInvalidSolver = "Invalid OndrixSolverHandle.";

OndrixForceItem item(uint32_t type) {
  OndrixForceItem it;
  ondrix_default_force_item(&it);
  it.type = type;
  return it;
}

template <class T>
std::vector<T> read_device(const T* d, size_t n) {
  std::vector<T> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

class FluidForcesTest : public FluidTest {
 protected:
  // 16 x 12 x 8 cells of 4 cm from (0.5, -0.25, 1).
  OndrixFlipSolverDesc small() const {
    OndrixFlipSolverDesc d = defaults();
    const float lo[3] = {0.5f, -0.25f, 1.0f}, size[3] = {0.64f, 0.48f, 0.32f};
    for (int a = 0; a < 3; ++a) {
      d.domain_min[a] = lo[a];
      d.domain_max[a] = lo[a] + size[a];
    }
    d.voxel_size_dx = 0.04f;
    return d;
  }
  static std::string outcome(OndrixResult r) { return std::to_string((int)r) + " " + last_error(); }
  static std::string expected(OndrixResult r, const std::string& text) { return std::to_string((int)r) + " " + text; }

  // A two-point basic curve and a pro curve along x, and a vector field of 2^3 voxels.
  std::vector<float> curve_pos = {0.6f, 0.0f, 1.1f, 1.0f, 0.0f, 1.1f};
  std::vector<uint32_t> seg_a = {0}, seg_b = {1};
  std::vector<float> field = std::vector<float>(8, 1.0f);
  OndrixCurveForceDesc basic() const {
    OndrixCurveForceDesc c;
    ondrix_default_curve_force_desc(&c);
    c.num_points = 2, c.num_segments = 1, c.pos = curve_pos.data(), c.seg_a = seg_a.data(), c.seg_b = seg_b.data();
    return c;
  }
  OndrixCurveForceProDesc pro() const {
    OndrixCurveForceProDesc c;
    ondrix_default_curve_force_pro_desc(&c);
    c.num_points = 2, c.num_segments = 1, c.pos_xyz = curve_pos.data(), c.seg_a = seg_a.data(), c.seg_b = seg_b.data();
    return c;
  }
  OndrixVectorFieldDesc vector_field(int n = 2) const {
    OndrixVectorFieldDesc f;
    ondrix_default_vector_field_desc(&f);
    f.nx = f.ny = f.nz = n, f.voxel_size = 0.1f, f.vx = field.data(), f.vy = field.data(), f.vz = field.data();
    f.origin[0] = 0.5f, f.origin[1] = -0.25f, f.origin[2] = 1.0f;
    return f;
  }
};

TEST_F(FluidForcesTest, CallsCheckSizesSlotsCountsAndHandles) {
  OndrixFluidHandle f = create();
  OndrixFluidHandle bad = reinterpret_cast<OndrixFluidHandle>(&f);
  OndrixForcesDesc fd;
  ondrix_default_forces_desc(&fd);
  OndrixCurveForceDesc cd = basic();
  OndrixCurveForceProDesc pd = pro();
  OndrixVectorFieldDesc vd = vector_field();
  const OndrixForceItem one = item(ONDRIX_FORCE_ITEM_WIND);

  // Every call refuses a handle that is not a live fluid.
  EXPECT_EQ(outcome(ondrix_set_forces_config(bad, &fd)), expected(ONDRIX_ERR_INVALID_HANDLE, kInvalidSolver));
  EXPECT_EQ(outcome(ondrix_set_force_array(bad, &one, 1)), expected(ONDRIX_ERR_INVALID_HANDLE, kInvalidSolver));
  EXPECT_EQ(outcome(ondrix_set_curve_force_geometry(bad, &cd)), expected(ONDRIX_ERR_INVALID_HANDLE, kInvalidSolver));
  EXPECT_EQ(outcome(ondrix_set_curve_force_pro(bad, &pd)), expected(ONDRIX_ERR_INVALID_HANDLE, kInvalidSolver));
  EXPECT_EQ(outcome(ondrix_set_vector_field(bad, 0, &vd)), expected(ONDRIX_ERR_INVALID_HANDLE, kInvalidSolver));

  // Record sizes, checked after the handle.
  fd.struct_size = 123;
  EXPECT_EQ(outcome(ondrix_set_forces_config(f, &fd)),
            expected(ONDRIX_ERR_ABI_MISMATCH, "OndrixForcesDesc: struct_size mismatch (got 123, expected 124)."));
  cd.struct_size = 47;
  EXPECT_EQ(outcome(ondrix_set_curve_force_geometry(f, &cd)),
            expected(ONDRIX_ERR_ABI_MISMATCH, "OndrixCurveForceDesc: struct_size mismatch (got 47, expected 48)."));
  pd.struct_size = 1900;
  EXPECT_EQ(outcome(ondrix_set_curve_force_pro(f, &pd)),
            expected(ONDRIX_ERR_ABI_MISMATCH, "OndrixCurveForceProDesc: struct_size mismatch (got 1900, expected 1904)."));
  vd.struct_size = 60;
  EXPECT_EQ(outcome(ondrix_set_vector_field(f, 0, &vd)),
            expected(ONDRIX_ERR_ABI_MISMATCH, "OndrixVectorFieldDesc: struct_size mismatch (got 60, expected 56 or 64)."));

  // Slots 2 and -1; counts before the handle is looked at.
  vd = vector_field();
  for (int slot : {2, -1}) {
    EXPECT_EQ(outcome(ondrix_set_vector_field(f, slot, &vd)),
              expected(ONDRIX_ERR_INVALID_ARG, "Invalid vector field slot (expected VEL=0 or FORCE=1)."));
  }
  EXPECT_EQ(outcome(ondrix_set_force_array(bad, &one, -1)),
            expected(ONDRIX_ERR_INVALID_ARG, "ondrix_set_force_array: count must be >= 0."));
  EXPECT_EQ(outcome(ondrix_set_force_array(bad, nullptr, 2)),
            expected(ONDRIX_ERR_INVALID_ARG, "ondrix_set_force_array: items must not be NULL when count > 0."));
  // A rejected curve names the segment.
  cd = basic();
  seg_b[0] = 2;
  EXPECT_EQ(outcome(ondrix_set_curve_force_geometry(f, &cd)),
            expected(ONDRIX_ERR_INVALID_ARG, "OndrixCurveForceDesc: segment 0 index out of range (0, 2 >= 2)."));
  EXPECT_EQ(record(f)->gpu_forces.num_segments, 0);
}

TEST_F(FluidForcesTest, StoredRecordsAndClearing) {
  OndrixFluidHandle f = create();
  OndrixFluid_t* r = record(f);
  // 40 records: the first 32 are stored and uploaded.
  std::vector<OndrixForceItem> items;
  for (int i = 0; i < 40; ++i) {
    OndrixForceItem it = item(ONDRIX_FORCE_ITEM_POINT_GRAVITY);
    it.strength = (float)(i + 1);
    items.push_back(it);
  }
  ASSERT_EQ(ondrix_set_force_array(f, items.data(), 40), ONDRIX_OK) << last_error();
  EXPECT_EQ(r->gpu_forces.host_items.size(), 32u);
  EXPECT_EQ(r->gpu_forces.num_items, 32);
  EXPECT_EQ(r->gpu_forces.items_max_accel, 32.0f);
  ASSERT_EQ(ondrix_set_force_array(f, nullptr, 0), ONDRIX_OK);
  EXPECT_TRUE(r->gpu_forces.host_items.empty());
  EXPECT_EQ(r->gpu_forces.d_items, nullptr);
  EXPECT_EQ(r->gpu_forces.num_items, 0);

  // A null forces record restores every default.
  OndrixForcesDesc fd;
  ondrix_default_forces_desc(&fd);
  fd.noise_frequency = 9.0f, fd.curve_enabled = 0;
  ASSERT_EQ(ondrix_set_forces_config(f, &fd), ONDRIX_OK);
  EXPECT_EQ(r->forces_desc.noise_frequency, 9.0f);
  ASSERT_EQ(ondrix_set_forces_config(f, nullptr), ONDRIX_OK);
  EXPECT_EQ(r->forces_desc.noise_frequency, 1.5f);
  EXPECT_EQ(r->forces_desc.curve_enabled, 1u);

  // The 56-byte vector-field record has no mask: a mask pointer beyond it is not read.
  std::vector<float> masked_out(8, -1.0f);
  OndrixVectorFieldDesc vd = vector_field();
  vd.mask = masked_out.data();
  vd.struct_size = 56;
  ASSERT_EQ(ondrix_set_vector_field(f, ONDRIX_VECTOR_FIELD_VEL, &vd), ONDRIX_OK) << last_error();
  EXPECT_EQ(read_device(r->gpu_forces.vel_field.d_data, 8)[3].w, 1.0f);
  vd.struct_size = 64;
  ASSERT_EQ(ondrix_set_vector_field(f, ONDRIX_VECTOR_FIELD_VEL, &vd), ONDRIX_OK);
  EXPECT_EQ(read_device(r->gpu_forces.vel_field.d_data, 8)[3].w, 0.0f);
  ASSERT_EQ(ondrix_set_vector_field(f, ONDRIX_VECTOR_FIELD_VEL, nullptr), ONDRIX_OK);
  EXPECT_EQ(r->gpu_forces.vel_field.present, 0);

  OndrixCurveForceProDesc pd = pro();
  ASSERT_EQ(ondrix_set_curve_force_pro(f, &pd), ONDRIX_OK);
  EXPECT_EQ(r->gpu_forces.curve_is_pro, 1);
  ASSERT_EQ(ondrix_set_curve_force_geometry(f, nullptr), ONDRIX_OK);
  EXPECT_EQ(r->gpu_forces.num_segments, 0);
}

// Before the first step the calls upload on the default stream and leave the solver alone;
// initialisation hands the solver the view. Afterwards each call replaces it.
TEST_F(FluidForcesTest, ViewReachesTheSolverAtInitialisationAndOnEveryChange) {
  const OndrixFlipSolverDesc d = small();
  OndrixFluidHandle f = create(&d);
  OndrixFluid_t* r = record(f);
  const OndrixCurveForceDesc cd = basic();
  const OndrixVectorFieldDesc vd = vector_field();
  const OndrixForceItem wind = item(ONDRIX_FORCE_ITEM_WIND);
  ASSERT_EQ(ondrix_set_curve_force_geometry(f, &cd), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_set_vector_field(f, ONDRIX_VECTOR_FIELD_FORCE, &vd), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_set_force_array(f, &wind, 1), ONDRIX_OK) << last_error();
  ASSERT_FALSE(r->solver_initialized);
  EXPECT_EQ(r->solver.gpu_forces.apply_flip, 0);
  EXPECT_EQ(r->solver.gpu_forces.num_segments, 0);

  ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK) << last_error();
  const GpuForcesView& view = r->solver.gpu_forces;
  EXPECT_EQ(view.apply_flip, 1);
  EXPECT_EQ(view.num_segments, 1);
  EXPECT_EQ(view.num_items, 1);
  EXPECT_EQ(view.force_field.active, 1);
  const GpuForcesView built = r->gpu_forces.build_view(r->forces_desc, d.domain_min);
  EXPECT_EQ(std::memcmp(&view, &built, sizeof(view)), 0);

  OndrixForcesDesc fd;
  ondrix_default_forces_desc(&fd);
  fd.enable_vdb_fields = 0;
  ASSERT_EQ(ondrix_set_forces_config(f, &fd), ONDRIX_OK);
  EXPECT_EQ(r->solver.gpu_forces.force_field.active, 0);
}

// A failed upload returns -1 with the force set's message and changes nothing the solver
// uses: its view stays bit for bit, and items the caller was told failed are not stored.
TEST_F(FluidForcesTest, FailedUploadsLeaveThePreviousViewAndItems) {
  const OndrixFlipSolverDesc d = small();
  OndrixFluidHandle f = create(&d);
  OndrixFluid_t* r = record(f);
  const OndrixVectorFieldDesc small_field = vector_field(2);
  ASSERT_EQ(ondrix_set_vector_field(f, ONDRIX_VECTOR_FIELD_FORCE, &small_field), ONDRIX_OK);
  ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK) << last_error();
  const GpuForcesView before = r->solver.gpu_forces;

  field.assign(27, 2.0f);
  const OndrixVectorFieldDesc bigger = vector_field(3);
  cuda_host::testing::fail_allocation_after(0);
  EXPECT_EQ(outcome(ondrix_set_vector_field(f, ONDRIX_VECTOR_FIELD_FORCE, &bigger)),
            expected(ONDRIX_ERR_INVALID_ARG, "cudaMalloc vector field failed."));
  cuda_host::testing::fail_allocation_after(0);
  const OndrixForceItem wind = item(ONDRIX_FORCE_ITEM_WIND);
  EXPECT_EQ(outcome(ondrix_set_force_array(f, &wind, 1)),
            expected(ONDRIX_ERR_INVALID_ARG, "cudaMalloc force items failed: out of memory"));
  cuda_host::testing::fail_allocation_after(-1);
  EXPECT_EQ(std::memcmp(&r->solver.gpu_forces, &before, sizeof(before)), 0);
  EXPECT_TRUE(r->gpu_forces.host_items.empty());
  // The old field is still there for the view that points at it, and the liquid steps on.
  EXPECT_EQ(read_device(before.force_field.data, 8)[7].x, 1.0f);
  ASSERT_EQ(ondrix_flip_step_frame(f, 2, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_EQ(r->solver.gpu_forces.num_items, 0);
}

// A new domain minimum moves both curve kinds and the items at the next initialisation.
TEST_F(FluidForcesTest, InitialisationMovesCurvesAndItemsToANewDomainMinimum) {
  OndrixFlipSolverDesc d = small();
  OndrixFluidHandle f = create(&d);
  OndrixFluid_t* r = record(f);
  OndrixForceItem g = item(ONDRIX_FORCE_ITEM_POINT_GRAVITY);
  g.pos[0] = 0.8f, g.pos[1] = 0.0f, g.pos[2] = 1.2f;
  ASSERT_EQ(ondrix_set_force_array(f, &g, 1), ONDRIX_OK);
  for (bool use_pro : {false, true}) {
    const OndrixCurveForceDesc cd = basic();
    const OndrixCurveForceProDesc pd = pro();
    ASSERT_EQ(use_pro ? ondrix_set_curve_force_pro(f, &pd) : ondrix_set_curve_force_geometry(f, &cd), ONDRIX_OK);
    ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK) << last_error();
    for (int a = 0; a < 3; ++a) {
      d.domain_min[a] -= 0.08f;
      d.domain_max[a] -= 0.08f;
    }
    ASSERT_EQ(ondrix_flip_update_params(f, &d), ONDRIX_OK);
    ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK) << last_error();
    const CurveForceSegment s = read_device(r->gpu_forces.d_segments, 1)[0];
    const GpuForceItem it = read_device(r->gpu_forces.d_items, 1)[0];
    for (int a = 0; a < 3; ++a) {
      EXPECT_FLOAT_EQ(s.a[a], curve_pos[a] - d.domain_min[a]) << (use_pro ? "pro" : "basic") << " axis " << a;
      EXPECT_FLOAT_EQ(it.pos[a], g.pos[a] - d.domain_min[a]) << "axis " << a;
      EXPECT_EQ(r->gpu_forces.curve_origin[a], d.domain_min[a]);
    }
    EXPECT_FLOAT_EQ(r->solver.gpu_forces.curve_bbox_min[0], curve_pos[0] - d.domain_min[0] - 0.25f);
  }
}

// Stored items that cannot be uploaded again fail the initialising call with the upload's
// message and code instead of going missing. The failure is injected at each allocation in
// turn until it falls on the item buffer.
TEST_F(FluidForcesTest, InitialisationFailsWhenItemsCannotBeUploadedAgain) {
  const OndrixFlipSolverDesc d = small();
  bool reached = false;
  for (long long k = 0; k < 400 && !reached; ++k) {
    OndrixFluidHandle f = create(&d);
    record(f)->gpu_forces.host_items = {item(ONDRIX_FORCE_ITEM_WIND)};  // stored, not on the device
    cuda_host::testing::fail_allocation_after(k);
    const OndrixResult res = ondrix_flip_step_frame(f, 1, 0.0f);
    cuda_host::testing::fail_allocation_after(-1);
    if (last_error() == "cudaMalloc force items failed: out of memory") {
      reached = true;
      EXPECT_EQ(res, ONDRIX_ERR_OUT_OF_VRAM);
      EXPECT_FALSE(record(f)->solver_initialized);
      ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK) << last_error();  // the next call retries
      EXPECT_EQ(record(f)->solver.gpu_forces.num_items, 1);
    }
    ondrix_destroy_flip_solver(f);
    if (res == ONDRIX_OK) break;  // the failure fell past every allocation of the step
  }
  EXPECT_TRUE(reached);
}

// ---- particles in small runs ----------------------------------------------------------------

// A 1.6 x 1.2 x 1.2 m box of 5 cm cells without gravity, with a 0.3 m cube of liquid at
// (0.3..0.6, 0.45..0.75, 0.45..0.75), far from the walls.
class FluidForceRuns : public FluidForcesTest {
 protected:
  OndrixFluidHandle blob() {
    OndrixFlipSolverDesc d = defaults();
    const float size[3] = {1.6f, 1.2f, 1.2f};
    for (int a = 0; a < 3; ++a) {
      d.domain_min[a] = 0.0f;
      d.domain_max[a] = size[a];
    }
    d.voxel_size_dx = 0.05f;
    d.gravity[0] = d.gravity[1] = d.gravity[2] = 0.0f;
    OndrixFluidHandle f = create(&d);
    OndrixSourceHandle src = nullptr;
    EXPECT_EQ(ondrix_create_source(ctx, &src), ONDRIX_OK);
    OndrixTankDesc t;
    ondrix_default_tank_desc(&t);
    t.enabled = 1;
    t.tank_min_x = 0.3f, t.tank_max_x = 0.6f, t.fill_min_y = 0.45f, t.fill_max_y = 0.75f;
    t.tank_min_z = 0.45f, t.tank_max_z = 0.75f;
    EXPECT_EQ(ondrix_source_set_tank(src, &t), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_flip_set_sources(f, src), ONDRIX_OK) << last_error();
    return f;
  }
  struct Moments {
    double cx = 0, cy = 0, cz = 0, vx = 0, vy = 0, vz = 0;
    double ly = 0;  // angular momentum about the vertical through the centre
    size_t n = 0;
  };
  static Moments moments(OndrixFluidHandle f) {
    std::vector<float> x, y, z, vx, vy, vz;
    record(f)->solver.download_particles(x, y, z, vx, vy, vz);
    Moments m;
    m.n = x.size();
    for (size_t i = 0; i < m.n; ++i) {
      m.cx += x[i], m.cy += y[i], m.cz += z[i], m.vx += vx[i], m.vy += vy[i], m.vz += vz[i];
    }
    for (double* v : {&m.cx, &m.cy, &m.cz, &m.vx, &m.vy, &m.vz}) *v /= (double)m.n;
    for (size_t i = 0; i < m.n; ++i) m.ly += (z[i] - m.cz) * vx[i] - (x[i] - m.cx) * vz[i];
    return m;
  }
};

TEST_F(FluidForceRuns, WindItemDrivesTheBlobTowardItsSpeed) {
  OndrixFluidHandle f = blob();
  OndrixForceItem wind = item(ONDRIX_FORCE_ITEM_WIND);
  wind.dir[0] = 1.0f, wind.dir[2] = 0.0f, wind.strength = 2.0f, wind.drag = 5.0f;
  ASSERT_EQ(ondrix_set_force_array(f, &wind, 1), ONDRIX_OK);
  for (int frame = 1; frame <= 5; ++frame) {
    ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << last_error();
    const double t = frame / 24.0;
    const Moments m = moments(f);
    ASSERT_GT(m.n, 1000u);
    const double want = 2.0 * (1.0 - std::exp(-5.0 * t));
    EXPECT_NEAR(m.vx, want, 0.02 * want) << "frame " << frame;
    EXPECT_NEAR(m.vy, 0.0, 0.02 * want);
    EXPECT_NEAR(m.vz, 0.0, 0.02 * want);
  }
}

TEST_F(FluidForceRuns, PointGravityDrawsTheBlobAndAVortexSpinsIt) {
  OndrixFluidHandle f = blob();
  ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK) << last_error();
  const Moments start = moments(f);
  OndrixForceItem g = item(ONDRIX_FORCE_ITEM_POINT_GRAVITY);
  g.pos[0] = 1.2f, g.pos[1] = (float)start.cy, g.pos[2] = (float)start.cz, g.strength = 5.0f;
  ASSERT_EQ(ondrix_set_force_array(f, &g, 1), ONDRIX_OK);
  for (int frame = 2; frame <= 4; ++frame) ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK);
  const Moments drawn = moments(f);
  EXPECT_GT(drawn.cx - start.cx, 0.01);
  EXPECT_GT(drawn.vx, 0.2);
  EXPECT_NEAR(drawn.cy, start.cy, 0.01);
  EXPECT_NEAR(drawn.cz, start.cz, 0.01);

  for (float strength : {4.0f, -4.0f}) {
    OndrixFluidHandle v = blob();
    ASSERT_EQ(ondrix_flip_step_frame(v, 1, 0.0f), ONDRIX_OK);
    const Moments c = moments(v);
    OndrixForceItem vortex = item(ONDRIX_FORCE_ITEM_VORTEX);
    vortex.pos[0] = (float)c.cx, vortex.pos[1] = (float)c.cy, vortex.pos[2] = (float)c.cz;
    vortex.dir[0] = 0.0f, vortex.dir[1] = 1.0f, vortex.dir[2] = 0.0f;
    vortex.strength = strength, vortex.radius = 0.4f;
    ASSERT_EQ(ondrix_set_force_array(v, &vortex, 1), ONDRIX_OK);
    for (int frame = 2; frame <= 3; ++frame) ASSERT_EQ(ondrix_flip_step_frame(v, frame, 0.0f), ONDRIX_OK);
    const Moments spun = moments(v);
    EXPECT_GT(spun.ly * strength, 0.0) << "strength " << strength;
    EXPECT_GT(std::fabs(spun.ly) / (double)spun.n, 1e-3) << "strength " << strength;
  }
}

TEST_F(FluidForceRuns, SubstepCountTakesTheForces) {
  OndrixFluidHandle f = blob();
  ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK);
  const int calm = record(f)->last_step_stats.substeps;
  OndrixForceItem wind = item(ONDRIX_FORCE_ITEM_WIND);
  wind.strength = 6.0f, wind.drag = 0.01f;  // a fast wind that barely acts within a frame
  ASSERT_EQ(ondrix_set_force_array(f, &wind, 1), ONDRIX_OK);
  const float last = record(f)->solver.last_max_speed;
  ASSERT_EQ(ondrix_flip_step_frame(f, 2, 0.0f), ONDRIX_OK);
  const SimConfig& c = record(f)->solver.config;
  const int expected = flip_substep_count(c, std::max(6.0f, last), 1.0f / 24.0f);
  EXPECT_EQ(record(f)->last_step_stats.substeps, expected);
  EXPECT_GT(expected, calm);
}

}  // namespace
