// Grid sides from a caller whose cell count wraps 64 bits (2^21 x 2^21 x 2^22 is 2^64 cells),
// passes every limit (INT32_MAX^3) or only the 32-bit index limit (by one cell, or by a grid
// that would take a PiB), and, for the calls that build face grids, sides whose cells fit
// 2^31 - 1 while a face count (a side plus one) does not: every call of the C interface that
// takes grid sides refuses them with ONDRIX_ERR_INVALID_ARG and a message that names the
// sides, before it allocates anything, keeps the object as it was (its previous grid still
// held and in use), and leaves the thread able to run the next call on that object and on
// another one. A grid load that fails an allocation keeps the grid held as well.
#include <tbb/task_arena.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/api/ondrix_mesher_object.h"
#include "core/api/ondrix_whitewater.h"
#include "fluid/fluid_test_support.h"

namespace ondrix_test {
namespace {

struct Sides {
  int32_t nx, ny, nz;
  std::string text() const {
    return std::to_string(nx) + " x " + std::to_string(ny) + " x " + std::to_string(nz);
  }
};

const Sides kWrapping{1 << 21, 1 << 21, 1 << 22};
const Sides kLargest{INT32_MAX, INT32_MAX, INT32_MAX};
const Sides kFacesBeyond{2, 2, (1 << 29) - 1};  // 2^31 - 4 cells; 2 x 2 x 2^29 = 2^31 w faces
// One cell past the 32-bit index limit, and a grid that counts and addresses (2^48 cells, a
// PiB of floats) but that no call may try to allocate.
const Sides kPastIndexLimit{2048, 1024, 1024};
const Sides kPebibyte{65536, 65536, 65536};

// The fluid's grid (small_box: 16 x 12 x 8 cells of 4 cm) and a standalone whitewater grid.
constexpr int kFx = 16, kFy = 12, kFz = 8;
constexpr int kWn = 8;
constexpr float kWdx = 0.05f;

class GridSidesTest : public FluidTest {
 protected:
  void SetUp() override {
    FluidTest::SetUp();
    const OndrixFlipSolverDesc d = small_box();
    other = create(&d);
  }

  // The next call of another object: a frame of a second fluid.
  void expect_other_object_steps() {
    EXPECT_EQ(ondrix_flip_step_frame(other, other_frame++, 0.0f), ONDRIX_OK) << last_error();
  }

  // A refused call: INVALID_ARG and the sides in the message.
  static void expect_refused(OndrixResult r, const Sides& s) {
    EXPECT_EQ(r, ONDRIX_ERR_INVALID_ARG);
    EXPECT_NE(last_error().find(s.text()), std::string::npos) << last_error();
  }

  OndrixFluidHandle other = nullptr;
  int other_frame = 0;
};

std::vector<float> filled(size_t n, float v) { return std::vector<float>(n, v); }

// Points of a ball of radius 0.2 m around (0.5, 0.5, 0.5), 2 cm apart.
std::vector<float> ball_points() {
  std::vector<float> p;
  for (float x = 0.3f; x <= 0.7f; x += 0.02f)
    for (float y = 0.3f; y <= 0.7f; y += 0.02f)
      for (float z = 0.3f; z <= 0.7f; z += 0.02f)
        if ((x - 0.5f) * (x - 0.5f) + (y - 0.5f) * (y - 0.5f) + (z - 0.5f) * (z - 0.5f) <= 0.04f)
          p.insert(p.end(), {x, y, z});
  return p;
}

TEST_F(GridSidesTest, EveryCallRefusesSidesThatWrapAndKeepsItsGrid) {
  struct Row {
    const char* call;
    bool builds_faces;
    // Loads a grid, makes the hostile call with `s` and checks that the object kept its grid
    // and still uses it (which is also the next call on the object).
    std::function<void(const Sides& s)> run;
  };
  const std::vector<Row> rows = {
      {"ondrix_set_collider_sdf_grid before the first step", false,
       [&](const Sides& s) {
         const OndrixFlipSolverDesc d = small_box();
         OndrixFluidHandle f = create(&d);
         const std::vector<float> sdf = filled(kFx * kFy * kFz, 1.0f);
         ASSERT_EQ(ondrix_set_collider_sdf_grid(f, sdf.data(), nullptr, nullptr, nullptr, kFx, kFy, kFz, 0), ONDRIX_OK);
         expect_refused(ondrix_set_collider_sdf_grid(f, sdf.data(), nullptr, nullptr, nullptr, s.nx, s.ny, s.nz, 0), s);
         int dims[3] = {0, 0, 0};
         ASSERT_TRUE(record(f)->collider_channel.sdf_grid_size(dims));
         EXPECT_EQ(dims[0] * 10000 + dims[1] * 100 + dims[2], kFx * 10000 + kFy * 100 + kFz);
         ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
         EXPECT_EQ(record(f)->solver.collider_view.active, 1);
         EXPECT_EQ(particle_fault(f), "");
         ondrix_destroy_flip_solver(f);
       }},
      {"ondrix_set_vector_field", false,
       [&](const Sides& s) {
         const OndrixFlipSolverDesc d = small_box();
         OndrixFluidHandle f = create(&d);
         const std::vector<float> vx = filled(4 * 4 * 4, 1.0f), zero = filled(4 * 4 * 4, 0.0f);
         OndrixVectorFieldDesc v;
         ondrix_default_vector_field_desc(&v);
         v.nx = v.ny = v.nz = 4;
         v.voxel_size = 0.16f;
         v.vx = vx.data(), v.vy = zero.data(), v.vz = zero.data();
         ASSERT_EQ(ondrix_set_vector_field(f, ONDRIX_VECTOR_FIELD_VEL, &v), ONDRIX_OK) << last_error();
         OndrixVectorFieldDesc bad = v;
         bad.nx = s.nx, bad.ny = s.ny, bad.nz = s.nz;
         expect_refused(ondrix_set_vector_field(f, ONDRIX_VECTOR_FIELD_VEL, &bad), s);
         const GpuVectorField& held = record(f)->gpu_forces.vel_field;
         EXPECT_EQ(held.present, 1);
         EXPECT_EQ(held.nx * 100 + held.ny * 10 + held.nz, 444);
         for (int frame = 0; frame < 3; ++frame)
           ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << last_error();
         EXPECT_EQ(particle_fault(f), "");
         ondrix_destroy_flip_solver(f);
       }},
      {"ondrix_ww_set_collider_sdf_grid", false,
       [&](const Sides& s) {
         OndrixWhitewaterHandle w = nullptr;
         ASSERT_EQ(ondrix_ww_create(ctx, nullptr, &w), ONDRIX_OK);
         const std::vector<float> sdf = filled(kWn * kWn * kWn, 1.0f);
         ASSERT_EQ(ondrix_ww_set_collider_sdf_grid(w, sdf.data(), nullptr, nullptr, nullptr, kWn, kWn, kWn), ONDRIX_OK);
         expect_refused(ondrix_ww_set_collider_sdf_grid(w, sdf.data(), nullptr, nullptr, nullptr, s.nx, s.ny, s.nz), s);
         ASSERT_EQ(ondrix_ww_step_external_points(w, nullptr, nullptr, 0, nullptr, kWn, kWn, kWn, kWdx, 0.0f, 1),
                   ONDRIX_OK)
             << last_error();
         EXPECT_EQ(record_of<OndrixWW_t>(w)->collider_view.active, 1);
         ondrix_ww_destroy(w);
       }},
      {"ondrix_ww_step_external_points and _fields", true,
       [&](const Sides& s) {
         OndrixWhitewaterHandle w = nullptr;
         ASSERT_EQ(ondrix_ww_create(ctx, nullptr, &w), ONDRIX_OK);
         const std::vector<float> phi = filled(kWn * kWn * kWn, -1.0f);
         ASSERT_EQ(ondrix_ww_step_external_fields(w, phi.data(), nullptr, nullptr, nullptr, nullptr, kWn, kWn, kWn,
                                                  kWdx, 0.0f, 1),
                   ONDRIX_OK)
             << last_error();
         expect_refused(ondrix_ww_step_external_points(w, nullptr, nullptr, 0, nullptr, s.nx, s.ny, s.nz, kWdx, 0.0f, 1),
                        s);
         expect_refused(ondrix_ww_step_external_fields(w, phi.data(), nullptr, nullptr, nullptr, nullptr, s.nx, s.ny,
                                                       s.nz, kWdx, 0.0f, 1),
                        s);
         const OndrixWW_t* r = record_of<OndrixWW_t>(w);
         EXPECT_TRUE(r->solver_ready);
         EXPECT_EQ(r->grid_nx * 10000 + r->grid_ny * 100 + r->grid_nz, kWn * 10101);
         EXPECT_EQ(r->frame, 1);
         ASSERT_EQ(ondrix_ww_step_external_fields(w, phi.data(), nullptr, nullptr, nullptr, nullptr, kWn, kWn, kWn,
                                                  kWdx, 0.0f, 1),
                   ONDRIX_OK)
             << last_error();
         EXPECT_EQ(r->frame, 2);
         ondrix_ww_destroy(w);
       }},
      {"ondrix_ww_eval_emission_preview", true,
       [&](const Sides& s) {
         OndrixWhitewaterHandle w = nullptr;
         ASSERT_EQ(ondrix_ww_create(ctx, nullptr, &w), ONDRIX_OK);
         const float query[3] = {0.2f, 0.2f, 0.2f}, origin[3] = {0.0f, 0.0f, 0.0f};
         float weight = -1.0f;
         expect_refused(ondrix_ww_eval_emission_preview(w, 0, query, nullptr, nullptr, 1, origin, s.nx, s.ny, s.nz,
                                                        kWdx, 0.0f, nullptr, nullptr, &weight),
                        s);
         EXPECT_EQ(weight, -1.0f);
         ASSERT_EQ(ondrix_ww_eval_emission_preview(w, 0, query, nullptr, nullptr, 1, origin, kWn, kWn, kWn, kWdx, 0.0f,
                                                   nullptr, nullptr, &weight),
                   ONDRIX_OK)
             << last_error();
         EXPECT_TRUE(std::isfinite(weight));
         ondrix_ww_destroy(w);
       }},
      {"ondrix_mesher_set_collider_sdf_grid", false,
       [&](const Sides& s) {
         OndrixMesherHandle m = nullptr;
         ASSERT_EQ(ondrix_create_mesher(ctx, nullptr, &m), ONDRIX_OK);
         // A grid that holds the whole ball inside the collider: subtracted, nothing is left.
         ASSERT_EQ(ondrix_mesher_set_csg_and_trim(m, 1, 0, 0, 0.0f), ONDRIX_OK);
         const std::vector<float> sdf = filled(8 * 8 * 8, -1.0f);
         const float grid_origin[3] = {0.0f, 0.0f, 0.0f};
         ASSERT_EQ(ondrix_mesher_set_collider_sdf_grid(m, sdf.data(), 8, 8, 8, grid_origin, 0.125f), ONDRIX_OK);
         expect_refused(ondrix_mesher_set_collider_sdf_grid(m, sdf.data(), s.nx, s.ny, s.nz, grid_origin, 0.125f), s);
         const MesherSdfGridCollider& g = record_of<OndrixMesh_t>(m)->sdf_grid;
         EXPECT_EQ(g.active, 1);
         EXPECT_EQ(g.nx * 100 + g.ny * 10 + g.nz, 888);
         const std::vector<float> ball = ball_points();
         OndrixMeshHostView view{};
         view.struct_size = sizeof(view);
         ASSERT_EQ(ondrix_mesher_run_from_host_points(m, ball.data(), ball.size() / 3, nullptr, nullptr, 0.04f, nullptr,
                                                      &view),
                   ONDRIX_OK)
             << last_error();
         EXPECT_EQ(view.triangle_count, 0u);
         ASSERT_EQ(ondrix_mesher_set_collider_sdf_grid(m, nullptr, 0, 0, 0, nullptr, 0.0f), ONDRIX_OK);
         ASSERT_EQ(ondrix_mesher_run_from_host_points(m, ball.data(), ball.size() / 3, nullptr, nullptr, 0.04f, nullptr,
                                                      &view),
                   ONDRIX_OK);
         EXPECT_GT(view.triangle_count, 0u);  // the ball without the grid
         ondrix_destroy_mesher(m);
       }},
      {"ondrix_collider_upload_sdf_grid", false,
       [&](const Sides& s) {
         OndrixColliderHandle c = nullptr;
         ASSERT_EQ(ondrix_create_collider(ctx, &c), ONDRIX_OK);
         const std::vector<float> phi = filled(2 * 3 * 4, -1.0f);
         const float origin[3] = {0.0f, 0.0f, 0.0f};
         ASSERT_EQ(ondrix_collider_upload_sdf_grid(c, 2, 3, 4, 0.1f, origin, phi.data(), nullptr, 0.0f), ONDRIX_OK);
         expect_refused(ondrix_collider_upload_sdf_grid(c, s.nx, s.ny, s.nz, 0.1f, origin, phi.data(), nullptr, 0.0f),
                        s);
         const auto* r = record_of<OndrixCollider_t>(c);
         EXPECT_EQ(r->sdf_nx * 100 + r->sdf_ny * 10 + r->sdf_nz, 234);
         EXPECT_EQ(r->sdf_phi, phi);
         EXPECT_EQ(r->revision, 2u);
         ASSERT_EQ(ondrix_collider_upload_sdf_grid(c, 2, 3, 4, 0.1f, origin, phi.data(), nullptr, 0.0f), ONDRIX_OK);
         ondrix_destroy_collider(c);
       }},
      {"ondrix_source_upload_sdf_grid", false,
       [&](const Sides& s) {
         OndrixSourceHandle src = nullptr;
         ASSERT_EQ(ondrix_create_source(ctx, &src), ONDRIX_OK);
         const std::vector<float> phi = filled(2 * 3 * 4, -1.0f);
         OndrixSdfVolumeDesc v{};
         v.struct_size = sizeof(v);
         v.nx = 2, v.ny = 3, v.nz = 4;
         v.voxel_size = 0.1f;
         v.phi = phi.data();
         ASSERT_EQ(ondrix_source_upload_sdf_grid(src, &v), ONDRIX_OK);
         OndrixSdfVolumeDesc bad = v;
         bad.nx = s.nx, bad.ny = s.ny, bad.nz = s.nz;
         expect_refused(ondrix_source_upload_sdf_grid(src, &bad), s);
         const auto* r = record_of<OndrixSource_t>(src);
         ASSERT_EQ(r->uploaded_sdf_grids.size(), 1u);
         EXPECT_EQ(r->uploaded_sdf_grids[0].phi, phi);
         EXPECT_EQ(r->revision, 2u);
         ASSERT_EQ(ondrix_source_upload_sdf_grid(src, &v), ONDRIX_OK);
         ondrix_destroy_source(src);
       }},
      {"ondrix_force_upload_velocity_field", false,
       [&](const Sides& s) {
         OndrixForceHandle force = nullptr;
         ASSERT_EQ(ondrix_create_force(ctx, &force), ONDRIX_OK);
         const std::vector<float> vel = filled(3 * 2 * 3 * 4, 0.5f);
         OndrixVelocityFieldDesc v{};
         v.struct_size = sizeof(v);
         v.nx = 2, v.ny = 3, v.nz = 4;
         v.voxel_size = 0.1f;
         v.velocity = vel.data();
         ASSERT_EQ(ondrix_force_upload_velocity_field(force, &v), ONDRIX_OK);
         OndrixVelocityFieldDesc bad = v;
         bad.nx = s.nx, bad.ny = s.ny, bad.nz = s.nz;
         expect_refused(ondrix_force_upload_velocity_field(force, &bad), s);
         const auto* r = record_of<OndrixForce_t>(force);
         EXPECT_EQ(r->vf_nx * 100 + r->vf_ny * 10 + r->vf_nz, 234);
         EXPECT_EQ(r->vf_velocity, vel);
         EXPECT_EQ(r->revision, 2u);
         ASSERT_EQ(ondrix_force_upload_velocity_field(force, &v), ONDRIX_OK);
         ondrix_destroy_force(force);
       }},
  };
  for (const Row& row : rows) {
    for (const Sides* s : {&kWrapping, &kLargest, &kFacesBeyond, &kPastIndexLimit, &kPebibyte}) {
      if (s == &kFacesBeyond && !row.builds_faces) continue;
      SCOPED_TRACE(std::string(row.call) + " with " + s->text());
      row.run(*s);
      expect_other_object_steps();
    }
  }
}

// ---- A grid load that fails an allocation --------------------------------------------------

namespace cht = cuda_host::testing;

uint64_t fnv1a(const void* data, size_t bytes, uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// A distance grid of n cells of `h` metres a side along x, y and z: a collider that fills
// x below `wall` (negative inside).
std::vector<float> wall_grid(int nx, int ny, int nz, float h, float wall) {
  std::vector<float> phi(size_t(nx) * ny * nz);
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) phi[(size_t(k) * ny + j) * nx + i] = (i + 0.5f) * h - wall;
  return phi;
}

// Each call that loads a grid into an object, as a row: the object made with its first grid
// (or none), a load of a larger grid, a load of a grid of the first one's size with other
// values (an animated collider's next frame) and the object's next use as a fingerprint of
// what it gives. The use without any grid differs, so a comparison of uses sees a lost grid.
class GridLoadTest : public GridSidesTest {
 protected:
  struct Object {
    void* handle = nullptr;
  };
  struct Row {
    const char* call;
    // Makes the object with its first grid (or none) and brings it to where the load is tried.
    std::function<Object(bool with_grid)> make;
    std::function<OndrixResult(Object)> load;
    std::function<OndrixResult(Object)> reload;
    // The object's next use, as a fingerprint of what it gives.
    std::function<std::string(Object)> use;
    std::function<void(Object)> destroy;
  };

  std::vector<Row> rows() {
    return {
        {"ondrix_mesher_set_collider_sdf_grid",
         [this](bool with_grid) {
           OndrixMesherHandle m = nullptr;
           EXPECT_EQ(ondrix_create_mesher(ctx, nullptr, &m), ONDRIX_OK);
           EXPECT_EQ(ondrix_mesher_set_csg_and_trim(m, 1, 0, 0, 0.0f), ONDRIX_OK);
           if (with_grid)
             EXPECT_EQ(ondrix_mesher_set_collider_sdf_grid(m, mesher_wall.data(), 16, 16, 16, kZeroOrigin, 0.0625f),
                       ONDRIX_OK);
           return Object{m};
         },
         [this](Object o) {
           return ondrix_mesher_set_collider_sdf_grid(static_cast<OndrixMesherHandle>(o.handle), mesher_empty.data(),
                                                      32, 32, 32, kZeroOrigin, 0.03125f);
         },
         [this](Object o) {
           return ondrix_mesher_set_collider_sdf_grid(static_cast<OndrixMesherHandle>(o.handle),
                                                      mesher_wall_moved.data(), 16, 16, 16, kZeroOrigin, 0.0625f);
         },
         [this](Object o) {
           OndrixMeshHostView view{};
           view.struct_size = sizeof(view);
           const OndrixResult r = ondrix_mesher_run_from_host_points(static_cast<OndrixMesherHandle>(o.handle),
                                                                     ball.data(), ball.size() / 3, nullptr, nullptr,
                                                                     0.04f, nullptr, &view);
           if (r != ONDRIX_OK) return "meshing failed: " + last_error();
           // Counts and extent: what the grid cuts away, whatever order the vertices come in.
           float lo = 1e9f;
           for (uint32_t v = 0; v < view.vertex_count; ++v) lo = std::min(lo, view.positions_xyz[3 * v]);
           return std::to_string(view.vertex_count) + " vertices, " + std::to_string(view.triangle_count) +
                  " triangles, from x " + std::to_string(lo);
         },
         [](Object o) { ondrix_destroy_mesher(static_cast<OndrixMesherHandle>(o.handle)); }},
        {"ondrix_set_collider_sdf_grid",
         [this](bool with_grid) {
           const OndrixFlipSolverDesc d = small_box();
           OndrixFluidHandle f = create(&d);
           if (with_grid)
             EXPECT_EQ(ondrix_set_collider_sdf_grid(f, fluid_wall.data(), fluid_still.data(), fluid_still.data(),
                                                    fluid_still.data(), kFx, kFy, kFz, 0),
                       ONDRIX_OK);
           return Object{f};
         },
         [this](Object o) {
           // Before the first frame a grid of any size loads (the solver's grid is checked then).
           return ondrix_set_collider_sdf_grid(static_cast<OndrixFluidHandle>(o.handle), fluid_empty.data(),
                                               fluid_empty_still.data(), fluid_empty_still.data(),
                                               fluid_empty_still.data(), 2 * kFx, 2 * kFy, 2 * kFz, 0);
         },
         [this](Object o) {
           return ondrix_set_collider_sdf_grid(static_cast<OndrixFluidHandle>(o.handle), fluid_wall_moved.data(),
                                               fluid_moving.data(), fluid_still.data(), fluid_still.data(), kFx, kFy,
                                               kFz, 0);
         },
         [](Object o) {
           const auto f = static_cast<OndrixFluidHandle>(o.handle);
           if (ondrix_flip_step_frame(f, 0, 0.0f) != ONDRIX_OK) return "the frame failed: " + last_error();
           std::vector<float> c[6];
           record(f)->solver.download_particles(c[0], c[1], c[2], c[3], c[4], c[5]);
           uint64_t h = 0;
           for (const std::vector<float>& channel : c) h = fnv1a(channel.data(), channel.size() * sizeof(float), h);
           return std::to_string(c[0].size()) + " particles, hash " + std::to_string(h);
         },
         [](Object o) { ondrix_destroy_flip_solver(static_cast<OndrixFluidHandle>(o.handle)); }},
        {"ondrix_ww_set_collider_sdf_grid",
         [this](bool with_grid) {
           OndrixWhitewaterHandle w = nullptr;
           EXPECT_EQ(ondrix_ww_create(ctx, nullptr, &w), ONDRIX_OK);
           if (with_grid)
             EXPECT_EQ(ondrix_ww_set_collider_sdf_grid(w, ww_wall.data(), ww_still.data(), ww_still.data(),
                                                       ww_still.data(), kWn, kWn, kWn),
                       ONDRIX_OK);
           EXPECT_EQ(ondrix_ww_step_external_points(w, nullptr, nullptr, 0, nullptr, kWn, kWn, kWn, kWdx, 0.0f, 1),
                     ONDRIX_OK)
               << last_error();
           return Object{w};
         },
         [this](Object o) {
           return ondrix_ww_set_collider_sdf_grid(static_cast<OndrixWhitewaterHandle>(o.handle), ww_empty.data(),
                                                  ww_empty_still.data(), ww_empty_still.data(), ww_empty_still.data(),
                                                  16, 16, 16);
         },
         [this](Object o) {
           return ondrix_ww_set_collider_sdf_grid(static_cast<OndrixWhitewaterHandle>(o.handle), ww_wall_moved.data(),
                                                  ww_moving.data(), ww_still.data(), ww_still.data(), kWn, kWn, kWn);
         },
         [](Object o) {
           const auto w = static_cast<OndrixWhitewaterHandle>(o.handle);
           if (ondrix_ww_step_external_points(w, nullptr, nullptr, 0, nullptr, kWn, kWn, kWn, kWdx, 0.0f, 1) !=
               ONDRIX_OK)
             return "the step failed: " + last_error();
           // The collider as the step rasterised it onto its grid.
           const OndrixWW_t* r = record_of<OndrixWW_t>(w);
           std::vector<float> sdf(size_t(kWn) * kWn * kWn, 0.0f);
           if (r->collider_sdf == nullptr || r->collider_view.active == 0) return std::string("no collider");
           EXPECT_EQ(cudaMemcpy(sdf.data(), r->collider_sdf, sdf.size() * sizeof(float), cudaMemcpyDeviceToHost),
                     cudaSuccess);
           return "collider grid hash " + std::to_string(fnv1a(sdf.data(), sdf.size() * sizeof(float)));
         },
         [](Object o) { ondrix_ww_destroy(static_cast<OndrixWhitewaterHandle>(o.handle)); }},
    };
  }

  // A shuffle draws each launch's permutation from the launches since the order was set: every
  // call runs from the same order, blocks in reverse for a shuffle.
  template <class F>
  auto pinned(F&& call) {
    cht::ExecutionOrder order = cht::environment_execution_order();
    if (order.blocks == cht::BlockOrder::Shuffle) order.blocks = cht::BlockOrder::Reverse;
    cht::set_execution_order(order);
    return call();
  }

  static constexpr float kZeroOrigin[3] = {0.0f, 0.0f, 0.0f};
  const std::vector<float> ball = ball_points();
  // Mesher: a wall grid that cuts the ball at x = 0.5, and at 0.6; a larger grid of nothing.
  const std::vector<float> mesher_wall = wall_grid(16, 16, 16, 0.0625f, 0.5f);
  const std::vector<float> mesher_wall_moved = wall_grid(16, 16, 16, 0.0625f, 0.6f);
  const std::vector<float> mesher_empty = filled(32 * 32 * 32, 1.0f);
  // Fluid: a wall over the left quarter of its grid, still, and over a third of it moving in
  // x; a larger grid of nothing, each with velocities.
  const std::vector<float> fluid_wall = wall_grid(kFx, kFy, kFz, 0.04f, 0.16f);
  const std::vector<float> fluid_still = filled(kFx * kFy * kFz, 0.0f);
  const std::vector<float> fluid_wall_moved = wall_grid(kFx, kFy, kFz, 0.04f, 0.2f);
  const std::vector<float> fluid_moving = filled(kFx * kFy * kFz, 0.5f);
  const std::vector<float> fluid_empty = filled(8 * kFx * kFy * kFz, 1.0f);
  const std::vector<float> fluid_empty_still = filled(8 * kFx * kFy * kFz, 0.0f);
  // Whitewater: a wall over half of its step grid, still, and over more of it moving; a larger
  // grid of nothing.
  const std::vector<float> ww_wall = wall_grid(kWn, kWn, kWn, kWdx, 0.2f);
  const std::vector<float> ww_still = filled(kWn * kWn * kWn, 0.0f);
  const std::vector<float> ww_wall_moved = wall_grid(kWn, kWn, kWn, kWdx, 0.3f);
  const std::vector<float> ww_moving = filled(kWn * kWn * kWn, 0.5f);
  const std::vector<float> ww_empty = filled(16 * 16 * 16, 1.0f), ww_empty_still = filled(16 * 16 * 16, 0.0f);
};

// Each call that loads a grid into an object, made to fail each of its allocations in turn on
// an object that holds a smaller (or other) grid: it answers out of memory and the object
// keeps the grid it held, so that its next use (a mesh, a frame) is exactly that of an object
// whose load was never tried.
TEST_F(GridLoadTest, AGridLoadThatFailsAnAllocationKeepsTheGridHeld) {
  tbb::task_arena serial(1);  // one thread, so that every use repeats bit for bit
  serial.execute([&] {
    for (const Row& row : rows()) {
      SCOPED_TRACE(row.call);
      // The use of an object that holds its first grid, and of one that holds none.
      Object o = pinned([&] { return row.make(true); });
      const std::string want = pinned([&] { return row.use(o); });
      row.destroy(o);
      o = pinned([&] { return row.make(false); });
      EXPECT_NE(pinned([&] { return row.use(o); }), want) << "the use does not show the grid";
      row.destroy(o);
      // The load's allocations, counted on a load that succeeds.
      o = pinned([&] { return row.make(true); });
      const long long before = cht::allocation_requests();
      ASSERT_EQ(pinned([&] { return row.load(o); }), ONDRIX_OK) << last_error();
      const long long requests = cht::allocation_requests() - before;
      row.destroy(o);
      EXPECT_GT(requests, 0);
      for (long long k = 0; k < requests; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(requests) + " failed");
        o = pinned([&] { return row.make(true); });
        cht::fail_allocation_after(k);
        const OndrixResult r = pinned([&] { return row.load(o); });
        cht::fail_allocation_after(-1);
        EXPECT_TRUE(r == ONDRIX_ERR_OUT_OF_VRAM || r == ONDRIX_ERR_OUT_OF_HOST_MEM) << ondrix_result_to_string(r);
        EXPECT_NE(last_error().find("out of memory (2)"), std::string::npos) << last_error();
        EXPECT_EQ(pinned([&] { return row.use(o); }), want);
        row.destroy(o);
      }
      expect_other_object_steps();
    }
  });
}

// An animated collider loads a grid of the same size at every frame: after the first load,
// each call loads the next grid without allocating or freeing device or page-locked memory
// (frees wait for the whole device on a GPU) and without holding more device memory, before
// the object's first use and between uses. The object then gives what an object that was
// loaded that grid alone gives, which differs from what its first grid gives.
TEST_F(GridLoadTest, ASameSizeReloadAllocatesAndFreesNothing) {
  tbb::task_arena serial(1);
  serial.execute([&] {
    for (const Row& row : rows()) {
      SCOPED_TRACE(row.call);
      Object o = pinned([&] { return row.make(true); });
      const std::string first = pinned([&] { return row.use(o); });
      row.destroy(o);
      o = pinned([&] { return row.make(false); });
      ASSERT_EQ(pinned([&] { return row.reload(o); }), ONDRIX_OK) << last_error();
      const std::string want = pinned([&] { return row.use(o); });
      row.destroy(o);
      EXPECT_NE(want, first) << "the use does not show which grid is loaded";

      o = pinned([&] { return row.make(true); });
      for (int reload = 0; reload < 2; ++reload) {
        SCOPED_TRACE(reload == 0 ? "before the first use" : "after a use");
        size_t free_before = 0, free_after = 0, total = 0;
        ASSERT_EQ(cudaMemGetInfo(&free_before, &total), cudaSuccess);
        const long long allocations = cht::allocation_requests();
        const unsigned long long frees = cht::device_counts().free_syncs;
        ASSERT_EQ(pinned([&] { return row.reload(o); }), ONDRIX_OK) << last_error();
        EXPECT_EQ(cht::allocation_requests() - allocations, 0);
        EXPECT_EQ(cht::device_counts().free_syncs - frees, 0u);
        ASSERT_EQ(cudaMemGetInfo(&free_after, &total), cudaSuccess);
        EXPECT_EQ(free_after, free_before);
        if (reload == 0) EXPECT_EQ(pinned([&] { return row.use(o); }), want);
      }
      row.destroy(o);
    }
  });
}

}  // namespace
}  // namespace ondrix_test
