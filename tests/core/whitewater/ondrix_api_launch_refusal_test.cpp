// Failures reported by the call that caused them, through the C interface. Kernel launches
// refused for their configuration: on a device whose launch limits were lowered, the
// fluid's initialisation, its frame step, a fluid step that drives a bound whitewater, an
// explicit whitewater step and each call outside the steps that launches fail with the CUDA
// text, not OK; with the limits back the same calls succeed, as a refusal is not sticky and
// nothing of it is left to resurface (a fluid frame refused part way first reports the reset
// of its lost simulation). Failures a call handles itself (a force upload, the cache's stream
// and event setup) are its own result and leave nothing for the next call.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cache/oxc_test_util.h"
#include "cuda_host/test_api.h"
#include "whitewater_object_support.h"

namespace ondrix_test {
namespace {

namespace t = cuda_host::testing;
using LaunchRefusalTest = WhitewaterObjectTest;

TEST_F(LaunchRefusalTest, EveryEntryReportsALaunchRefusedForItsConfiguration) {
  const t::DeviceLimits defaults = t::device_limits(0);
  // Blocks of 256 threads (particles, whitewater items) past the block limit; grids of
  // more than one block in y (the cell and face kernels) past the grid limit.
  t::DeviceLimits small_blocks = defaults;
  small_blocks.max_threads_per_block = 128;
  t::DeviceLimits flat_grids = defaults;
  flat_grids.max_grid_size[1] = 1;
  const struct {
    const char* name;
    t::DeviceLimits limits;
    unsigned bit;
  } limits[] = {{"threads per block", small_blocks, 1u}, {"grid y", flat_grids, 2u}};

  struct Entry {
    const char* name;
    // Builds the objects and runs what must work before the limits drop.
    std::function<void(OndrixFluidHandle&, OndrixWhitewaterHandle&)> prepare;
    // The call under the lowered limits, run again once they are back.
    std::function<OndrixResult(OndrixFluidHandle, OndrixWhitewaterHandle)> call;
    // The limits (by their bits) whose refusal comes inside the step's substeps rather than
    // before them (as in the bound whitewater's buffers, reserved before the first one).
    unsigned lost_under = 0;
    // Whether that loses the fluid's simulation (else the explicit whitewater step's particles).
    bool fluid_lost = true;
  };
  const Entry entries[] = {
      {"fluid initialisation (frame 0)", [&](OndrixFluidHandle& f, OndrixWhitewaterHandle&) { f = create_fluid(); },
       [](OndrixFluidHandle f, OndrixWhitewaterHandle) { return ondrix_flip_step_frame(f, 0, 0.0f); }},
      {"fluid frame step",
       [&](OndrixFluidHandle& f, OndrixWhitewaterHandle&) {
         f = create_fluid();
         ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
       },
       [](OndrixFluidHandle f, OndrixWhitewaterHandle) { return ondrix_flip_step_frame(f, 1, 0.0f); }, 3u},
      {"fluid frame step with a bound whitewater",
       [&](OndrixFluidHandle& f, OndrixWhitewaterHandle& w) {
         f = create_fluid();
         w = create_ww(ww_desc());
         ASSERT_EQ(ondrix_whitewater_bind_fluid(w, f, nullptr), ONDRIX_OK) << last_error();
         ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
       },
       [](OndrixFluidHandle f, OndrixWhitewaterHandle) { return ondrix_flip_step_frame(f, 1, 0.0f); }, 2u},
      {"explicit whitewater step",
       [&](OndrixFluidHandle& f, OndrixWhitewaterHandle& w) {
         f = create_fluid();
         w = create_ww(ww_desc(1));
         ASSERT_EQ(ondrix_whitewater_bind_fluid(w, f, nullptr), ONDRIX_OK) << last_error();
         for (int frame = 0; frame < 6; ++frame)
           ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << last_error();
         ASSERT_EQ(ondrix_whitewater_step_frame(w, 0, 0.0f), ONDRIX_OK) << last_error();
         ASSERT_EQ(ondrix_whitewater_step_frame(w, 1, 0.0f), ONDRIX_OK) << last_error();
         ASSERT_GT(telemetry(w).ww_particle_count, 0) << "the whitewater launches over its particles";
       },
       [](OndrixFluidHandle, OndrixWhitewaterHandle w) { return ondrix_whitewater_step_frame(w, 2, 0.0f); }, 3u,
       false},
  };

  const std::string refusal = cudaGetErrorString(cudaErrorInvalidConfiguration);
  for (const Entry& e : entries) {
    for (const auto& l : limits) {
      SCOPED_TRACE(std::string(e.name) + ", " + l.name);
      OndrixFluidHandle fluid = nullptr;
      OndrixWhitewaterHandle ww = nullptr;
      e.prepare(fluid, ww);
      if (HasFatalFailure()) return;
      // Refused inside a substep, after the step had moved the liquid or the whitewater: a lost
      // fluid says so at its next step and starts again from frame 0; an explicit whitewater
      // step drops its particles and says so itself, and steps on from none.
      const bool lost = (e.lost_under & l.bit) != 0;
      t::set_device_limits(0, l.limits);
      ondrix_clear_last_error();
      EXPECT_EQ(e.call(fluid, ww), lost && !e.fluid_lost ? ONDRIX_ERR_NOT_INITIALIZED : ONDRIX_ERR_CUDA_FAILURE);
      EXPECT_NE(last_error().find(refusal), std::string::npos) << last_error();
      t::set_device_limits(0, defaults);
      if (lost && e.fluid_lost) {
        EXPECT_EQ(e.call(fluid, ww), ONDRIX_ERR_NOT_INITIALIZED) << last_error();
        EXPECT_EQ(ondrix_flip_step_frame(fluid, 0, 0.0f), ONDRIX_OK) << last_error();
      }
      EXPECT_EQ(e.call(fluid, ww), ONDRIX_OK) << last_error();
      if (ww != nullptr) ondrix_destroy_whitewater(ww);
      ondrix_destroy_flip_solver(fluid);
    }
  }
}

// A closed box mesh of 8 vertices and 12 triangles around `lo` .. `hi` (world).
struct BoxMesh {
  std::vector<float> pos;
  std::vector<uint32_t> tris{0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                             3, 6, 2, 3, 7, 6, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5};
  BoxMesh(const float lo[3], const float hi[3]) {
    for (int v = 0; v < 8; ++v) {
      const int corner[3] = {(v == 1 || v == 2 || v == 5 || v == 6) ? 1 : 0, (v == 2 || v == 3 || v == 6 || v == 7) ? 1 : 0,
                             v >= 4 ? 1 : 0};
      for (int a = 0; a < 3; ++a) pos.push_back(corner[a] ? hi[a] : lo[a]);
    }
  }
  OndrixColliderMeshDesc desc() const {
    OndrixColliderMeshDesc d;
    ondrix_default_collider_mesh_desc(&d);
    d.num_vertices = 8;
    d.num_triangles = 12;
    d.pos_xyz = pos.data();
    d.tri_indices = tris.data();
    return d;
  }
};

// Each call outside the steps that launches kernels, on a device whose limits refuse one of
// its launches: the call itself fails with the refusal's text and leaves nothing on the
// thread's last error; with the limits back the call succeeds, and so does a later call that
// checks its own launches (the fluid's step).
TEST_F(LaunchRefusalTest, EveryCallOutsideTheStepsReportsItsOwnRefusal) {
  const t::DeviceLimits defaults = t::device_limits(0);
  t::DeviceLimits small_blocks = defaults;  // particle kernels, 16 x 4 x 4 cell blocks
  small_blocks.max_threads_per_block = 128;
  t::DeviceLimits short_grids = defaults;  // one-dimensional grids past 16 blocks
  short_grids.max_grid_size[0] = 16;

  const OndrixFlipSolverDesc desc = dam_break_desc();
  float mid[3], lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    mid[a] = 0.5f * (desc.domain_min[a] + desc.domain_max[a]);
    lo[a] = mid[a] - 0.15f;
    hi[a] = mid[a] + 0.15f;
  }
  const BoxMesh box(lo, hi);
  const OndrixColliderMeshDesc mesh = box.desc();
  std::vector<float> sdf;  // a ball of 0.2 m on the fluid's grid
  int dims[3] = {0, 0, 0};
  const std::vector<float> query = {mid[0], mid[1], mid[2], lo[0], lo[1], lo[2]};
  std::vector<float> weights(2, 0.0f);

  auto stepped_fluid = [&](OndrixFluidHandle& f) {
    f = create_fluid();
    ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
  };
  // A fluid at frame 6 with a manually stepped whitewater that holds particles.
  auto whitewater_with_particles = [&](OndrixFluidHandle& f, OndrixWhitewaterHandle& w) {
    f = create_fluid();
    w = create_ww(ww_desc(1));
    ASSERT_EQ(ondrix_whitewater_bind_fluid(w, f, nullptr), ONDRIX_OK) << last_error();
    for (int frame = 0; frame < 6; ++frame) ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_whitewater_step_frame(w, 0, 0.0f), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_whitewater_step_frame(w, 1, 0.0f), ONDRIX_OK) << last_error();
    ASSERT_GT(telemetry(w).ww_particle_count, 0) << "the whitewater launches over its particles";
  };
  OndrixWhitewaterDesc no_spray = ww_desc(1);
  no_spray.enable_spray = 0;

  struct Entry {
    const char* name;
    t::DeviceLimits limits;
    std::function<void(OndrixFluidHandle&, OndrixWhitewaterHandle&)> prepare;
    std::function<OndrixResult(OndrixFluidHandle, OndrixWhitewaterHandle)> call;
  };
  const Entry entries[] = {
      {"parameter update with a drain sink (sink distance grid)", small_blocks,
       [&](OndrixFluidHandle& f, OndrixWhitewaterHandle&) {
         stepped_fluid(f);
         OndrixSourceHandle source = nullptr;
         ASSERT_EQ(ondrix_create_source(ctx, &source), ONDRIX_OK) << last_error();
         OndrixSinkDesc sink;
         ondrix_default_sink_desc(&sink);
         sink.shape = ONDRIX_EMITTER_SHAPE_DRAIN;
         for (int a = 0; a < 3; ++a) sink.center[a] = mid[a];
         ASSERT_EQ(ondrix_source_add_sink(source, &sink), ONDRIX_OK) << last_error();
         ASSERT_EQ(ondrix_flip_set_sources(f, source), ONDRIX_OK) << last_error();
         ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
         ASSERT_NE(record_of<OndrixFluid_t>(f)->solver.d_sink_sdf, nullptr) << "the drain has a distance grid";
       },
       [&](OndrixFluidHandle f, OndrixWhitewaterHandle) { return ondrix_flip_update_params(f, &desc); }},
      {"collider mesh (vertex shift)", small_blocks,
       [&](OndrixFluidHandle& f, OndrixWhitewaterHandle&) { stepped_fluid(f); },
       [&](OndrixFluidHandle f, OndrixWhitewaterHandle) { return ondrix_set_collider_mesh(f, &mesh); }},
      {"collider mesh on a fluid without a hull (face-weight fill)", short_grids,
       [&](OndrixFluidHandle& f, OndrixWhitewaterHandle&) {
         stepped_fluid(f);
         ASSERT_EQ(record_of<OndrixFluid_t>(f)->solver.d_u_weight, nullptr) << "no face weights before the mesh";
       },
       [&](OndrixFluidHandle f, OndrixWhitewaterHandle) { return ondrix_set_collider_mesh(f, &mesh); }},
      {"collider distance grid", small_blocks,
       [&](OndrixFluidHandle& f, OndrixWhitewaterHandle&) {
         stepped_fluid(f);
         const SimConfig& c = record_of<OndrixFluid_t>(f)->solver.config;
         dims[0] = c.nx, dims[1] = c.ny, dims[2] = c.nz;
         sdf.assign(size_t(c.nx) * c.ny * c.nz, 0.0f);
         for (int k = 0; k < c.nz; ++k)
           for (int j = 0; j < c.ny; ++j)
             for (int i = 0; i < c.nx; ++i) {
               const float p[3] = {(i + 0.5f) * c.voxel_size_dx + c.domain_min[0] - mid[0],
                                   (j + 0.5f) * c.voxel_size_dx + c.domain_min[1] - mid[1],
                                   (k + 0.5f) * c.voxel_size_dx + c.domain_min[2] - mid[2]};
               sdf[(size_t(k) * c.ny + j) * c.nx + i] = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) - 0.2f;
             }
       },
       [&](OndrixFluidHandle f, OndrixWhitewaterHandle) {
         return ondrix_set_collider_sdf_grid(f, sdf.data(), nullptr, nullptr, nullptr, dims[0], dims[1], dims[2], 0);
       }},
      {"whitewater parameter update that turns spray off", small_blocks, whitewater_with_particles,
       [&](OndrixFluidHandle, OndrixWhitewaterHandle w) { return ondrix_whitewater_update_params(w, &no_spray); }},
      {"whitewater emission mask", small_blocks, whitewater_with_particles,
       [&](OndrixFluidHandle, OndrixWhitewaterHandle w) {
         const float mask_weights[2] = {1.0f, 0.5f};
         return ondrix_ww_set_emit_mask_points(w, query.data(), mask_weights, 2);
       }},
      {"emission preview on a fluid", small_blocks, [&](OndrixFluidHandle& f, OndrixWhitewaterHandle&) { stepped_fluid(f); },
       [&](OndrixFluidHandle f, OndrixWhitewaterHandle) {
         uint64_t token = 0;
         const OndrixResult r = ondrix_get_live_token(f, &token);
         if (r != ONDRIX_OK) return r;
         return ondrix_ww_eval_emission_preview(nullptr, token, query.data(), nullptr, nullptr, 2, nullptr, 0, 0, 0,
                                                0.0f, 0.0f, nullptr, nullptr, weights.data());
       }},
  };

  const std::string refusal = cudaGetErrorString(cudaErrorInvalidConfiguration);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    OndrixFluidHandle fluid = nullptr;
    OndrixWhitewaterHandle ww = nullptr;
    e.prepare(fluid, ww);
    if (HasFatalFailure()) return;
    t::set_device_limits(0, e.limits);
    ondrix_clear_last_error();
    EXPECT_EQ(e.call(fluid, ww), ONDRIX_ERR_CUDA_FAILURE);
    EXPECT_NE(last_error().find(refusal), std::string::npos) << last_error();
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "left for the next call";
    t::set_device_limits(0, defaults);
    EXPECT_EQ(e.call(fluid, ww), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_flip_step_frame(fluid, 7, 0.0f), ONDRIX_OK) << last_error();
    if (ww != nullptr) ondrix_destroy_whitewater(ww);
    ondrix_destroy_flip_solver(fluid);
  }
}

// Failures that a call handles itself, with the device unusable while the call runs: the call
// answers with its own failure and text, and once the device is back the next call of the
// fluid (a viewport download, whose launch check reads the thread's last error) and the same
// call again succeed.
TEST_F(LaunchRefusalTest, AFailureTheCallHandledIsNotLeftForTheNextCall) {
  oxc_test::TempDir dir;
  const std::string folder = dir.str();
  OndrixForceItem wind;
  ondrix_default_force_item(&wind);
  wind.type = ONDRIX_FORCE_ITEM_WIND;
  wind.strength = 2.0f;
  wind.drag = 1.0f;
  wind.affect_flip = 1;
  const std::vector<float> quad_pos = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  const std::vector<uint32_t> quad_tris = {0, 1, 2, 0, 2, 3};
  OndrixMeshHostView quad{};
  quad.vertex_count = 4;
  quad.triangle_count = 2;
  quad.positions_xyz = quad_pos.data();
  quad.tri_indices = quad_tris.data();

  struct Entry {
    const char* name;
    OndrixResult expected;
    const char* text;
    std::function<OndrixResult(OndrixFluidHandle, OndrixCacheHandle)> call;
  };
  const Entry entries[] = {
      {"force items upload", ONDRIX_ERR_INVALID_ARG, "cudaSetDevice failed: ",
       [&](OndrixFluidHandle f, OndrixCacheHandle) { return ondrix_set_force_array(f, &wind, 1); }},
      {"cache's first write (stream and event setup)", ONDRIX_ERR_CUDA_FAILURE,
       "cudaSetDevice failed in OndrixOxcCacheEngine: ",
       [&](OndrixFluidHandle, OndrixCacheHandle c) {
         return ondrix_cache_write_mesh_frame(c, &quad, nullptr, nullptr, 1, 0.0f, 0.0f);
       }},
  };
  const std::string no_device = cudaGetErrorString(cudaErrorNoDevice);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    OndrixFluidHandle fluid = create_fluid();
    ASSERT_EQ(ondrix_flip_step_frame(fluid, 0, 0.0f), ONDRIX_OK) << last_error();
    OndrixCacheDesc cd;
    ondrix_default_cache_desc(&cd);
    cd.mode = ONDRIX_CACHE_MODE_WRITE;
    cd.directory_utf8 = folder.c_str();
    OndrixCacheHandle cache = nullptr;
    ASSERT_EQ(ondrix_create_cache(ctx, &cd, &cache), ONDRIX_OK) << last_error();

    t::fail_device_count(cudaErrorNoDevice);
    ondrix_clear_last_error();
    EXPECT_EQ(e.call(fluid, cache), e.expected);
    EXPECT_EQ(last_error(), e.text + no_device);
    t::fail_device_count(cudaSuccess);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "left for the next call";
    OndrixViewportDownloadDesc request;
    ondrix_default_viewport_download_desc(&request);
    request.full_download = 1;
    OndrixHostParticleView view{};
    view.struct_size = sizeof(view);
    EXPECT_EQ(ondrix_download_viewport_thinned(fluid, &request, &view), ONDRIX_OK) << last_error();
    EXPECT_GT(view.count, 0) << "the download launched its packing kernel";
    EXPECT_EQ(e.call(fluid, cache), ONDRIX_OK) << last_error();
    ondrix_destroy_cache(cache);
    ondrix_destroy_flip_solver(fluid);
  }
}

// A step that answers a failure has not stepped: each launch of an explicit whitewater step
// (on external points, and on host points with the caller's download of every particle) is
// refused in turn, those that count and download the particles after they moved too. The step
// answers OK, reports the whitewater's reset, or fails with its frame and particles as they
// were and then steps on the retry, so that no frame is stepped twice.
TEST_F(LaunchRefusalTest, ARefusedWhitewaterStepLeavesItsFrameOrReportsTheReset) {
  // The liquid of a coarse dam break (16 x 12 x 8 cells of 8 cm), frame by frame: by its
  // sixth frame it moves fast enough for the whitewater to emit.
  constexpr int32_t nx = 16, ny = 12, nz = 8;
  constexpr float dx = 0.08f;
  constexpr int kFrames = 12;
  std::vector<float> pos[kFrames], vel[kFrames];
  {
    OndrixFlipSolverDesc fd = dam_break_desc(dx);
    fd.domain_max[0] = nx * dx, fd.domain_max[1] = ny * dx, fd.domain_max[2] = nz * dx;
    fd.max_substeps = 1;
    fd.particles_per_cell = 2;
    OndrixFluidHandle fluid = nullptr;
    ASSERT_EQ(ondrix_create_flip_solver(ctx, &fd, &fluid), ONDRIX_OK) << last_error();
    OndrixViewportDownloadDesc r;
    ondrix_default_viewport_download_desc(&r);
    r.full_download = 1;
    r.channel_flags = ONDRIX_VIEW_POS | ONDRIX_VIEW_VEL;
    for (int f = 0; f < kFrames; ++f) {
      ASSERT_EQ(ondrix_flip_step_frame(fluid, f, 0.0f), ONDRIX_OK) << last_error();
      OndrixHostParticleView v{};
      v.struct_size = sizeof(v);
      ASSERT_EQ(ondrix_download_viewport_thinned(fluid, &r, &v), ONDRIX_OK) << last_error();
      pos[f].assign(v.pos_xyz, v.pos_xyz + 3 * v.count);
      vel[f].assign(v.vel_xyz, v.vel_xyz + 3 * v.count);
    }
    ondrix_destroy_flip_solver(fluid);
  }
  // A whitewater that emits hard, stepped on those frames.
  OndrixWhitewaterDesc d = ww_desc(1);
  d.emit_rate *= 5.0f;
  d.potential_speed_min = d.impact_min = d.vorticity_min = d.crest_curvature_min = 0.0f;
  d.potential_speed_max = d.impact_max = d.vorticity_max = d.crest_curvature_max = 0.5f;
  for (const bool host_points_with_view : {false, true}) {
    SCOPED_TRACE(host_points_with_view ? "host points with a view" : "external points");
    const auto step = [&](OndrixWhitewaterHandle w, int f) {
      if (!host_points_with_view) {
        const int32_t count = static_cast<int32_t>(pos[f].size() / 3);
        return ondrix_ww_step_external_points(w, pos[f].data(), vel[f].data(), count, nullptr, nx, ny, nz, dx, 0.0f,
                                              1);
      }
      const float origin[3] = {0.0f, 0.0f, 0.0f}, size[3] = {nx * dx, ny * dx, nz * dx};
      OndrixHostParticleView v{};
      v.struct_size = sizeof(v);
      return ondrix_ww_step_from_host_points(w, pos[f].data(), vel[f].data(), pos[f].size() / 3, dx, origin, size,
                                             0.0f, nullptr, &v);
    };
    // A whitewater after the steps on frames [0, steps).
    const auto stepped = [&](int steps) {
      OndrixWhitewaterHandle w = nullptr;
      EXPECT_EQ(ondrix_ww_create(ctx, &d, &w), ONDRIX_OK) << last_error();
      for (int f = 0; f < steps; ++f) EXPECT_EQ(step(w, f), ONDRIX_OK) << last_error();
      return w;
    };
    // Its frame book and every particle's id and position.
    const auto books_and_particles = [](OndrixWhitewaterHandle w) {
      const OndrixViewportDownloadDesc r = full_request();
      OndrixHostParticleView v{};
      v.struct_size = sizeof(v);
      EXPECT_EQ(ondrix_download_ww_viewport_thinned(w, &r, &v), ONDRIX_OK) << last_error();
      std::vector<double> all{double(record(w)->frame), double(record(w)->last_frame), double(v.count)};
      for (int64_t i = 0; i < v.count; ++i) {
        all.push_back(double(v.ids[i]));
        for (int a = 0; a < 3; ++a) all.push_back(v.pos_xyz[3 * i + a]);
      }
      return all;
    };

    // The steps before the one refused: until the whitewater holds particles.
    OndrixWhitewaterHandle clean = stepped(0);
    int steps = 0;
    while (steps + 1 < kFrames && !(record(clean)->solver.live_count > 0)) {
      ASSERT_EQ(step(clean, steps), ONDRIX_OK) << last_error();
      ++steps;
    }
    ASSERT_GT(record(clean)->solver.live_count, 0) << "the whitewater emits";
    const long long start = t::launch_requests();
    ASSERT_EQ(step(clean, steps), ONDRIX_OK) << last_error();
    const long long launches = t::launch_requests() - start;
    ondrix_destroy_whitewater(clean);
    ASSERT_GT(launches, 0);

    int kept = 0, reset = 0;
    for (long long k = 0; k < launches; ++k) {
      SCOPED_TRACE("launch " + std::to_string(k) + " of " + std::to_string(launches));
      OndrixWhitewaterHandle w = stepped(steps);
      const std::vector<double> before = books_and_particles(w);
      t::refuse_launch_after(k);
      const OndrixResult r = step(w, steps);
      t::refuse_launch_after(-1);
      if (r == ONDRIX_ERR_NOT_INITIALIZED) {
        EXPECT_NE(last_error().find("The whitewater was reset"), std::string::npos) << last_error();
        ++reset;
      } else if (r != ONDRIX_OK) {
        EXPECT_EQ(r, ONDRIX_ERR_CUDA_FAILURE) << last_error();
        EXPECT_NE(last_error().find(cudaGetErrorString(cudaErrorInvalidConfiguration)), std::string::npos)
            << last_error();
        EXPECT_TRUE(books_and_particles(w) == before) << "a step that failed has stepped";
        EXPECT_EQ(step(w, steps), ONDRIX_OK) << last_error();
        ++kept;
      }
      ondrix_destroy_whitewater(w);
    }
    EXPECT_GT(kept, 0) << "no refusal came before the particles moved";
    EXPECT_GT(reset, 0) << "no refusal came after the particles moved";
  }
}

}  // namespace
}  // namespace ondrix_test
