// The solver node's output geometry: 10^6 FLIP points and 10^5 whitewater points with every
// attribute and a surface mesh of 2x10^5 triangles, built from live views
// (populateGdpFromViews) and from a cached frame of the same content (streamCachedFrameToGdp,
// thinning pass at 100 % included), on one thread and on all (argument 0). The reference is a
// plain copy of the same attribute bytes into preallocated arrays: the floor a block write
// cannot beat. Items are output points.
#include <cmath>
#include <vector>

#include "plugin_bench_support.h"
#include "solver/SOP_OndrixSolver.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using plugin_bench::uniform;

constexpr int64 kFlip = 1000000;
constexpr int64 kWw = 100000;
// 317 vertices per side make 316 quads per side: 100489 vertices and 199712 triangles.
constexpr int kGrid = 317;  // mesh vertices per side: 2 x 316^2 triangles

// One scene's content, as interleaved view arrays and as the frame file's separate arrays.
struct Scene {
  // The prefixes f, w and m separate FLIP, whitewater and mesh data. Vector attributes hold x, y,
  // z per element, so their arrays are three times as long as the scalar ones.
  std::vector<float> fPos, fVel, fAge, fScale, fVort;
  std::vector<uint64_t> fIds;
  std::vector<float> wPos, wVel, wAge, wLife, wLeft, wScale, wDensity;
  std::vector<uint64_t> wIds;
  std::vector<uint8_t> wState;
  std::vector<float> mPos, mNormal, mVel, mSpeed, mMask;
  std::vector<uint32_t> mTris;
  // Frame-file layout: one array per component.
  std::vector<float> fComp[6], wComp[6];

  // The order matters: lifetimes are drawn before the ages derived from them, mesh velocities
  // before speeds, and the per-component copies are made last, from finished positions and
  // velocities. Fixed seeds, a different one for each random array, keep the content the same from
  // run to run.
  Scene() {
    fPos = uniform(3 * kFlip, 0.0f, 2.0f, 1);
    fVel = uniform(3 * kFlip, -3.0f, 3.0f, 2);
    fAge = uniform(kFlip, 0.0f, 5.0f, 3);
    fScale = uniform(kFlip, 0.005f, 0.01f, 4);
    fVort = uniform(3 * kFlip, -10.0f, 10.0f, 5);
    fIds.resize(kFlip);
    for (int64 i = 0; i < kFlip; ++i) fIds[i] = static_cast<uint64_t>(i + 1);
    wPos = uniform(3 * kWw, 0.0f, 2.0f, 6);
    wVel = uniform(3 * kWw, -5.0f, 5.0f, 7);
    wLife = uniform(kWw, 1.0f, 8.0f, 8);
    wLeft = uniform(kWw, 0.01f, 1.0f, 9);
    wAge.resize(kWw);
    // wLeft is drawn as a fraction of the lifetime and turned into time here, so age plus time
    // left equals life and neither is negative. With life 4 and fraction 0.25, time left is 1 and
    // age is 3. The scaling must come before the subtraction.
    for (int64 i = 0; i < kWw; ++i) wLeft[i] *= wLife[i], wAge[i] = wLife[i] - wLeft[i];
    wScale = uniform(kWw, 0.005f, 0.01f, 10);
    wDensity = uniform(kWw, 0.0f, 1.0f, 11);
    wIds.resize(kWw);
    wState.resize(kWw);
    // Whitewater ids start above 10^12, clear of the FLIP ids 1 to 10^6, so no id occurs twice in
    // the scene. The states cycle through 0, 1 and 2.
    for (int64 i = 0; i < kWw; ++i) wIds[i] = 1000000000001ull + i, wState[i] = static_cast<uint8_t>(i % 3);
    const int64 nV = static_cast<int64>(kGrid) * kGrid;
    mPos.resize(3 * nV);
    mNormal.assign(3 * nV, 0.0f);
    for (int j = 0; j < kGrid; ++j)
      for (int i = 0; i < kGrid; ++i) {
        const int64 v = static_cast<int64>(j) * kGrid + i;
        // A flat sheet at height 0.5 with a spacing of 0.005, about 1.58 on a side, which is why
        // each normal is simply +y.
        mPos[3 * v] = i * 0.005f, mPos[3 * v + 1] = 0.5f, mPos[3 * v + 2] = j * 0.005f;
        mNormal[3 * v + 1] = 1.0f;
      }
    mVel = uniform(3 * nV, -2.0f, 2.0f, 12);
    mSpeed.resize(nV);
    // Speeds are computed from the velocities rather than drawn, so the two attributes agree at
    // each vertex.
    for (int64 v = 0; v < nV; ++v)
      mSpeed[v] = std::sqrt(mVel[3 * v] * mVel[3 * v] + mVel[3 * v + 1] * mVel[3 * v + 1] +
                            mVel[3 * v + 2] * mVel[3 * v + 2]);
    mMask = uniform(nV, 0.0f, 1.0f, 13);
    for (int j = 0; j + 1 < kGrid; ++j)
      for (int i = 0; i + 1 < kGrid; ++i) {
        // Both triangles share the diagonal a-d and wind the same way. The first quad has a = 0, b
        // = 1, c = 317, d = 318 and gives (0, 1, 318) and (0, 318, 317). The loops stop one short
        // of the last row and column, so d stays inside the grid.
        const uint32_t a = j * kGrid + i, b = a + 1, c = a + kGrid, d = c + 1;
        mTris.insert(mTris.end(), {a, b, d, a, d, c});
      }
    for (int c = 0; c < 3; ++c) {
      fComp[c].resize(kFlip), fComp[3 + c].resize(kFlip), wComp[c].resize(kWw), wComp[3 + c].resize(kWw);
      // Slots 0 to 2 take the position components and 3 to 5 the velocity components. Copying the
      // values keeps the cached frame equal to the live views, so both benchmarks write the same
      // positions and velocities.
      for (int64 i = 0; i < kFlip; ++i) fComp[c][i] = fPos[3 * i + c], fComp[3 + c][i] = fVel[3 * i + c];
      for (int64 i = 0; i < kWw; ++i) wComp[c][i] = wPos[3 * i + c], wComp[3 + c][i] = wVel[3 * i + c];
    }
  }
  int64 meshVertices() const { return static_cast<int64>(mPos.size() / 3); }
  // 1000000 + 100000 + 100489 = 1200489 points, the item count all three benchmarks use, which
  // makes their rates comparable.
  int64 points() const { return kFlip + kWw + meshVertices(); }

  // The view borrows the scene's arrays and owns nothing, so it is valid only while the Scene
  // lives and its vectors are not resized. Fields not assigned here, such as life, density and
  // state, stay as the empty initialiser left them.
  OndrixHostParticleView flipView() const {
    OndrixHostParticleView v{};
    v.struct_size = sizeof(v);
    v.count = v.source_count = kFlip;
    v.pos_xyz = fPos.data(), v.vel_xyz = fVel.data(), v.ids = fIds.data(), v.age = fAge.data();
    v.pscale = fScale.data(), v.vorticity_xyz = fVort.data();
    return v;
  }
  OndrixHostParticleView wwView() const {
    OndrixHostParticleView v{};
    v.struct_size = sizeof(v);
    v.count = v.source_count = kWw;
    v.pos_xyz = wPos.data(), v.vel_xyz = wVel.data(), v.ids = wIds.data(), v.age = wAge.data();
    v.life = wLife.data(), v.pscale = wScale.data(), v.density = wDensity.data(), v.state = wState.data();
    return v;
  }
  OndrixMeshHostView meshView() const {
    OndrixMeshHostView m{};
    m.struct_size = sizeof(m);
    m.vertex_count = static_cast<uint32_t>(meshVertices());
    m.triangle_count = static_cast<uint32_t>(mTris.size() / 3);
    m.positions_xyz = mPos.data(), m.normals_xyz = mNormal.data(), m.velocities_xyz = mVel.data();
    m.speeds = mSpeed.data(), m.tri_indices = mTris.data(), m.smooth_mask = mMask.data();
    return m;
  }
  // Borrows the arrays like the views, but takes positions and velocities from the per-component
  // copies. Whitewater carries time left and life here where the live view carries age and life.
  // Vorticity and the smooth mask are not set.
  OndrixCacheFrameView frame() const {
    OndrixCacheFrameView f{};
    f.struct_size = sizeof(f);
    f.frame_idx = 10, f.time = 0.4f, f.dx = 0.02f, f.flags = 7;
    f.flip_count = kFlip;
    f.flip_px = fComp[0].data(), f.flip_py = fComp[1].data(), f.flip_pz = fComp[2].data();
    f.flip_vx = fComp[3].data(), f.flip_vy = fComp[4].data(), f.flip_vz = fComp[5].data();
    f.flip_id = fIds.data(), f.flip_age = fAge.data(), f.flip_pscale = fScale.data();
    f.ww_count = kWw;
    f.ww_px = wComp[0].data(), f.ww_py = wComp[1].data(), f.ww_pz = wComp[2].data();
    f.ww_vx = wComp[3].data(), f.ww_vy = wComp[4].data(), f.ww_vz = wComp[5].data();
    f.ww_state = wState.data(), f.ww_life_left = wLeft.data(), f.ww_life = wLife.data(), f.ww_id = wIds.data();
    f.ww_pscale = wScale.data(), f.ww_density = wDensity.data();
    f.mesh_vertex_count = static_cast<uint32_t>(meshVertices());
    f.mesh_triangle_count = static_cast<uint32_t>(mTris.size() / 3);
    f.mesh_positions_xyz = mPos.data(), f.mesh_normals_xyz = mNormal.data(), f.mesh_velocities_xyz = mVel.data();
    f.mesh_speeds = mSpeed.data(), f.mesh_tri_indices = mTris.data();
    return f;
  }
};

// Built on the first call and kept until the program ends, so the borrowed pointers stay valid.
// The benchmarks fetch it before their timed part, which keeps the costly construction out of the
// figures.
const Scene &scene() {
  static const Scene s;
  return s;
}

// A solver node exporting every attribute, particles and mesh, nothing thinned.
SOP_OndrixSolver *node() {
  // Created and configured once, then shared by both geometry benchmarks, so they run with the
  // same parameters. The node has to stay alive between them, because the pointer is never
  // renewed.
  static SOP_OndrixSolver *n = [] {
    auto *solver = plugin_bench::createNode<SOP_OndrixSolver>("maelo::ondrix_solver", "solver");
    solver->setInt("output_mode", 0, 0, 2);
    solver->setInt("attr_vorticity", 0, 0, 1);
    solver->setInt("vel_smooth_enable", 0, 0, 1);
    solver->setFloat("vp_flip_pct", 0, 0, 100.0);
    solver->setFloat("vp_ww_pct", 0, 0, 100.0);
    return solver;
  }();
  return n;
}

void BM_LiveViewsToGeometry(benchmark::State &state) {
  const Scene &s = scene();
  SOP_OndrixSolver *n = node();
  const OndrixHostParticleView flip = s.flipView(), ww = s.wwView();
  const OndrixMeshHostView mesh = s.meshView();
  int64 nF = 0, nW = 0;
  // The views are made beforehand and captured by reference; the timed body is just the geometry
  // build.
  plugin_bench::timeOnThreads(state, [&] {
    n->populateGdpFromViews(0, 2, true, true, true, flip, ww, mesh, true, nullptr, nF, nW, &flip);
  });
  state.SetItemsProcessed(state.iterations() * s.points());
}

void BM_CachedFrameToGeometry(benchmark::State &state) {
  const Scene &s = scene();
  SOP_OndrixSolver *n = node();
  const OndrixCacheFrameView frame = s.frame();
  int64 nF = 0, nW = 0;
  plugin_bench::timeOnThreads(state, [&] { n->streamCachedFrameToGdp(0, false, frame, nullptr, nF, nW); });
  state.SetItemsProcessed(state.iterations() * s.points());
}

// The floor: the same attribute bytes copied once into arrays that already exist.
void BM_CopyReference(benchmark::State &state) {
  const Scene &s = scene();
  // The per-component arrays and wLeft are left out, as they repeat this content in another form.
  // A FLIP point accounts for 52 bytes: 36 for three vectors, 8 for two scalars and 8 for the id.
  plugin_bench::timeCopyOnce(state, s.fPos, s.fVel, s.fAge, s.fScale, s.fVort, s.fIds, s.wPos, s.wVel, s.wAge,
                             s.wLife, s.wScale, s.wDensity, s.wIds, s.wState, s.mPos, s.mNormal, s.mVel, s.mSpeed,
                             s.mMask, s.mTris);
  state.SetItemsProcessed(state.iterations() * s.points());
}

BENCHMARK(BM_LiveViewsToGeometry)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CachedFrameToGeometry)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// Registered without an argument, unlike the other two, so it runs in a single variant.
BENCHMARK(BM_CopyReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
