// Sweep scenes of the output and standalone families: a fluid whose frames a cache writes
// (fluid, whitewater and mesh) and reads back, exported as PLY and reloaded into a second fluid,
// and meshed by mesher objects from the .oxc frames, the live token, host points and external
// points; and standalone whitewaters on external fields, host points, .oxc frames and a live
// token with a view, each with its own collider, sink, emission mask and air field and an
// emission that does not saturate, the live token's fluid started again from frame 0 midway.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "colliders/mesh_fixtures.h"
#include "fluid/session_sweep.h"

namespace ondrix_test {
namespace {

// A folder of its own, removed by the process that made it.
class ScratchDir {
 public:
  // mkdtemp fills in the XXXXXX of the pattern in place, so it needs a writable buffer, and path_
  // takes the name only afterwards. When it fails, path_ stays empty, which the destructor reads
  // as nothing to remove.
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ondrix_sweep_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    // The process id is kept because a forked child inherits a copy of this object. Without it,
    // the child's destructor would delete the folder while the parent still uses it.
    owner_ = getpid();
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, since an
    // exception leaving a destructor would end the process.
    if (getpid() == owner_ && !path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  pid_t owner_;
};

// A grid of 16 x 12 x 8 = 1536 cells and 8 frames. The recording made from it is indexed by
// session frame, so its frame count must not fall below StandaloneSession::kFrames.
constexpr Tank kOutputTank{16, 12, 8, 8};

// ---- Cache, PLY and mesher objects -------------------------------------------------------------

class CacheAndMesherSession : public Session {
 public:
  // Added to both ends of the domain, so the fluid keeps its size and only moves. The mesh frames
  // written to the cache pass the same value as their origin, so the two must change together.
  static constexpr float kShift = 0.16f;  // of the fluid's domain along x
  static constexpr int kFrames = 4;
  // Builds all objects up front; frame_calls then only uses them. The sweep's first-frame number
  // is not taken, because the whitewater is bound here, before frame 0.
  explicit CacheAndMesherSession(OndrixContextHandle ctx) {
    OndrixFlipSolverDesc d = coarse_dam_break(kOutputTank);
    d.narrow_band = 1;  // its frames carry the level set
    d.domain_min[0] += kShift;  // and a grid origin that is not the world's
    d.domain_max[0] += kShift;
    d.mesher.output_mode = 2;
    d.mesher.compute_normals = 1;
    d.mesher.transfer_velocity = 1;
    EXPECT_EQ(ondrix_create_flip_solver(ctx, &d, &fluid_), ONDRIX_OK) << last_error();
    // The fluid the exports are reloaded into, stepped after each reload: ballistic, without
    // velocity smoothing, reseeding or a collider.
    OndrixFlipSolverDesc r = coarse_dam_break(kOutputTank);
    r.advection_mode = 1;
    r.velocity_smoothing = 0.0f;
    r.reseed = 0;
    EXPECT_EQ(ondrix_create_flip_solver(ctx, &r, &reloaded_), ONDRIX_OK) << last_error();
    const OndrixWhitewaterDesc w = hard_emitting_whitewater();
    EXPECT_EQ(ondrix_create_whitewater(ctx, &w, &ww_), ONDRIX_OK) << last_error();
    // No call in frame_calls steps this whitewater itself; the binding is its link to the fluid's
    // steps.
    EXPECT_EQ(ondrix_whitewater_bind_fluid(ww_, fluid_, nullptr), ONDRIX_OK) << last_error();
    OndrixCacheDesc c;
    ondrix_default_cache_desc(&c);
    c.mode = ONDRIX_CACHE_MODE_WRITE;
    // The pointer goes into a string owned by dir_, which is not changed after construction and
    // outlives the cache.
    c.directory_utf8 = dir_.path().c_str();
    EXPECT_EQ(ondrix_create_cache(ctx, &c, &cache_), ONDRIX_OK) << last_error();

    // The two meshers are made through different entry points and get different inputs: this one a
    // collider mesh, a trim and a velocity mask, from_points_ a distance grid and velocity
    // smoothing.
    EXPECT_EQ(ondrix_mesher_create(ctx, &from_files_), ONDRIX_OK) << last_error();
    const OndrixColliderMeshDesc m = collider_mesh(block_);
    EXPECT_EQ(ondrix_mesher_set_collider_mesh(from_files_, &m), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_mesher_set_csg_and_trim(from_files_, 1, 1, 0x3fu, 0.02f), ONDRIX_OK) << last_error();
    OndrixMesherVelMaskDesc mask;
    ondrix_default_mesher_vel_mask_desc(&mask);
    mask.enable = 1;
    EXPECT_EQ(ondrix_mesher_set_velocity_mask(from_files_, &mask), ONDRIX_OK) << last_error();

    EXPECT_EQ(ondrix_create_mesher(ctx, nullptr, &from_points_), ONDRIX_OK) << last_error();
    const int n = 8;
    // Distance to a ball of radius 0.25 around sample (4, 1, 4), spacing 0.1, with x running
    // fastest. The centre holds -0.25, sample (6, 1, 4) holds 0.2 - 0.25 = -0.05 and is inside,
    // and (7, 1, 4) holds 0.3 - 0.25 = 0.05 and is outside.
    sdf_.resize(n * n * n);
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
          sdf_[(z * n + y) * n + x] = std::sqrt(float((x - 4) * (x - 4) + (y - 1) * (y - 1) + (z - 4) * (z - 4))) * 0.1f - 0.25f;
    const float origin[3] = {0.3f, 0.0f, 0.0f};
    EXPECT_EQ(ondrix_mesher_set_collider_sdf_grid(from_points_, sdf_.data(), n, n, n, origin, 0.1f), ONDRIX_OK)
        << last_error();
    EXPECT_EQ(ondrix_mesher_set_vel_smooth_params(from_points_, 1, 0, 0, 0.1f, 2.0f, 0.5f), ONDRIX_OK) << last_error();
  }
  // The whitewater goes before the fluid it is bound to. The members are destroyed after this
  // body, so the folder is removed only once the cache that writes into it is gone.
  ~CacheAndMesherSession() override {
    ondrix_destroy_cache(cache_);
    ondrix_destroy_mesher(from_files_);
    ondrix_destroy_mesher(from_points_);
    ondrix_destroy_whitewater(ww_);
    ondrix_destroy_flip_solver(fluid_);
    ondrix_destroy_flip_solver(reloaded_);
  }

  // The order of the calls matters, because later ones use what earlier ones leave behind: the
  // step makes the frame, the cache writes it, the flush precedes the reads, and the export feeds
  // the second fluid. The lambdas run after this function has returned, so they capture frame by
  // value.
  std::vector<Call> frame_calls(int frame) override {
    std::vector<Call> calls;
    calls.push_back({CallKind::Fluid, [this, frame] {
                       readback_.clear();  // what this frame's calls hand back
                       return ondrix_flip_step_frame(fluid_, frame, 0.0f);
                     }});
    calls.push_back({CallKind::Fluid, [this, frame] {
                       // The division is done in float, so frame 3 is written with 3 / 24 = 0.125;
                       // an integer division would give 0 for all four frames.
                       return ondrix_cache_write_frame(cache_, fluid_, ww_, frame, frame / 24.0f);
                     }});
    calls.push_back({CallKind::Fluid, [this, frame] {
                       OndrixMeshHostView m{};
                       m.struct_size = sizeof(m);
                       OndrixResult r = ondrix_fetch_mesh_host(fluid_, &m);
                       if (r != ONDRIX_OK) return r;
                       const float origin[3] = {kShift, 0, 0};
                       const float size[3] = {kOutputTank.nx * kDx, kOutputTank.ny * kDx, kOutputTank.nz * kDx};
                       // Mesh frames are numbered from 100 so that they do not collide with the
                       // fluid frames in the same cache: frame 2 writes the fluid as 2 and its
                       // mesh as 102.
                       return ondrix_cache_write_mesh_frame(cache_, &m, origin, size, 100 + frame, kDx, frame / 24.0f);
                     }});
    calls.push_back({CallKind::Fluid, [this, frame] {
                       // Both frames written above are flushed before they are read. Each later
                       // step runs only if the one before succeeded, so the first failure is the
                       // result returned.
                       OndrixResult r = ondrix_cache_flush(cache_);
                       OndrixCacheFrameView v{};
                       v.struct_size = sizeof(v);
                       if (r == ONDRIX_OK) r = ondrix_cache_read_frame(cache_, frame, &v);
                       // The first frame is added to the readback before v is reused for the
                       // second read, which overwrites it.
                       if (r == ONDRIX_OK) readback_.add_frame("cache frame", v);
                       if (r == ONDRIX_OK) r = ondrix_cache_read_frame(cache_, 100 + frame, &v);
                       if (r == ONDRIX_OK) readback_.add_frame("cache mesh frame", v);
                       return r;
                     }});
    calls.push_back({CallKind::Fluid, [this, frame] {
                       // Even and odd frames take different export paths. Frames 0 and 2 write the
                       // fluid alone as float PLY to the one file flip.ply, the second replacing
                       // the first. Frames 1 and 3 write fluid and whitewater as compact PLY into
                       // the folder, and the fluid part is found there as flip_0001.ply and
                       // flip_0003.ply.
                       OndrixCacheWriteRequest q;
                       ondrix_default_cache_write_request(&q);
                       q.target = frame % 2 == 0 ? ONDRIX_CACHE_TARGET_FLIP : ONDRIX_CACHE_TARGET_FLIP_WW;
                       q.format = frame % 2 == 0 ? ONDRIX_CACHE_FORMAT_PLY_FLOAT : ONDRIX_CACHE_FORMAT_PLY_COMPACT;
                       // A named string, not a temporary: the request holds a bare pointer to its
                       // characters, and the string stays alive until after the flush below.
                       const std::string path = frame % 2 == 0 ? dir_.file("flip.ply") : dir_.path();
                       q.output_path_utf8 = path.c_str();
                       q.frame_idx = frame;
                       q.fluid = fluid_;
                       q.ww = ww_;
                       OndrixResult r = ondrix_cache_write_async(cache_, &q);
                       // The write is asynchronous, so the file can be opened for the reload only
                       // after this flush.
                       if (r == ONDRIX_OK) r = ondrix_cache_flush(cache_);
                       if (r != ONDRIX_OK) return r;
                       char name[32];
                       std::snprintf(name, sizeof(name), "flip_%04d.ply", frame);
                       const std::string ply = frame % 2 == 0 ? dir_.file("flip.ply") : dir_.file(name);
                       return ondrix_cache_read_ply_frame(cache_, ply.c_str(), ONDRIX_CACHE_TARGET_FLIP, reloaded_);
                     }});
    // Steps the second fluid from the particles just loaded, so state() shows the effect of the
    // reload and not only the loaded values. Placed before the reload, it would advance the
    // previous frame's particles.
    calls.push_back({CallKind::Fluid, [this, frame] { return ondrix_flip_step_frame(reloaded_, frame, 0.0f); }});
    calls.push_back({CallKind::Fluid, [this, frame] {
                       char name[32];
                       // The name has to match the one the cache gives its own frame files; frame
                       // 2 is ondrix_0002.oxc. The file exists by now because the frame was
                       // written and flushed by earlier calls.
                       std::snprintf(name, sizeof(name), "ondrix_%04d.oxc", frame);
                       OndrixMeshHostView m{};
                       m.struct_size = sizeof(m);
                       const OndrixResult r = ondrix_mesher_run_from_oxc(from_files_, dir_.file(name).c_str(), nullptr, &m);
                       if (r == ONDRIX_OK) readback_.add_mesh("mesh of the frame file", m);
                       return r;
                     }});
    calls.push_back({CallKind::Fluid, [this] {
                       // The token is fetched again in each frame, after the fluid's step, and is
                       // not kept between frames.
                       uint64_t token = 0;
                       OndrixResult r = ondrix_get_live_token(fluid_, &token);
                       OndrixMeshHostView m{};
                       m.struct_size = sizeof(m);
                       OndrixMesherParams p;
                       ondrix_default_mesher_params(&p);
                       // Asks for the distance grid given to from_points_ in the constructor to be
                       // cut out of the mesh.
                       p.subtract_colliders = 1;
                       p.smoothing_iters = 1;
                       if (r == ONDRIX_OK) r = ondrix_mesher_run_from_live_token(from_points_, token, &p, &m);
                       if (r == ONDRIX_OK) readback_.add_mesh("mesh of the live token", m);
                       return r;
                     }});
    calls.push_back({CallKind::Fluid, [this] {
                       std::vector<float> c[6];
                       // Reads the solver behind the handle directly. The first three arrays hold
                       // the positions and the last three the velocities, one array per axis,
                       // while the mesher takes interleaved triples, hence the repacking below.
                       record_of<OndrixFluid_t>(fluid_)->solver.download_particles(c[0], c[1], c[2], c[3], c[4], c[5]);
                       std::vector<float> p, v, s;
                       // Takes every second particle. Five particles give indices 0, 2 and 4, so p
                       // and v hold 9 floats each, s holds 3, and the point count p.size() / 3 is
                       // 3.
                       for (size_t i = 0; i < c[0].size(); i += 2) {
                         for (int a = 0; a < 3; ++a) p.push_back(c[a][i]), v.push_back(c[3 + a][i]);
                         s.push_back(0.05f);
                       }
                       OndrixMeshHostView m{};
                       m.struct_size = sizeof(m);
                       OndrixResult r = ondrix_mesher_run_from_host_points_vel(from_points_, p.data(), v.data(),
                                                                              p.size() / 3, nullptr, nullptr, kDx,
                                                                              nullptr, &m);
                       if (r == ONDRIX_OK) readback_.add_mesh("mesh of host points with velocities", m);
                       // The same points are meshed again without velocities. All three runs share
                       // one mesher and one view, so each mesh is added to the readback before the
                       // next run starts.
                       if (r == ONDRIX_OK) r = ondrix_mesher_run_from_host_points(from_points_, p.data(), p.size() / 3,
                                                                                 nullptr, nullptr, kDx, nullptr, &m);
                       if (r == ONDRIX_OK) readback_.add_mesh("mesh of host points", m);
                       if (r == ONDRIX_OK) r = ondrix_mesher_mesh_external_points(from_points_, p.data(), v.data(), s.data(),
                                                                                 int32_t(p.size() / 3), nullptr, kDx);
                       // The external-points call hands back no mesh of its own, so the view is
                       // fetched separately.
                       if (r == ONDRIX_OK) r = ondrix_mesher_get_mesh_view(from_points_, &m);
                       if (r == ONDRIX_OK) readback_.add_mesh("mesh of external points", m);
                       return r;
                     }});
    return calls;
  }
  // The session starts again: the reload fluid, too, from its initial state.
  void restart_consumers() override { EXPECT_EQ(ondrix_flip_reset(reloaded_, nullptr), ONDRIX_OK) << last_error(); }
  FrameState state() override {
    FrameState st;
    add_fluid_state(st, fluid_);
    add_whitewater_state(st, ww_);
    add_fluid_state(st, reloaded_, "reloaded: ");
    readback_.append_to(st);
    return st;
  }

 private:
  // Declared first and therefore destroyed last among the members.
  ScratchDir dir_;
  OndrixFluidHandle fluid_ = nullptr, reloaded_ = nullptr;
  OndrixWhitewaterHandle ww_ = nullptr;
  OndrixCacheHandle cache_ = nullptr;
  OndrixMesherHandle from_files_ = nullptr, from_points_ = nullptr;
  const mc_test::Mesh block_ = mc_test::box({0.5, 0.0, 0.2}, {0.7, 0.3, 0.4});
  std::vector<float> sdf_;
  Readback readback_;
};

const RegisterScene kCacheAndMesher("CacheExportMesher", [](OndrixContextHandle ctx) {
  SceneCase c{"fluid written to a cache, read back, exported and reloaded, and meshed by mesher objects",
              CacheAndMesherSession::kFrames,
              [ctx](int) { return std::unique_ptr<Session>(new CacheAndMesherSession(ctx)); }};
  c.ci_stride = 90;
  c.grows_late = false;
  c.builds_per_case = true;
  return c;
});

// ---- Standalone whitewaters ---------------------------------------------------------------------

enum class Liquid { ExternalFields, HostPoints, OxcFrames, LiveToken };

// Emits from the faster liquid only, with a ramp well inside the scene's range, so that a
// shifted velocity history changes what is emitted.
OndrixWhitewaterDesc graded_whitewater() {
  OndrixWhitewaterDesc w;
  ondrix_default_whitewater_desc(&w);
  w.enable = 1;
  w.max_particles = 200000;
  // Scales the default rate, so it must come after the defaults are filled in.
  w.emit_rate *= 3.0f;
  w.potential_speed_min = 0.3f, w.potential_speed_max = 2.0f;
  w.impact_min = 0.2f, w.impact_max = 2.0f;
  return w;
}

// The liquid of a dam break, as frames of particles, as cell fields and as .oxc files.
struct RecordedLiquid {
  // Indexed by frame; the positions and velocities within a frame are interleaved xyz triples.
  LiquidFrames frames;
  // Within a frame, cell (x, y, z) is at (z * ny + y) * nx + x.
  std::vector<std::vector<float>> phi, vx, vy, vz;  // per frame, cell centred
  ScratchDir dir;
  std::string oxc(int frame) const {
    char name[32];
    std::snprintf(name, sizeof(name), "ondrix_%04d.oxc", frame);
    return dir.file(name);
  }
};
const RecordedLiquid& recorded_liquid(OndrixContextHandle ctx) {
  // Recorded once per process, on the first call and with that call's context; later calls return
  // the same data whatever context they pass. The object is never deleted, so sessions can hold a
  // reference to it.
  static RecordedLiquid* liquid = nullptr;
  if (liquid != nullptr) return *liquid;
  liquid = new RecordedLiquid;
  liquid->frames = dam_break_liquid(ctx, kOutputTank);
  OndrixFluidHandle fluid = nullptr;
  // The .oxc files come from a fluid of their own, stepped here, and not from the particle frames
  // above.
  const OndrixFlipSolverDesc d = coarse_dam_break(kOutputTank);
  EXPECT_EQ(ondrix_create_flip_solver(ctx, &d, &fluid), ONDRIX_OK) << last_error();
  OndrixCacheHandle cache = nullptr;
  OndrixCacheDesc c;
  ondrix_default_cache_desc(&c);
  c.mode = ONDRIX_CACHE_MODE_WRITE;
  c.directory_utf8 = liquid->dir.path().c_str();
  EXPECT_EQ(ondrix_create_cache(ctx, &c, &cache), ONDRIX_OK) << last_error();
  for (int f = 0; f < kOutputTank.frames; ++f) {
    EXPECT_EQ(ondrix_flip_step_frame(fluid, f, 0.0f), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_cache_write_frame(cache, fluid, nullptr, f, f / 24.0f), ONDRIX_OK) << last_error();
  }
  // Flushed before the cache is destroyed, since the sessions open these files later by name.
  EXPECT_EQ(ondrix_cache_flush(cache), ONDRIX_OK) << last_error();
  ondrix_destroy_cache(cache);
  ondrix_destroy_flip_solver(fluid);
  const int nx = kOutputTank.nx, ny = kOutputTank.ny, nz = kOutputTank.nz;
  for (size_t f = 0; f < liquid->frames.pos.size(); ++f) {
    // phi gets just two values, kDx in cells without particles and -kDx in cells with at least
    // one. It marks where liquid is and is not a true distance.
    std::vector<float> phi(nx * ny * nz, kDx), v[3], count(nx * ny * nz, 0.0f);
    for (auto& c : v) c.assign(nx * ny * nz, 0.0f);
    const std::vector<float>& p = liquid->frames.pos[f];
    for (size_t i = 0; i + 2 < p.size(); i += 3) {
      // Truncates to a cell and clamps it into the grid, so a particle on or beyond a wall still
      // counts. At 16.2 cells along x, the index 16 becomes 15; at -0.5 it is 0. This assumes a
      // domain that starts at the origin.
      const int x = std::min(nx - 1, std::max(0, int(p[i] / kDx)));
      const int y = std::min(ny - 1, std::max(0, int(p[i + 1] / kDx)));
      const int z = std::min(nz - 1, std::max(0, int(p[i + 2] / kDx)));
      // Cell (3, 2, 1) is (1 * 12 + 2) * 16 + 3 = 227.
      const int cell = (z * ny + y) * nx + x;
      phi[cell] = -kDx;
      for (int a = 0; a < 3; ++a) v[a][cell] += liquid->frames.vel[f][i + a];
      count[cell] += 1.0f;
    }
    // Turns the sums into means: two particles with x velocities 1 and 3 give 4 / 2 = 2. Cells
    // without particles are skipped, which avoids 0 / 0 and leaves their velocity at zero.
    for (int cell = 0; cell < nx * ny * nz; ++cell)
      for (int a = 0; a < 3; ++a)
        if (count[cell] > 0) v[a][cell] /= count[cell];
    liquid->phi.push_back(phi);
    liquid->vx.push_back(v[0]);
    liquid->vy.push_back(v[1]);
    liquid->vz.push_back(v[2]);
  }
  return *liquid;
}

// One standalone whitewater on one kind of liquid, stepped from frame ww_first_frame on; the
// live token's fluid starts again from frame 0 at frame 5.
class StandaloneSession : public Session {
 public:
  static constexpr int kFrames = 8;
  // The recording is fetched in the initialiser list, so the first session built pays for
  // simulating it. The inputs are all set here, before any step, whatever the first whitewater
  // frame is.
  StandaloneSession(OndrixContextHandle ctx, Liquid liquid, int ww_first_frame)
      : kind_(liquid), liquid_(recorded_liquid(ctx)), first_(ww_first_frame) {
    desc_ = graded_whitewater();
    // The limits are set on desc_ itself because step() passes the same desc_ again in each step
    // from host points; a changed copy used for creation alone would disagree with it.
    if (kind_ == Liquid::HostPoints) {
      desc_.max_particles = 400;  // emission thinned near the capacity
      desc_.states_mask = 3;       // no bubbles
    }
    EXPECT_EQ(ondrix_ww_create(ctx, &desc_, &ww_), ONDRIX_OK) << last_error();
    const OndrixColliderMeshDesc m = collider_mesh(block_);
    EXPECT_EQ(ondrix_ww_set_collider_mesh(ww_, &m), ONDRIX_OK) << last_error();
    if (kind_ == Liquid::LiveToken || kind_ == Liquid::OxcFrames) {
      const int n = kOutputTank.nx * kOutputTank.ny * kOutputTank.nz;
      // Not a shape but scattered solid cells: indices 0, 7, 14 up to 1533 are just inside, 220 of
      // the 1536, and the rest are far outside. The null pointers give the grid no velocities.
      sdf_.assign(n, 1.0f);
      for (int i = 0; i < n; i += 7) sdf_[i] = -0.01f;
      EXPECT_EQ(ondrix_ww_set_collider_sdf_grid(ww_, sdf_.data(), nullptr, nullptr, nullptr, kOutputTank.nx,
                                                kOutputTank.ny, kOutputTank.nz),
                ONDRIX_OK)
          << last_error();
    }
    const OndrixSinkMeshDesc sm = sink_mesh(drain_);
    EXPECT_EQ(ondrix_ww_set_sink_mesh(ww_, &sm), ONDRIX_OK) << last_error();
    // Two points as xyz triples with one weight each. Being static, the arrays outlive the
    // constructor.
    static const float mask_pos[] = {0.3f, 0.2f, 0.3f, 0.9f, 0.3f, 0.3f};
    static const float mask_weight[] = {1.0f, 0.5f};
    EXPECT_EQ(ondrix_ww_set_emit_mask_points(ww_, mask_pos, mask_weight, 2), ONDRIX_OK) << last_error();
    OndrixAirAdvectDesc air;
    ondrix_default_air_advect_desc(&air);
    air.enabled = 1;
    air.vorticity = 0.5f;
    EXPECT_EQ(ondrix_ww_set_air_advect_config(ww_, &air), ONDRIX_OK) << last_error();
    // Zeroed first, so the fields not set below are zero, and then given its size.
    OndrixWWEmitControlDesc e{};
    e.struct_size = sizeof(e);
    e.curvature_min = 0.0f, e.curvature_max = 5.0f, e.curvature_weight = 0.5f;
    e.speed_gate_min = 0.1f, e.speed_gate_max = 1.0f;
    e.noise_size = 0.2f, e.noise_contrast = 0.3f;
    EXPECT_EQ(ondrix_ww_set_emit_control(ww_, &e), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_ww_set_domain_boundaries(ww_, 0, 0x3fu), ONDRIX_OK) << last_error();
    // fluid_ stays null for the other kinds of liquid, and the methods below test it to tell
    // whether there is a live fluid.
    if (kind_ == Liquid::LiveToken) {
      const OndrixFlipSolverDesc d = coarse_dam_break(kOutputTank);
      EXPECT_EQ(ondrix_create_flip_solver(ctx, &d, &fluid_), ONDRIX_OK) << last_error();
    }
  }
  ~StandaloneSession() override {
    ondrix_destroy_whitewater(ww_);
    ondrix_destroy_flip_solver(fluid_);
  }

  std::vector<Call> frame_calls(int frame) override {
    std::vector<Call> calls;
    // With the live token, session frames 5, 6 and 7 become fluid frames 0, 1 and 2. The recorded
    // kinds run straight through to frame 7.
    const int liquid_frame = frame < 5 || kind_ != Liquid::LiveToken ? frame : frame - 5;
    // The fluid steps even before first_, so a late whitewater meets a liquid already in motion.
    if (fluid_ != nullptr)
      calls.push_back({CallKind::Fluid, [this, liquid_frame] {
                         return ondrix_flip_step_frame(fluid_, liquid_frame, 0.0f);
                       }});
    // Before its first frame the whitewater gets no calls at all; for recorded liquids the list is
    // then empty.
    if (frame < first_) return calls;
    calls.push_back({CallKind::Whitewater, [this, frame] { return step(frame); }});
    // Must follow the step, which clears the readback this call adds to. The points come from the
    // recording at the session frame, so after the live fluid's restart they no longer match its
    // frame: at frame 6 the fluid is at frame 1.
    calls.push_back({CallKind::Whitewater, [this, frame] {
                       uint64_t token = 0;
                       // Without a fluid the token stays 0. If the query fails, its own error code
                       // is replaced by ONDRIX_ERR_INTERNAL.
                       if (fluid_ != nullptr && ondrix_get_live_token(fluid_, &token) != ONDRIX_OK) return ONDRIX_ERR_INTERNAL;
                       const std::vector<float>& p = liquid_.frames.pos[frame];
                       // At most 64 points are evaluated: 100 particles give 64, 20 give 20. The
                       // output and mask buffers are sized to match.
                       const int32_t n = int32_t(std::min<size_t>(p.size() / 3, 64));
                       preview_.assign(n, 0.0f);
                       preview_mask_.assign(n, 0.5f);
                       const float origin[3] = {0, 0, 0};
                       const OndrixResult r = ondrix_ww_eval_emission_preview(
                           ww_, token, p.data(), liquid_.frames.vel[frame].data(), preview_mask_.data(), n, origin, kOutputTank.nx,
                           kOutputTank.ny, kOutputTank.nz, kDx, frame / 24.0f, nullptr, nullptr, preview_.data());
                       if (r == ONDRIX_OK) readback_.add_floats("emission preview", preview_.data(), preview_.size());
                       return r;
                     }});
    return calls;
  }
  FrameState state() override {
    FrameState st;
    if (fluid_ != nullptr) add_fluid_state(st, fluid_);
    add_whitewater_state(st, ww_);
    readback_.append_to(st);
    return st;
  }
  void restart_consumers() override { EXPECT_EQ(ondrix_ww_reset(ww_, nullptr), ONDRIX_OK) << last_error(); }

 private:
  OndrixResult step(int frame) {
    readback_.clear();  // what this frame's calls hand back
    OndrixHostParticleView v{};
    v.struct_size = sizeof(v);
    OndrixResult r = ONDRIX_OK;
    // The same 24 frames per second that the preview's time, frame / 24, is based on.
    const float dt = 1.0f / 24.0f;
    switch (kind_) {
      case Liquid::ExternalFields:
        r = ondrix_ww_step_external_fields(ww_, liquid_.phi[frame].data(), liquid_.vx[frame].data(),
                                           liquid_.vy[frame].data(), liquid_.vz[frame].data(), nullptr,
                                           kOutputTank.nx, kOutputTank.ny, kOutputTank.nz, kDx, dt, 1);
        // This call fills no particle view, so it returns before the shared line below, which
        // would record an empty one.
        return r;
      case Liquid::HostPoints: {
        const std::vector<float>& p = liquid_.frames.pos[frame];
        const float origin[3] = {0, 0, 0};
        const float size[3] = {kOutputTank.nx * kDx, kOutputTank.ny * kDx, kOutputTank.nz * kDx};
        r = ondrix_ww_step_from_host_points(ww_, p.data(), liquid_.frames.vel[frame].data(), p.size() / 3, kDx, origin,
                                            size, dt, &desc_, &v);
        break;
      }
      case Liquid::OxcFrames:
        r = ondrix_ww_step_from_oxc(ww_, liquid_.oxc(frame).c_str(), dt, &desc_, &v);
        break;
      case Liquid::LiveToken: {
        uint64_t token = 0;
        // Queried at the moment of the step, after the fluid has advanced in this frame. If it
        // fails, the whitewater is not stepped and the error is returned.
        r = ondrix_get_live_token(fluid_, &token);
        if (r == ONDRIX_OK) r = ondrix_ww_step_from_live_token(ww_, token, dt, &desc_, &v);
        break;
      }
    }
    if (r == ONDRIX_OK) readback_.add_view("step view", v);
    return r;
  }

  Liquid kind_;
  // Shared by all standalone sessions in the process and read only, so one session cannot disturb
  // the input of the next.
  const RecordedLiquid& liquid_;
  int first_;
  OndrixWhitewaterDesc desc_{};
  OndrixWhitewaterHandle ww_ = nullptr;
  OndrixFluidHandle fluid_ = nullptr;
  const mc_test::Mesh block_ = mc_test::box({0.56, 0.0, 0.24}, {0.72, 0.24, 0.4});
  const mc_test::Mesh drain_ = mc_test::box({1.0, 0.0, 0.0}, {1.28, 0.2, 0.2});
  std::vector<float> sdf_, preview_, preview_mask_;
  Readback readback_;
};

SceneCase standalone(OndrixContextHandle ctx, Liquid liquid, const char* name) {
  // The liquid and the context are captured by value because the factory is called after this
  // function has returned. Here the first whitewater frame is passed on to the session.
  SceneCase c{name, StandaloneSession::kFrames, [ctx, liquid](int first) {
                return std::unique_ptr<Session>(new StandaloneSession(ctx, liquid, first));
              }};
  c.ci_stride = 12;
  c.grows_late = false;
  return c;
}
const RegisterScene kOnFields("StandaloneExternalFields", [](OndrixContextHandle ctx) {
  return standalone(ctx, Liquid::ExternalFields, "standalone whitewater on external fields, with its own inputs");
});
const RegisterScene kOnHostPoints("StandaloneHostPoints", [](OndrixContextHandle ctx) {
  return standalone(ctx, Liquid::HostPoints, "standalone whitewater on host points, with its own inputs");
});
const RegisterScene kOnOxc("StandaloneOxcFrames", [](OndrixContextHandle ctx) {
  return standalone(ctx, Liquid::OxcFrames, "standalone whitewater on .oxc frames, with its own inputs");
});
const RegisterScene kOnLiveToken("StandaloneLiveTokenView", [](OndrixContextHandle ctx) {
  return standalone(ctx, Liquid::LiveToken,
                    "standalone whitewater on a live token with a view and its own inputs, the fluid restarted");
});

}  // namespace
}  // namespace ondrix_test
