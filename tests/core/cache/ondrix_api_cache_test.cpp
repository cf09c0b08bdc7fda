// The cache family through the C interface: fluid frames read back against the solver's
// state, the level set of a narrow-band fluid, GPU ordering around a capture, cache modes,
// failures of the capture and of the background write, mesh-only frames, the calls' checks
// and messages, teardown that writes queued frames, and the flush's report of both writers.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "cache_test_support.h"

using namespace ondrix_test;
using namespace std::chrono_literals;

namespace {

class CacheApiTest : public CacheTest {};

// Whether thread `tid` of this process sleeps (state S: waiting for an event).
bool threadSleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// A mesh of four vertices and two triangles with normals, velocities (no speeds) and a smooth
// mask; arrays owned by the object.
struct Quad {
  std::vector<float> pos{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, nrm{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  std::vector<float> vel{3, 4, 0, 0, 0, 0, -1, 2, 2, 0.5f, 0, 0}, mask{1, 0.5f, 0, 0.25f};
  std::vector<uint32_t> tris{0, 1, 2, 0, 2, 3};
  OndrixMeshHostView view() const {
    OndrixMeshHostView v{};
    v.struct_size = 0;  // accepted as well as 96
    v.vertex_count = 4;
    v.triangle_count = 2;
    v.positions_xyz = pos.data();
    v.normals_xyz = nrm.data();
    v.velocities_xyz = vel.data();
    v.tri_indices = tris.data();
    v.smooth_mask = mask.data();
    return v;
  }
};

// Fluid frames hold the solver's particles at the capture: positions plus domain_min and
// velocities bit for bit, ages exactly, ids from the id words, and the header's grid, cell
// size, radii and wall mask.
TEST_F(CacheApiTest, FluidFrameRoundTrip) {
  struct Case {
    float particle_radius;  // 0: automatic
    uint32_t walls;
  };
  const Case cases[] = {{0.0f, 45u}, {0.013f, 63u}};
  OndrixCacheHandle c = make_cache();
  int frame = 3;
  for (const Case& k : cases) {
    OndrixFlipSolverDesc d = small();
    d.particle_radius = k.particle_radius;
    d.closed_boundaries_mask = d.closed_boundaries_mask2 = k.walls;
    OndrixFluidHandle f = stepped(d, frame);
    const OndrixFluid_t* r = record(f);
    const FluidState state = fluid_state(r);
    ASSERT_GT(state.p[0].size(), 100u);

    ASSERT_EQ(ondrix_cache_write_frame(c, f, nullptr, frame, 0.125f), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_cache_flush(c), ONDRIX_OK);
    read(c, frame);
    expect_frame_holds(view, state);
    ASSERT_NE(view.flip_age, nullptr);
    for (size_t i = 0; i < state.age.size(); ++i) ASSERT_EQ(view.flip_age[i], state.age[i]) << i;
    EXPECT_EQ(view.flags, uint32_t(oxc::OXC_HAS_FLIP | oxc::OXC_FLIP_AGE | oxc::OXC_HAS_LIQUID_GRIDS));
    EXPECT_EQ(view.frame_idx, frame);
    EXPECT_EQ(view.time, 0.125f);
    EXPECT_EQ(view.nx, 16);
    EXPECT_EQ(view.ny, 12);
    EXPECT_EQ(view.nz, 8);
    EXPECT_EQ(view.dx, 0.04f);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(view.origin[a], d.domain_min[a]);
    EXPECT_EQ(view.extent[0], 16 * 0.04f);
    const float radius = k.particle_radius > 0 ? k.particle_radius : 0.5f * 0.04f * r->solver.config.particle_diameter_dx;
    EXPECT_EQ(view.particle_radius, radius);
    EXPECT_EQ(view.ww_particle_radius, 0.009f);
    EXPECT_EQ(record_of<OndrixCache_t>(c)->engine.last_boundary_mask(), int32_t(k.walls));
    EXPECT_FALSE(record_of<OndrixCache_t>(c)->engine.last_narrow_band());
    EXPECT_GT(status(c).last_enqueue_ms, 0.0);
    ondrix_destroy_flip_solver(f);
    ++frame;
  }
}

// A narrow-band fluid's level set comes back within half a quantisation step, also with no
// particles at all; without the FLIP channel neither particles nor level set are captured.
TEST_F(CacheApiTest, NarrowBandLevelSet) {
  struct Case {
    const char* what;
    int emit_mode;  // 1 without a source: no particles
    uint32_t cache_flip;
  };
  const Case cases[] = {{"particles", 0, 1}, {"no particles", 1, 1}, {"FLIP channel off", 0, 0}};
  int frame = 0;
  for (const Case& k : cases) {
    OndrixCacheDesc cd = cache_desc();
    cd.cache_flip = k.cache_flip;
    OndrixCacheHandle c = nullptr;
    ASSERT_EQ(ondrix_create_cache(ctx, &cd, &c), ONDRIX_OK) << last_error();
    OndrixFlipSolverDesc d = small();
    d.narrow_band = 1;
    d.emit_mode = k.emit_mode;
    OndrixFluidHandle f = stepped(d, 2);
    const OndrixFluid_t* r = record(f);
    const FluidState state = fluid_state(r);
    ASSERT_FALSE(state.phi.empty()) << k.what;

    ASSERT_EQ(ondrix_cache_write_frame(c, f, nullptr, frame, 0.0f), ONDRIX_OK) << last_error();
    read(c, frame);
    const OndrixOxcCacheEngine& engine = record_of<OndrixCache_t>(c)->engine;
    EXPECT_TRUE(engine.last_narrow_band()) << k.what;
    if (k.cache_flip == 0) {
      EXPECT_EQ(view.flags & (oxc::OXC_HAS_FLIP | oxc::OXC_HAS_NB_PHI), 0u) << k.what;
      EXPECT_TRUE(engine.last_phi().empty()) << k.what;
    } else {
      EXPECT_NE(view.flags & oxc::OXC_HAS_FLIP, 0u) << k.what;
      EXPECT_NE(view.flags & oxc::OXC_HAS_NB_PHI, 0u) << k.what;
      EXPECT_EQ(view.flip_count, state.p[0].size()) << k.what;
      if (k.emit_mode == 1) EXPECT_EQ(view.flip_count, 0u);
      float largest = 0.0f;
      for (float v : state.phi)
        if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
      const float step = std::max(largest, 16.0f * 0.04f) / 32767.0f;
      ASSERT_EQ(engine.last_phi().size(), state.phi.size()) << k.what;
      // Half a step, plus the float rounding of quantising with the step's 32-bit inverse.
      for (size_t i = 0; i < state.phi.size(); ++i) {
        const float tolerance = 0.5f * step + std::ldexp(std::fabs(state.phi[i]), -21);
        ASSERT_NEAR(engine.last_phi()[i], state.phi[i], tolerance) << k.what << " cell " << i;
      }
    }
    ondrix_destroy_flip_solver(f);
    ondrix_destroy_cache(c);
    ++frame;
  }
}

// A capture followed at once by more steps, a reset or the fluid's destruction, with no
// synchronisation in between, stores the state at the capture.
TEST_F(CacheApiTest, CaptureKeepsTheStateWhateverFollows) {
  struct Case {
    const char* what;
    std::function<void(OndrixFluidHandle)> then;
  };
  const Case cases[] = {
      {"more steps", [](OndrixFluidHandle f) {
         for (int frame : {3, 4}) ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK);
       }},
      {"reset", [](OndrixFluidHandle f) { ASSERT_EQ(ondrix_flip_reset(f, nullptr), ONDRIX_OK); }},
      {"destroy", [](OndrixFluidHandle f) { ondrix_destroy_flip_solver(f); }},
  };
  OndrixCacheHandle c = make_cache();
  int frame = 0;
  for (const Case& k : cases) {
    OndrixFluidHandle f = stepped(small(), 2);
    const FluidState state = fluid_state(record(f));
    ASSERT_EQ(ondrix_cache_write_frame(c, f, nullptr, frame, 0.0f), ONDRIX_OK) << last_error();
    k.then(f);
    ASSERT_EQ(ondrix_cache_flush(c), ONDRIX_OK) << k.what;
    read(c, frame);
    expect_frame_holds(view, state, k.what);
    ++frame;
  }
}

// Modes off and read write nothing without looking at the fluid or whitewater argument; auto
// skips a frame that is on disk the same way; write writes it again.
TEST_F(CacheApiTest, ModesDecideWhetherAFrameIsWritten) {
  OndrixFluidHandle f = stepped(small(), 1);
  int junk = 0;
  auto* bad_fluid = reinterpret_cast<OndrixFluidHandle>(&junk);
  auto* bad_ww = reinterpret_cast<OndrixWhitewaterHandle>(&junk);
  const Quad quad;
  const OndrixMeshHostView mesh = quad.view();
  for (int mode : {ONDRIX_CACHE_MODE_OFF, ONDRIX_CACHE_MODE_READ}) {
    OndrixCacheHandle c = make_cache(mode);
    EXPECT_EQ(ondrix_cache_write_frame(c, bad_fluid, bad_ww, 1, 0.0f), ONDRIX_OK) << mode;
    EXPECT_EQ(ondrix_cache_write_mesh_frame(c, &mesh, nullptr, nullptr, 1, 0.0f, 0.0f), ONDRIX_OK) << mode;
    EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_OK);
    EXPECT_EQ(status(c).written, 0) << mode;
    EXPECT_EQ(ondrix_cache_frame_exists(c, 1), 0) << mode;
    ondrix_destroy_cache(c);
  }
  OndrixCacheHandle c = make_cache(ONDRIX_CACHE_MODE_AUTO);
  ASSERT_EQ(ondrix_cache_write_frame(c, f, nullptr, 1, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_EQ(ondrix_cache_frame_exists(c, 1), 1);
  EXPECT_EQ(ondrix_cache_write_frame(c, bad_fluid, bad_ww, 1, 0.0f), ONDRIX_OK);
  EXPECT_EQ(ondrix_cache_write_mesh_frame(c, &mesh, nullptr, nullptr, 1, 0.0f, 0.0f), ONDRIX_OK);
  EXPECT_EQ(status(c).written, 1) << "auto skips a frame on disk";
  OndrixCacheDesc d = cache_desc(ONDRIX_CACHE_MODE_WRITE);
  ASSERT_EQ(ondrix_set_cache_config(c, &d), ONDRIX_OK);
  ASSERT_EQ(ondrix_cache_write_mesh_frame(c, &mesh, nullptr, nullptr, 1, 0.0f, 0.0f), ONDRIX_OK);
  ASSERT_EQ(ondrix_cache_flush(c), ONDRIX_OK);
  EXPECT_EQ(status(c).written, 2);
  read(c, 1);
  EXPECT_EQ(view.flip_count, 0u) << "write mode replaced the fluid frame by the mesh frame";
  EXPECT_EQ(view.mesh_vertex_count, 4u);
}

// A signed write stamps its frame's header; the signature is read back once the write in
// flight is done, follows a rewrite of the frame, and is 0 for frames written unsigned (fluid or
// mesh frames). Auto mode skips a signed write of a frame on disk like any other.
TEST_F(CacheApiTest, SignedFramesCarryTheirSignature) {
  OndrixFluidHandle f = stepped(small(), 1);
  const Quad quad;
  const OndrixMeshHostView mesh = quad.view();
  OndrixCacheHandle c = make_cache();
  auto signature = [&](int frame) {
    uint32_t value = 12345;
    EXPECT_EQ(ondrix_cache_frame_signature(c, frame, &value), ONDRIX_OK) << last_error();
    return value;
  };
  ASSERT_EQ(ondrix_cache_write_frame_signed(c, f, nullptr, 1, 0.0f, 0xAB00CD01u), ONDRIX_OK) << last_error();
  EXPECT_EQ(signature(1), 0xAB00CD01u) << "read after the queued write";
  ASSERT_EQ(ondrix_cache_write_frame(c, f, nullptr, 2, 0.0f), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_cache_write_mesh_frame(c, &mesh, nullptr, nullptr, 3, 0.0f, 0.0f), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_cache_write_mesh_frame_signed(c, &mesh, nullptr, nullptr, 5, 0.0f, 0.0f, 0x5EED0005u), ONDRIX_OK)
      << last_error();
  EXPECT_EQ(signature(2), 0u);
  EXPECT_EQ(signature(3), 0u);
  EXPECT_EQ(signature(5), 0x5EED0005u) << "a signed mesh frame";
  read(c, 5);
  const uint32_t signed_mesh_triangles = view.mesh_triangle_count;
  read(c, 3);
  EXPECT_EQ(view.mesh_triangle_count, signed_mesh_triangles) << "the signature changes nothing else";
  read(c, 1);
  const uint64_t particles = view.flip_count;
  read(c, 2);
  EXPECT_EQ(view.flip_count, particles) << "the signature changes nothing else";
  ASSERT_EQ(ondrix_cache_write_frame_signed(c, f, nullptr, 1, 0.0f, 7u), ONDRIX_OK) << last_error();
  EXPECT_EQ(signature(1), 7u);

  OndrixCacheDesc d = cache_desc(ONDRIX_CACHE_MODE_AUTO);
  ASSERT_EQ(ondrix_set_cache_config(c, &d), ONDRIX_OK);
  ASSERT_EQ(ondrix_cache_write_frame_signed(c, f, nullptr, 1, 0.0f, 8u), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_cache_write_frame_signed(c, f, nullptr, 4, 0.0f, 9u), ONDRIX_OK) << last_error();
  EXPECT_EQ(signature(1), 7u);
  EXPECT_EQ(signature(4), 9u);
  EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_OK);
}

// Capture failures: an empty folder (refused, the status as it was); an injected page-locked
// allocation failure (pending back where it was, the failure in the next flush); the writer
// waiting for a full ring (the wait is part of last_enqueue_ms). Write failures: non-finite
// particles fail their frame instead of leaving a file the reader refuses; a mesh view with
// such values, or that counts vertices or triangles without their array, is refused at
// capture, and one that counts neither is an empty mesh.
TEST_F(CacheApiTest, CaptureAndWriteFailures) {
  OndrixFluidHandle f = stepped(small(), 1);
  {
    OndrixCacheDesc d = cache_desc();
    d.directory_utf8 = "";
    OndrixCacheHandle c = nullptr;
    ASSERT_EQ(ondrix_create_cache(ctx, &d, &c), ONDRIX_OK);
    EXPECT_EQ(ondrix_cache_write_frame(c, f, nullptr, 0, 0.0f), ONDRIX_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "OndrixCache directory is empty.");
    EXPECT_EQ(status(c).last_result, ONDRIX_OK) << "a refusal changes nothing";
    EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_OK);
  }

  OndrixCacheHandle c = make_cache(ONDRIX_CACHE_MODE_WRITE, 2);
  cuda_host::testing::fail_allocation_after(0);  // the first staging buffer
  EXPECT_EQ(ondrix_cache_write_frame(c, f, nullptr, 0, 0.0f), ONDRIX_ERR_OUT_OF_VRAM);
  cuda_host::testing::fail_allocation_after(-1);
  EXPECT_NE(last_error().find("out of memory"), std::string::npos) << last_error();
  OndrixCacheStatus st = status(c);
  EXPECT_EQ(st.queued, 0);
  EXPECT_EQ(st.failed, 0) << "a failed capture is not a failed write";
  EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_ERR_OUT_OF_VRAM);
  ASSERT_EQ(ondrix_cache_write_frame(c, f, nullptr, 0, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_OK);

  // Both ring slots taken: the next frame waits for one.
  OndrixOxcCacheEngine& engine = record_of<OndrixCache_t>(c)->engine;
  OndrixResult r = ONDRIX_OK;
  std::string error;
  const int held[2] = {engine.claim_slot(100, r, error), engine.claim_slot(101, r, error)};
  ASSERT_TRUE(held[0] >= 0 && held[1] >= 0) << error;
  const Quad quad;
  const OndrixMeshHostView mesh = quad.view();
  std::promise<pid_t> calling;
  auto writer = std::async(std::launch::async, [&] {
    calling.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    return ondrix_cache_write_mesh_frame(c, &mesh, nullptr, nullptr, 5, 0.1f, 0.0f);
  });
  // The call's time starts before it waits for a slot, and nothing else in it sleeps: once
  // its thread sleeps, every moment the slots stay held counts.
  const pid_t tid = calling.get_future().get();
  while (!threadSleeps(tid) && writer.wait_for(1ms) == std::future_status::timeout) {
  }
  const auto waiting = std::chrono::steady_clock::now();
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
  const double held_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - waiting).count();
  // One held slot is queued: once the worker has written it, the call takes it. The other is
  // queued once the call's enqueue time is read, which its queueing replaces.
  engine.slot(held[0]).dx = 0.1f;
  engine.queue_slot(held[0], 0.0);
  const bool taken = writer.wait_for(5s) == std::future_status::ready;
  if (taken) {
    EXPECT_EQ(writer.get(), ONDRIX_OK);
    EXPECT_GE(status(c).last_enqueue_ms, held_ms);
  }
  engine.slot(held[1]).dx = 0.1f;
  engine.queue_slot(held[1], 0.0);
  ASSERT_TRUE(taken) << "the call did not take the slot written by the worker";
  EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_OK);
  EXPECT_EQ(ondrix_cache_frame_exists(c, 5), 1);

  // A NaN position in the solver: the frame fails in the worker, nothing unreadable is left.
  const OndrixFluid_t* rec = record(f);
  const float nan = std::nanf("");
  ASSERT_EQ(cudaStreamSynchronize(rec->solver.stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(rec->solver.d_vel_y + 7, &nan, 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(ondrix_cache_write_frame(c, f, nullptr, 9, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_ERR_IO_FAILURE);
  st = status(c);
  EXPECT_EQ(st.failed, 1);
  EXPECT_EQ(st.last_result, ONDRIX_ERR_IO_FAILURE);
  EXPECT_EQ(ondrix_cache_frame_exists(c, 9), 0);
  // The flush that returns the failure gives its text: the frame's path.
  EXPECT_EQ(last_error(), "Non-finite FLIP particle values for .oxc file: " + engine.build_frame_path(9));
  EXPECT_EQ(engine.last_write_error(), last_error());

  // A mesh view the reader would refuse, or that counts what it has no array for, is refused
  // at capture; nothing is queued.
  Quad bad_value, bad_index;
  bad_value.pos[4] = INFINITY;
  bad_index.tris[4] = 4;
  OndrixMeshHostView no_positions = quad.view(), no_indices = quad.view(), no_vertices = quad.view();
  no_positions.positions_xyz = nullptr;
  no_indices.tri_indices = nullptr;
  no_vertices.vertex_count = 0;  // triangles whose corners are not there
  const struct {
    OndrixMeshHostView view;
    float time;
    const char* text;
  } refused[] = {
      {bad_value.view(), 0.0f, "Non-finite Mesh vertex values in mesh view."},
      {bad_index.view(), 0.0f, "Out-of-bounds triangle vertex index in mesh view."},
      {no_positions, 0.0f, "positions_xyz is NULL while vertex_count > 0 in mesh view."},
      {no_indices, 0.0f, "tri_indices is NULL while triangle_count > 0 in mesh view."},
      {no_vertices, 0.0f, "Out-of-bounds triangle vertex index in mesh view."},
      {mesh, std::nanf(""), "time must be finite for .oxc disk cache."},
  };
  const OndrixCacheStatus before = status(c);
  for (const auto& r : refused) {
    EXPECT_EQ(ondrix_cache_write_mesh_frame(c, &r.view, nullptr, nullptr, 11, 0.1f, r.time), ONDRIX_ERR_INVALID_ARG)
        << r.text;
    EXPECT_EQ(last_error(), r.text);
  }
  const OndrixCacheStatus after = status(c);
  EXPECT_EQ(after.queued, 0);
  EXPECT_EQ(after.written, before.written);
  EXPECT_EQ(after.last_result, before.last_result);
  EXPECT_EQ(ondrix_cache_frame_exists(c, 11), 0);

  // Neither vertices nor triangles: an empty mesh, whatever the arrays.
  OndrixMeshHostView empty{};
  ASSERT_EQ(ondrix_cache_write_mesh_frame(c, &empty, nullptr, nullptr, 12, 0.1f, 0.0f), ONDRIX_OK) << last_error();
  read(c, 12);
  EXPECT_NE(view.flags & oxc::OXC_HAS_MESH, 0u);
  EXPECT_EQ(view.mesh_vertex_count, 0u);
  EXPECT_EQ(view.mesh_triangle_count, 0u);
}

// Mesh-only frames: the header of a frame without a usable grid, speeds from the velocities,
// the smooth mask; a fluid's frame carries a mesh only when the fluid builds one.
// A frame lost part way (a launch refused inside a substep) leaves no frame to write: until
// the fluid starts again from frame 0, each frame write and export of it and each reload into
// it answers ONDRIX_ERR_NOT_INITIALIZED with the reset text and writes nothing, also after a
// download has rebuilt the fluid's initial state. After the frame-0 step they work again.
TEST_F(CacheApiTest, NothingOfALostSimulationIsWrittenAsAFrame) {
  namespace t = cuda_host::testing;
  const t::DeviceLimits defaults = t::device_limits(0);
  t::DeviceLimits flat_grids = defaults;
  flat_grids.max_grid_size[1] = 1;
  OndrixFlipSolverDesc d = small();
  d.max_substeps = 1;
  OndrixFluidHandle f = stepped(d, 2);
  OndrixCacheHandle cache = make_cache();
  OndrixCacheDesc in_call_desc = cache_desc();
  in_call_desc.async_export = 0;
  OndrixCacheHandle in_call = nullptr;
  ASSERT_EQ(ondrix_create_cache(ctx, &in_call_desc, &in_call), ONDRIX_OK) << last_error();
  // A file to reload, exported while the simulation is whole.
  const std::string reload = (std::filesystem::path(folder) / "reload.ply").string();
  OndrixCacheWriteRequest good;
  ondrix_default_cache_write_request(&good);
  good.fluid = f;
  good.output_path_utf8 = reload.c_str();
  ASSERT_EQ(ondrix_cache_write_async(in_call, &good), ONDRIX_OK) << last_error();
  ASSERT_TRUE(std::filesystem::exists(reload));

  t::set_device_limits(0, flat_grids);
  const OndrixResult lost = ondrix_flip_step_frame(f, 3, 0.0f);
  t::set_device_limits(0, defaults);
  ASSERT_EQ(lost, ONDRIX_ERR_CUDA_FAILURE) << last_error();

  const std::string exported = (std::filesystem::path(folder) / "lost.ply").string();
  OndrixCacheWriteRequest request = good;
  request.output_path_utf8 = exported.c_str();
  struct Call {
    const char* name;
    std::function<OndrixResult()> call;
    const char* not_done;
  };
  const Call calls[] = {
      {"frame write", [&] { return ondrix_cache_write_frame(cache, f, nullptr, 6, 0.25f); }, "Frame 6 was not written"},
      {"signed frame write", [&] { return ondrix_cache_write_frame_signed(cache, f, nullptr, 6, 0.25f, 77u); },
       "Frame 6 was not written"},
      {"export on the worker", [&] { return ondrix_cache_write_async(cache, &request); }, "Nothing was exported"},
      {"export in the call", [&] { return ondrix_cache_write_async(in_call, &request); }, "Nothing was exported"},
      {"reload", [&] { return ondrix_cache_read_ply_frame(cache, reload.c_str(), ONDRIX_CACHE_TARGET_FLIP, f); },
       "Nothing was loaded"},
  };
  for (bool after_download : {false, true}) {
    if (after_download) {
      OndrixHostParticleView v{};
      v.struct_size = sizeof(v);
      ASSERT_EQ(ondrix_download_viewport_thinned(f, nullptr, &v), ONDRIX_OK) << last_error();
    }
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(c.name) + (after_download ? ", after a download" : ""));
      EXPECT_EQ(c.call(), ONDRIX_ERR_NOT_INITIALIZED) << last_error();
      EXPECT_NE(last_error().find("The fluid was reset to its initial state"), std::string::npos) << last_error();
      EXPECT_NE(last_error().find(c.not_done), std::string::npos) << last_error();
    }
  }
  EXPECT_EQ(ondrix_cache_flush(cache), ONDRIX_OK) << last_error();
  EXPECT_EQ(ondrix_cache_flush(in_call), ONDRIX_OK) << last_error();
  EXPECT_EQ(ondrix_cache_frame_exists(cache, 6), 0);
  EXPECT_FALSE(std::filesystem::exists(exported));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "only the file exported before the loss";

  ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_EQ(ondrix_cache_write_frame(cache, f, nullptr, 0, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_EQ(ondrix_cache_write_async(in_call, &request), ONDRIX_OK) << last_error();
  EXPECT_EQ(ondrix_cache_read_ply_frame(cache, reload.c_str(), ONDRIX_CACHE_TARGET_FLIP, f), ONDRIX_OK) << last_error();
  EXPECT_EQ(ondrix_cache_flush(cache), ONDRIX_OK) << last_error();
  EXPECT_EQ(ondrix_cache_frame_exists(cache, 0), 1);
  EXPECT_TRUE(std::filesystem::exists(exported));
}

TEST_F(CacheApiTest, MeshFrames) {
  OndrixCacheHandle c = make_cache();
  const Quad quad;
  const OndrixMeshHostView mesh = quad.view();
  const float origin[3] = {1.0f, std::nanf(""), 3.0f};
  const float extent[3] = {2.0f, -1.0f, INFINITY};
  ASSERT_EQ(ondrix_cache_write_mesh_frame(c, &mesh, origin, extent, 4, 0.0f, 0.5f), ONDRIX_OK) << last_error();
  read(c, 4);
  EXPECT_EQ(view.dx, 0.02f);
  EXPECT_EQ(view.particle_radius, 0.006f);
  EXPECT_EQ(view.ww_particle_radius, 0.009f);
  const float want_origin[3] = {1, 0, 3}, want_extent[3] = {2, 0, 0};
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(view.origin[a], want_origin[a]);
    EXPECT_EQ(view.extent[a], want_extent[a]);
  }
  EXPECT_EQ(view.nx | view.ny | view.nz, 0);
  EXPECT_EQ(record_of<OndrixCache_t>(c)->engine.last_boundary_mask(), 63);
  EXPECT_EQ(view.flags, uint32_t(oxc::OXC_HAS_MESH | oxc::OXC_MESH_NORMALS | oxc::OXC_MESH_VELOCITY |
                                 oxc::OXC_MESH_SMOOTH_MASK));
  ASSERT_EQ(view.mesh_vertex_count, 4u);
  ASSERT_EQ(view.mesh_triangle_count, 2u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(view.mesh_positions_xyz[i], quad.pos[i]);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(view.mesh_tri_indices[i], quad.tris[i]);
  const float speeds[4] = {5.0f, 0.0f, 3.0f, 0.5f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(view.mesh_speeds[i], speeds[i]) << i;
  const float* mask = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(ondrix_cache_get_last_mesh_smooth_mask(c, &mask, &count), ONDRIX_OK);
  ASSERT_EQ(count, 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(mask[i], quad.mask[i]);

  // Fluids: mesh output off gives a frame without mesh; on, the frame holds the mesh that
  // ondrix_fetch_mesh_host gives, unless the cache does not keep meshes.
  OndrixFlipSolverDesc d = small();
  OndrixFluidHandle plain = stepped(d, 1);
  d.mesher.output_mode = 1;
  OndrixFluidHandle meshed = stepped(d, 1);
  ASSERT_EQ(ondrix_cache_write_frame(c, plain, nullptr, 6, 0.0f), ONDRIX_OK) << last_error();
  read(c, 6);
  EXPECT_EQ(view.flags & oxc::OXC_HAS_MESH, 0u);
  ASSERT_EQ(ondrix_cache_write_frame(c, meshed, nullptr, 7, 0.0f), ONDRIX_OK) << last_error();
  OndrixMeshHostView fetched{};
  ASSERT_EQ(ondrix_fetch_mesh_host(meshed, &fetched), ONDRIX_OK) << last_error();
  ASSERT_GT(fetched.triangle_count, 0u);
  read(c, 7);
  ASSERT_EQ(view.mesh_vertex_count, fetched.vertex_count);
  ASSERT_EQ(view.mesh_triangle_count, fetched.triangle_count);
  const size_t v3 = 3 * size_t(fetched.vertex_count);
  EXPECT_EQ(std::vector<float>(view.mesh_positions_xyz, view.mesh_positions_xyz + v3),
            std::vector<float>(fetched.positions_xyz, fetched.positions_xyz + v3));
  EXPECT_EQ(std::vector<float>(view.mesh_normals_xyz, view.mesh_normals_xyz + v3),
            std::vector<float>(fetched.normals_xyz, fetched.normals_xyz + v3));
  EXPECT_EQ(std::vector<float>(view.mesh_velocities_xyz, view.mesh_velocities_xyz + v3),
            std::vector<float>(fetched.velocities_xyz, fetched.velocities_xyz + v3));
  EXPECT_EQ(std::vector<uint32_t>(view.mesh_tri_indices, view.mesh_tri_indices + 3 * size_t(fetched.triangle_count)),
            std::vector<uint32_t>(fetched.tri_indices, fetched.tri_indices + 3 * size_t(fetched.triangle_count)));
  OndrixCacheDesc no_mesh = cache_desc();
  no_mesh.cache_mesh = 0;
  ASSERT_EQ(ondrix_set_cache_config(c, &no_mesh), ONDRIX_OK);
  ASSERT_EQ(ondrix_cache_write_frame(c, meshed, nullptr, 7, 0.0f), ONDRIX_OK) << last_error();
  read(c, 7);
  EXPECT_EQ(view.flags & oxc::OXC_HAS_MESH, 0u);
}

// The calls' argument, descriptor and handle checks, in one table: code and message.
TEST_F(CacheApiTest, CallsRefuseBadArgumentsWithTheirMessages) {
  OndrixCacheHandle c = make_cache();
  OndrixContextHandle other = nullptr;
  ASSERT_EQ(ondrix_create_context(nullptr, &other), ONDRIX_OK);
  OndrixFluidHandle foreign = nullptr;
  ASSERT_EQ(ondrix_create_flip_solver(other, nullptr, &foreign), ONDRIX_OK);
  OndrixCacheHandle dead = make_cache();
  ondrix_destroy_cache(dead);
  int junk = 0;
  auto* bad_ww = reinterpret_cast<OndrixWhitewaterHandle>(&junk);
  OndrixCacheDesc good = cache_desc(), wrong_size = good, slash = good;
  wrong_size.struct_size = 71;
  slash.prefix_utf8 = "a/b";
  slash.mode = ONDRIX_CACHE_MODE_READ;
  OndrixCacheStatus st{};
  st.struct_size = 70;
  OndrixCacheFrameView small_view{};
  small_view.struct_size = 7;
  OndrixMeshHostView mesh95{};
  mesh95.struct_size = 95;
  const float* mask = nullptr;
  uint32_t count = 0;
  OndrixCacheHandle out = nullptr;
  const std::string missing = oxc::join_path(folder, "ondrix_0033.oxc");
  uint32_t signature = 5;
  OndrixCacheHandle no_folder = nullptr;
  ASSERT_EQ(ondrix_create_cache(ctx, nullptr, &no_folder), ONDRIX_OK);
  const std::string prefix_text = "OndrixCacheDesc: prefix_utf8 must be a file name without path separators or \"..\".";

  struct Row {
    const char* call;
    std::function<OndrixResult()> run;
    OndrixResult code;
    std::string text;
  };
  const Row rows[] = {
      {"create, no output", [&] { return ondrix_create_cache(ctx, &good, nullptr); }, ONDRIX_ERR_INVALID_ARG,
       "out_cache is NULL."},
      {"create, size", [&] { return ondrix_create_cache(ctx, &wrong_size, &out); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixCacheDesc: struct_size mismatch (got 71, expected 72)."},
      {"create, context", [&] { return ondrix_create_cache(reinterpret_cast<OndrixContextHandle>(&junk), &good, &out); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixContextHandle."},
      {"create, prefix", [&] { return ondrix_create_cache(ctx, &slash, &out); }, ONDRIX_ERR_INVALID_ARG, prefix_text},
      {"config, null", [&] { return ondrix_set_cache_config(c, nullptr); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixCacheDesc: descriptor pointer is NULL."},
      {"config, prefix", [&] { return ondrix_set_cache_config(c, &slash); }, ONDRIX_ERR_INVALID_ARG, prefix_text},
      {"config, handle", [&] { return ondrix_set_cache_config(dead, &good); }, ONDRIX_ERR_INVALID_HANDLE,
       "Invalid OndrixCacheHandle."},
      {"status, null", [&] { return ondrix_cache_get_status(c, nullptr); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixCacheStatus: descriptor pointer is NULL."},
      {"poll, size", [&] { return ondrix_cache_poll_status(c, &st); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixCacheStatus: struct_size mismatch (got 70, expected 72)."},
      {"write, frame", [&] { return ondrix_cache_write_frame(dead, nullptr, nullptr, -1, 0.0f); },
       ONDRIX_ERR_INVALID_ARG, "frame_idx must be >= 0."},
      {"write, handle", [&] { return ondrix_cache_write_frame(dead, nullptr, nullptr, 0, 0.0f); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixCacheHandle."},
      {"write, foreign fluid", [&] { return ondrix_cache_write_frame(c, foreign, nullptr, 0, 0.0f); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixFluidHandle in ondrix_cache_write_frame."},
      {"write, whitewater", [&] { return ondrix_cache_write_frame(c, nullptr, bad_ww, 0, 0.0f); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid optional_ww in ondrix_cache_write_frame."},
      {"write, nothing", [&] { return ondrix_cache_write_frame(c, nullptr, nullptr, 0, 0.0f); },
       ONDRIX_ERR_INVALID_ARG, "Fluid or initialized Whitewater handle is required for ondrix_cache_write_frame."},
      {"write, time", [&] { return ondrix_cache_write_frame(c, nullptr, nullptr, 0, INFINITY); },
       ONDRIX_ERR_INVALID_ARG, "time must be finite for .oxc disk cache."},
      {"signed write, time", [&] { return ondrix_cache_write_frame_signed(c, nullptr, nullptr, 0, std::nanf(""), 9); },
       ONDRIX_ERR_INVALID_ARG, "time must be finite for .oxc disk cache."},
      {"signed write, foreign fluid", [&] { return ondrix_cache_write_frame_signed(c, foreign, nullptr, 0, 0.0f, 9); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixFluidHandle in ondrix_cache_write_frame_signed."},
      {"signed write, nothing", [&] { return ondrix_cache_write_frame_signed(c, nullptr, nullptr, 0, 0.0f, 9); },
       ONDRIX_ERR_INVALID_ARG, "Fluid or initialized Whitewater handle is required for ondrix_cache_write_frame_signed."},
      {"signature, null", [&] { return ondrix_cache_frame_signature(c, 0, nullptr); }, ONDRIX_ERR_INVALID_ARG,
       "ondrix_cache_frame_signature: out_signature is NULL."},
      {"signature, frame", [&] { return ondrix_cache_frame_signature(c, -1, &signature); }, ONDRIX_ERR_INVALID_ARG,
       "frame_idx must be >= 0."},
      {"signature, no folder", [&] { return ondrix_cache_frame_signature(no_folder, 0, &signature); },
       ONDRIX_ERR_INVALID_ARG, "OndrixCache directory is empty."},
      {"signature, missing", [&] { return ondrix_cache_frame_signature(c, 33, &signature); }, ONDRIX_ERR_IO_FAILURE,
       "Cache file not found: " + missing},
      {"signature, handle", [&] { return ondrix_cache_frame_signature(dead, 0, &signature); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixCacheHandle."},
      {"mesh, frame", [&] { return ondrix_cache_write_mesh_frame(c, &mesh95, nullptr, nullptr, -2, 0, 0); },
       ONDRIX_ERR_INVALID_ARG, "frame_idx must be >= 0."},
      {"mesh, null", [&] { return ondrix_cache_write_mesh_frame(c, nullptr, nullptr, nullptr, 0, 0, 0); },
       ONDRIX_ERR_INVALID_ARG, "mesh_view is NULL."},
      {"mesh, size", [&] { return ondrix_cache_write_mesh_frame(c, &mesh95, nullptr, nullptr, 0, 0, 0); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixMeshHostView: struct_size mismatch (got 95, expected 96)."},
      {"read, null", [&] { return ondrix_cache_read_frame(c, 0, nullptr); }, ONDRIX_ERR_INVALID_ARG,
       "ondrix_cache_read_frame: out_view is NULL."},
      {"read, size", [&] { return ondrix_cache_read_frame(c, 0, &small_view); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixCacheFrameView: struct_size mismatch (got 7, expected 320)."},
      {"read, missing", [&] { return ondrix_cache_read_frame(c, 33, &view); }, ONDRIX_ERR_IO_FAILURE,
       "Cache file not found: " + missing},
      {"read, handle", [&] { return ondrix_cache_read_frame(dead, 0, &view); }, ONDRIX_ERR_INVALID_HANDLE,
       "Invalid OndrixCacheHandle."},
      {"file, path", [&] { return ondrix_cache_read_file(c, "", &view); }, ONDRIX_ERR_INVALID_ARG,
       "ondrix_cache_read_file: oxc_path_utf8 is NULL or empty."},
      {"file, null", [&] { return ondrix_cache_read_file(c, "x.oxc", nullptr); }, ONDRIX_ERR_INVALID_ARG,
       "ondrix_cache_read_file: out_view is NULL."},
      {"mask, null", [&] { return ondrix_cache_get_last_mesh_smooth_mask(c, nullptr, &count); },
       ONDRIX_ERR_INVALID_ARG, "ondrix_cache_get_last_mesh_smooth_mask: output pointer is NULL."},
      {"mask, handle", [&] { return ondrix_cache_get_last_mesh_smooth_mask(dead, &mask, &count); },
       ONDRIX_ERR_INVALID_HANDLE, "Invalid OndrixCacheHandle."},
      {"flush, handle", [&] { return ondrix_cache_flush(dead); }, ONDRIX_ERR_INVALID_HANDLE,
       "Invalid OndrixCacheHandle."},
  };
  for (const Row& row : rows) {
    ondrix_clear_last_error();
    EXPECT_EQ(row.run(), row.code) << row.call;
    EXPECT_EQ(last_error(), row.text) << row.call;
  }
  EXPECT_EQ(out, nullptr) << "failed creations hand out no handle";
  EXPECT_EQ(signature, 5u) << "failed signature reads write nothing";

  // A refused descriptor stores nothing; a destroyed handle's frame test says 0 and no text.
  OndrixCache_t* rec = record_of<OndrixCache_t>(c);
  EXPECT_EQ(rec->desc.mode, ONDRIX_CACHE_MODE_WRITE);
  EXPECT_EQ(rec->engine.mode(), ONDRIX_CACHE_MODE_WRITE);
  EXPECT_EQ(rec->engine.build_frame_path(1), oxc::join_path(folder, "ondrix_0001.oxc"));
  ondrix_clear_last_error();
  EXPECT_EQ(ondrix_cache_frame_exists(dead, 0), 0);
  EXPECT_EQ(last_error(), "");
  ondrix_destroy_context(other);
}

// Creation with a null descriptor: the defaults, the export worker running, and a status poll
// equal to the engine's status before any export; the smooth mask of a fresh cache is empty.
TEST_F(CacheApiTest, DefaultsAndFreshQueries) {
  OndrixCacheHandle c = nullptr;
  ASSERT_EQ(ondrix_create_cache(ctx, nullptr, &c), ONDRIX_OK) << last_error();
  OndrixCache_t* rec = record_of<OndrixCache_t>(c);
  OndrixCacheDesc want;
  ondrix_default_cache_desc(&want);
  want.directory_utf8 = want.prefix_utf8 = nullptr;
  EXPECT_EQ(std::memcmp(&rec->desc, &want, sizeof(want)), 0);
  EXPECT_EQ(want.mode, ONDRIX_CACHE_MODE_OFF);
  EXPECT_EQ(want.struct_size, 72u);
  EXPECT_EQ(want.ring_slots, 3);
  EXPECT_TRUE(rec->worker.joinable());
  EXPECT_EQ(rec->engine.mode(), ONDRIX_CACHE_MODE_OFF);
  EXPECT_EQ(rec->engine.build_frame_path(7), "ondrix_0007.oxc");
  OndrixCacheStatus got{}, polled{};
  got.struct_size = polled.struct_size = sizeof(OndrixCacheStatus);
  ASSERT_EQ(ondrix_cache_get_status(c, &got), ONDRIX_OK);
  ASSERT_EQ(ondrix_cache_poll_status(c, &polled), ONDRIX_OK);
  EXPECT_EQ(std::memcmp(&got, &polled, sizeof(got)), 0);
  const float* mask = reinterpret_cast<const float*>(&got);
  uint32_t count = 9;
  ASSERT_EQ(ondrix_cache_get_last_mesh_smooth_mask(c, &mask, &count), ONDRIX_OK);
  EXPECT_EQ(mask, nullptr);
  EXPECT_EQ(count, 0u);

  OndrixCacheDesc no_worker = cache_desc();
  no_worker.async_export = 0;
  OndrixCacheHandle quiet = nullptr;
  ASSERT_EQ(ondrix_create_cache(ctx, &no_worker, &quiet), ONDRIX_OK);
  EXPECT_FALSE(record_of<OndrixCache_t>(quiet)->worker.joinable());
}

// Destroying a cache, or its context, writes every queued frame first.
TEST_F(CacheApiTest, TeardownWritesQueuedFrames) {
  std::vector<float> pos, vel;
  std::vector<uint32_t> tris;
  const uint32_t n = 60000;
  for (uint32_t i = 0; i < n; ++i) {
    for (int a = 0; a < 3; ++a) pos.push_back(float(i) * 1e-4f + float(a)), vel.push_back(1.0f);
    tris.push_back(i), tris.push_back((i + 1) % n), tris.push_back((i + 2) % n);
  }
  OndrixMeshHostView mesh{};
  mesh.vertex_count = mesh.triangle_count = n;
  mesh.positions_xyz = pos.data();
  mesh.velocities_xyz = vel.data();
  mesh.tri_indices = tris.data();
  OndrixCacheHandle c = make_cache(ONDRIX_CACHE_MODE_WRITE, 4);
  for (int frame = 0; frame < 4; ++frame) {
    ASSERT_EQ(ondrix_cache_write_mesh_frame(c, &mesh, nullptr, nullptr, frame, 0.1f, 0.0f), ONDRIX_OK);
  }
  ondrix_destroy_cache(c);

  OndrixContextHandle other = nullptr;
  ASSERT_EQ(ondrix_create_context(nullptr, &other), ONDRIX_OK);
  OndrixFluidHandle f = nullptr;
  OndrixFlipSolverDesc d = small();
  ASSERT_EQ(ondrix_create_flip_solver(other, &d, &f), ONDRIX_OK);
  ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK);
  const FluidState state = fluid_state(record(f));
  OndrixCacheHandle doomed = make_cache(ONDRIX_CACHE_MODE_WRITE, 4, other);
  for (int frame = 4; frame < 8; ++frame) ASSERT_EQ(ondrix_cache_write_frame(doomed, f, nullptr, frame, 0.0f), ONDRIX_OK);
  ondrix_destroy_context(other);

  OndrixCacheHandle reader = make_cache(ONDRIX_CACHE_MODE_READ);
  for (int frame = 0; frame < 8; ++frame) {
    read(reader, frame);
    if (frame < 4) {
      EXPECT_EQ(view.mesh_vertex_count, n) << frame;
    } else {
      expect_frame_holds(view, state, "after context destruction");
    }
  }
}

// The flush reports each writer's failures once, in a fixed order: the frame writer's first,
// with its text, then the export side's first unreported failure, then the export side's last
// result, which leave the last-error text alone. It waits for export jobs in flight; the
// status poll shows the export side's figures once it has done anything.
TEST_F(CacheApiTest, FlushReportsBothWritersFailures) {
  OndrixCacheHandle c = make_cache();
  OndrixCache_t* rec = record_of<OndrixCache_t>(c);
  auto claim_job = [rec] {
    std::lock_guard<std::mutex> lock(rec->mutex);
    rec->slots[0].busy = 1;
    ++rec->export_status.queued;
  };
  auto export_job = [&](int32_t result) {
    claim_job();
    end_export_job(rec, rec->slots[0], result, result == 0 ? 1234u : 0u, 2.5);
  };
  export_job(ONDRIX_ERR_IO_FAILURE);
  export_job(0);
  OndrixCacheStatus polled{};
  polled.struct_size = sizeof(polled);
  ASSERT_EQ(ondrix_cache_poll_status(c, &polled), ONDRIX_OK);
  EXPECT_EQ(polled.written, 1);
  EXPECT_EQ(polled.failed, 1);
  EXPECT_EQ(polled.last_result, 0);
  EXPECT_EQ(polled.last_frame_bytes, 1234u);
  EXPECT_EQ(polled.last_write_ms, 2.5);
  EXPECT_EQ(polled.oxc_written, 0);
  EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_ERR_IO_FAILURE) << "a failure followed by a success is reported";
  EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_OK) << "once";

  // A failed capture and a failed export: the frame writer's comes first, the export's waits.
  OndrixFluidHandle f = stepped(small(), 1);
  cuda_host::testing::fail_allocation_after(0);
  ASSERT_EQ(ondrix_cache_write_frame(c, f, nullptr, 0, 0.0f), ONDRIX_ERR_OUT_OF_VRAM);
  cuda_host::testing::fail_allocation_after(-1);
  export_job(ONDRIX_ERR_IO_FAILURE);
  export_job(0);
  set_last_error(ONDRIX_ERR_INTERNAL, "earlier text");
  EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_ERR_OUT_OF_VRAM);
  EXPECT_NE(last_error().find("out of memory"), std::string::npos) << last_error();
  ASSERT_EQ(ondrix_cache_write_frame(c, f, nullptr, 0, 0.0f), ONDRIX_OK);
  set_last_error(ONDRIX_ERR_INTERNAL, "earlier text");
  EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_ERR_IO_FAILURE);
  EXPECT_EQ(ondrix_cache_flush(c), ONDRIX_OK);
  EXPECT_EQ(last_error(), "earlier text");
  ASSERT_EQ(ondrix_cache_poll_status(c, &polled), ONDRIX_OK);
  EXPECT_EQ(polled.oxc_written, 1);
  EXPECT_EQ(polled.oxc_last_result, 0);
  EXPECT_EQ(polled.written, 2);

  // A job still running holds the flush back until it ends.
  claim_job();
  auto flush = std::async(std::launch::async, [c] { return ondrix_cache_flush(c); });
  EXPECT_EQ(flush.wait_for(200ms), std::future_status::timeout);
  end_export_job(rec, rec->slots[0], ONDRIX_ERR_IO_FAILURE, 0, 1.0);
  ASSERT_EQ(flush.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(flush.get(), ONDRIX_ERR_IO_FAILURE);
}

}  // namespace
