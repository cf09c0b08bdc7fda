// Sweep scenes of the fluid family: a fluid with every scene input a frame allocates or
// launches for (a tank, emitters and sinks of each kind, a collider mesh, an emitter and a sink
// mesh, surface tension, the fluid's own forces of each kind, its mesh output and a bound
// whitewater with an air field), read back as a caller does after each frame (mesh, thinned
// and full particle downloads, field slices), with a parameter update and a frame-0 restart;
// and a fluid in a narrow band with a moving analytic hull, a distance-grid collider and a
// force object, whose manual whitewater is rebound to a second fluid, and which is reset.
#include <cmath>
#include <cstring>

#include "colliders/mesh_fixtures.h"
#include "fluid/session_sweep.h"

namespace ondrix_test {
namespace {

OndrixViewportDownloadDesc every_channel(bool full) {
  OndrixViewportDownloadDesc r;
  ondrix_default_viewport_download_desc(&r);
  r.full_download = full ? 1 : 0;
  r.keep_ratio = 0.5f;
  r.channel_flags = 0x7ffu;
  return r;
}

// ---- A fluid with every scene input ------------------------------------------------------------

// Frames: the fluid steps 0 .. 4, its parameters change before frame 3, and the caller starts
// it again from frame 0 at session frame 5 (frames 0 and 1 of a second run).
class SceneInputsSession : public Session {
 public:
  static constexpr int kFrames = 7;
  // The whitewater is bound before frame ww_first_frame's step.
  SceneInputsSession(OndrixContextHandle ctx, int ww_first_frame) : first_(ww_first_frame) {
    desc_ = coarse_dam_break(Tank{16, 12, 8, kFrames});
    desc_.emit_mode = 1;  // continuous
    desc_.enable_sink = 1;
    desc_.velocity_smoothing = 0.3f;
    desc_.mesher.output_mode = 2;
    desc_.mesher.compute_normals = 1;
    desc_.mesher.transfer_velocity = 1;
    desc_.mesher.vel_smooth_enable = 1;
    EXPECT_EQ(ondrix_create_flip_solver(ctx, &desc_, &fluid_), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_create_source(ctx, &source_), ONDRIX_OK) << last_error();
    const OndrixTankDesc t = tank_desc(0.48f, 0.64f, 0.5f);
    EXPECT_EQ(ondrix_source_set_tank(source_, &t), ONDRIX_OK) << last_error();
    OndrixEmitterDesc e = pouring_box_emitter({1.0f, 0.75f, 0.32f}, 0.1f);
    EXPECT_EQ(ondrix_source_add_emitter(source_, &e), ONDRIX_OK) << last_error();
    e.shape = ONDRIX_EMITTER_SHAPE_SPHERE;
    e.center[0] = 0.7f;
    EXPECT_EQ(ondrix_source_add_emitter(source_, &e), ONDRIX_OK) << last_error();
    for (const OndrixSinkDesc& k :
         {box_sink({1.15f, 0.08f, 0.5f}, 0.1f), drain_sink({1.15f, 0.08f, 0.12f}, {0.12f, 0.08f, 0.04f})})
      EXPECT_EQ(ondrix_source_add_sink(source_, &k), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_flip_set_sources(fluid_, source_), ONDRIX_OK) << last_error();

    const OndrixColliderMeshDesc m = collider_mesh(block_);
    EXPECT_EQ(ondrix_set_collider_mesh(fluid_, &m), ONDRIX_OK) << last_error();
    const OndrixEmitterMeshDesc em = emitter_mesh(spout_);
    EXPECT_EQ(ondrix_set_emitter_mesh(fluid_, &em), ONDRIX_OK) << last_error();
    const OndrixSinkMeshDesc sm = sink_mesh(drain_);
    EXPECT_EQ(ondrix_set_sink_mesh(fluid_, &sm), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_set_surface_tension(fluid_, 1, 1, 0.072f), ONDRIX_OK) << last_error();
    set_forces();

    OndrixWhitewaterDesc w = hard_emitting_whitewater();
    EXPECT_EQ(ondrix_create_whitewater(ctx, &w, &ww_), ONDRIX_OK) << last_error();
    if (first_ == 0) EXPECT_EQ(ondrix_whitewater_bind_fluid(ww_, fluid_, nullptr), ONDRIX_OK) << last_error();
    OndrixAirAdvectDesc air;
    ondrix_default_air_advect_desc(&air);
    air.enabled = 1;
    air.vorticity = 0.5f;
    EXPECT_EQ(ondrix_set_air_advect_config(fluid_, &air), ONDRIX_OK) << last_error();
  }
  ~SceneInputsSession() override {
    ondrix_destroy_whitewater(ww_);
    ondrix_destroy_flip_solver(fluid_);
    ondrix_destroy_source(source_);
  }

  std::vector<Call> frame_calls(int frame) override {
    const int fluid_frame = frame < 5 ? frame : frame - 5;
    std::vector<Call> calls;
    if (first_ > 0 && frame == first_)
      calls.push_back({CallKind::Whitewater, [this] { return ondrix_whitewater_bind_fluid(ww_, fluid_, nullptr); }});
    if (frame == 3)
      calls.push_back({CallKind::Fluid, [this] {
                         OndrixFlipSolverDesc d = desc_;
                         d.flip_pic_blend = 0.1f;
                         d.fps = 30;  // shorter substeps: the pressure's warm start is rescaled
                         d.mesher.smoothing_iters = 2;
                         return ondrix_flip_update_params(fluid_, &d);
                       }});
    // The collider mesh is animated: moved along x each frame, with its vertices' velocity.
    calls.push_back({CallKind::Fluid, [this, fluid_frame] {
                       moved_ = block_;
                       for (size_t i = 0; i < moved_.pos.size(); i += 3) moved_.pos[i] += 0.02f * float(fluid_frame);
                       block_vel_.assign(moved_.pos.size(), 0.0f);
                       for (size_t i = 0; i < block_vel_.size(); i += 3) block_vel_[i] = 0.48f;
                       OndrixColliderMeshDesc m = collider_mesh(moved_);
                       m.vel_xyz = block_vel_.data();
                       return ondrix_set_collider_mesh(fluid_, &m);
                     }});
    calls.push_back({CallKind::Fluid, [this, fluid_frame] { return ondrix_flip_step_frame(fluid_, fluid_frame, 0.0f); }});
    calls.push_back({CallKind::Fluid, [this] {
                       readback_.clear();
                       OndrixMeshHostView m{};
                       m.struct_size = sizeof(m);
                       const OndrixResult r = ondrix_fetch_mesh_host(fluid_, &m);
                       if (r == ONDRIX_OK) readback_.add_mesh("fluid mesh", m);
                       return r;
                     }});
    calls.push_back({CallKind::Fluid, [this, frame] {
                       return read_view("fluid view", frame % 2 == 0, [this](auto* r, auto* v) {
                         return ondrix_download_viewport_thinned(fluid_, r, v);
                       });
                     }});
    calls.push_back({CallKind::Whitewater, [this, frame] {
                       return read_view("whitewater view", frame % 2 == 1, [this](auto* r, auto* v) {
                         return ondrix_download_ww_viewport_thinned(ww_, r, v);
                       });
                     }});
    calls.push_back({CallKind::Fluid, [this, frame] {
                       const uint32_t field = 1u << (frame % 4);
                       std::vector<float> slice(16 * 16);
                       int32_t w = 0, h = 0;
                       const OndrixResult r = ondrix_download_field_slice(fluid_, field, uint32_t(frame % 3), 3,
                                                                          slice.data(), slice.size(), &w, &h);
                       if (r == ONDRIX_OK) readback_.add_floats("field slice", slice.data(), uint64_t(w) * uint64_t(h));
                       return r;
                     }});
    return calls;
  }
  FrameState state() override {
    FrameState st;
    add_fluid_state(st, fluid_);
    add_whitewater_state(st, ww_);
    readback_.append_to(st);
    return st;
  }
  // The session starts again with the parameters it started with.
  void restart_consumers() override {
    EXPECT_EQ(ondrix_flip_update_params(fluid_, &desc_), ONDRIX_OK) << last_error();
  }

 private:
  // A download of every channel (all particles, or thinned), added to the readback as `name`.
  template <class Download>
  OndrixResult read_view(const char* name, bool full, Download download) {
    OndrixHostParticleView v{};
    v.struct_size = sizeof(v);
    const OndrixViewportDownloadDesc r = every_channel(full);
    const OndrixResult res = download(&r, &v);
    if (res == ONDRIX_OK) readback_.add_view(name, v);
    return res;
  }
  // The fluid's own forces: global settings, one item of each kind, both curves and both
  // vector-field slots.
  void set_forces() {
    OndrixForcesDesc f;
    ondrix_default_forces_desc(&f);
    EXPECT_EQ(ondrix_set_forces_config(fluid_, &f), ONDRIX_OK) << last_error();
    OndrixForceItem items[4];
    for (uint32_t i = 0; i < 4; ++i) {
      ondrix_default_force_item(&items[i]);
      items[i].type = i;
      items[i].pos[0] = 0.6f, items[i].pos[1] = 0.4f, items[i].pos[2] = 0.3f;
      items[i].dir[0] = 1.0f;
      items[i].strength = 2.0f;
      items[i].drag = 0.5f;
      items[i].radius = 0.5f;
      items[i].suction = 0.2f;
      items[i].freq = 2.0f;
      items[i].speed = 1.0f;
      items[i].octaves = 2;
      items[i].affect_flip = items[i].affect_ww = 1;
    }
    EXPECT_EQ(ondrix_set_force_array(fluid_, items, 4), ONDRIX_OK) << last_error();
    static const float curve_pos[] = {0.2f, 0.3f, 0.3f, 0.6f, 0.4f, 0.3f, 1.0f, 0.3f, 0.3f};
    static const float curve_radius[] = {0.2f, 0.25f, 0.2f};
    static const uint32_t seg_a[] = {0, 1}, seg_b[] = {1, 2};
    OndrixCurveForceDesc c;
    ondrix_default_curve_force_desc(&c);
    c.num_points = 3;
    c.num_segments = 2;
    c.pos = curve_pos;
    c.radius = curve_radius;
    c.seg_a = seg_a;
    c.seg_b = seg_b;
    EXPECT_EQ(ondrix_set_curve_force_geometry(fluid_, &c), ONDRIX_OK) << last_error();
    OndrixCurveForceProDesc p;
    ondrix_default_curve_force_pro_desc(&p);
    p.enabled = 1;
    p.num_points = 3;
    p.num_segments = 2;
    p.pos_xyz = curve_pos;
    p.radius = curve_radius;
    p.seg_a = seg_a;
    p.seg_b = seg_b;
    p.follow = p.suction = p.orbit = 1.0f;
    p.affect_flip = p.affect_ww = 1;
    EXPECT_EQ(ondrix_set_curve_force_pro(fluid_, &p), ONDRIX_OK) << last_error();
    field_.assign(4 * 4 * 4, 0.5f);
    for (int slot : {ONDRIX_VECTOR_FIELD_VEL, ONDRIX_VECTOR_FIELD_FORCE}) {
      OndrixVectorFieldDesc v;
      ondrix_default_vector_field_desc(&v);
      v.nx = v.ny = v.nz = 4;
      v.voxel_size = 0.3f;
      v.vx = v.vy = v.vz = field_.data();
      EXPECT_EQ(ondrix_set_vector_field(fluid_, slot, &v), ONDRIX_OK) << last_error();
    }
  }

  int first_;
  OndrixFlipSolverDesc desc_{};
  OndrixFluidHandle fluid_ = nullptr;
  OndrixSourceHandle source_ = nullptr;
  OndrixWhitewaterHandle ww_ = nullptr;
  const mc_test::Mesh block_ = mc_test::box({0.6, 0.0, 0.2}, {0.76, 0.24, 0.44});
  mc_test::Mesh moved_;
  std::vector<float> block_vel_;
  const mc_test::Mesh spout_ = mc_test::box({0.88, 0.6, 0.08}, {1.04, 0.76, 0.24});
  const mc_test::Mesh drain_ = mc_test::box({0.0, 0.0, 0.48}, {0.2, 0.2, 0.64});
  std::vector<float> field_;
  Readback readback_;
};

const RegisterScene kSceneInputs("FluidSceneInputs", [](OndrixContextHandle ctx) {
  SceneCase c{"fluid with every scene input, read back, updated and restarted", SceneInputsSession::kFrames,
              [ctx](int first) { return std::unique_ptr<Session>(new SceneInputsSession(ctx, first)); }};
  c.ci_stride = 24;
  return c;
});

// ---- A narrow-band fluid with a hull, a distance-grid collider and a force object ----------------

// Frames: fluid A steps 0 .. 5 with its manual whitewater stepped after it; before frame 3 the
// whitewater is bound to fluid B, which steps from then on; before frame 5 the caller resets A.
class HullAndForceObjectSession : public Session {
 public:
  static constexpr int kFrames = 7;
  // The manual whitewater steps from frame ww_first_frame on.
  HullAndForceObjectSession(OndrixContextHandle ctx, int ww_first_frame) : first_(ww_first_frame) {
    OndrixFlipSolverDesc d = coarse_dam_break(Tank{16, 12, 8, kFrames});
    d.narrow_band = 1;
    d.collider_phi_depth = 0.5f;
    d.wall_friction = 0.2f;
    d.surface_oversampling = 2.0f;
    d.mesher.output_mode = 1;
    EXPECT_EQ(ondrix_create_flip_solver(ctx, &d, &a_), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_set_collider_mesh(a_, &keel_desc_), ONDRIX_OK) << last_error();
    const OndrixEmitterMeshDesc column = emitter_mesh(column_);
    EXPECT_EQ(ondrix_set_emitter_mesh(a_, &column), ONDRIX_OK) << last_error();
    // B: liquid inside an emitter mesh at frame 0, ballistic advection, no velocity smoothing,
    // smoothed level set, substeps of changing length, timed pressure solves, and a collider
    // object of a distance grid and a mesh.
    OndrixFlipSolverDesc e = coarse_dam_break(Tank{16, 12, 8, kFrames});
    e.reseed = 0;
    e.emit_mode = 0;
    e.advection_mode = 1;
    e.velocity_smoothing = 0.0f;
    e.phi_smooth_iters = 2;
    e.min_substeps = 1;
    e.max_substeps = 4;
    e.cfl = 1.0f;
    e.profile_phases = 1;
    e.mesher.output_mode = 1;
    EXPECT_EQ(ondrix_create_flip_solver(ctx, &e, &b_), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_set_emitter_mesh(b_, &column), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_create_collider(ctx, &solid_), ONDRIX_OK) << last_error();
    std::vector<float> ball(6 * 6 * 6), ball_vel(3 * 6 * 6 * 6, 0.1f);
    for (int z = 0; z < 6; ++z)
      for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x)
          ball[(z * 6 + y) * 6 + x] = std::sqrt(float((x - 3) * (x - 3) + (y - 1) * (y - 1) + (z - 3) * (z - 3))) * 0.08f - 0.15f;
    const float ball_origin[3] = {0.7f, 0.0f, 0.1f};
    EXPECT_EQ(ondrix_collider_upload_sdf_grid(solid_, 6, 6, 6, 0.08f, ball_origin, ball.data(), ball_vel.data(), 0.0f),
              ONDRIX_OK)
        << last_error();
    // An open mesh: a box without its top.
    trough_ = keel_;
    trough_.tri.resize(trough_.tri.size() - 6);
    const OndrixColliderMeshDesc trough = collider_mesh(trough_);
    EXPECT_EQ(ondrix_collider_set_mesh(solid_, &trough), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_flip_set_colliders(b_, solid_), ONDRIX_OK) << last_error();
    // A ball of distance on the solver's grid, moving, in the far corner.
    const int nx = 16, ny = 12, nz = 8;
    sdf_.resize(nx * ny * nz);
    vel_.assign(nx * ny * nz, 0.3f);
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
          sdf_[(z * ny + y) * nx + x] =
              std::sqrt(float((x - 12) * (x - 12) + (y - 2) * (y - 2) + (z - 4) * (z - 4))) * kDx - 0.2f;
    EXPECT_EQ(ondrix_set_collider_sdf_grid(b_, sdf_.data(), vel_.data(), vel_.data(), vel_.data(), nx, ny, nz, 1),
              ONDRIX_OK)
        << last_error();

    EXPECT_EQ(ondrix_create_collider(ctx, &hull_), ONDRIX_OK) << last_error();
    const OndrixAnalyticHullDesc h = cruising_hull({0.5f, 0.2f, 0.1f}, 0.2f, {0.3f, 0.3f, 0.32f}, 1.0f, 0.2f);
    EXPECT_EQ(ondrix_collider_set_analytic_hull(hull_, &h), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_flip_set_colliders(a_, hull_), ONDRIX_OK) << last_error();

    EXPECT_EQ(ondrix_create_force(ctx, &force_), ONDRIX_OK) << last_error();
    OndrixProceduralForceDesc p;
    ondrix_default_procedural_force_desc(&p);
    for (uint32_t type : {ONDRIX_PROCEDURAL_FORCE_WIND, ONDRIX_PROCEDURAL_FORCE_VORTEX}) {
      p.type = type;
      p.center[0] = 0.6f, p.center[1] = 0.4f, p.center[2] = 0.3f;
      p.axis[1] = 1.0f;
      p.wind_velocity[0] = 1.0f;
      p.strength = 2.0f;
      p.radius = 0.6f;
      p.end_frame = -1;
      EXPECT_EQ(ondrix_force_add_procedural(force_, &p), ONDRIX_OK) << last_error();
    }
    wind_.assign(3 * 4 * 4 * 4, 0.4f);
    OndrixVelocityFieldDesc v{};
    v.struct_size = sizeof(v);
    v.nx = v.ny = v.nz = 4;
    v.voxel_size = 0.3f;
    v.velocity = wind_.data();
    v.scale = 1.0f;
    v.blend = 0.5f;
    EXPECT_EQ(ondrix_force_upload_velocity_field(force_, &v), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_flip_set_forces(a_, force_), ONDRIX_OK) << last_error();

    OndrixWhitewaterDesc w = hard_emitting_whitewater();
    w.manual_stepping = 1;
    EXPECT_EQ(ondrix_create_whitewater(ctx, &w, &ww_), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_whitewater_bind_fluid(ww_, a_, nullptr), ONDRIX_OK) << last_error();
  }
  ~HullAndForceObjectSession() override {
    ondrix_destroy_whitewater(ww_);
    ondrix_destroy_flip_solver(a_);
    ondrix_destroy_flip_solver(b_);
    ondrix_destroy_collider(hull_);
    ondrix_destroy_collider(solid_);
    ondrix_destroy_force(force_);
  }

  std::vector<Call> frame_calls(int frame) override {
    std::vector<Call> calls;
    if (frame == 3)
      calls.push_back({CallKind::Whitewater, [this] { return ondrix_whitewater_bind_fluid(ww_, b_, nullptr); }});
    if (frame == 5) calls.push_back({CallKind::Fluid, [this] { return ondrix_flip_reset(a_, nullptr); }});
    calls.push_back({CallKind::Fluid, [this, frame] {
                       return ondrix_flip_step_frame(a_, frame < 5 ? frame : frame - 5, 0.0f);
                     }});
    if (frame >= 3)
      calls.push_back({CallKind::Fluid, [this, frame] { return ondrix_flip_step_frame(b_, frame - 3, 0.0f); }});
    calls.push_back({CallKind::Fluid, [this] {
                       meshes_.clear();
                       for (OndrixFluidHandle f : {a_, b_}) {
                         OndrixMeshHostView m{};
                         m.struct_size = sizeof(m);
                         const OndrixResult r = ondrix_fetch_mesh_host(f, &m);
                         if (r != ONDRIX_OK) return r;
                         meshes_.add_mesh(f == a_ ? "A: fluid mesh" : "B: fluid mesh", m);
                       }
                       return ONDRIX_OK;
                     }});
    if (frame >= first_)
      calls.push_back({CallKind::Whitewater, [this, frame] {
                         return ondrix_whitewater_step_frame(ww_, frame < 3 ? frame : frame - 3, 0.0f);
                       }});
    return calls;
  }
  // A's simulation starts again from frame 0, and the session with it: the whitewater goes back
  // to A without particles, and B to its initial state.
  void restart_consumers() override {
    EXPECT_EQ(ondrix_whitewater_bind_fluid(ww_, a_, nullptr), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_whitewater_reset(ww_, nullptr), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_flip_reset(b_, nullptr), ONDRIX_OK) << last_error();
  }
  FrameState state() override {
    FrameState st;
    add_fluid_state(st, a_, "A: ");
    add_fluid_state(st, b_, "B: ");
    add_whitewater_state(st, ww_);
    meshes_.append_to(st);
    return st;
  }

 private:
  int first_;
  Readback meshes_;
  OndrixFluidHandle a_ = nullptr, b_ = nullptr;
  OndrixColliderHandle hull_ = nullptr, solid_ = nullptr;
  OndrixForceHandle force_ = nullptr;
  const mc_test::Mesh keel_ = mc_test::box({0.9, 0.0, 0.1}, {1.1, 0.3, 0.3});
  const OndrixColliderMeshDesc keel_desc_ = collider_mesh(keel_);
  mc_test::Mesh trough_;
  const mc_test::Mesh column_ = mc_test::box({0.0, 0.0, 0.0}, {0.4, 0.6, 0.64});
  OndrixWhitewaterHandle ww_ = nullptr;
  std::vector<float> sdf_, vel_, wind_;
};

const RegisterScene kHullAndForceObject("FluidHullForceObjectRebind", [](OndrixContextHandle ctx) {
  SceneCase c{"narrow-band fluid with a hull and a force object, a rebound manual whitewater and a reset",
              HullAndForceObjectSession::kFrames,
              [ctx](int first) { return std::unique_ptr<Session>(new HullAndForceObjectSession(ctx, first)); }};
  c.ci_stride = 40;
  return c;
});

}  // namespace
}  // namespace ondrix_test
